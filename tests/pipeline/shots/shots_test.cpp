/*
 * Runs scene-cut detection on a fixture video whose cuts lie at 2000 and 4400 ms, and checks the
 * stored record built from the results. Threshold parsing, cut filtering and the JSON form are
 * tested without a video; the remaining tests call the detector directly or go through
 * ensure_shots, which compares a request with the record, analyses and writes back. Collected
 * progress reports double as evidence of whether an analysis ran. The threshold comes from a
 * process-wide environment variable, so the fixture clears it around each test.
 */
#include "pipeline/shots.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "clients/ffmpeg_probe.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "config/parallel.hpp"
#include "pipeline/peaks.hpp"
#include "support/analysis_fixture.hpp"
#include "support/logged_ffmpeg.hpp"

namespace {

namespace fs = std::filesystem;
using domain::time_range::TimeRange;
using pipeline::shots::ShotAnalysis;
using Cuts = std::vector<std::int64_t>;

constexpr std::int64_t kFrameMs = 40;  // the fixture's frame interval

// Compares cut lists with one frame of tolerance, since a decoded cut lands on a frame boundary:
// 2040 passes for 2000, 2041 does not. The size assertion leaves this helper before the loop could
// index past a shorter list, but the calling test carries on.
void expect_near_cuts(const Cuts& got, const Cuts& want) {
  ASSERT_EQ(got.size(), want.size()) << ::testing::PrintToString(got);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_LE(std::llabs(got[i] - want[i]), kFrameMs) << got[i];
}

// Gives an empty string both for a failed read and for an absent file. A before-and-after
// comparison therefore proves something only when the record was written first, as the callers
// here do.
std::string stored_text(const std::string& video_id) {
  auto bytes = config::artifacts::read_bytes(
      config::artifacts::video_artifact_path(video_id, config::artifacts::ArtifactKind::Shots));
  return bytes && *bytes ? **bytes : std::string();
}

class Shots : public ::testing::Test {
 protected:
  // A threshold left in the caller's environment would change the cuts found and the value stored,
  // so it is removed before the test as well as after it.
  void SetUp() override {
    analysis_fixture::work_dir();
    ::unsetenv("BROLVEK_SHOTS_THRESHOLD");
  }
  void TearDown() override { ::unsetenv("BROLVEK_SHOTS_THRESHOLD"); }

