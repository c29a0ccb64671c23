// Word order on a caption line, as the subtitle renderer lays words out.
#include <gtest/gtest.h>

#include "pipeline/captions/bidi.hpp"

namespace {

using namespace pipeline::captions::bidi;
constexpr auto L = Direction::LeftToRight;
constexpr auto R = Direction::RightToLeft;
constexpr auto N = Direction::Neutral;

// Digits and punctuation are skipped, so "123" followed by Arabic is right to left, while a string
// with digits but no letters, or an empty one, stays Neutral.
TEST(Bidi, TheFirstLetterGivesTheDirection) {
  struct Case {
    const char* text;
    Direction direction;
  } cases[] = {
      {"hello", L}, {"\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d", R},                      // Hebrew
      {"123 \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7", R},                         // digits, then Arabic
      {"\xd9\xa3\xd9\xa4!", N},                                                    // Arabic-Indic digits
      {"", N},      {"\xe4\xbd\xa0\xe5\xa5\xbd", L},                                // Chinese
  };
  for (const auto& c : cases) EXPECT_EQ(first_strong(c.text), c.direction) << c.text;
}

// Runs against the line's direction keep their own reading order. A neutral word joins such a run
// only when it stands between two of its words; otherwise it follows the line.
TEST(Bidi, WordsStandInTheLinesOrderAndRunsOfTheOtherDirectionInTheirOwn) {
  struct Case {
    const char* name;
    std::vector<Direction> words;
    Direction line;
    // Entry i is the index of the word drawn i-th from the left: {3, 1, 2, 0} puts the fourth word
    // leftmost and the first rightmost.
    std::vector<std::size_t> left_to_right;
  } cases[] = {
      {"right to left", {R, R, R}, R, {2, 1, 0}},
      {"a left-to-right run inside", {R, L, L, R}, R, {3, 1, 2, 0}},
      {"a number between two left-to-right words joins their run", {R, L, N, L, R}, R, {4, 1, 2, 3, 0}},
      {"a number after the run stays outside it", {R, L, N, R}, R, {3, 2, 1, 0}},
      {"a right-to-left run inside a left-to-right line", {L, R, N, R, L}, L, {0, 3, 2, 1, 4}},
      {"no letters at all read left to right", {N, N}, N, {0, 1}},
      {"no words", {}, R, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(visual_order(c.words, c.line), c.left_to_right) << c.name;
}

}  // namespace
