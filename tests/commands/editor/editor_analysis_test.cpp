/*
 * Checks the editor's background analysis: how it prepares time ranges, runs its three steps on a
 * thread, reports progress and gives back what it holds. Most tests swap the real steps for
 * recording ones that note their input in a shared `Seen`, and read the progress from the event
 * hub. A run holds both the `app.editor_analysis.running` flag and the slot in `config::cancel`,
 * and every way out must release them. Tests therefore wait in `finished_events` before they look
 * at what the steps recorded or start another run.
 */
#include "commands/editor_analysis.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <fstream>
#include <mutex>
#include <thread>

#include "commands/data/command_support.hpp"
#include "commands/editor/editor_support.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "error/recent.hpp"
#include "i18n/i18n.hpp"
#include "pipeline/active_speaker/records.hpp"
#include "pipeline/faces/model.hpp"
#include "pipeline/peaks.hpp"
#include "pipeline/shots.hpp"
#include "platform/shell/events.hpp"
#include "support/ending_operation.hpp"
#include "support/media_fixture.hpp"

namespace {

namespace ea = commands::pipeline;
using domain::time_range::TimeRange;
using namespace std::chrono_literals;

// What the steps saw, shared with the run's thread.
struct Seen {
  // Guards the fields while the run's thread writes them. Tests read them without the lock, but
  // only after the run has finished or when none was started.
  std::mutex mutex;
  std::vector<std::string> stages;
  std::vector<TimeRange> ranges;
  std::filesystem::path proxy, audio;
};

// Builds a step that notes its arguments, sends each value of `reports` as progress, and then
// fails or succeeds as asked. Everything is captured by value, so the step and its share of `seen`
// stay valid on the run's thread. Paths and ranges are overwritten by each step, so the last one
// to run is what a test sees; only the stage names pile up.
ea::EditorAnalysisStep recording(std::shared_ptr<Seen> seen, std::string name, std::vector<double> reports = {},
                                 std::optional<error::AppError> failure = std::nullopt) {
  return [=](std::string_view, const std::filesystem::path& proxy, const std::filesystem::path& audio,
             const std::vector<TimeRange>& ranges, const std::function<void(double)>& progress) -> error::Result<void> {
    {
      std::lock_guard lock(seen->mutex);
      seen->stages.push_back(name);
      seen->ranges = ranges;
      seen->proxy = proxy;
      seen->audio = audio;
    }
    // The lock is released by now, so no callback runs while it is held.
    for (double x : reports) progress(x);
    if (failure) return error::fail(*failure);
    return {};
  };
}

class EditorAnalysis : public test_support::CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The source path does not exist on purpose, which makes the run fall back to the proxy in the
    // cache.
    exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v1', 'V', 'file', '/absent/v1.mp4')");
    seen = std::make_shared<Seen>();
  }

  // The progress values of the first step test the thinning of events. 0.004 and 0.009 are still 0
  // percent and send nothing, 0.01 is a new percent and does, and the step back from 0.6 to 0.5 is
  // sent too.
  ea::EditorAnalysisSteps steps(std::optional<error::AppError> faces_failure = std::nullopt) {
    return {recording(seen, "shots", {0.0, 0.004, 0.009, 0.01, 0.6, 0.5}), recording(seen, "faces", {}, faces_failure),
            recording(seen, "active_speaker", {1.0})};
  }

  // Stores the summary from which a run takes the video's length. The entry count follows from the
  // length and the 10 passed before it, so 60000 gives 6000.
  void write_duration(std::int64_t duration_ms) {
    pipeline::peaks::PeaksSummary summary{"v1", 16000, 10, static_cast<std::uint64_t>(duration_ms / 10), duration_ms,
                                          {}};
    ASSERT_TRUE(config::artifacts::write_peaks_summary("v1", summary));
  }

  std::vector<nlohmann::json> events() {
    std::vector<nlohmann::json> out;
    for (const auto& e : platform::shell::events::since(app.events, mark)) {
      auto parsed = nlohmann::json::parse(e.data);
      // The hub carries other events as well; only this one's payload is kept.
      if (parsed["event"] == "editor-analysis://progress") out.push_back(parsed["payload"]);
    }
    return out;
  }

  // Waits for the run's final event and for the flag to drop.
  std::vector<nlohmann::json> finished_events() {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto sent = events();
      // Both conditions matter: the final event is sent while the run still holds the flag, so a
      // test going on from the event alone could meet a run that is not quite over.
      if (!sent.empty() && sent.back()["status"] != "running" && !app::is_set(app.editor_analysis.running))
        return sent;
      std::this_thread::sleep_for(5ms);
    }
    // Marks the test as failed but returns what has arrived, so that the caller's comparison shows
    // how far the run came.
    ADD_FAILURE() << "the editor analysis did not finish";
    return events();
  }

  std::shared_ptr<Seen> seen;
  std::uint64_t mark = 0;  // events before it belong to an earlier case
};

