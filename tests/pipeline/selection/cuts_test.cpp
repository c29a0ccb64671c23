/*
 * Checks how cut times are moved so that they fall into silence rather than speech. The window
 * comes from a setting text or the environment; snap_cuts then moves the joins between ranges, and
 * settle_edges moves the start of the first range and the end of the last, using word times where
 * no silence is near. The two divide the work, so each is also checked for leaving the other's
 * edges alone. Times are in milliseconds, and the cases are tables of input and expected ranges.
 */
#include "pipeline/cuts.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace {

using pipeline::cuts::parse_snap_window;
using pipeline::cuts::snap_cuts;
using pipeline::cuts::TimeRange;
using Ranges = std::vector<TimeRange>;
using Silences = std::vector<pipeline::cuts::SilenceSpan>;

TEST(CutSnapWindow, SettingTextsTable) {
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t window;
  };
  // A text that is not a whole number of zero or more gives the default of 300, and so does one
  // too large for 64 bits, while the largest 64-bit value is still taken. Blanks around the number
  // are dropped, Unicode ones included, and a single sign is accepted, so "-0" reads as 0.
  const Case cases[] = {
      {std::nullopt, 300}, {"", 300},      {"  ", 300},      {"wide", 300},      {"-5", 300},
      {"300ms", 300},      {"+", 300},     {"-", 300},       {"+-5", 300},       {"12.5", 300},
      {"99999999999999999999", 300},       {" 450\t", 450},  {"+450", 450},      {"0", 0},
      {"-0", 0},           {"\u00a0" "450\u2003", 450},       {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_snap_window(c.text), c.window) << c.text.value_or("(unset)");
}

TEST(CutSnapWindow, ReadsTheEnvironmentOnEveryCall) {
  setenv("BROLVEK_CUT_SNAP_MS", "120", 1);
  EXPECT_EQ(pipeline::cuts::snap_window_ms(), 120);
  // An unreadable value acts like an unset one and does not keep the 120 read before.
  setenv("BROLVEK_CUT_SNAP_MS", "lots", 1);
  EXPECT_EQ(pipeline::cuts::snap_window_ms(), 300);
  unsetenv("BROLVEK_CUT_SNAP_MS");
  EXPECT_EQ(pipeline::cuts::snap_window_ms(), 300);
}

TEST(CutSnapping, NothingMovesWithoutAJoinASilenceOrAWindow) {
  const Ranges two{{1000, 5000}, {8000, 12000}};
  const Silences near{{5100, 5300}, {7900, 7950}};
  EXPECT_EQ(snap_cuts(two, near, 0), two);
  EXPECT_EQ(snap_cuts(two, near, -4), two);
  EXPECT_EQ(snap_cuts(two, {}, 300), two);
  // A single range has no join, so its edges stay although silences touch both of them.
  EXPECT_EQ(snap_cuts({{1000, 5000}}, {{900, 1000}, {5000, 5100}}, 300), (Ranges{{1000, 5000}}));
  EXPECT_TRUE(snap_cuts({}, near, 300).empty());
}

