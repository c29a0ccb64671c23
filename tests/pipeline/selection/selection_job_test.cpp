// A Get Clips job through the bridge with the cloud model at a scripted test
// server: from a stored transcript and peaks, the job thread runs the real
// "detect", "edit" and "score" stages (the other stages count as done) and
// leaves ranked clip rows. A cancel during "edit" and a second start redo
// only what is missing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/pipeline.hpp"
#include "main/bridge.hpp"
#include "app/runtime.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/edit/plan.hpp"
#include "pipeline/peaks.hpp"
#include "selection_support.hpp"
#include "store/clip.hpp"

namespace {

using config::artifacts::ArtifactKind;
using selection_test::Request;
using selection_test::Segment;
using selection_test::Transcript;

// These stages run for real; the runner hook reports the others as done without running them.
bool is_selection(std::string_view id) { return id == "detect" || id == "edit" || id == "score"; }

// Forty segments of 5 s, one line each.
Transcript talk() {
  // Line k starts at k × 5 s and lasts 4.8 s, so the talk is 200 s long and a time tells which
  // segment it came from: segment 12 starts at 60000.
  Transcript t{"english", {}};
  for (int k = 0; k < 40; ++k) t.segments.push_back(Segment{fmt::format("line {}", k), 5000 * k, 5000 * k + 4800, {}});
  return t;
}

// Puts a whole app around the cloud test server: commands are registered with hooked stages, the
// runtime is started and the gate is opened. Tests then talk to it only through bridge commands
// and read the results from the database and artifact files.
class SelectionJob : public selection_test::CloudStageTest {
 protected:
  void SetUp() override {
    CloudStageTest::SetUp();
    app.data_dir = dir.path();
    app.db = db();
    pipeline::runner::RunnerHooks hooks{
        [this](pipeline::context::JobRunContext& ctx, std::size_t index, const pipeline::StageDef& stage) {
          ran.push_back(std::string(stage.id));
          if (!is_selection(stage.id)) return error::Result<bool>(true);
          return pipeline::dispatch::run_stage(ctx, index, stage);
        },
        [](const std::string&, const std::string&) {}};
    commands::pipeline::register_commands(registry, hooks);
    app::runtime::start(app.runtime);
    app::open_gate(app);
  }
  void TearDown() override {
    // A test that stopped early can leave its job running. It is cancelled and waited for before
    // the runtime stops and the base class drops the server, because the job thread uses both.
    if (auto key = config::cancel::current()) config::cancel::cancel(*key);
    EXPECT_TRUE(test_support::wait_for_free_slot());
    app::runtime::stop(app.runtime);
    CloudStageTest::TearDown();
  }

  // Sends the arguments as JSON text, as a bridge caller would, and returns only the body. A
  // command without a result answers "null".
  std::string call(const std::string& command, const nlohmann::json& args) {
    return start::bridge::handle(app, registry, command, args.dump()).body;
  }
  store::job::Job create() {
    auto config = test_support::static_config(true);
    // Puts the model choice just before the closing brace of the config text. The leading comma
    // means the config must already hold at least one member.
    config.insert(config.size() - 1, R"(,"model":{"provider":"openai","model":"openai-luna"})");
    auto job = store::job::create_with_video(db(), test_support::file_job_input("Talk", config));
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty job is returned.
    EXPECT_TRUE(job.has_value());
    return job.value_or(store::job::Job{});
  }
  // Returns once the job slot is free again, which means that the run has ended but not that it
  // succeeded; callers check the status themselves. A failed ASSERT here leaves only this helper,
  // not the calling test.
  void start_and_wait(const std::string& job_id) {
    ASSERT_EQ(call("start_pipeline", {{"jobId", job_id}}), "null");
    ASSERT_TRUE(test_support::wait_for_free_slot());
  }
  std::size_t count(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& r : requests()) n += r.run_tag.starts_with(prefix);
    return n;
  }

  app::App app;
  app::Registry registry;
  std::vector<std::string> ran;
};

