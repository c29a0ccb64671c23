/*
 * Drives the pipeline commands as the interface would, by name and JSON through the bridge, and
 * compares replies with database rows and files. Scripted stages take the place of the real work,
 * so a test can hold a run inside a stage or let it finish at once. One process-wide slot, kept by
 * config::cancel, names the operation in progress. Tests take it directly to imitate a running job
 * or export and must give it back, since later commands consult it.
 */
#include "commands/pipeline.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "main/bridge.hpp"
#include "store/clip.hpp"
#include "support/job_run.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::Act;

// The pipeline commands through the dispatcher, with scripted stages.
class PipelineCommands : public test_support::JobRunTest {
 protected:
  // The base fixture comes first because the app used below belongs to it. The commands are
  // registered with the scripted hooks before the runtime starts and the gate opens, so they are
  // in place for the first call.
  void SetUp() override {
    JobRunTest::SetUp();
    commands::pipeline::register_commands(registry, stages.hooks());
    app::runtime::start(app.runtime);
    app::open_gate(app);
  }
  void TearDown() override {
    JobRunTest::TearDown();
    app::runtime::stop(app.runtime);
  }

  platform::shell::IpcReply call(const std::string& command, const nlohmann::json& args) {
    return start::bridge::handle(app, registry, command, args.dump());
  }
  // The reply a failed body gives for `e`.
  static std::string error_body(const error::AppError& e) { return app::reply_error(e).body; }

  // The table name is joined into the SQL as it is, so pass only literal names.
  std::int64_t rows(const std::string& table) { return count("SELECT COUNT(*) FROM " + table); }

  // The configuration is spliced in as raw JSON text, which lets a test pass one with a field left
  // out. The path is set after parsing, so the JSON library takes care of characters that would
  // need escaping.
  nlohmann::json create_input(const std::string& config = test_support::static_config(false)) {
    auto input = nlohmann::json::parse(R"({"source":{"type":"file","path":"","file_name":"talk.mp4",)"
                                       R"("duration_secs":600,"width":1920,"height":1080,"fps":30,"file_size_bytes":10},)"
                                       R"("pipeline_config":)" + config + "}");
    input["source"]["path"] = source_file().string();
    return input;
  }
  // A regular file to stand for the source video (the commands only check what it is).
  std::filesystem::path source_file() {
    // Made on first use and then shared by the tests of this process, so no test may change or
    // remove it. The temporary stream closes at the end of its statement, so the content is on
    // disk before the path is returned.
    static const auto path = [] {
      auto made = test_support::process_temp_dir("brolvek-pipeline-source") / "talk.mp4";
      std::ofstream(made) << "video";
      return made;
    }();
    return path;
  }

  // Declared before the registry, so it is destroyed after it: hooks held by registered commands
  // do not outlive the stages they come from.
  test_support::ScriptedStages stages;
  app::Registry registry;
};

TEST_F(PipelineCommands, CreateJobStoresAQueuedJobUnlessTheSlotIsTaken) {
  auto created = call("create_job", {{"input", create_input()}});
  ASSERT_EQ(created.status, 200) << created.body;
  auto job = nlohmann::json::parse(created.body);
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["kind"], "get-clips");
  EXPECT_EQ(job["progress"], 0.0);

  // An export holds the slot here, not a job, which shows that any operation in the slot blocks
  // creation. The slot is given back before the checks, so nothing after this point depends on it.
  ASSERT_TRUE(config::cancel::begin("export:clip-1"));
  auto refused = call("create_job", {{"input", create_input()}});
  config::cancel::clear_if_current("export:clip-1");
  EXPECT_EQ(refused.body, error_body(error::busy(i18n::msg("error.busy.anotherJob"))));
  // One row of each comes from the first call; the refused one added neither.
  EXPECT_EQ(rows("video"), 1);
  EXPECT_EQ(rows("job"), 1);
}

