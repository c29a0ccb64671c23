#include "pipeline/runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "commands/pipeline.hpp"
#include "commands/transcript.hpp"
#include "config/assets.hpp"
#include "pipeline/dispatch.hpp"
#include "store/stage_timing.hpp"
#include "support/full_disk_db.hpp"
#include "support/job_run.hpp"
#include "support/scoped_env.hpp"

namespace {

using config::artifacts::ArtifactKind;
using test_support::Act;
using test_support::event_lines;
using test_support::running_lines;

const std::vector<std::string> kNine = {"source_prep", "extract_audio", "peaks", "transcribe", "diarize",
                                        "detect",      "score",         "render", "cleanup"};
const std::vector<std::string> kTen = {"source_prep", "extract_audio", "peaks", "transcribe", "diarize",
                                       "detect",      "edit",          "score", "render",     "cleanup"};

std::map<std::string, std::string> timing_statuses(db::Db& db, const std::string& job_id) {
  std::map<std::string, std::string> out;
  auto timings = store::stage_timing::list_for_job(db, job_id);
  EXPECT_TRUE(timings.has_value());
  for (const auto& t : timings.value_or(std::vector<store::stage_timing::StageTiming>{})) {
    out[t.stage] = t.status;
    EXPECT_EQ(t.started_at.size(), 23u) << t.stage;
    EXPECT_LE(t.started_at, t.ended_at) << t.stage;
    EXPECT_GE(t.duration_ms, 0);
  }
  return out;
}

class Runner : public test_support::JobRunTest {};

// Claims the slot for the job and starts its thread over `on`, as start_pipeline does.
std::thread start_job(app::App& on, const store::job::Job& job, const pipeline::runner::RunnerHooks& hooks) {
  EXPECT_TRUE(config::cancel::begin(job.id));
  auto config = pipeline::job_config(job).value();
  auto list = pipeline::stages_for_job(job.kind, config).value();
  return std::thread(pipeline::runner::run_job_thread, pipeline::context::make_context(on, job, config, list), hooks);
}

TEST_F(Runner, SuccessfulRunWithSkippedStagesKeepsEveryBook) {
  auto job = create(/*editing=*/true);
  test_support::ScriptedStages stages;
  stages.acts = {{"peaks", Act::Skip}, {"edit", Act::Skip}};
  stages.writes = {{"peaks", {ArtifactKind::Peaks}},        // peaks.json is not there: no pointer for it
                   {"edit", {ArtifactKind::EditPlan}},
                   {"detect", {ArtifactKind::Candidates}}};  // transcribe writes nothing: no pointer
  // The outcome is written while the job still holds the slot, so a new
  // start of the same job can never be overwritten by this thread.
  auto hooks = stages.hooks();
  std::string status_at_notification;
  bool held_at_notification = false;
  hooks.notify = [&, inner = hooks.notify](const std::string& title, const std::string& body) {
    held_at_notification = config::cancel::is_current(job.id);
    status_at_notification = reread(job.id).status;
    inner(title, body);
  };
  run_now(job, hooks);
  EXPECT_TRUE(held_at_notification);
  EXPECT_EQ(status_at_notification, "completed");

  EXPECT_EQ(stages.ran, kTen);
  auto expected = running_lines(kTen, 0, 9);
  expected.push_back("cleanup completed 10/10 1.000");
  EXPECT_EQ(event_lines(app), expected);
  auto last = test_support::progress_events(app).back();
  EXPECT_EQ(last["stage_label"], "Done");
  EXPECT_TRUE(last["error"].is_null());

  auto row = reread(job.id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.progress, 1.0);
  EXPECT_EQ(row.current_stage, "cleanup");
  EXPECT_TRUE(row.completed_at.has_value());
  EXPECT_TRUE(row.started_at.has_value());
  EXPECT_FALSE(row.error_message.has_value());
  const std::map<std::string, std::string> pointers = {
      {"peaks", job.video_id + "/peaks.bin"},
      {"candidates", job.video_id + "/jobs/" + job.id + "/candidates.json"},
      {"editplan", job.video_id + "/jobs/" + job.id + "/editplan.json"}};
  EXPECT_EQ(row.artifacts, pointers);

  auto timings = timing_statuses(db(), job.id);
  ASSERT_EQ(timings.size(), 10u);
  for (const auto& id : kTen) {
    EXPECT_EQ(timings[id], id == "peaks" || id == "edit" ? "skipped" : "completed") << id;
  }
  ASSERT_EQ(stages.notifications.size(), 1u);
  EXPECT_EQ(stages.notifications[0].first, "Your clips are ready");
  EXPECT_FALSE(config::cancel::current().has_value());
}

// Clips chosen from what the English-only speech model made of another
// language: the run's result says so (its row, its completion event, its
// notification), naming the model file that would hear the language; a
// transcript without a notice leaves the result without one.
TEST_F(Runner, AResultFromSpeechThatIsNotEnglishSaysSo) {
  for (const bool foreign : {true, false}) {
    SCOPED_TRACE(foreign ? "not English" : "English");
    auto job = create();
    const auto transcript = config::artifacts::video_artifact_path(job.video_id, ArtifactKind::Transcript);
    ASSERT_TRUE(config::artifacts::write_bytes(
                    transcript, std::string(R"({"version":1,"model":"whisper-tiny.en",)") +
                                    (foreign ? R"("notice":"not_english","language":"unknown",)" : R"("language":"english",)") +
                                    R"("segments":[]})")
                    .has_value());
    test_support::ScriptedStages stages;
    const auto before = test_support::progress_events(app).size();
    run_now(job, stages.hooks());

    const auto row = reread(job.id);
    EXPECT_EQ(row.status, "completed");
    EXPECT_EQ(row.notice, foreign ? std::optional<std::string>("not_english") : std::nullopt);
    EXPECT_EQ(store::job::to_json(row)["notice"], foreign ? nlohmann::ordered_json("not_english") : nlohmann::ordered_json());
    const auto events = test_support::progress_events(app);
    ASSERT_GT(events.size(), before);
    const auto& last = events.back();
    EXPECT_EQ(last["status"], "completed");
    ASSERT_EQ(stages.notifications.size(), 1u);
    const auto& body = stages.notifications[0].second;
    if (foreign) {
      EXPECT_EQ(last["notice"], "not_english");
      const std::string message = last["notice_message"];
      EXPECT_NE(message.find("ggml-large-v3-turbo-q5_0.bin"), std::string::npos) << message;
      EXPECT_NE(message.find(config::assets::model_path("x").parent_path().string()), std::string::npos) << message;
      EXPECT_NE(body.find(message), std::string::npos) << body;
    } else {
      EXPECT_FALSE(last.contains("notice"));
      EXPECT_EQ(body.find("English"), std::string::npos) << body;
    }
  }
}

TEST_F(Runner, StageFailureFailsTheJobAtThatStage) {
  for (std::size_t failing : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE(failing);
    auto job = create();
    test_support::ScriptedStages stages;
    stages.acts = {{kNine[failing], Act::Fail}};
    const auto before = test_support::progress_events(app).size();
    run_now(job, stages.hooks());

    EXPECT_EQ(stages.ran.size(), failing + 1);  // nothing after the failed stage
    auto events = event_lines(app);
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    std::vector<std::string> expected;
    if (failing > 0) expected = running_lines(kNine, 0, failing - 1);
    expected.push_back(fmt::format("{} running {}/9 {:.3f}", kNine[failing], failing, failing / 9.0));
    expected.push_back(fmt::format("{} failed {}/9 {:.3f}", kNine[failing], failing, failing / 9.0));
    EXPECT_EQ(events, expected);

    const auto message = error::classify(stages.failure);
    const auto shown = i18n::translate(message.msg, i18n::Locale::En);
    auto last = test_support::progress_events(app).back();
    EXPECT_EQ(last["error"], shown);
    EXPECT_EQ(last["stage_label"], pipeline::stage_label(kNine[failing]));

    auto row = reread(job.id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_EQ(row.current_stage, kNine[failing]);
    EXPECT_DOUBLE_EQ(row.progress, failing / 9.0);
    EXPECT_EQ(error::parse_stored(row.error_message.value_or("")), error::StoredRepr{message});
    auto timings = timing_statuses(db(), job.id);
    EXPECT_EQ(timings.size(), failing + 1);
    EXPECT_EQ(timings[kNine[failing]], "failed");

    ASSERT_EQ(stages.notifications.size(), 1u);
    EXPECT_EQ(stages.notifications[0].first, "Clip generation failed");
    EXPECT_NE(stages.notifications[0].second.find("\u201c" + pipeline::stage_label(kNine[failing]) + "\u201d"),
              std::string::npos)
        << stages.notifications[0].second;
  }
}

// The disk fills while a stage works: the stage fails, and the database
// refuses the job's end too.
class RunnerOnAFullDisk : public Runner {
 protected:
  void TearDown() override {
    disk.make_room();
    Runner::TearDown();
  }

  // What the job's row holds on disk, without the end kept in memory.
  std::string stored_status(const std::string& id) {
    auto conn = db().lock();
    return conn.query_one("SELECT status FROM job WHERE id = ?1", [](const db::Statement& row) { return row.text(0); }, id)
        .value_or("unreadable");
  }

  test_support::FullDiskDb disk = test_support::full_disk_db();  // before the fixture opens its database
};

TEST_F(RunnerOnAFullDisk, TheJobEndsFailedAtOnceAndItsEndIsWrittenWhenThereIsRoom) {
  auto job = create();
  test_support::ScriptedStages stages;
  stages.acts = {{"transcribe", Act::Fail}};
  stages.failure = error::io_errno(ENOSPC);
  auto hooks = stages.hooks();
  hooks.run_stage = [&, inner = hooks.run_stage](pipeline::context::JobRunContext& ctx, std::size_t index,
                                                 const pipeline::StageDef& stage) {
    if (stage.id == "transcribe") disk.fill();
    return inner(ctx, index, stage);
  };
  run_now(job, hooks);

  const auto message = error::classify(stages.failure);
  ASSERT_EQ(message.msg.key, "error.common.diskFull");
  auto last = test_support::progress_events(app).back();
  EXPECT_EQ(last["status"], "failed");
  EXPECT_EQ(last["error"], i18n::translate(message.msg, i18n::Locale::En));
  EXPECT_FALSE(config::cancel::current().has_value());

  // Nothing runs the job any more, and every read says so while the disk is full.
  ASSERT_EQ(stored_status(job.id), "running");
  auto row = reread(job.id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(error::parse_stored(row.error_message.value_or("")), error::StoredRepr{message});
  auto active = store::job::latest_active(db(), store::job::JobScope::Clips);
  ASSERT_TRUE(active.has_value());
  EXPECT_FALSE(active->has_value()) << (*active)->status;

  disk.make_room();
  // The writer forgets the kept end just after the row takes it: wait for both.
  const auto settled = [&] { return stored_status(job.id) != "running" && !store::job::has_kept_ends(); };
  for (int i = 0; i < 100 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(stored_status(job.id), "failed");
  EXPECT_FALSE(store::job::has_kept_ends());
  EXPECT_EQ(reread(job.id).error_message, row.error_message);
}

TEST_F(Runner, CancelledJobEndsCancelledWithAFinalEventAndNoNotification) {
  struct Case {
    Act act;
    std::vector<std::string> lines;  // after stages 0..2
    std::size_t timing_rows;
  };
  const Case cases[] = {
      // The interrupted stage fails: no failed row, no failure event.
      {Act::BlockUntilCancelled, {"transcribe running 3/9 0.333", "transcribe cancelled 3/9 0.333"}, 3},
      // The stage finishes anyway: it is booked, and the next never starts.
      {Act::FinishAfterCancel,
       {"transcribe running 3/9 0.333", "transcribe running 3/9 0.444", "transcribe cancelled 3/9 0.444"}, 4},
  };
  for (const auto& c : cases) {
    auto job = create();
    app::App fresh_app;
    fresh_app.data_dir = app.data_dir;
    fresh_app.db = db();
    test_support::ScriptedStages stages;
    stages.acts = {{"transcribe", c.act}};
    std::thread thread = start_job(fresh_app, job, stages.hooks());
    stages.wait_until_blocked();
    EXPECT_TRUE(config::cancel::cancel(job.id));
    thread.join();

    EXPECT_EQ(stages.ran.back(), "transcribe");
    auto expected = running_lines(kNine, 0, 2);
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(event_lines(fresh_app), expected);
    EXPECT_TRUE(test_support::progress_events(fresh_app).back()["error"].is_null());
    EXPECT_EQ(reread(job.id).status, "cancelled");
    auto timings = timing_statuses(db(), job.id);
    EXPECT_EQ(timings.size(), c.timing_rows);
    EXPECT_FALSE(timings.contains("diarize"));
    EXPECT_NE(timings["transcribe"], "failed");
    EXPECT_TRUE(stages.notifications.empty());
    EXPECT_FALSE(config::cancel::current().has_value());
  }
}

// Cancels the job's blocked run and, while the run is held between writing
// "cancelled" and letting go of its slot, calls `act` from another thread:
// a refusal answers at once, so `act` must still be waiting after 300 ms.
// Its result once the run has ended.
template <class Act>
auto act_as_the_cancelled_run_ends(app::App& app, db::Db& db, const store::job::Job& job, std::thread& run, Act act) {
  std::future<std::invoke_result_t<Act>> acted;
  {
    // The end's event waits on the hub, so the run stays between writing its
    // end and letting go of its slot for as long as this is held.
    std::unique_lock held_end(app.events.mutex);
    EXPECT_TRUE(config::cancel::cancel(job.id));
    auto status = [&] { return store::job::get(db, job.id).value_or(store::job::Job{}).status; };
    for (int i = 0; i < 5000 && status() != "cancelled"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(status(), "cancelled");
    EXPECT_TRUE(config::cancel::is_current(job.id));
    acted = std::async(std::launch::async, act);
    EXPECT_EQ(acted.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  }
  run.join();
  return acted.get();
}

// The user cancels, sees the run read cancelled and deletes it at once: the
// run still holds its slot while it sends its end, and the delete waits for
// the slot instead of being refused as busy.
TEST_F(Runner, ADeleteAsTheCancelledRunEndsWaitsForItsSlot) {
  auto job = create();
  test_support::ScriptedStages stages;
  stages.acts = {{"transcribe", Act::BlockUntilCancelled}};
  std::thread thread = start_job(app, job, stages.hooks());
  stages.wait_until_blocked();
  auto result = act_as_the_cancelled_run_ends(app, db(), job, thread,
                                              [&] { return commands::pipeline::delete_job(app, db(), job.id); });
  EXPECT_TRUE(result) << (result ? "" : error::display(result.error()));
  EXPECT_FALSE(store::job::get(db(), job.id).has_value());
}

// The same moment for "Run again", Resume and a new transcription: each waits
// for the slot and then starts, and the new run is not overwritten by the old
// run's end (Resume starts the very job that is ending).
TEST_F(Runner, AStartAsTheCancelledRunEndsWaitsForItsSlot) {
  const auto media = dir.path() / "talk.wav";
  std::ofstream(media) << "RIFF";
  using Start = std::function<error::Result<std::string>(const store::job::Job&, const pipeline::runner::RunnerHooks&)>;
  auto started = [&](error::Result<store::job::Job> created, const pipeline::runner::RunnerHooks& hooks) -> error::Result<std::string> {
    if (!created) return error::fail(std::move(created.error()));
    if (auto run = commands::pipeline::start_pipeline(app, db(), created->id, hooks); !run) return error::fail(std::move(run.error()));
    return created->id;
  };
  const std::pair<const char*, Start> cases[] = {
      {"run again",
       [&](const store::job::Job& ended, const pipeline::runner::RunnerHooks& hooks) {
         auto config = pipeline::job_config(ended).value().value();
         return started(commands::pipeline::create_rerun_job(db(), ended.video_id, config), hooks);
       }},
      {"resume",
       [&](const store::job::Job& ended, const pipeline::runner::RunnerHooks& hooks) { return started(ended, hooks); }},
      {"new transcription",
       [&](const store::job::Job&, const pipeline::runner::RunnerHooks& hooks) {
         store::job::FileMediaSource source;
         source.path = media.string();
         source.file_name = "talk.wav";
         source.duration_secs = 60;
         return started(commands::transcript::create_transcription(db(), {source}), hooks);
       }},
  };
  for (const auto& [name, start] : cases) {
    SCOPED_TRACE(name);
    auto job = create();
    test_support::ScriptedStages old_run, new_run;
    old_run.acts = new_run.acts = {{"transcribe", Act::BlockUntilCancelled}};
    std::thread thread = start_job(app, job, old_run.hooks());
    old_run.wait_until_blocked();
    const auto hooks = new_run.hooks();
    auto id = act_as_the_cancelled_run_ends(app, db(), job, thread, [&] { return start(job, hooks); });
    ASSERT_TRUE(id) << error::display(id.error());
    new_run.wait_until_blocked();
    EXPECT_EQ(reread(*id).status, "running");
    EXPECT_TRUE(config::cancel::is_current(*id));
    EXPECT_TRUE(config::cancel::cancel(*id));
    ASSERT_TRUE(test_support::wait_for_free_slot());
    EXPECT_EQ(reread(*id).status, "cancelled");
  }
}

TEST_F(Runner, ProgressNeverGoesBackWithinAStageNorAtTheCancel) {
  auto job = create();
  std::atomic<bool> reported{false};
  pipeline::runner::RunnerHooks hooks;
  hooks.notify = [](const std::string&, const std::string&) {};
  // The first stage gets halfway, starts its tool over (a retry), then waits for the cancel.
  hooks.run_stage = [&](pipeline::context::JobRunContext& ctx, std::size_t index,
                        const pipeline::StageDef& stage) -> error::Result<bool> {
    const auto reporter = pipeline::dispatch::stage_reporter(ctx, index, stage);
    reporter.report(*ctx.app, 0.5);
    reporter.report(*ctx.app, 0.1);
    reported = true;
    while (!config::cancel::is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return error::fail(error::internal("aborted: interrupted"));
  };
  const auto before = test_support::progress_events(app).size();
  std::thread thread = start_job(app, job, hooks);
  while (!reported) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(config::cancel::cancel(job.id));
  thread.join();

  auto events = event_lines(app);
  events.erase(events.begin(), events.begin() + static_cast<long>(before));
  EXPECT_EQ(events, (std::vector<std::string>{"source_prep running 0/9 0.000", "source_prep running 0/9 0.056",
                                              "source_prep running 0/9 0.056", "source_prep cancelled 0/9 0.056"}));
  EXPECT_EQ(reread(job.id).status, "cancelled");
}

TEST_F(Runner, ThrowingStageFailsTheJobInsteadOfTheProcess) {
  auto job = create();
  test_support::ScriptedStages stages;
  auto hooks = stages.hooks();
  hooks.run_stage = [](pipeline::context::JobRunContext&, std::size_t, const pipeline::StageDef& stage)
      -> error::Result<bool> {
    if (stage.id == "peaks") throw std::runtime_error("bad_alloc in a codec");
    return false;
  };
  run_now(job, hooks);
  auto row = reread(job.id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.current_stage, "peaks");
}

// Exiting the application during a job: the loop stops before the next stage
// and nothing more is written. The shutdown flag is for good, so this runs in
// a child process.
TEST_F(Runner, ShutdownLeavesTheJobRunningAndSendsNothingMore) {
  auto job = create();
  auto child_run = [&] {
        auto child_db = db::Db::open(dir.path() / "brolvek.db");
        if (!child_db) ::_exit(2);
        app::App child;
        child.db = *child_db;
        child.data_dir = dir.path();
        test_support::ScriptedStages stages;
        stages.acts = {{"peaks", Act::ShutDown}};
        config::cancel::begin(job.id);
        auto config = pipeline::job_config(job).value();
        auto list = pipeline::stages_for_job(job.kind, config).value();
        store::job::mark_running(*child_db, job.id, list.front().id, 0.0).value();
        pipeline::runner::run_job_thread(pipeline::context::make_context(child, job, config, list), stages.hooks());
        auto row = store::job::get(*child_db, job.id).value();
        const auto lines = event_lines(child);
        auto expected = running_lines(kNine, 0, 2);
        const bool ok = stages.ran.size() == 3 && row.status == "running" && row.current_stage == "peaks" &&
                        lines == expected && stages.notifications.empty() && !config::cancel::current();
        if (!ok) fmt::print(stderr, "ran {} status {} events {}\n", stages.ran.size(), row.status, lines.size());
        ::_exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(child_run(), ::testing::ExitedWithCode(0), "");
}

// A crash in the fifth stage leaves the job "running"; the next start-up
// pauses it, and starting it again walks the list from the first stage,
// where stages with their output in place skip.
TEST_F(Runner, ResumesAfterACrash) {
  auto job = create();
  const auto marks = dir.path() / "done";
  std::filesystem::create_directories(marks);
  auto scripted = [&](bool crash) {
    return pipeline::runner::RunnerHooks{
        [&, crash](pipeline::context::JobRunContext&, std::size_t, const pipeline::StageDef& stage)
            -> error::Result<bool> {
          const auto mark = marks / std::string(stage.id);
          if (std::filesystem::exists(mark)) return true;
          if (crash && stage.id == "diarize") ::_exit(0);
          std::ofstream(mark) << "done";
          return false;
        },
        [](const std::string&, const std::string&) {},
        {}};
  };
  auto crashing_run = [&] {
    auto child_db = db::Db::open(dir.path() / "brolvek.db");
    if (!child_db) ::_exit(2);
    app.db = *child_db;
    run_now(job, scripted(true));
    ::_exit(3);  // never reached: the stage crashed the process
  };
  EXPECT_EXIT(crashing_run(), ::testing::ExitedWithCode(0), "");
  app.db = db();

  auto crashed = reread(job.id);
  EXPECT_EQ(crashed.status, "running");
  EXPECT_EQ(crashed.current_stage, "diarize");
  EXPECT_DOUBLE_EQ(crashed.progress, 4 / 9.0);
  const auto first_start = crashed.started_at;
  EXPECT_EQ(timing_statuses(db(), job.id).size(), 4u);

  ASSERT_EQ(store::job::pause_running(db()).value(), 1u);
  EXPECT_EQ(reread(job.id).status, "paused");
  run_now(job, scripted(false));

  auto resumed = reread(job.id);
  EXPECT_EQ(resumed.status, "completed");
  EXPECT_EQ(resumed.started_at, first_start);
  auto timings = timing_statuses(db(), job.id);
  ASSERT_EQ(timings.size(), 9u);
  for (const auto& id : kNine) EXPECT_EQ(timings[id], "completed") << id;
  auto expected = running_lines(kNine, 0, 8);
  expected.push_back("cleanup completed 9/9 1.000");
  EXPECT_EQ(event_lines(app), expected);
  for (const auto& id : kNine) EXPECT_TRUE(std::filesystem::exists(marks / id)) << id;
}

// The speech stages run beside the first stage, which waits for them.
pipeline::runner::StageNeeds speech_beside_source_prep(std::size_t n) {
  auto needs = pipeline::runner::one_at_a_time(n);
  needs[1] = {};        // extract_audio
  needs[2] = {1};       // peaks
  needs[3] = {1};       // transcribe
  return needs;
}

std::map<std::string, store::stage_timing::StageTiming> timing_rows(db::Db& db, const std::string& job_id) {
  std::map<std::string, store::stage_timing::StageTiming> out;
  const auto rows = store::stage_timing::list_for_job(db, job_id);
  EXPECT_TRUE(rows.has_value());
  if (rows)
    for (const auto& t : *rows) out[t.stage] = t;
  return out;
}

TEST_F(Runner, StagesRunSideBySideAndAreShownInListOrder) {
  auto job = create();
  std::atomic<bool> transcribed{false};
  pipeline::runner::RunnerHooks hooks;
  hooks.notify = [](const std::string&, const std::string&) {};
  hooks.plan = [](pipeline::context::JobRunContext& ctx) { return speech_beside_source_prep(ctx.stages.size()); };
  hooks.run_stage = [&](pipeline::context::JobRunContext& ctx, std::size_t index,
                        const pipeline::StageDef& stage) -> error::Result<bool> {
    const auto reporter = pipeline::dispatch::stage_reporter(ctx, index, stage);
    if (stage.id == "source_prep") {
      reporter.report(*ctx.app, 0.5);
      for (int i = 0; i < 5000 && !transcribed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (!transcribed) return error::fail(error::internal("transcription never ran beside the proxy"));
      return false;
    }
    if (stage.id == "extract_audio") reporter.report(*ctx.app, 0.5);
    if (stage.id == "peaks") return true;
    if (stage.id == "transcribe") {
      reporter.report(*ctx.app, 0.25);
      reporter.report(*ctx.app, 0.75);
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      transcribed = true;
    }
    return false;
  };
  run_now(job, hooks);
  ASSERT_EQ(reread(job.id).status, "completed");

  // Every event in list order; the reports a stage made while an earlier one
  // was shown follow its start.
  auto lines = running_lines(kNine, 0, 3);
  lines.insert(lines.begin() + 1, "source_prep running 0/9 0.056");
  lines.insert(lines.begin() + 4, "extract_audio running 1/9 0.167");
  lines.insert(lines.begin() + 9, "transcribe running 3/9 0.361");
  lines.insert(lines.begin() + 10, "transcribe running 3/9 0.417");
  const auto rest = running_lines(kNine, 4, 8);
  lines.insert(lines.end(), rest.begin(), rest.end());
  lines.push_back("cleanup completed 9/9 1.000");
  EXPECT_EQ(event_lines(app), lines);

  // Each row times its own stage: transcription started and ended while the
  // proxy was still being made.
  const auto rows = timing_rows(db(), job.id);
  const auto& proxy = rows.at("source_prep");
  const auto& speech = rows.at("transcribe");
  EXPECT_LE(proxy.started_at, speech.started_at);
  EXPECT_LE(speech.ended_at, proxy.ended_at);
  EXPECT_GE(speech.duration_ms, 40);
  EXPECT_GE(proxy.duration_ms, speech.duration_ms);
  EXPECT_EQ(rows.at("peaks").status, "skipped");
}

TEST_F(Runner, AStageAheadOfTheShownOneFailsOrIsCancelledWithTheOthers) {
  struct Case {
    bool cancel;  // the user cancels; else transcription fails
    std::string status;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, "failed", {"source_prep running 0/9 0.000", "transcribe failed 3/9 0.000"}},
      {true, "cancelled", {"source_prep running 0/9 0.000", "source_prep cancelled 0/9 0.000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto job = create();
    test_support::ScriptedStages stages;
    stages.acts = {{"source_prep", Act::BlockUntilCancelled},
                   {"transcribe", c.cancel ? Act::BlockUntilCancelled : Act::Fail}};
    auto hooks = stages.hooks();
    hooks.plan = [](pipeline::context::JobRunContext& ctx) { return speech_beside_source_prep(ctx.stages.size()); };
    const auto before = test_support::progress_events(app).size();
    std::thread canceller;
    if (c.cancel)
      canceller = std::thread([&] {
        for (int i = 0; i < 5000; ++i) {
          {
            std::lock_guard lock(stages.mutex);
            if (std::count(stages.ran.begin(), stages.ran.end(), "transcribe") > 0) break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        config::cancel::cancel(job.id);
      });
    run_now(job, hooks);
    if (canceller.joinable()) canceller.join();

    auto events = event_lines(app);
    events.erase(events.begin(), events.begin() + static_cast<long>(before));
    EXPECT_EQ(events, c.lines);
    const auto row = reread(job.id);
    EXPECT_EQ(row.status, c.status);
    EXPECT_EQ(row.current_stage, c.cancel ? "source_prep" : "transcribe");
    const auto rows = timing_rows(db(), job.id);
    EXPECT_FALSE(rows.contains("source_prep")) << "stopped, not finished";
    EXPECT_EQ(rows.contains("transcribe"), !c.cancel);
    if (!c.cancel) EXPECT_EQ(rows.at("transcribe").status, "failed");
    EXPECT_EQ(stages.notifications.size(), c.cancel ? 0u : 1u);
    EXPECT_FALSE(config::cancel::current().has_value());
  }
}

// The proxy is still being made when a stage beside it fails: the stages
// that ended meanwhile keep their rows and pointers, so nothing they wrote is
// forgotten by the books.
TEST_F(Runner, StagesThatEndedBesideAFailureAreBooked) {
  auto job = create();
  test_support::ScriptedStages stages;
  stages.acts = {{"source_prep", Act::BlockUntilCancelled}, {"detect", Act::Fail}};
  stages.writes = {{"peaks", {ArtifactKind::Peaks, ArtifactKind::PeaksSummary}},
                   {"transcribe", {ArtifactKind::Transcript}},
                   {"diarize", {ArtifactKind::Diarize}}};
  auto hooks = stages.hooks();
  hooks.plan = [](pipeline::context::JobRunContext& ctx) {
    auto needs = speech_beside_source_prep(ctx.stages.size());
    needs[4] = {3};  // diarize after transcribe
    needs[5] = {4};  // detect after diarize, beside the proxy
    return needs;
  };
  run_now(job, hooks);

  const auto row = reread(job.id);
  EXPECT_EQ(row.status, "failed");
  EXPECT_EQ(row.current_stage, "detect");
  const auto rows = timing_rows(db(), job.id);
  for (const char* ended : {"extract_audio", "peaks", "transcribe", "diarize"}) {
    ASSERT_TRUE(rows.contains(ended)) << ended;
    EXPECT_EQ(rows.at(ended).status, "completed") << ended;
  }
  EXPECT_EQ(rows.at("detect").status, "failed");
  EXPECT_FALSE(rows.contains("source_prep")) << "stopped, not finished";
  const auto& id = job.video_id;
  EXPECT_EQ(row.artifacts, (std::map<std::string, std::string>{{"diarize", id + "/diarize.json"},
                                                                {"peaks", id + "/peaks.bin"},
                                                                {"peaks_summary", id + "/peaks.json"},
                                                                {"transcript", id + "/transcript.json"}}));
}

// A model that cannot serve the job is found when the job starts (a cloud
// model without its key, the built-in model without its file): the job fails
// at once at the first stage that would call the model, with nothing run.
TEST_F(Runner, AModelThatCannotServeTheJobFailsItBeforeAnyWork) {
  test_support::ScopedEnv no_key("BROLVEK_OPENAI_API_KEY", nullptr);
  std::string cloud = test_support::static_config(false);
  cloud.insert(cloud.size() - 1, R"(,"model":{"provider":"openai","model":"gpt-5-mini"})");
  const auto model = test_support::builtin_model_file();
  struct Case {
    std::string config;
    bool detected;
    std::string message_key;
  };
  const Case cases[] = {{cloud, false, "error.openai.missingKey"},
                        {cloud, true, "error.openai.missingKey"},
                        {test_support::static_config(false), false, "error.llm.missingModel"}};
  for (const auto& [config, detected, message_key] : cases) {
    SCOPED_TRACE(message_key + (detected ? ", candidates already there" : ", nothing done yet"));
    auto job = store::job::create_with_video(db(), test_support::file_job_input("Talk", config)).value();
    std::filesystem::rename(model, model.string() + ".away");
    if (detected) {
      const auto path = config::artifacts::job_artifact_path(job.video_id, job.id, ArtifactKind::Candidates);
      ASSERT_TRUE(config::artifacts::write_bytes(path, "[]").has_value());
    }
    test_support::ScriptedStages stages;
    auto hooks = stages.hooks();
    hooks.check_ready = pipeline::runner::product_hooks().check_ready;
    run_now(job, hooks);
    std::filesystem::rename(model.string() + ".away", model);

    const std::string stage = detected ? "score" : "detect";
    EXPECT_TRUE(stages.ran.empty());
    const auto row = reread(job.id);
    EXPECT_EQ(row.status, "failed");
    EXPECT_NE(row.error_message.value_or("").find(message_key), std::string::npos) << row.error_message.value_or("");
    EXPECT_EQ(row.current_stage, stage);
    const auto rows = timing_rows(db(), job.id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.at(stage).status, "failed");
    const auto last = test_support::progress_events(app).back();
    EXPECT_EQ(last["status"], "failed");
    EXPECT_EQ(last["stage"], stage);
    EXPECT_EQ(stages.notifications.size(), 1u);
  }
}

// A stage that needs another's output only part-way through its work starts
// beside it and waits there; the other's failure stops the wait, and the job
// fails at the stage that failed.
TEST_F(Runner, AStageWaitsPartWayForOneBesideIt) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the awaited stage fails" : "the awaited stage succeeds");
    auto job = create();
    std::atomic<bool> transcribed{false}, diarize_started_first{false}, saw_transcript{false};
    pipeline::runner::RunnerHooks hooks;
    hooks.notify = [](const std::string&, const std::string&) {};
    hooks.plan = [](pipeline::context::JobRunContext& ctx) {
      auto needs = speech_beside_source_prep(ctx.stages.size());
      needs[4] = {};  // diarize waits for transcribe itself
      return needs;
    };
    hooks.run_stage = [&](pipeline::context::JobRunContext& ctx, std::size_t,
                          const pipeline::StageDef& stage) -> error::Result<bool> {
      if (stage.id == "transcribe") {
        for (int i = 0; i < 5000 && !diarize_started_first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (fails) return error::fail(error::transcribe("model file is missing"));
        transcribed = true;
      }
      if (stage.id == "diarize") {
        diarize_started_first = !transcribed;
        // A stage the job does not run is not waited for.
        if (!pipeline::context::wait_for_stage(ctx, "shots", [] { return false; }))
          return error::fail(error::internal("waited for a stage the job lacks"));
        if (!pipeline::context::wait_for_stage(ctx, "transcribe", config::cancel::is_cancelled))
          return error::fail(error::diarize("speaker separation interrupted"));
        saw_transcript = transcribed.load();
      }
      return false;
    };
    run_now(job, hooks);
    EXPECT_TRUE(diarize_started_first) << "diarize did not start beside transcribe";
    const auto row = reread(job.id);
    EXPECT_EQ(row.status, fails ? "failed" : "completed");
    if (!fails) EXPECT_TRUE(saw_transcript) << "diarize went on before transcribe ended";
    if (fails) EXPECT_EQ(row.current_stage, "transcribe");
  }
}

}  // namespace
