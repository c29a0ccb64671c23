#pragma once
// Jobs run with scripted stages: a database-backed application, a stage
// executor whose stages succeed, skip, fail or block until cancelled, the
// progress events it sent and the notifications it raised.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <fmt/core.h>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/artifacts.hpp"
#include "config/assets.hpp"
#include "config/cancel.hpp"
#include "config/process.hpp"
#include "json/record.hpp"
#include "app/state.hpp"
#include "pipeline/runner.hpp"
#include "platform/shell/events.hpp"
#include "store/job.hpp"
#include "support/temp_db.hpp"

namespace test_support {

// One artifacts root per test process (the root is set once per process),
// removed when it exits.
inline const std::filesystem::path& artifacts_root() {
  static const std::filesystem::path root = [] {
    auto path = process_temp_dir("brolvek-artifacts");
    config::artifacts::set_root(path);
    return path;
  }();
  return root;
}

// The assets root of the test process (beside the artifacts) with the
// built-in language model's file in it: a run of the default model is
// refused without it. Returns the file.
inline std::filesystem::path builtin_model_file() {
  config::assets::set_root(artifacts_root() / "assets");
  const auto file = config::assets::model_path("Qwen3.5-9B-UD-Q4_K_XL.gguf");
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream(file) << "GGUF";
  }
  return file;
}

// A configuration whose layout follows nobody, below Full HD, with the
// editing style as given: 9 stages without editing, 10 with it.
inline std::string static_config(bool editing) {
  return std::string(R"({"range":[0,60],"detection":{"genre":"talk","clip_length":[15,60],"prompt":""},)") +
         R"("captions":{},"layout":{"ratio":"9:16","mode":"static","quality":"hd"},"editing_style":{"enabled":)" +
         (editing ? "true" : "false") + "}}";
}

inline store::job::CreateJobInput file_job_input(const std::string& title, const std::string& config) {
  store::job::FileVideoSource source;
  source.path = "/videos/talk.mp4";
  source.file_name = title;
  source.duration_secs = 600;
  source.width = 1920;
  source.height = 1080;
  source.fps = 30;
  source.file_size_bytes = 1000;
  auto parsed = json::record::read<domain::pipeline_config::PipelineConfig>(config);
  EXPECT_TRUE(parsed.has_value());
  return store::job::CreateJobInput{source, parsed.value_or(domain::pipeline_config::PipelineConfig{})};
}

enum class Act { Succeed, Skip, Fail, BlockUntilCancelled, FinishAfterCancel, Crash, ShutDown };

// The scripted stages. Everything not listed succeeds.
struct ScriptedStages {
  std::map<std::string, Act> acts;
  std::map<std::string, std::vector<config::artifacts::ArtifactKind>> writes;  // written when the stage runs
  error::AppError failure = error::transcribe("model file is missing");
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> ran;
  bool blocked = false;
  std::vector<std::pair<std::string, std::string>> notifications;

  error::Result<bool> run(pipeline::context::JobRunContext& ctx, const pipeline::StageDef& stage) {
    const std::string id(stage.id);
    {
      std::lock_guard lock(mutex);
      ran.push_back(id);
    }
    for (auto kind : writes[id]) {
      auto path = config::artifacts::is_job_kind(kind)
                      ? config::artifacts::job_artifact_path(ctx.video_id, ctx.job_id, kind)
                      : config::artifacts::video_artifact_path(ctx.video_id, kind);
      EXPECT_TRUE(config::artifacts::write_bytes(path, "{}").has_value());
    }
    const auto act = acts.contains(id) ? acts[id] : Act::Succeed;
    switch (act) {
      case Act::Succeed: return false;
      case Act::Skip: return true;
      case Act::Fail: return error::fail(failure);
      case Act::Crash: ::_exit(0);
      case Act::ShutDown: config::process::shutdown(); return false;
      case Act::BlockUntilCancelled:
      case Act::FinishAfterCancel: {
        {
          std::lock_guard lock(mutex);
          blocked = true;
        }
        changed.notify_all();
        while (!config::cancel::is_cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (act == Act::FinishAfterCancel) return false;
        return error::fail(error::internal("aborted: interrupted"));
      }
    }
    return false;
  }

  pipeline::runner::RunnerHooks hooks() {
    return pipeline::runner::RunnerHooks{
        [this](pipeline::context::JobRunContext& ctx, std::size_t, const pipeline::StageDef& stage) {
          return run(ctx, stage);
        },
        [this](const std::string& title, const std::string& body) {
          std::lock_guard lock(mutex);
          notifications.emplace_back(title, body);
        },
        {}};
  }

  void wait_until_blocked() {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocked; }));
  }
};