nlohmann::json event(const std::string& stage, double fraction, const std::string& status,
                     nlohmann::json error = nullptr) {
  return {{"video_id", "v1"}, {"stage", stage}, {"fraction", fraction}, {"status", status}, {"error", error}};
}

TEST_F(EditorAnalysis, RunsTheThreeAnalysesInOrderWithOneEventPerWholePercent) {
  // A segment without length is still analysed: one second is added on each side, giving 9000 to
  // 11000.
  ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v1", {{10000, 10000}}, steps()));
  const auto sent = finished_events();
  // Each stage opens with an event at 0.0. The faces step reports nothing, so that event is its
  // only one, and the completed event repeats the last stage at 1.0.
  const std::vector<nlohmann::json> expected = {
      event("shots", 0.0, "running"),          event("shots", 0.0, "running"),  // the reporter's first call
      event("shots", 0.01, "running"),         event("shots", 0.6, "running"),
      event("shots", 0.5, "running"),          event("faces", 0.0, "running"),
      event("active_speaker", 0.0, "running"), event("active_speaker", 1.0, "running"),
      event("active_speaker", 1.0, "completed")};
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(seen->stages, (std::vector<std::string>{"shots", "faces", "active_speaker"}));
  EXPECT_EQ(seen->ranges, (std::vector<TimeRange>{{9000, 11000}}));
  // The speech WAV is only named; the proxy falls back to the cache when the source is gone.
  EXPECT_EQ(seen->audio, data_dir() / "cache" / "audio" / "v1.audio.wav");
  EXPECT_EQ(seen->proxy, data_dir() / "cache" / "proxies" / "v1.mp4");
  EXPECT_FALSE(config::cancel::current().has_value());
}

TEST_F(EditorAnalysis, PadsClipsAndMergesTheSegments) {
  struct Case {
    std::int64_t duration_ms;  // 0: no peaks summary
    std::vector<TimeRange> segments, expected;
    double video_secs = 0;  // the library's duration of the video; 0: unknown
  };
  // Each segment grows by 1000 ms on both sides and is cut at 0 and at the video's end, if known.
  // Grown segments close together become one: 6000 and 6400 merge, while 6000 and 6600 stay apart.
  // With a length of 60000, the segment from 61500 would start at 60500 and is dropped. 12.5009
  // seconds give 12500, the part below a millisecond being cut.
  const Case cases[] = {
      {0, {{500, 2000}}, {{0, 3000}}},
      {0, {{0, 5000}, {7400, 9000}}, {{0, 10000}}},
      {0, {{0, 5000}, {7600, 9000}}, {{0, 6000}, {6600, 10000}}},
      {0, {{59500, 70000}}, {{58500, 71000}}},  // no summary: no clip at the end
      {60000, {{59500, 70000}, {61500, 65000}}, {{58500, 60000}}},
      // Without a summary the library's duration bounds the last clip; the summary comes first.
      {0, {{18000, 20000}}, {{17000, 20000}}, 20.0},
      {0, {{0, 20000}}, {{0, 12500}}, 12.5009},
      {15000, {{0, 20000}}, {{0, 15000}}, 12.5},
  };
  for (const auto& c : cases) {
    // Clears the summary of the case before, which would otherwise decide the length in this one.
    std::filesystem::remove(config::artifacts::video_artifact_path("v1", config::artifacts::ArtifactKind::PeaksSummary));
    if (c.duration_ms > 0) write_duration(c.duration_ms);
    exec(c.video_secs > 0 ? fmt::format("UPDATE video SET duration_secs = {} WHERE id = 'v1'", c.video_secs)
                          : std::string("UPDATE video SET duration_secs = NULL WHERE id = 'v1'"));
    // Moves the mark past the previous case; its completed event would otherwise end the wait at
    // once.
    mark = platform::shell::events::last_id(app.events);
    ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v1", c.segments, steps()));
    finished_events();
    EXPECT_EQ(seen->ranges, c.expected) << "duration " << c.duration_ms;
  }
}

