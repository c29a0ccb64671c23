#pragma once
// Unicode text rules the stores share: trimming white space, lower-casing and
// counting characters in UTF-8 text, and escaping LIKE patterns.
#include <cstddef>
#include <string>
#include <string_view>

namespace store::text {

// Without the Unicode White_Space characters at both ends.
std::string_view trim(std::string_view s);
// Full Unicode lower case (bytes that are not UTF-8 are kept as they are).
std::string lower(std::string_view s);
// Upper case, one character at a time ("ß" becomes "SS"; bytes that are not
// UTF-8 are kept as they are).
std::string upper(std::string_view s);
// Number of Unicode scalar values.
std::size_t length(std::string_view s);
// The first `count` Unicode scalar values.
std::string_view prefix(std::string_view s, std::size_t count);
// A backslash before every "\", "%" and "_", for LIKE ... ESCAPE '\'.
std::string escape_like(std::string_view s);

}  // namespace store::text