TEST_F(PipelineCommands, CreateJobRefusesInputThatDoesNotDecode) {
  auto bad_source = create_input();
  bad_source["source"]["type"] = "youtube";
  // A complete configuration except for "range", so the error can only be about that field.
  auto no_range = create_input(R"({"detection":{"genre":"g","clip_length":[1,2],"prompt":""},"captions":{},)"
                               R"("layout":{"ratio":"9:16","mode":"static"}})");
  auto numeric_path = create_input();
  numeric_path["source"]["path"] = 5;
  auto no_config = create_input();
  no_config.erase("pipeline_config");
  const std::pair<nlohmann::json, std::string> cases[] = {
      {nlohmann::json::object(), "command create_job missing required key input"},
      {{{"input", bad_source}}, "unknown variant `youtube`, expected `url` or `file`"},
      {{{"input", no_range}}, "missing field `range`"},
      // The record layer's words, as for every other argument.
      {{{"input", numeric_path}}, "invalid type: integer `5`, expected a string"},
      {{{"input", no_config}}, "missing field `pipeline_config`"},
  };
  for (const auto& [args, message] : cases) {
    auto reply = call("create_job", args);
    EXPECT_NE(reply.status, 200);
    // The error body is itself a JSON string, so it is parsed before comparing. Each message has
    // the same prefix, even when the whole "input" key is absent.
    EXPECT_EQ(nlohmann::json::parse(reply.body), "invalid args `input` for command `create_job`: " + message);
  }
  EXPECT_EQ(rows("job"), 0);
}

TEST_F(PipelineCommands, CreateJobRefusesASourceThatIsNotARegularFile) {
  const auto folder = std::filesystem::temp_directory_path();
  // A device, a folder, an absolute path to nothing and a relative path. All get the same "not
  // found" reply, so the caller is not told which rule failed.
  const std::vector<std::string> paths = {"/dev/zero", folder.string(), (folder / "brolvek-no-such-source.mp4").string(), "talk.mp4"};
  for (const auto& path : paths) {
    auto input = create_input();
    input["source"]["path"] = path;
    auto reply = call("create_job", {{"input", input}});
    EXPECT_EQ(reply.body, error_body(error::not_found("File not found: " + path))) << path;
  }
  EXPECT_EQ(rows("video"), 0);
  EXPECT_EQ(rows("job"), 0);
}

// A run whose model cannot serve it is refused when it is created, naming
// what is missing, and nothing is stored: the built-in model without its file,
// a cloud model without a key.
TEST_F(PipelineCommands, CreatingARunWhoseModelCannotServeItIsRefused) {
  const auto model = test_support::builtin_model_file();
  // Created while the model file is still in place, because the rerun calls below need a video
  // that already has a clip job.
  const auto first = create();
  std::string cloud = test_support::static_config(false);
  // Inserting at size() - 1 puts the text just before the closing brace: {"a":1} has 7 characters,
  // so the insertion at 6 gives {"a":1,"model":{...}}.
  cloud.insert(cloud.size() - 1, R"(,"model":{"provider":"openai","model":"openai-luna"})");
  test_support::ScopedEnv no_key("BROLVEK_OPENAI_API_KEY", nullptr);
  const auto local_missing = error::llama("model file not on disk: " + model.string());
  // The expected refusal carries the model's display name, while the configuration names it by the
  // id "openai-luna".
  const auto key_missing = error::openai({error::LlmFailureKind::MissingKey, 0, "GPT-5.6 Luna"}, {});
  // Moved aside rather than deleted, so it can be put back below. The expected error was built
  // from the original path, which is the one the command must report.
  std::filesystem::rename(model, model.string() + ".away");
  struct Case {
    std::string config;
    error::AppError refusal;
  };
  for (const auto& c : {Case{test_support::static_config(false), local_missing}, Case{cloud, key_missing}}) {
    // Both ways of creating a run must refuse with the same error, for a new video and for one
    // already stored.
    EXPECT_EQ(call("create_job", {{"input", create_input(c.config)}}).body, error_body(c.refusal)) << c.config;
    EXPECT_EQ(call("create_rerun_job", {{"videoId", first.video_id}, {"pipelineConfig", nlohmann::json::parse(c.config)}}).body,
              error_body(c.refusal))
        << c.config;
  }
  // With the file back, the last call of this test succeeds with the same kind of input that was
  // refused, so the missing file was the only obstacle.
  std::filesystem::rename(model.string() + ".away", model);
  EXPECT_EQ(rows("video"), 1);
  EXPECT_EQ(rows("job"), 1);
  EXPECT_EQ(error::classify(local_missing).msg.key, "error.llm.missingModel");
  EXPECT_EQ(call("create_job", {{"input", create_input()}}).status, 200);
}

