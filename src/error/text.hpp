#pragma once
// Unicode-aware text helpers for reading technical error texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace error::text {

// One code point decoded from UTF-8; a byte that does not start a valid
// sequence (overlong, surrogate, beyond U+10FFFF, cut short) decodes as itself,
// size 1, not valid.
struct CodePoint {
  char32_t value = 0;
  std::size_t size = 1;
  bool valid = true;
};
CodePoint decode(std::string_view s, std::size_t pos);
// The UTF-8 bytes of one code point, appended.
void append_utf8(std::string& out, char32_t c);

// Lower-cased for substring tests against the classification word lists: ASCII letters,
// plus the two characters whose full lower case contains ASCII (U+0130, U+212A).
// Other characters are kept, which cannot change the outcome of those tests.
std::string lower(std::string_view s);

bool is_upper(char32_t c);
// Unicode White_Space.
bool is_space(char32_t c);
bool is_alphanumeric(char32_t c);

// Number of code points.
std::size_t length(std::string_view s);
// The first `count` code points.
std::string_view prefix(std::string_view s, std::size_t count);

// Without the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view s);

}  // namespace error::text