// Detection finds three moments; the edit keeps the first two segments of
// each; the judge likes the later moments more.
test_servers::Reply scripted(const Request& r) {
  // The run tag tells which stage is asking. Detection answers with segment numbers, and both ends
  // are included: 2 to 6 becomes 10000 to 34800 ms, the start of segment 2 to the end of segment
  // 6.
  if (r.run_tag.starts_with("brolvek-detect-"))
    return selection_test::answer(
        R"({"clips":[{"start_seg":2,"end_seg":6,"title":"Opening","reason":"a"},)"
        R"({"start_seg":12,"end_seg":17,"title":"Middle","reason":"b"},)"
        R"({"start_seg":30,"end_seg":35,"title":"Ending","reason":"c"}]})");
  if (r.run_tag.starts_with("brolvek-edit-")) {
    // The number after the first # in the request is the clip's first segment. The answer keeps
    // that segment and the next three and puts the emphasis on the second: for #2 that is segments
    // 2 to 5, 10000 to 29800 ms, with emphasis at 15000.
    const auto first = std::stoi(r.user.substr(r.user.find('#') + 1));
    return selection_test::answer(fmt::format(R"({{"analysis":"x","segments":[{{"start_seg":{},"end_seg":{}}}],"emphasis":[{}]}})",
                                              first, first + 3, first + 1));
  }
  // What is left are score requests, told apart by a line that only one clip contains. Opening
  // matches neither line and gets 0.2.
  if (r.user.find("line 30") != std::string::npos) return selection_test::answer(R"({"score":0.9})");
  if (r.user.find("line 12") != std::string::npos) return selection_test::answer(R"({"score":0.6})");
  return selection_test::answer(R"({"score":0.2})");
}

TEST_F(SelectionJob, TranscriptToRankedClipRows) {
  serve(scripted);
  const auto job = create();
  save_transcript(job.video_id, talk());
  // Peaks of 100 ms frames, loudest around the middle moment.
  pipeline::peaks::PeaksData peaks;
  peaks.hop_ms = 100;
  peaks.sample_rate = 16000;
  // 2000 frames of 100 ms cover the 200 s of the talk, so every clip has a loudness.
  peaks.peaks.assign(2000, 0.1f);
  // Frames 600 to 899 are 60 s to 90 s, which hold the whole Middle clip and no part of the other
  // two.
  std::fill(peaks.peaks.begin() + 600, peaks.peaks.begin() + 900, 0.9f);
  peaks.levels.assign(2000, -20.0f);
  const auto peaks_path = config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Peaks);
  std::filesystem::create_directories(peaks_path.parent_path());
  ASSERT_TRUE(pipeline::peaks::write_peaks(peaks_path, peaks).has_value());

  start_and_wait(job.id);
  const auto done = nlohmann::json::parse(call("get_job", {{"jobId", job.id}}));
  ASSERT_EQ(done["status"], "completed") << done.dump();
  EXPECT_EQ(done["artifacts"]["candidates"], job.video_id + "/jobs/" + job.id + "/candidates.json");
  EXPECT_EQ(done["artifacts"]["editplan"], job.video_id + "/jobs/" + job.id + "/editplan.json");
  // The artifact is compared as exact text, so a change in field order or number format also fails
  // here.
  EXPECT_EQ(job_file(job.video_id, job.id, ArtifactKind::Candidates),
            R"([{"start_ms":10000,"end_ms":34800,"title":"Opening","reason":"a"},)"
            R"({"start_ms":60000,"end_ms":89800,"title":"Middle","reason":"b"},)"
            R"({"start_ms":150000,"end_ms":179800,"title":"Ending","reason":"c"}])");
  EXPECT_EQ(job_file(job.video_id, job.id, ArtifactKind::EditPlan),
            R"([{"segments":[{"start_ms":10000,"end_ms":29800}],"title":"Opening","reason":"a","decisions":)"
            R"({"music_asset_id":null,"color_effect":"original","sfx":false,"broll":[],"emphasis_ms":[15000]}},)"
            R"({"segments":[{"start_ms":60000,"end_ms":79800}],"title":"Middle","reason":"b","decisions":)"
            R"({"music_asset_id":null,"color_effect":"original","sfx":false,"broll":[],"emphasis_ms":[65000]}},)"
            R"({"segments":[{"start_ms":150000,"end_ms":169800}],"title":"Ending","reason":"c","decisions":)"
            R"({"music_asset_id":null,"color_effect":"original","sfx":false,"broll":[],"emphasis_ms":[155000]}}])");

  // 0.7 × judge + loudness: Middle 0.42 + 0.3, Ending 0.63 + 0, Opening 0.14 + 0.
  auto rows = store::clip::list_for_job(db(), job.id).value();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].title, "Middle");
  EXPECT_FLOAT_EQ(rows[0].score, 0.7f * 0.6f + 0.3f);
  EXPECT_EQ(rows[1].title, "Ending");
  EXPECT_FLOAT_EQ(rows[1].score, 0.7f * 0.9f);
  EXPECT_EQ(rows[2].title, "Opening");
  auto row = store::clip::to_json(rows[0]);
  // The id is not known in advance, so it is left out of the comparison.
  row.erase("id");
  EXPECT_EQ(row.dump(),
            R"({"video_id":")" + job.video_id + R"(","job_id":")" + job.id +
                R"(","title":"Middle","description":"b","hook":null,"score":0.72,)"
                R"("segments":[{"start_ms":60000,"end_ms":79800}],"start_ms":60000,"end_ms":79800,)"
                R"("edit":{"music_asset_id":null,"color_effect":"original","sfx":false,"broll":[],"emphasis_ms":[65000]},)"
                R"("status":"detected","output_path":null,"quality":null,"render_error":null})");
  // Detection reads the talk in one request, while edit and score send one request for each of the
  // three candidates.
  EXPECT_EQ(count("brolvek-detect-"), 1u);
  EXPECT_EQ(count("brolvek-edit-"), 3u);
  EXPECT_EQ(count("brolvek-score-"), 3u);

  // Started again, every selection stage finds its output and skips.
  const auto before = requests().size();
  start_and_wait(job.id);
  EXPECT_EQ(requests().size(), before);
}

