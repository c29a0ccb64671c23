#pragma once
// The Unicode text rules of the whole program: UTF-8 decoding, case, white
// space and counting characters. (The stores take them as `store::text`.)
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

// Full Unicode lower case (bytes that are not UTF-8 are kept as they are).
std::string lower(std::string_view s);
// ASCII letters lower-cased, every other byte kept: for names compared
// without regard to ASCII case (file extensions, font families).
std::string ascii_lower(std::string_view s);
// Upper case, one character at a time ("ß" becomes "SS"; bytes that are not
// UTF-8 are kept as they are).
std::string upper(std::string_view s);

bool is_upper(char32_t c);
// Unicode White_Space.
bool is_space(char32_t c);
bool is_alphanumeric(char32_t c);

// Han, kana, their signs and full-width forms: Chinese and Japanese writing.
bool is_cjk(char32_t c);
// Whether two words follow each other without a space, as Chinese and
// Japanese are written: the last letter of `before` and the first of `after`
// are both Chinese or Japanese.
bool joins_without_space(std::string_view before, std::string_view after);

// Number of code points.
std::size_t length(std::string_view s);
// The first `count` code points.
std::string_view prefix(std::string_view s, std::size_t count);

// Without the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view s);

}  // namespace error::text