TEST_F(PipelineCommands, RerunKeepsTheFirstRunsRange) {
  auto first = create();
  auto rerun_config = nlohmann::json::parse(test_support::static_config(true));
  // Asks for 100 to 200, while the reply below still has 0 to 60. The other settings do come from
  // the request, as the enabled editing style shows.
  rerun_config["range"] = {100, 200};
  auto reply = call("create_rerun_job", {{"videoId", first.video_id}, {"pipelineConfig", rerun_config}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto rerun = nlohmann::json::parse(reply.body);
  EXPECT_EQ(rerun["kind"], "rerun-get-clips");
  EXPECT_EQ(rerun["pipeline_config"]["range"], nlohmann::json::parse("[0.0,60.0]"));
  EXPECT_EQ(rerun["pipeline_config"]["editing_style"]["enabled"], true);

  // A video whose only job is a transcription has no clip job to rerun.
  exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('tv', 'T', 'file', '/t.wav');"
       "INSERT INTO job (id, video_id, kind) VALUES ('tj', 'tv', 'transcribe');");
  auto none = call("create_rerun_job", {{"videoId", "tv"}, {"pipelineConfig", rerun_config}});
  EXPECT_EQ(none.body, error_body(error::not_found("no prior clip job for video: tv")));
}

TEST_F(PipelineCommands, StartRunsTheJobAndRefusesASecondStart) {
  auto job = create();
  auto other = create();
  // Holds the run inside "transcribe" until it is cancelled, which gives the checks below a job
  // that is certainly running.
  stages.acts = {{"transcribe", Act::FinishAfterCancel}};
  ASSERT_EQ(call("start_pipeline", {{"jobId", job.id}}).body, "null");
  // The run goes on in its own thread after start_pipeline has replied. Without this wait, the
  // checks on status and current stage could look before the stage is reached.
  stages.wait_until_blocked();

  const auto busy = error_body(error::busy(i18n::msg("error.busy.anotherJob")));
  EXPECT_EQ(call("start_pipeline", {{"jobId", job.id}}).body, busy);  // the same job: never two threads
  EXPECT_EQ(call("start_pipeline", {{"jobId", other.id}}).body, busy);
  EXPECT_EQ(config::cancel::current(), job.id);
  auto running = nlohmann::json::parse(call("get_running_job", nlohmann::json::object()).body);
  EXPECT_EQ(running["id"], job.id);
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["current_stage"], "transcribe");
  EXPECT_EQ(call("delete_job", {{"jobId", job.id}}).body,
            error_body(error::invalid_input(i18n::msg("error.busy.runProcessing"))));

  // Cancelling a job that does not hold the slot also answers null, so the reply alone does not
  // tell whether anything was cancelled. The slot's owner is checked for that reason.
  EXPECT_EQ(call("cancel_pipeline", {{"jobId", "not-this-one"}}).body, "null");
  EXPECT_EQ(config::cancel::current(), job.id);
  EXPECT_EQ(call("cancel_pipeline", {{"jobId", job.id}}).body, "null");
  // Cancelling only asks the run to stop. The final status and the list of stages are read once
  // the slot is free, when the run has finished with both.
  ASSERT_TRUE(test_support::wait_for_free_slot());
  EXPECT_EQ(nlohmann::json::parse(call("get_job", {{"jobId", job.id}}).body)["status"], "cancelled");
  EXPECT_EQ(call("get_running_job", nlohmann::json::object()).body, "null");
  // The two refused starts did not enter the stage again.
  EXPECT_EQ(std::count(stages.ran.begin(), stages.ran.end(), "transcribe"), 1);
}