TEST_F(SelectionJob, ACancelDuringEditRedoesOnlyWhatIsMissing) {
  // The server's answer function and the test thread both use these flags while the job runs, so
  // they must be atomic.
  std::atomic<bool> hold{true};
  std::atomic<bool> stalled{false};
  serve([&](const Request& r) {
    // The space after #12 keeps longer numbers such as #120 from matching. Only the Middle clip
    // contains segment 12, so the other two edit requests are answered as usual.
    if (hold && r.run_tag.starts_with("brolvek-edit-") && r.user.find("#12 ") != std::string::npos) {
      test_servers::Reply silent = selection_test::answer("");
      // With no chunks and a stall, the request stays open without an answer, which holds the job
      // inside "edit" until the cancel.
      silent.chunks.clear();
      silent.stall = true;
      stalled = true;
      return silent;
    }
    return scripted(r);
  });
  const auto job = create();
  save_transcript(job.video_id, talk());
  ASSERT_EQ(call("start_pipeline", {{"jobId", job.id}}), "null");
  // Wait for the stalled edit request, then cancel the job.
  for (int i = 0; i < 3000 && !stalled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(stalled);
  ASSERT_EQ(call("cancel_pipeline", {{"jobId", job.id}}), "null");
  // The cancel is only a request. The status and files are settled once the job thread has let go
  // of the slot.
  ASSERT_TRUE(test_support::wait_for_free_slot());
  EXPECT_EQ(nlohmann::json::parse(call("get_job", {{"jobId", job.id}}))["status"], "cancelled");
  // The plan is written for all clips or not at all. A partial plan would make the next start skip
  // "edit" with clips missing.
  EXPECT_EQ(job_file(job.video_id, job.id, ArtifactKind::EditPlan), "<none>");
  EXPECT_TRUE(store::clip::list_for_job(db(), job.id).value().empty());

  // Must be cleared before the second start, or the Middle request would stall again.
  hold = false;
  start_and_wait(job.id);
  EXPECT_EQ(nlohmann::json::parse(call("get_job", {{"jobId", job.id}}))["status"], "completed");
  // The same server serves both starts, so this count covers both of them.
  EXPECT_EQ(count("brolvek-detect-"), 1u);  // the candidates were kept
  EXPECT_EQ(pipeline::edit::read_edit_plan(job.video_id, job.id).value().value().size(), 3u);
  EXPECT_EQ(store::clip::list_for_job(db(), job.id).value().size(), 3u);
}

}  // namespace
