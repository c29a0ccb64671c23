#pragma once
// Unicode white space in transcript text: where words begin and how many a
// text holds; and whether a text is a word or only punctuation.
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::transcribe::text {

// True when the text begins with a Unicode white-space character.
bool starts_with_space(std::string_view s);
// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_on_space(std::string_view s);
// True when the text holds a letter or a digit (a Unicode alphabetic or
// numeric character); a text without one is punctuation.
bool has_letter_or_digit(std::string_view s);

}  // namespace pipeline::transcribe::text
