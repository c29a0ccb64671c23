#pragma once
// Word order on a caption line as the subtitle renderer lays it out: a line
// takes the direction of its first letter (Hebrew, Arabic, ... right to
// left), and runs of words of the other direction keep their own order
// inside it. The caption writer needs it to put a spoken word's box where
// the renderer draws that word.
#include <cstddef>
#include <string_view>
#include <vector>

namespace pipeline::captions::bidi {

enum class Direction { LeftToRight, RightToLeft, Neutral };

// The direction of the first letter; Neutral without one (digits, signs).
Direction first_strong(std::string_view text);

// Positions of `words` (their directions, in logical order) from the left of
// the line to its right, on a line of direction `line`.
std::vector<std::size_t> visual_order(const std::vector<Direction>& words, Direction line);

}  // namespace pipeline::captions::bidi