  std::vector<double> reports;
  // Holds a pointer to the fixture, so it must not outlive the test. Tests that expect no analysis
  // clear the reports first and then check that the list stayed empty.
  pipeline::shots::ProgressFn progress = [this](double f) { reports.push_back(f); };
};

TEST(ShotParams, ThresholdFromTheEnvironmentIsClampedOrDefaulted) {
  // Finite numbers are clamped to 0.05 to 0.9, so 0.01 rises and 2 falls to the nearest limit, and
  // surrounding blanks are ignored. Infinity, NaN, plain words and an empty text are not clamped
  // but fall back to 0.3, like an unset variable.
  const std::pair<std::optional<std::string_view>, float> cases[] = {
      {std::nullopt, 0.3f}, {"0.01", 0.05f}, {"2", 0.9f},   {" 0.4\t", 0.4f},
      {"inf", 0.3f},        {"NaN", 0.3f},   {"word", 0.3f}, {"", 0.3f},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(pipeline::shots::shot_params_from(text).threshold, want);
  const auto params = pipeline::shots::shot_params_from(std::nullopt);
  EXPECT_EQ(params.min_spacing_ms, 500);
  EXPECT_EQ(params.height, 144u);
}

TEST(ShotParams, RunCutsKeepTheirDistanceFromEdgesAndEachOther) {
  using pipeline::shots::run_cuts;
  // Cuts come in relative to the start of the run and go out on the video's timeline. Here 200
  // becomes 10200, too close to the start; 900 becomes 10900 and stays; 1200 becomes 11200, only
  // 300 ms after the kept one; 9700 becomes 19700, only 300 ms before the end.
  EXPECT_EQ(run_cuts({200, 900, 1200, 9700}, 10000, 20000, 500), (Cuts{10900}));
  // A whole-video run: nothing at 0 or in the first 500 ms; the end is not trimmed.
  EXPECT_EQ(run_cuts({0, 300, 2000, 2000, 6990}, 0, std::nullopt, 500), (Cuts{2000, 6990}));
  // A distance of exactly 500 ms is enough: from the start to 500, from 500 to 1000, and from 1000
  // to the end at 1500.
  EXPECT_EQ(run_cuts({500, 1000}, 0, 1500, 500), (Cuts{500, 1000}));
}

TEST(ShotRecord, DefaultsRequiredKeysAndWrittenForm) {
  // Both lists may be absent and read as empty, and an unknown key is ignored.
  auto bare = json::record::read<ShotAnalysis>(R"({"threshold":0.3,"video_id":"v","extra":[1]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->cuts.empty());
  EXPECT_TRUE(bare->covered.empty());
  // The video id and the threshold have no default, so a record lacking either is refused. So is a
  // record that repeats a key, rather than letting one of the two values win.
  EXPECT_FALSE(json::record::read<ShotAnalysis>(R"({"video_id":"v"})").has_value());
  EXPECT_FALSE(json::record::read<ShotAnalysis>(R"({"threshold":0.3})").has_value());
  EXPECT_FALSE(json::record::read<ShotAnalysis>(R"({"video_id":"v","threshold":0.3,"cuts":[],"cuts":[]})").has_value());
  ShotAnalysis value{"v", 0.3f, {2000, 4400}, {{0, 7000}}};
  // The exact text pins the key order and the short form of the float: 0.3 must not appear as the
  // longer decimal of its nearest binary value.
  EXPECT_EQ(json::record::write(value).value(),
            R"({"video_id":"v","threshold":0.3,"cuts":[2000,4400],"covered":[{"start_ms":0,"end_ms":7000}]})");
}

TEST_F(Shots, RealCutsAreFoundWithinOneFrameAndNoOthers) {
  // An empty list of ranges makes the detector read the whole video.
  auto found = pipeline::shots::detect_scene_cuts(analysis_fixture::three_shots(), {},
                                                  pipeline::shots::shot_params(), progress);
  ASSERT_TRUE(found.has_value()) << error::display(found.error());
  expect_near_cuts(*found, {2000, 4400});
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), 1.0);
}

TEST_F(Shots, RangesAreSoughtAndCutsNearTheirEdgesDropped) {
  // 3000-7000 sees the cut at 4400; 1800-2300 would see 2000 only 200 ms from its start.
  auto found = pipeline::shots::detect_scene_cuts(analysis_fixture::three_shots(), {{1800, 2300}, {3000, 7000}},
                                                  pipeline::shots::shot_params(), progress);
  ASSERT_TRUE(found.has_value()) << error::display(found.error());
  expect_near_cuts(*found, {4400});
  // Two ranges feed one progress function, so their shares have to add up to no more than 1.
  for (double f : reports) EXPECT_LE(f, 1.0);
}

// Windows read side by side share the CPU budget's threads: each decoder
// runs its share, not ffmpeg's own count (a thread a core, each holding its
// own frames); a whole-video run has the budget to itself.
TEST_F(Shots, DecodersRunTheirShareOfTheBudget) {
  const auto video = analysis_fixture::three_shots();
  std::vector<std::string> windows, whole;
  {
    const test_support::LoggedFfmpeg logged(analysis_fixture::work_dir() / "logged-shots-ffmpeg",
                                            config::assets::tool_path("ffmpeg"));
    auto found = pipeline::shots::detect_scene_cuts(video, {{0, 3000}, {3000, 7000}}, pipeline::shots::shot_params(),
                                                    progress);
    ASSERT_TRUE(found.has_value()) << error::display(found.error());
    expect_near_cuts(*found, {2000, 4400});
    windows = logged.calls();
    ASSERT_TRUE(pipeline::shots::detect_scene_cuts(video, {}, pipeline::shots::shot_params(), progress));
    whole = logged.calls();
    // The log keeps growing across both detections, so the lines of the windowed run are cut off
    // the front to leave those of the whole-video run.
    whole.erase(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(windows.size()));
  }
  const auto budget = config::parallel::cpu_budget_threads();
  // Two windows can run at most two at a time, and a budget of one thread allows just one. The
  // minimum keeps the divisor in step with that.
  const auto share = config::parallel::budget_share(budget, std::min<std::size_t>(2, budget));
  ASSERT_EQ(windows.size(), 2u);
  // The trailing space ends the number; without it a share of 1 would also match a count of 16.
  for (const auto& line : windows) EXPECT_NE(line.find("-threads " + std::to_string(share) + " "), std::string::npos) << line;
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_NE(whole[0].find("-threads " + std::to_string(budget) + " "), std::string::npos) << whole[0];
}

TEST_F(Shots, IncrementalRequestsAnalyseOnlyWhatIsMissing) {
  const auto video = analysis_fixture::three_shots();
  const auto id = analysis_fixture::fresh_video_id();
  // The returned flag tells whether the record was brought up to date: true here, and false below
  // when the request was already covered.
  auto first = pipeline::shots::ensure_shots(id, video, {{0, 3000}}, progress);
  ASSERT_TRUE(first.has_value()) << error::display(first.error());
  EXPECT_TRUE(*first);
  auto stored = pipeline::shots::read_shots(id).value().value();
  expect_near_cuts(stored.cuts, {2000});
  EXPECT_EQ(stored.covered, (std::vector<TimeRange>{{0, 3000}}));

  // Inside the coverage: nothing runs, nothing is written.
  const auto before = stored_text(id);
  reports.clear();
  EXPECT_FALSE(pipeline::shots::ensure_shots(id, video, {{500, 2500}}, progress).value());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(stored_text(id), before);

  // The request reaches past the stored 0 to 3000. Afterwards the coverage is one joined range and
  // the cut at 4400 stands beside the one at 2000.
  EXPECT_TRUE(pipeline::shots::ensure_shots(id, video, {{0, 7000}}, progress).value());
  stored = pipeline::shots::read_shots(id).value().value();
  expect_near_cuts(stored.cuts, {2000, 4400});
  EXPECT_EQ(stored.covered, (std::vector<TimeRange>{{0, 7000}}));
}

TEST_F(Shots, AnotherThresholdStartsFromNothing) {
  const auto video = analysis_fixture::three_shots();
  const auto id = analysis_fixture::fresh_video_id();
  // The cut at 100 is not in the video, and the later request does not touch its stretch. Its
  // absence afterwards shows that the old record was dropped, since cuts and coverage found with
  // another threshold cannot be mixed with new ones.
  ASSERT_TRUE(pipeline::shots::write_shots(id, 0.3f, {100, 2000}, {{0, 3000}}).has_value());
  ::setenv("BROLVEK_SHOTS_THRESHOLD", "0.35", 1);
  EXPECT_TRUE(pipeline::shots::ensure_shots(id, video, {{3000, 7000}}, progress).value());
  auto stored = pipeline::shots::read_shots(id).value().value();
  EXPECT_EQ(stored.threshold, 0.35f);
  expect_near_cuts(stored.cuts, {4400});
  EXPECT_EQ(stored.covered, (std::vector<TimeRange>{{3000, 7000}}));
}

TEST_F(Shots, EmptyRequestsAndRequestsOfEmptyRangesRecordThemWithoutRunning) {
  const auto video = analysis_fixture::three_shots();
  const auto id = analysis_fixture::fresh_video_id();
  // A range of no length has no frames to read, yet it is still recorded as covered, which is why
  // the call reports true.
  EXPECT_TRUE(pipeline::shots::ensure_shots(id, video, {{500, 500}}, progress).value());
  EXPECT_TRUE(reports.empty());
  auto stored = pipeline::shots::read_shots(id).value().value();
  EXPECT_TRUE(stored.cuts.empty());
  EXPECT_EQ(stored.covered, (std::vector<TimeRange>{{500, 500}}));
}

// Whole-video mode: an empty request of a video whose duration is unknown.
TEST_F(Shots, AWholeVideoRunReplacesTheStoredCutsAndARequestForNothingKeepsThem) {
  const auto video = analysis_fixture::without_duration(analysis_fixture::three_shots(), 7);
  const auto id = analysis_fixture::fresh_video_id();
  // A duration of 0 stands for unknown, the condition that turns an empty request into a
  // whole-video run.
  ASSERT_EQ(clients::ffmpeg::video_duration_ms(id, video), 0);
  // The made-up cut at 100 and the stored range must both vanish, which tells replacement from
  // merging.
  ASSERT_TRUE(pipeline::shots::write_shots(id, 0.3f, {100, 2000}, {{0, 3000}}).has_value());
  EXPECT_TRUE(pipeline::shots::ensure_shots(id, video, {}, progress).value());
  auto stored = pipeline::shots::read_shots(id).value().value();
  expect_near_cuts(stored.cuts, {2000, 4400});
  // A whole-video run leaves no ranges behind, so empty coverage beside a filled cut list is a
  // valid record.
  EXPECT_TRUE(stored.covered.empty());

  // Once the duration is known, an empty request has nothing to analyse and
  // leaves the whole-video cuts as they are.
  pipeline::peaks::PeaksSummary peaks;
  // The peaks summary supplies the duration from here on, so the same empty request now takes the
  // other branch.
  peaks.video_id = id;
  peaks.duration_ms = 7000;
  ASSERT_TRUE(config::artifacts::write_peaks_summary(id, peaks).has_value());
  const auto before = stored_text(id);
  reports.clear();
  EXPECT_FALSE(pipeline::shots::ensure_shots(id, video, {}, progress).value());
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(stored_text(id), before);
}

TEST_F(Shots, ACorruptStoredFileIsAnalysedAgain) {
  const auto video = analysis_fixture::three_shots();
  const auto id = analysis_fixture::fresh_video_id();
  const auto path = config::artifacts::video_artifact_path(id, config::artifacts::ArtifactKind::Shots);
  ASSERT_TRUE(config::artifacts::write_bytes(path, R"({"video_id":"x","thresh)").has_value());
  auto read = pipeline::shots::read_shots(id);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, error::ErrorKind::Json);
  // The parse error has to carry the file's path, so that a reader of the message can find the
  // broken record.
  EXPECT_NE(read.error().text.find(path.string()), std::string::npos) << read.error().text;

  // Here the parse error is not passed on: the record counts as absent and a fresh one takes its
  // place.
  EXPECT_TRUE(pipeline::shots::ensure_shots(id, video, {{0, 3000}}, progress).value());
  expect_near_cuts(pipeline::shots::read_shots(id).value().value().cuts, {2000});
}

TEST_F(Shots, MissingProxyAndInterruptedRunsLeaveTheFileAlone) {
  const auto id = analysis_fixture::fresh_video_id();
  ASSERT_TRUE(pipeline::shots::write_shots(id, 0.3f, {2000}, {{0, 3000}}).has_value());
  const auto before = stored_text(id);
  // The range lies inside the stored coverage, so no analysis would be needed; the call fails all
  // the same because the video's existence is checked first.
  auto missing = pipeline::shots::ensure_shots(id, "/nonexistent/proxy.mp4", {{0, 1000}}, progress);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), error::shots("proxy video not found: /nonexistent/proxy.mp4"));

  ASSERT_TRUE(config::cancel::begin("shots-test"));
  config::cancel::cancel("shots-test");
  auto cancelled = pipeline::shots::ensure_shots(id, analysis_fixture::three_shots(), {{0, 7000}}, progress);
  // Cleared before the assertions, because a failing ASSERT returns at once and would leave the
  // cancelled state to later tests.
  config::cancel::clear_if_current("shots-test");
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind, error::ErrorKind::Shots);
  EXPECT_EQ(stored_text(id), before);
  // A cancelled run must not leave a child process registered.
  EXPECT_EQ(config::process::registered_count(), 0u);
}

}  // namespace