TEST_F(PipelineCommands, StartingAgainRunsFromTheFirstStage) {
  auto job = create();
  // Makes the row look like a run that stopped at "score" with 70 percent done. Starting must
  // ignore that position, yet keep the first start time.
  exec("UPDATE job SET status = 'paused', current_stage = 'score', progress = 0.7, started_at = '2020-01-01 00:00:00' "
       "WHERE id = '" + job.id + "'");
  ASSERT_EQ(call("start_pipeline", {{"jobId", job.id}}).body, "null");
  ASSERT_TRUE(test_support::wait_for_free_slot());
  auto row = reread(job.id);
  EXPECT_EQ(row.status, "completed");
  EXPECT_EQ(row.started_at, "2020-01-01 00:00:00");
  EXPECT_EQ(stages.ran.front(), "source_prep");
  EXPECT_EQ(stages.ran.size(), 9u);
}

TEST_F(PipelineCommands, StartFailuresGiveTheSlotBack) {
  const auto missing = call("start_pipeline", {{"jobId", "no-such-job"}});
  EXPECT_EQ(missing.body, error_body(db::no_rows()));
  // A start that fails must leave the slot empty; otherwise every later start would be answered
  // with "busy".
  EXPECT_FALSE(config::cancel::current().has_value());
  // A stored configuration that no longer reads as one.
  exec("INSERT INTO video (id, title, source_type, source_path) VALUES ('v2', 'T', 'file', '/t.mp4');"
       "INSERT INTO job (id, video_id, kind, pipeline_config) VALUES ('bare', 'v2', 'rerun-get-clips', '{}');");
  // The expected text is taken from the store's own read of the row, so the commands must pass
  // that error on unchanged.
  const auto unreadable = error_body(store::job::get(db(), "bare").error());
  EXPECT_EQ(call("start_pipeline", {{"jobId", "bare"}}).body, unreadable);
  EXPECT_EQ(call("get_pipeline_stages", {{"jobId", "bare"}}).body, unreadable);
  EXPECT_FALSE(config::cancel::current().has_value());
  // The failed start did not touch the row, so the job does not appear as running or failed.
  EXPECT_EQ(count("SELECT COUNT(*) FROM job WHERE id = 'bare' AND status = 'queued'"), 1);

  // A valid job started after both failures runs to its end, which a slot left taken would
  // prevent.
  auto job = create();
  ASSERT_EQ(call("start_pipeline", {{"jobId", job.id}}).body, "null");
  ASSERT_TRUE(test_support::wait_for_free_slot());
  EXPECT_EQ(reread(job.id).status, "completed");
}

TEST_F(PipelineCommands, RunningJobIsNullWhileAnotherKindOfOperationRuns) {
  // The slot holds a name that is not a job's id, so the command has to answer null instead of an
  // error about an unknown job.
  ASSERT_TRUE(config::cancel::begin("calibrate"));
  auto reply = call("get_running_job", nlohmann::json::object());
  config::cancel::clear_if_current("calibrate");
  EXPECT_EQ(reply.body, "null");
}

TEST_F(PipelineCommands, AJobThatHasWrittenItsOutcomeIsNotRunningWhileItFreesTheSlot) {
  auto job = create();
  // The slot stays with this job throughout the loop while only its row changes. The reply must
  // therefore depend on both: the slot names the job, and its status must still be "running" or
  // "paused".
  ASSERT_TRUE(config::cancel::begin(job.id));
  std::vector<std::string> replies;
  for (const char* status : {"running", "paused", "failed", "completed", "cancelled"}) {
    exec(std::string("UPDATE job SET status = '") + status + "' WHERE id = '" + job.id + "'");
    auto body = call("get_running_job", nlohmann::json::object()).body;
    // A null body has no status to read, so it is handled before parsing; reading a string from it
    // would throw.
    replies.push_back(body == "null" ? "null" : nlohmann::json::parse(body)["status"].get<std::string>());
  }
  config::cancel::clear_if_current(job.id);
  EXPECT_EQ(replies, (std::vector<std::string>{"running", "paused", "null", "null", "null"}));
}

TEST_F(PipelineCommands, StagesOfAJob) {
  auto job = create(true);
  auto reply = nlohmann::json::parse(call("get_pipeline_stages", {{"jobId", job.id}}).body);
  // With editing on there are ten stages, "edit" being the seventh; a run without it goes through
  // nine, as the restart test counts.
  ASSERT_EQ(reply.size(), 10u);
  EXPECT_EQ(reply[6].dump(), R"({"id":"edit","label":"Creating edit plan"})");
}