TEST_F(EditorAnalysis, NothingLeftToAnalyseCompletesAtOnceWithoutAThread) {
  write_duration(60000);
  // No segments, and one that starts past the end even after padding, both leave nothing to do.
  for (const std::vector<TimeRange>& segments : {std::vector<TimeRange>{}, std::vector<TimeRange>{{61500, 65000}}}) {
    mark = platform::shell::events::last_id(app.events);
    ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v1", segments, steps()));
    // Read without waiting, because the event is sent before the call returns.
    EXPECT_EQ(events(), (std::vector<nlohmann::json>{event("active_speaker", 1.0, "completed")}));
    EXPECT_FALSE(app::is_set(app.editor_analysis.running));
    EXPECT_FALSE(config::cancel::current().has_value());
  }
  EXPECT_TRUE(seen->stages.empty());
}

TEST_F(EditorAnalysis, AFailedStageEndsTheRunWithItsTranslatedMessage) {
  const auto failure = error::faces("face model failed");
  ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, steps(failure)));
  const auto sent = finished_events();
  // Guards the index below, which reads the event before the last.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2], event("faces", 0.0, "running"));
  // The final event keeps the stage and fraction at which the run stopped and adds the message.
  // The speaker step never starts, as the recorded stages show.
  EXPECT_EQ(sent.back(), event("faces", 0.0, "failed", test_support::expected_message(failure)));
  EXPECT_EQ(seen->stages, (std::vector<std::string>{"shots", "faces"}));
  EXPECT_FALSE(config::cancel::current().has_value());
}

TEST_F(EditorAnalysis, RefusedWhileARunOrAnotherOperationIsUnderWay) {
  // Sets the flag by hand to look like a run under way, so the refusal comes from the flag alone
  // while the slot is free.
  app::claim(app.editor_analysis.running);
  auto refused = ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, steps());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::busy(i18n::msg("error.busy.faceAnalysis")));
  EXPECT_FALSE(config::cancel::current().has_value());  // the slot was not touched
  app::clear(app.editor_analysis.running);

  // Now the slot is taken and the flag is free. The refused start must not leave the flag set, or
  // no later analysis could begin.
  ASSERT_TRUE(config::cancel::begin("job-1"));
  refused = ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, steps());
  config::cancel::clear_if_current("job-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), error::busy(i18n::msg("error.busy.anotherJob")));
  EXPECT_FALSE(app::is_set(app.editor_analysis.running));
}

// A start asked as a cancelled run, or the analysis before it, writes its
// end waits for the slot and then starts.
TEST_F(EditorAnalysis, AStartAsAnotherOperationEndsWaitsForIt) {
  // An ordinary job holds only the slot, so it has no flag to pass; an earlier analysis holds
  // both.
  const std::pair<std::string, const app::RunningFlag*> holders[] = {
      {"job-1", nullptr}, {"editor-analysis:v1", &app.editor_analysis.running}};
  for (const auto& [key, flag] : holders) {
    SCOPED_TRACE(key);
    mark = platform::shell::events::last_id(app.events);
    auto started = test_support::start_as_an_operation_ends(
        key, flag, [&] { return ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, steps()); });
    ASSERT_TRUE(started) << error::display(started.error());
    EXPECT_EQ(finished_events().back(), event("active_speaker", 1.0, "completed"));
  }
}

