#pragma once
// Unicode white space in transcript text: where words begin and how many a
// text holds.
#include <string>
#include <string_view>
#include <vector>

namespace pipeline::transcribe::text {

// True when the text begins with a Unicode white-space character.
bool starts_with_space(std::string_view s);
// The pieces between runs of Unicode white space.
std::vector<std::string_view> split_on_space(std::string_view s);

}  // namespace pipeline::transcribe::text