TEST_F(PipelineCommands, DeleteRemovesTheJobItsClipFilesAndArtifacts) {
  auto job = create();
  auto keep = create();
  // Two clips but only one file: c2 has a row and nothing on disk, so deletion must cope with a
  // clip file that is already gone.
  exec(fmt::format("INSERT INTO clip (id, video_id, job_id, title, description, hook, score) VALUES "
                   "('c1', '{0}', '{1}', 't', 'd', 'h', 50), ('c2', '{0}', '{1}', 't', 'd', 'h', 40)",
                   job.video_id, job.id));
  const auto clips = app.data_dir / "clips" / job.video_id;
  std::filesystem::create_directories(clips);
  std::ofstream(clips / "c1.mp4") << "x";       // c2's file was already removed by hand
  std::ofstream(clips / "other.mp4") << "x";    // not a clip of this job
  // One artifact belongs to the job and the other to its video. Deleting the job must take the
  // first and leave the second, which other jobs of that video can still use.
  const auto plan = config::artifacts::job_artifact_path(job.video_id, job.id, config::artifacts::ArtifactKind::EditPlan);
  ASSERT_TRUE(config::artifacts::write_bytes(plan, "{}").has_value());
  const auto transcript = config::artifacts::video_artifact_path(job.video_id, config::artifacts::ArtifactKind::Transcript);
  ASSERT_TRUE(config::artifacts::write_bytes(transcript, "{}").has_value());

  EXPECT_EQ(call("delete_job", {{"jobId", job.id}}).body, "null");
  EXPECT_FALSE(std::filesystem::exists(clips / "c1.mp4"));
  EXPECT_TRUE(std::filesystem::exists(clips / "other.mp4"));
  EXPECT_FALSE(std::filesystem::exists(config::artifacts::job_dir(job.video_id, job.id)));
  EXPECT_TRUE(std::filesystem::exists(transcript));  // the video's own artifacts stay
  EXPECT_EQ(rows("clip"), 0);
  // Both videos remain, including the one whose only job was just deleted.
  EXPECT_EQ(rows("video"), 2);
  EXPECT_EQ(reread(keep.id).status, "queued");
  EXPECT_EQ(call("delete_job", {{"jobId", job.id}}).body, error_body(db::no_rows()));
}

TEST_F(PipelineCommands, DeleteRemovesTheVideosWorkFilesUnlessItsRunIsGoing) {
  auto job = create();
  auto other = create(false, "Other talk");
  const auto proxies = app.data_dir / "cache" / "proxies";
  std::filesystem::create_directories(proxies);
  // A work file carries the video's id, a 16-digit tag and ".part", while the finished proxy is
  // just the id and ".mp4". Deletion has to tell these apart, and also match the id so that
  // another video's work file is left alone.
  const auto work = proxies / (job.video_id + ".0123456789abcdef.part.mp4");
  const auto proxy = proxies / (job.video_id + ".mp4");
  const auto others = proxies / (other.video_id + ".0123456789abcdef.part.mp4");
  for (const auto& file : {work, proxy, others}) std::ofstream(file) << "x";

  // Another job of the same video is running: its work file stays.
  auto sibling_job = store::job::create_rerun(db(), job.video_id, **pipeline::job_config(job));
  ASSERT_TRUE(sibling_job);
  const auto sibling = sibling_job->id;
  // Taking the slot under the sibling's id is enough to make it count as running; no stage is
  // started.
  ASSERT_TRUE(config::cancel::begin(sibling));
  EXPECT_EQ(call("delete_job", {{"jobId", job.id}}).body, "null");
  EXPECT_TRUE(std::filesystem::exists(work));
  config::cancel::clear_if_current(sibling);

  // The slot is free now, so deleting the sibling clears the work file that the earlier deletion
  // had to leave.
  EXPECT_EQ(call("delete_job", {{"jobId", sibling}}).body, "null");
  EXPECT_FALSE(std::filesystem::exists(work));
  EXPECT_TRUE(std::filesystem::exists(proxy));   // the finished proxy stays with the video
  EXPECT_TRUE(std::filesystem::exists(others));  // another video's run is not touched
}

}  // namespace
