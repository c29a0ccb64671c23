/*
 * Checks the range arithmetic behind incremental analysis. A request is compared with what is
 * already covered, the gaps become the work, and the work is turned into frames and cut into
 * pieces for the workers. Times are half-open ranges in milliseconds, and frame spans are a first
 * frame and a count.
 */
#include "pipeline/coverage.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace {

using domain::time_range::TimeRange;
using pipeline::faces::FrameSpan;
using Ranges = std::vector<TimeRange>;

TEST(Coverage, MergeRangesIsSortedDisjointAndDropsEmpties) {
  struct Case {
    Ranges a, b, want;
  };
  // The inputs may be unsorted and may overlap. Ranges that touch are joined, as 0 to 10 and 10 to
  // 20 are, while a gap of 1 keeps them apart. A range that is empty or ends before it starts is
  // dropped.
  const Case cases[] = {
      {{}, {}, {}},
      {{{5, 5}, {9, 3}}, {{7, 7}}, {}},
      {{{0, 10}}, {{10, 20}}, {{0, 20}}},
      {{{0, 10}}, {{11, 20}}, {{0, 10}, {11, 20}}},
      {{{10, 20}}, {{0, 100}}, {{0, 100}}},
      {{{0, 100}}, {{10, 20}}, {{0, 100}}},
      {{{50, 60}, {0, 5}}, {{55, 70}, {4, 8}, {30, 31}}, {{0, 8}, {30, 31}, {50, 70}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::coverage::merge_ranges(c.a, c.b), c.want);
}

TEST(Coverage, PadAndMergeWidensClipsAndJoinsSmallGaps) {
  using pipeline::coverage::pad_and_merge_ranges;
  // The arguments are the padding, the largest gap to join and the duration. 5000 to 8000 widens
  // to 4000 to 9000 and meets 8400 to 13000, so they become one. The last range would end at 62000
  // and is cut at 60000.
  EXPECT_EQ(pad_and_merge_ranges({{5000, 8000}, {9400, 12000}, {59500, 61000}}, 1000, 500, 60000),
            (Ranges{{4000, 13000}, {58500, 60000}}));
  // A duration of 0 sets no upper limit, but the start is still held at 0.
  EXPECT_EQ(pad_and_merge_ranges({{300, 800}}, 1000, 500, 0), (Ranges{{0, 1800}}));
  EXPECT_EQ(pad_and_merge_ranges({{4500, 4800}}, 1000, 500, 5000), (Ranges{{3500, 5000}}));
  // Padded, this range starts at 6000, past the end of the video at 5000, so nothing of it is
  // left.
  EXPECT_EQ(pad_and_merge_ranges({{7000, 8000}}, 1000, 500, 5000), Ranges{});
  // Padded ends 3000 and 3500 are 500 apart: merged; 501 apart: not.
  EXPECT_EQ(pad_and_merge_ranges({{1000, 2000}, {4500, 6000}}, 1000, 500, 0), (Ranges{{0, 7000}}));
  EXPECT_EQ(pad_and_merge_ranges({{1000, 2000}, {4501, 6000}}, 1000, 500, 0), (Ranges{{0, 3000}, {3501, 7000}}));
}

TEST(Coverage, UncoveredRangesAreTheGapsOfEachRequest) {
  struct Case {
    Ranges requested, covered, want;
  };
  // Each requested range is handled by itself. Two requests that overlap are not merged, so 5000
  // to 10000 appears in both results when nothing is covered.
  const Case cases[] = {
      {{{0, 10000}}, {{2000, 3000}, {5000, 6000}}, {{0, 2000}, {3000, 5000}, {6000, 10000}}},
      {{{0, 10000}}, {{0, 10000}}, {}},
      {{{0, 10000}}, {{-500, 20000}}, {}},
      {{{0, 10000}}, {}, {{0, 10000}}},
      {{{10, 10}}, {}, {}},
      {{{0, 10000}, {5000, 15000}}, {}, {{0, 10000}, {5000, 15000}}},
      {{{0, 30000}}, {{0, 10000}}, {{10000, 30000}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pipeline::coverage::uncovered_ranges(c.requested, c.covered), c.want);
}

// What a request does with what is stored, for every stage that stores an
// incremental analysis: none = nothing stored, untrusted = stored under other
// settings (or tracks without their coverage), trusted = built on.
TEST(Coverage, ARequestAnalysesWhatTheTrustedStoredAnalysisLacks) {
  using pipeline::coverage::Step;
  enum class Stored { None, Untrusted, Trusted };
  struct Case {
    const char* what;
    Ranges requested;
    std::int64_t duration_ms;
    Stored stored;
    Step step;
    bool whole_video, builds_on_stored;
    Ranges work, covered_after;
  };
  const Ranges stored_covered{{0, 5000}};
  // An empty request has two meanings. With an unknown duration, 0 or less, it asks for the whole
  // video; with a known one it asks for nothing. A whole-video request lists no ranges as work or
  // as covered, so whole_video has to be checked first.
  const Case cases[] = {
      {"whole video replaces a trusted analysis", {}, 0, Stored::Trusted, Step::Analyse, true, false, {}, {}},
      {"whole video with nothing stored", {}, -1, Stored::None, Step::Analyse, true, false, {}, {}},
      {"the rest of a trusted analysis", {{0, 10000}}, 0, Stored::Trusted, Step::Analyse, false, true,
       {{5000, 10000}}, {{0, 10000}}},
      {"an untrusted analysis is analysed again", {{0, 10000}}, 60000, Stored::Untrusted, Step::Analyse, false, false,
       {{0, 10000}}, {{0, 10000}}},
      {"a covered request keeps the analysis", {{1000, 3000}}, 60000, Stored::Trusted, Step::KeepStored, false,
       true, {}, {{0, 5000}}},
      {"nothing asked of a known duration keeps a trusted analysis", {}, 60000, Stored::Trusted, Step::KeepStored,
       false, true, {}, {{0, 5000}}},
      {"nothing asked keeps an untrusted one too", {}, 60000, Stored::Untrusted, Step::KeepStored, false, false, {},
       {}},
      {"nothing asked and nothing stored records the request", {}, 60000, Stored::None, Step::RecordRequest, false,
       false, {}, {}},
      {"empty ranges are recorded as they are", {{500, 500}}, 0, Stored::None, Step::RecordRequest, false, false, {},
       {}},
  };
  for (const auto& c : cases) {
    // Only a trusted analysis hands over its coverage. An untrusted one is passed as stored but
    // without ranges, which keeps it apart from nothing stored at all.
    const auto trusted = c.stored == Stored::Trusted ? std::optional(stored_covered) : std::nullopt;
    const auto request =
        pipeline::coverage::plan_request(c.requested, c.duration_ms, c.stored != Stored::None, trusted);
    EXPECT_EQ(request.step, c.step) << c.what;
    EXPECT_EQ(request.whole_video, c.whole_video) << c.what;
    EXPECT_EQ(request.builds_on_stored, c.builds_on_stored) << c.what;
    EXPECT_EQ(request.work, c.work) << c.what;
    // Coverage after the work joins the stored ranges with the new ones: 0 to 5000 and 5000 to
    // 10000 become 0 to 10000.
    EXPECT_EQ(pipeline::coverage::covered_after(request), c.covered_after) << c.what;
  }
}

TEST(Coverage, WorkerCountFollowsShareBudgetCalibrationAndOverride) {
  using pipeline::faces::worker_count_with;
  struct Case {
    std::int64_t total, share;
    std::optional<std::string_view> env;
    std::size_t budget;
    std::optional<std::uint64_t> calibrated;
    std::size_t want;
  };
  // The total divided by the share gives the count, 150000 / 30000 = 5, which the budget and the
  // calibrated number can lower. A readable override beats both, even above the budget: 12 with a
  // budget of 7. An override of "-4" or "many" is ignored, and the result is at least 1.
  const Case cases[] = {
      {150000, 30000, std::nullopt, 7, std::nullopt, 5},
      {150000, 30000, std::nullopt, 7, 2, 2},
      {150000, 30000, std::nullopt, 7, 0, 1},
      {150000, 30000, "12", 7, 2, 12},
      {150000, 30000, "0", 7, std::nullopt, 1},
      {150000, 30000, " 4 ", 7, std::nullopt, 4},
      {150000, 30000, "+4", 7, std::nullopt, 4},
      {150000, 30000, "-4", 7, std::nullopt, 5},
      {150000, 30000, "many", 7, std::nullopt, 5},
      {0, 30000, std::nullopt, 7, std::nullopt, 1},
      {-5, 30000, std::nullopt, 7, std::nullopt, 1},
      {20000, 30000, std::nullopt, 7, std::nullopt, 1},
      {5, 0, std::nullopt, 7, std::nullopt, 5},
      {5, 1, std::nullopt, 3, std::nullopt, 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(worker_count_with(c.total, c.share, c.env, c.budget, c.calibrated), c.want)
        << c.total << " " << (c.env ? *c.env : "-");
}

TEST(Coverage, RangesToFramesRoundsBothEndsUp) {
  using pipeline::faces::ranges_to_frames;
  // At 8 frames per second a frame lasts 125 ms. Both 1001 and 1124 round up to frame 9, so a
  // range that contains no frame start gives no span. Rounding both ends the same way keeps
  // neighbouring ranges from sharing a frame.
  EXPECT_EQ(ranges_to_frames({{0, 1000}}, 8.0f), (std::vector<FrameSpan>{{0, 8}}));
  EXPECT_EQ(ranges_to_frames({{1000, 1125}}, 8.0f), (std::vector<FrameSpan>{{8, 1}}));
  EXPECT_EQ(ranges_to_frames({{1001, 1124}}, 8.0f), std::vector<FrameSpan>{});
  EXPECT_EQ(ranges_to_frames({{-500, 250}, {10000, 10250}}, 8.0f), (std::vector<FrameSpan>{{0, 2}, {80, 2}}));
}

TEST(Coverage, SplitWorkCutsPiecesWithinSpans) {
  using pipeline::faces::split_work;
  // 100 frames for 3 workers gives pieces of 34, rounded up, and the last one takes the remaining
  // 32. A count of 0 is treated as 1.
  EXPECT_EQ(split_work({{0, 100}}, 3), (std::vector<FrameSpan>{{0, 34}, {34, 34}, {68, 32}}));
  EXPECT_EQ(split_work({{5, 100}}, 0), (std::vector<FrameSpan>{{5, 100}}));
  // 30 frames for 2 workers would allow pieces of 15, but a piece never crosses from one span into
  // the next. There can therefore be more pieces than workers.
  EXPECT_EQ(split_work({{0, 10}, {20, 10}, {40, 10}}, 2), (std::vector<FrameSpan>{{0, 10}, {20, 10}, {40, 10}}));
  EXPECT_EQ(split_work({{0, 0}, {9, 0}}, 4), std::vector<FrameSpan>{});
  EXPECT_EQ(split_work({}, 4), std::vector<FrameSpan>{});
}

}  // namespace
