/*
 * Checks how a timed transcript and a list of kept time ranges become caption pages. Words are
 * moved from source time to play time, then grouped, and a page closes on a new segment, a fifth
 * word or a gap over one second. Times are in milliseconds, and expected values are play times,
 * counted from the start of the first kept range.
 */
#include <gtest/gtest.h>

#include "pipeline/captions/pages.hpp"

namespace {

using namespace pipeline::captions;
using pipeline::transcribe::Segment;
using pipeline::transcribe::Transcript;
using pipeline::transcribe::WordTimestamp;
using Range = domain::time_range::TimeRange;

WordTimestamp w(std::string text, std::int64_t s, std::int64_t e) { return {std::move(text), s, e, 1.0f}; }

// Segments get empty text and a 0 to 0 span, so the expected pages can only come from the words.
Transcript of(std::vector<std::vector<WordTimestamp>> segments) {
  Transcript t;
  for (auto& words : segments) t.segments.push_back({"", 0, 0, std::move(words)});
  return t;
}

TEST(CaptionPages, PunctuationJoinsTheWordBeforeInItsSegmentOnly) {
  // The second comma opens its segment with no word before it, so it is dropped rather than joined
  // to "Hello" across the boundary.
  auto pages = build_pages(of({{w("Hello", 0, 400), w(",", 400, 420)}, {w(" , ", 500, 520), w("world", 600, 900)}}),
                           {{0, 10000}}, {});
  ASSERT_EQ(pages.size(), 2u);  // a new segment opens a page
  EXPECT_EQ(pages[0].words[0].text, "Hello,");
  EXPECT_EQ(pages[1].words.size(), 1u);
  EXPECT_EQ(pages[1].words[0].text, "world");
}

TEST(CaptionPages, FourWordsAPageAndGapsOfASecond) {
  auto pages = build_pages(of({{w("a", 0, 100), w("b", 100, 200), w("c", 200, 300), w("d", 300, 400), w("e", 400, 500)}}),
                           {{0, 10000}}, {});
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].words.size(), 4u);
  EXPECT_EQ(pages[0].end_ms, 400);  // runs on to the next page
  auto close = build_pages(of({{w("a", 0, 100), w("b", 1100, 1200)}}), {{0, 10000}}, {});
  EXPECT_EQ(close.size(), 1u);
  auto apart = build_pages(of({{w("a", 0, 100), w("b", 1101, 1200)}}), {{0, 10000}}, {});
  ASSERT_EQ(apart.size(), 2u);
  EXPECT_EQ(apart[0].end_ms, 100);  // 1001 ms on: too far to run on
}

TEST(CaptionPages, WordsMapThroughKeptRangesByTheirMidpoint) {
  // Ranges in play order: 5000-6000 first, then 1000-2000.
  auto pages = build_pages(of({{w("late", 5100, 5300), w("early", 1200, 1400), w("cut", 2900, 3100),
                                w("edge", 1900, 2050)}}),
                           {{5000, 6000}, {1000, 2000}}, {});
  // The gap rule does not cause this split: "late" ends at 300 and "early" starts at 1200, only
  // 900 ms apart. "cut" has its midpoint at 3000, outside both ranges, and is dropped.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].words[0].start_ms, 100);
  EXPECT_EQ(pages[1].words[0].text, "early");
  EXPECT_EQ(pages[1].words[0].start_ms, 1200);  // 200 into the second range, after 1000 of the first
  ASSERT_EQ(pages[1].words.size(), 2u);
  EXPECT_EQ(pages[1].words[1].text, "edge");
  EXPECT_EQ(pages[1].words[1].end_ms, 2000);  // cut at the range's end
}

TEST(CaptionPages, PageEndsRunOnAcrossShortGapsOnly) {
  // 800 ms to the next page is bridged, 1200 ms below is not.
  auto near = build_pages(of({{w("a", 4000, 5000)}, {w("b", 5800, 6000)}}), {{0, 10000}}, {});
  EXPECT_EQ(near[0].end_ms, 5800);
  auto far = build_pages(of({{w("a", 4000, 5000)}, {w("b", 6200, 6400)}}), {{0, 10000}}, {});
  EXPECT_EQ(far[0].end_ms, 5000);
  EXPECT_TRUE(build_pages(of({{w("a", 0, 100)}}), {}, {}).empty());
}

}  // namespace