TEST(CutSnapping, JoinsMoveToTheNearestSilenceWithinTheWindow) {
  struct Case {
    const char* name;
    Ranges ranges;
    Silences silences;
    Ranges expected;
  };
  // The window is measured to the nearest edge of a silence, but the cut lands in its middle: a
  // join at 5000 with silence 5300 to 5500 is exactly 300 away and moves 400, to 5400. A join
  // inside a silence counts as distance 0, which is why 4000 to 5400 wins over 5001 to 5003. In
  // the closing case both ends of 2000 to 2100 would land on 2085, so neither moves.
  const Case cases[] = {
      {"only the near join moves", {{1000, 5000}, {8000, 12000}}, {{5100, 5300}},
       {{1000, 5200}, {8000, 12000}}},
      {"exactly the window away snaps", {{1000, 5000}, {8000, 12000}}, {{5300, 5500}},
       {{1000, 5400}, {8000, 12000}}},
      {"one past the window does not", {{1000, 5000}, {8000, 12000}}, {{5301, 5500}},
       {{1000, 5000}, {8000, 12000}}},
      {"equally near, the first stored wins", {{1000, 5000}, {8000, 12000}}, {{5100, 5200}, {4800, 4900}},
       {{1000, 5150}, {8000, 12000}}},
      {"a join inside a silence takes its middle", {{1000, 5000}, {8000, 12000}}, {{4900, 5300}},
       {{1000, 5100}, {8000, 12000}}},
      {"inside beats a nearer middle", {{1000, 5000}, {8000, 12000}}, {{5001, 5003}, {4000, 5400}},
       {{1000, 4700}, {8000, 12000}}},
      {"the midpoint truncates", {{0, 12}, {20, 30}}, {{10, 11}}, {{0, 10}, {10, 30}}},
      {"the outer edges stay", {{1000, 5000}, {8000, 12000}}, {{900, 950}, {12010, 12100}, {7900, 8000}},
       {{1000, 5000}, {7950, 12000}}},
      {"a range that would close keeps its ends", {{0, 1000}, {2000, 2100}, {3000, 4000}},
       {{2080, 2090}},
       {{0, 1000}, {2000, 2100}, {3000, 4000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(snap_cuts(c.ranges, c.silences, 300), c.expected) << c.name;
}

TEST(CutSnapping, OverlapsAfterSnappingAreRepaired) {
  // Range 0 ends at 5200 after snapping; range 1 snaps to start at 5100 and
  // ends at 9000, so it starts where range 0 now ends.
  const Ranges ranges{{1000, 4950}, {5010, 9000}};
  // The join at 4950 lies inside the second silence and goes to its middle, 5200. The one at 5010
  // lies inside both, so the first stored wins and gives 5100, which the repair raises to 5200.
  EXPECT_EQ(snap_cuts(ranges, {{5000, 5200}, {4900, 5500}}, 300), (Ranges{{1000, 5200}, {5200, 9000}}));
  // A previous range reaching past the current one's end gives both joins back.
  const Ranges swallowed{{1000, 5000}, {5400, 5500}};
  // Both joins would go to 5525, the middle of the silence, which is past the second range's end
  // at 5500.
  EXPECT_EQ(snap_cuts(swallowed, {{5250, 5800}}, 300), swallowed);
}

// A clip's outer edges were left where the segment times put them, and a
// late word time made them cut a word.
TEST(ClipEdges, MoveOffTheWordsTheyWouldCut) {
  using pipeline::cuts::settle_edges;
  const Ranges kWords{{600, 900}, {950, 1300}, {1350, 1700}, {4300, 4550}, {4600, 4900}, {4950, 5080}, {5150, 5400}};
  struct Case {
    const char* name;
    Ranges ranges;
    Silences silences;
    Ranges words;
    Ranges expected;
    std::optional<std::int64_t> media_end_ms = std::nullopt;
  };
  // In a long silence a start lands 150 ms before its end, so 200 to 900 gives 750, and an end
  // lands 150 ms after its beginning. In a short one the middle is used instead: 700 to 900 gives
  // 800, not 750. Without a silence in reach, a start at 1000 inside the word 950 to 1300 is
  // nearer to 950 and takes the middle of the gap 900 to 950, which is 925. In the case with
  // silence 1130 to 1400, the start would land on 1265, past the end at 1100, so only the end
  // moves.
  const Case cases[] = {
      {"a clip from the media's start to its end keeps both", {{0, 5000}}, {}, {{0, 400}, {4500, 5000}},
       {{0, 5000}}, 5000},
      {"edges in silences stay", {{1000, 5000}}, {{800, 1100}, {4900, 5600}}, {{1100, 4900}}, {{1000, 5000}}},
      {"a start mid-word goes into the silence before, 150 ms from the speech after it", {{1000, 5000}},
       {{200, 900}, {5000, 6000}}, {{900, 1300}}, {{750, 5000}}},
      {"an end mid-word goes into the silence after, 150 ms past the speech before it", {{1000, 5000}},
       {{0, 1000}, {5200, 6000}}, {{4600, 5200}}, {{1000, 5350}}},
      {"a short silence gives its middle", {{1000, 5000}}, {{700, 900}, {5100, 5200}}, {}, {{800, 5150}}},
      {"no silence near: into the gap beside the word's nearer edge", {{1000, 5000}}, {{0, 600}, {5400, 6000}},
       kWords, {{925, 4925}}},
      {"past the middle of a word, into the gap after it", {{1200, 4700}}, {}, kWords, {{1325, 4575}}},
      {"an edge in a gap near the words goes 150 ms from the speech, or to the gap's middle", {{920, 5130}}, {},
       kWords, {{925, 5115}}},
      {"far from the words nothing moves", {{1000, 5000}}, {}, {{500, 990}, {5010, 5300}}, {{1000, 5000}}},
      {"inner joins are left to snapping", {{1000, 3000}, {4000, 5000}}, {{2900, 3300}, {3800, 3950}},
       {{2950, 3100}, {3990, 4100}}, {{1000, 3000}, {4000, 5000}}},
      {"a start that would pass the end stays", {{1000, 1100}}, {{1130, 1400}}, {}, {{1000, 1265}}},
      {"an end past the media's end comes back to it", {{1000, 5300}}, {}, {}, {{1000, 5000}}, 5000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(settle_edges(c.ranges, c.silences, c.words, 300, c.media_end_ms), c.expected) << c.name;
}

}  // namespace
