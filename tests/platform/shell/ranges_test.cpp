#include "platform/shell/ranges.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ranges = platform::shell::ranges;
using ranges::Answer;

TEST(ByteRanges, WhatAHeaderAsksOfAFile) {
  struct Case {
    std::string header;
    std::uint64_t size;
    Answer answer;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"", 100, Answer::Whole},
      {"bytes=0-9", 100, Answer::Partial, 0, 9},
      {"bytes=0-", 100, Answer::Partial, 0, 99},
      {"Bytes = 10-19 ", 100, Answer::Partial, 10, 19},
      // An end past the file is clamped to the last byte.
      {"bytes=90-5000", 100, Answer::Partial, 90, 99},
      {"bytes=99-99", 100, Answer::Partial, 99, 99},
      // Suffixes: the last n bytes, the whole file when n is larger.
      {"bytes=-10", 100, Answer::Partial, 90, 99},
      {"bytes=-500", 100, Answer::Partial, 0, 99},
      // Nothing of the file selected: 416.
      {"bytes=100-", 100, Answer::Unsatisfiable},
      {"bytes=200-300", 100, Answer::Unsatisfiable},
      {"bytes=-0", 100, Answer::Unsatisfiable},
      {"bytes=0-0", 0, Answer::Unsatisfiable},
      {"bytes=-5", 0, Answer::Unsatisfiable},
      {"bytes=200-300, 300-", 100, Answer::Unsatisfiable},
      // One satisfiable item among unsatisfiable ones is served.
      {"bytes=500-600, 5-9", 100, Answer::Partial, 5, 9},
      // Overlapping and adjacent pieces merge into one.
      {"bytes=0-49, 10-20, 50-59", 100, Answer::Partial, 0, 59},
      {"bytes=-10, 85-", 100, Answer::Partial, 85, 99},
      // Disjoint pieces: answered whole, never as a reply larger than the file.
      {"bytes=0-9, 20-29", 100, Answer::Whole},
      // Malformed or foreign: ignored.
      {"bytes=9-5", 100, Answer::Whole},
      {"bytes=a-b", 100, Answer::Whole},
      {"bytes=", 100, Answer::Whole},
      {"bytes=5", 100, Answer::Whole},
      {"bytes=-", 100, Answer::Whole},
      {"items=0-9", 100, Answer::Whole},
      {"bytes=0-18446744073709551616", 100, Answer::Whole},
  };
  for (const auto& c : cases) {
    const auto plan = ranges::plan(c.header, c.size);
    EXPECT_EQ(plan.answer, c.answer) << c.header;
    if (c.answer == Answer::Partial) {
      EXPECT_EQ(plan.first, c.first) << c.header;
      EXPECT_EQ(plan.last, c.last) << c.header;
    }
  }
}

TEST(ByteRanges, ManyOverlappingPiecesMergeAndTooManyAreIgnored) {
  std::string header = "bytes=";
  for (int i = 0; i < 99; ++i) header += std::to_string(i) + "-99999,";
  header += "5-10";
  const auto plan = ranges::plan(header, 100000);
  EXPECT_EQ(plan.answer, Answer::Partial);
  EXPECT_EQ(plan.first, 0u);
  EXPECT_EQ(plan.last, 99999u);
  std::string many = "bytes=";
  for (std::size_t i = 0; i <= ranges::kMaxItems; ++i) many += "0-1,";
  EXPECT_EQ(ranges::plan(many, 100).answer, Answer::Whole);
}