// Waits until no operation holds the slot: a job thread's last step.
inline bool wait_for_free_slot() {
  for (int i = 0; i < 5000; ++i) {
    if (!config::cancel::current()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// The "pipeline://progress" payloads sent so far.
inline std::vector<nlohmann::json> progress_events(app::App& app) {
  std::vector<nlohmann::json> out;
  for (const auto& e : platform::shell::events::since(app.events, 0)) {
    auto parsed = nlohmann::json::parse(e.data);
    if (parsed["event"] == "pipeline://progress") out.push_back(parsed["payload"]);
  }
  return out;
}

// "stage status index/total progress" lines, progress with three decimals.
inline std::vector<std::string> event_lines(app::App& app) {
  std::vector<std::string> out;
  for (const auto& p : progress_events(app)) {
    out.push_back(fmt::format("{} {} {}/{} {:.3f}", p["stage"].get<std::string>(), p["status"].get<std::string>(),
                              p["stage_index"].get<std::uint64_t>(), p["total_stages"].get<std::uint64_t>(),
                              p["progress"].get<double>()));
  }
  return out;
}

// The start and end lines of stages first..last (inclusive) of n.
inline std::vector<std::string> running_lines(const std::vector<std::string>& ids, std::size_t first, std::size_t last) {
  std::vector<std::string> out;
  const auto n = ids.size();
  for (std::size_t i = first; i <= last; ++i) {
    out.push_back(fmt::format("{} running {}/{} {:.3f}", ids[i], i, n, double(i) / double(n)));
    out.push_back(fmt::format("{} running {}/{} {:.3f}", ids[i], i, n, double(i + 1) / double(n)));
  }
  return out;
}

// A migrated database, an application over it and a stored Get Clips job.
class JobRunTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    artifacts_root();
    builtin_model_file();
    app.data_dir = dir.path();
    app.db = db();
  }
  void TearDown() override {
    // A job thread left behind by a failed assertion must not outlive the test.
    if (auto key = config::cancel::current()) config::cancel::cancel(*key);
    EXPECT_TRUE(wait_for_free_slot());
  }

  store::job::Job create(bool editing = false, const std::string& title = "Talk") {
    auto job = store::job::create_with_video(db(), file_job_input(title, static_config(editing)));
    EXPECT_TRUE(job.has_value());
    return *job;
  }

  // Runs the job thread's body on this thread, as start_pipeline's thread would.
  void run_now(const store::job::Job& job, const pipeline::runner::RunnerHooks& hooks) {
    ASSERT_TRUE(config::cancel::begin(job.id));
    auto config = pipeline::job_config(job);
    ASSERT_TRUE(config.has_value());
    auto stages = pipeline::stages_for_job(job.kind, *config);
    ASSERT_TRUE(stages.has_value());
    ASSERT_TRUE(store::job::mark_running(db(), job.id, stages->front().id, 0.0).has_value());
    pipeline::runner::run_job_thread(pipeline::context::make_context(app, job, *config, *stages), hooks);
  }

  store::job::Job reread(const std::string& id) {
    auto job = store::job::get(db(), id);
    EXPECT_TRUE(job.has_value());
    return job.value_or(store::job::Job{});
  }

  app::App app;
};

}  // namespace test_support