// The page may start the analysis again on a run's final event: the run
// sends it while it still holds the slot, marked ending, so the new start
// waits for it instead of being refused.
TEST_F(EditorAnalysis, TheFinalEventIsSentWhileTheEndingRunStillHoldsTheSlot) {
  std::promise<void> cancelled, entered;
  // A shared future, because the step is stored in a `std::function`, which needs copyable
  // captures, and a plain future cannot be copied.
  auto let_go = cancelled.get_future().share();
  auto held = steps();
  held.faces = [let_go, &entered](std::string_view, const std::filesystem::path&, const std::filesystem::path&,
                                  const std::vector<TimeRange>&, const std::function<void(double)>&) -> error::Result<void> {
    entered.set_value();
    let_go.wait();
    return error::fail(error::faces("face model failed"));
  };
  ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, held));
  entered.get_future().wait();
  // Empties the list of recent errors, so that an entry found later can only come from the failure
  // released below.
  error::recent::clear();
  // Declared outside the block on purpose. The destructor of a future from `std::async` waits for
  // its task, so if an assertion leaves the test early, the hub's lock must be released first or
  // the two would wait on each other for ever.
  std::future<error::Result<void>> again;
  {
    // The final event waits on the hub for as long as this is held.
    std::unique_lock hub(app.events.mutex);
    cancelled.set_value();
    // The run has taken its error's message for the final event: its work is over.
    for (int i = 0; i < 5000 && error::recent::snapshot().empty(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_FALSE(error::recent::snapshot().empty());
    again = std::async(std::launch::async, [&] { return ea::run_editor_analysis(app, db(), "v1", {{0, 1000}}, steps()); });
    // Still waiting after 300 ms means that the new start was neither refused nor let through
    // while the old run held the slot.
    EXPECT_EQ(again.wait_for(300ms), std::future_status::timeout) << "refused while the run sent its end";
  }
  auto started = again.get();
  ASSERT_TRUE(started) << error::display(started.error());
  finished_events();
  EXPECT_FALSE(config::cancel::current().has_value());
}

TEST_F(EditorAnalysis, EarlyFailuresGiveBackTheSlotAndTheFlag) {
  // A peaks summary that does not read, an unknown video and an id that is not a plain name.
  const auto summary = config::artifacts::video_artifact_path("v1", config::artifacts::ArtifactKind::PeaksSummary);
  std::filesystem::create_directories(summary.parent_path());
  { std::ofstream(summary) << "{not json"; }
  // `v1` is a known video, so it gets as far as the damaged summary. After each failure both the
  // flag and the slot must be free, or the next id would be refused as busy instead.
  for (const std::string id : {"v1", "unknown", "../v1"}) {
    EXPECT_FALSE(ea::run_editor_analysis(app, db(), id, {{0, 1000}}, steps())) << id;
    EXPECT_FALSE(app::is_set(app.editor_analysis.running)) << id;
    EXPECT_FALSE(config::cancel::current().has_value()) << id;
  }
  EXPECT_TRUE(seen->stages.empty());
}

TEST_F(EditorAnalysis, BringsTheStoredAnalysesUpToDateAroundTheSegments) {
  // A picture with a tone, analysed with the built-in stand-ins for absent model files.
  const auto video = editor_test::media("analysis4.mp4", test_support::av_clip_args(320, 240, 25, 4.0));
  exec("INSERT INTO video (id, title, source_type, source_path, local_path) VALUES ('v2', 'V', 'file', '/absent.mp4', '" +
       video.string() + "')");
  // The only run here with the real steps. The segment from 1000 to 2000 grows to 0 to 3000,
  // within the four seconds of the clip, and the three stored analyses must report exactly that
  // range as covered.
  ASSERT_TRUE(ea::run_editor_analysis(app, db(), "v2", {{1000, 2000}}, ea::product_editor_analysis_steps()));
  const auto sent = finished_events();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["status"], "completed") << sent.back().dump();
  std::vector<std::string> opened;
  // Collects the order in which stages open. A stage can send 0.0 twice, once on opening and once
  // on its first report, so a repeat of the last name is skipped.
  for (const auto& e : sent)
    if (e["status"] == "running" && e["fraction"] == 0.0 && (opened.empty() || opened.back() != e["stage"]))
      opened.push_back(e["stage"]);
  EXPECT_EQ(opened, (std::vector<std::string>{"shots", "faces", "active_speaker"}));
  const std::vector<TimeRange> covered{{0, 3000}};
  EXPECT_EQ(pipeline::shots::read_shots("v2").value().value().covered, covered);
  EXPECT_EQ(pipeline::faces::read_faces("v2").value().value().covered, covered);
  EXPECT_EQ(pipeline::active_speaker::read_analysis("v2").value().value().covered, covered);
  EXPECT_FALSE(config::cancel::current().has_value());
}

TEST_F(EditorAnalysis, TheCommandStartsARunThroughTheBridge) {
  // An empty list of segments finishes without a thread, so the event can be checked straight
  // after the answer.
  const auto answer = call("run_editor_analysis", {{"videoId", "v1"}, {"segments", nlohmann::json::array()}});
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(answer.value.is_null());
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{event("active_speaker", 1.0, "completed")}));
}

}  // namespace
