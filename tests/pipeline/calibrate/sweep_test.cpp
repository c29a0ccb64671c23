// The sweep helpers and the trial contract: synthetic bytes, candidate lists,
// the worker-count pick (the rule every trial chooses by), stage budgets,
// the progress mapping and the cancelled error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "pipeline/calibrate/sweep.hpp"
#include "pipeline/calibrate/trial.hpp"

namespace {

namespace cal = pipeline::calibrate;
using cal::Measurement;
using Counts = std::vector<std::uint64_t>;
// Used as throughputs that cannot be ranked, to see that the pick neither chooses them nor lets
// them hide a usable count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Pins the exact bytes for two seeds, so a change to the generator cannot go unnoticed. Values
// stay within 16 of 128, that is, from 112 to 144.
TEST(SyntheticBytes, KnownSequencesRangeAndPrefixes) {
  EXPECT_EQ(cal::synthetic_bytes(8, 0), (std::vector<std::uint8_t>{139, 117, 123, 117, 144, 139, 133, 143}));
  EXPECT_EQ(cal::synthetic_bytes(8, 1), (std::vector<std::uint8_t>{139, 140, 142, 127, 124, 140, 112, 122}));
  EXPECT_TRUE(cal::synthetic_bytes(0, 7).empty());
  const auto long_run = cal::synthetic_bytes(100000, 0x9E3779B9u);
  // Cast to int for the message, since a byte would be printed as a character.
  for (auto b : long_run) ASSERT_TRUE(b >= 112 && b <= 144) << int(b);
  const auto short_run = cal::synthetic_bytes(1000, 0x9E3779B9u);
  // The length only says where to stop: 1000 bytes are the start of 100000 bytes from the same
  // seed.
  EXPECT_TRUE(std::equal(short_run.begin(), short_run.end(), long_run.begin()));
  EXPECT_EQ(cal::synthetic_bytes(1000, 0x9E3779B9u), short_run);
}

// Counts above the limit are dropped, so 5 turns 1, 2, 3, 4, 6 into 1, 2, 3, 4. If nothing is
// left, as with a limit of 0, an empty list, or 2 and 3 under a limit of 1, the answer is a single
// 1, so a sweep has something to try in each case.
TEST(WorkerCandidates, CutToTheLimitTable) {
  const Counts inference{1, 2, 3, 4, 6};
  const Counts encoder{1, 2, 3, 4};
  struct Case {
    Counts given;
    std::uint64_t limit;
    Counts expected;
  };
  const Case cases[] = {
      {inference, 0, {1}},       {inference, 1, {1}},        {inference, 5, {1, 2, 3, 4}},
      {inference, 6, inference}, {inference, 64, inference}, {encoder, 2, {1, 2}},
      {{2, 3}, 1, {1}},          {{}, 8, {1}},
  };
  for (const auto& c : cases) EXPECT_EQ(cal::worker_candidates(c.given, c.limit), c.expected) << c.limit;
}

// The rule takes the smallest count whose throughput reaches the best one times (1 - tolerance).
// For the curve at 0.05 the bar is 200 * 0.95 = 190, which two workers just meet; at 0 only the
// best itself, four, will do.
TEST(PickWorkerCount, SmallestCountNearTheBestTable) {
  struct Case {
    std::vector<Measurement> measured;
    double tolerance;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Measurement> curve{{1, 100.0}, {2, 190.0}, {3, 199.0}, {4, 200.0}};
  // Further bars: 4.3 * 0.9 = 3.87 turns down 3.5 but accepts 3.9, and 2.3 * 0.88 = 2.024 turns
  // down 1.9 and accepts 2.2. A NaN is passed over, while a best of zero or infinity gives no
  // answer. The input need not be sorted.
  const Case cases[] = {
      {curve, 0.05, 2},
      {curve, 0.1, 2},
      {curve, 0.0, 4},
      {{}, 0.05, std::nullopt},
      {{{3, 10.0}}, 0.0, 3},
      {{{3, 10.0}}, 0.99, 3},
      {{{1, 0.0}, {2, 0.0}}, 0.05, std::nullopt},
      {{{1, 5.0}, {2, kInf}}, 0.05, std::nullopt},
      {{{1, kNaN}, {2, 50.0}}, 0.05, 2},
      {{{1, kNaN}}, 0.05, std::nullopt},
      {{{4, 100.0}, {1, 96.0}}, 0.05, 1},
      // The encoder trial's rule (tolerance 0.1).
      {{{1, 2.0}, {2, 3.5}, {3, 4.2}, {4, 4.3}}, 0.1, 3},
      {{{1, 2.0}, {2, 3.9}, {3, 4.2}, {4, 4.3}}, 0.1, 2},
      {{{1, 1.0}, {2, 1.05}, {3, 1.1}, {4, 1.1}}, 0.1, 1},
      // The language-model trial's rule (tolerance 0.12).
      {{{1, 1.0}, {2, 1.9}, {4, 2.2}, {6, 2.3}}, 0.12, 4},
      {{{1, 1.0}, {2, 0.9}}, 0.12, 1},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(cal::pick_worker_count(cases[i].measured, cases[i].tolerance), cases[i].expected) << "case " << i;
}

TEST(StageBudget, SharesOfTheRunBudget) {
  struct Case {
    double share;
    double seconds;
  };
  // The run budget is 180 s, so a share of 0.06 gives 10.8 s.
  for (const auto& c : {Case{0.06, 10.8}, Case{0.22, 39.6}, Case{0.40, 72.0}, Case{0.26, 46.8}}) {
    const auto stage = cal::stage_budget(cal::kRunBudget, c.share);
    EXPECT_NEAR(std::chrono::duration<double>(stage.budget).count(), c.seconds, 1e-6) << c.share;
    // The measuring window does not shrink or grow with the share.
    EXPECT_EQ(stage.window, std::chrono::milliseconds(400));
  }
}

// A fraction f becomes 0.15 + f * 0.25, so 0.5 gives 0.275. Values above 1 are held at the top,
// 0.40, and negative ones and NaN at the bottom, 0.15, so a stage cannot report outside its range.
TEST(SubProgress, MapsIntoTheStageRangeAndKeepsThePhase) {
  std::vector<std::pair<double, cal::CalibrationPhase>> seen;
  const auto mapped = cal::sub_progress([&](double f, cal::CalibrationPhase p) { seen.emplace_back(f, p); }, 0.15, 0.40);
  for (double f : {0.0, 0.5, 1.0, 1.5, -0.2, kNaN}) mapped(f, cal::CalibrationPhase::TestingExport);
  mapped(1.0, cal::CalibrationPhase::Done);
  const double expected[] = {0.15, 0.275, 0.40, 0.40, 0.15, 0.15, 0.40};
  ASSERT_EQ(seen.size(), std::size(expected));
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_NEAR(seen[i].first, expected[i], 1e-12) << i;
  EXPECT_EQ(seen.front().second, cal::CalibrationPhase::TestingExport);
  EXPECT_EQ(cal::phase_name(seen.back().second), "done");
}

// Tests that compare the displayed text of a cancel rely on this one kind, also for render or the
// language model.
TEST(TrialContract, CancelledErrorIsTheFacesKindWhicheverStage) {
  const auto e = cal::cancelled_error();
  EXPECT_EQ(e.kind, error::ErrorKind::Faces);
  EXPECT_EQ(error::display(e), "face detection error: calibration cancelled");
}

TEST(TrialContract, PhaseNamesInIndexOrder) {
  const char* names[] = {"checking_hardware", "comparing_providers", "tuning_concurrency", "preparing_clip",
                         "testing_export",    "loading_model",       "testing_slots",      "done"};
  // Builds the phases from their numbers, so moving an enumerator breaks the test even if each
  // name still fits its phase.
  for (std::uint8_t i = 0; i < std::size(names); ++i)
    EXPECT_EQ(cal::phase_name(static_cast<cal::CalibrationPhase>(i)), names[i]);
}

// The third input throws. Its place is filled from the fallback, -1, while the others still give
// ten times their input, and the results keep the order of the inputs.
TEST(TrialContract, JoinTrialsKeepsOrderAndTurnsAThrowIntoItsFailure) {
  const auto results = cal::join_trials<int>(
      std::vector<int>{1, 2, 3, 4},
      [](int v) {
        if (v == 3) throw std::runtime_error("boom");
        return v * 10;
      },
      [] { return -1; });
  EXPECT_EQ(results, (std::vector<int>{10, 20, -1, 40}));
}

TEST(TrialContract, ElapsedSecondsNeverZero) {
  // A duration of zero becomes the smallest step above 1 instead, so dividing a count by it stays
  // finite.
  EXPECT_EQ(cal::elapsed_seconds(std::chrono::nanoseconds(0)), std::numeric_limits<double>::epsilon());
  EXPECT_DOUBLE_EQ(cal::elapsed_seconds(std::chrono::milliseconds(2500)), 2.5);
}

}  // namespace
