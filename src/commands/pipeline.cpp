#include "commands/pipeline.hpp"

#include <fmt/core.h>

#include <filesystem>
#include <system_error>
#include <thread>

#include "clients/llm.hpp"
#include "commands/args.hpp"
#include "commands/job_input.hpp"
#include "commands/user_files.hpp"
#include "config/artifacts.hpp"
#include "config/cancel.hpp"
#include "error/try.hpp"
#include "json/record.hpp"
#include "pipeline/context.hpp"
#include "pipeline/files.hpp"
#include "store/clip.hpp"

namespace commands::pipeline {

namespace {

bool has_ended(std::string_view status) { return status == "completed" || status == "failed" || status == "cancelled"; }

using domain::pipeline_config::PipelineConfig;
using store::job::Job;

error::AppError another_job() { return error::busy(i18n::msg("error.busy.anotherJob")); }

// A job with its configuration and the stages it runs.
struct PlannedJob {
  Job job;
  std::optional<PipelineConfig> config;
  std::vector<::pipeline::StageDef> stages;
};

Result<PlannedJob> plan_job(db::Db& db, std::string_view job_id) {
  BROLVEK_TRY(job, store::job::get(db, job_id));
  BROLVEK_TRY(config, ::pipeline::job_config(*job));
  BROLVEK_TRY(stages, ::pipeline::stages_for_job(job->kind, *config));
  return PlannedJob{std::move(*job), std::move(*config), std::move(*stages)};
}

// Everything start_pipeline does before the thread exists; the caller gives
// the slot back when this fails.
Result<::pipeline::context::JobRunContext> prepare_run(app::App& app, db::Db& db, std::string_view job_id) {
  BROLVEK_TRY(planned, plan_job(db, job_id));
  if (auto marked = store::job::mark_running(db, job_id, planned->stages.front().id, 0.0); !marked) {
    return error::fail(std::move(marked.error()));
  }
  return ::pipeline::context::make_context(app, planned->job, std::move(planned->config), std::move(planned->stages));
}

db::Db* database(app::App& app) { return app.db ? &*app.db : nullptr; }

}  // namespace

Result<Job> create_job(db::Db& db, const store::job::CreateJobInput& input) {
  if (config::cancel::is_held_once_ended()) return error::fail(another_job());
  // A file source is read from start to end: no device, pipe or folder.
  if (const auto* file = std::get_if<store::job::FileVideoSource>(&input.source)) {
    BROLVEK_TRY_VOID(user_files::check_source_file(file->path));
  }
  if (auto unready = clients::llm::model_unready(db, input.pipeline_config.model)) return error::fail(std::move(*unready));
  return store::job::create_with_video(db, input);
}

Result<Job> create_rerun_job(db::Db& db, std::string_view video_id, const PipelineConfig& config) {
  if (config::cancel::is_held_once_ended()) return error::fail(another_job());
  if (auto unready = clients::llm::model_unready(db, config.model)) return error::fail(std::move(*unready));
  BROLVEK_TRY(prior, store::job::latest_clip_job(db, video_id));
  if (!*prior) return error::fail(error::not_found(fmt::format("no prior clip job for video: {}", video_id)));
  BROLVEK_TRY(prior_config, ::pipeline::job_config(**prior));
  if (!*prior_config) {
    return error::fail(error::internal(fmt::format("clip job {} has no pipeline config", (*prior)->id)));
  }
  // A video's range is fixed by its first run: its proxy and analyses are cut to it.
  PipelineConfig rerun = config;
  rerun.range = (*prior_config)->range;
  return store::job::create_rerun(db, video_id, rerun);
}

Result<void> start_pipeline(app::App& app, db::Db& db, std::string_view job_id,
                            const ::pipeline::runner::RunnerHooks& hooks) {
  if (!config::cancel::begin_once_ended(job_id)) return error::fail(another_job());
  auto ctx = prepare_run(app, db, job_id);
  if (!ctx) {
    config::cancel::clear_if_current(job_id);
    return error::fail(std::move(ctx.error()));
  }
  try {
    ::pipeline::runner::start_job_thread(std::move(*ctx), hooks);
  } catch (const std::system_error& e) {
    // No thread will end this run: give the slot back and leave the job failed.
    auto failure = error::internal(fmt::format("could not start the job thread: {}", e.what()));
    (void)store::job::mark_failed(db, job_id, error::to_json(error::user_message(failure)));
    config::cancel::clear_if_current(job_id);
    return error::fail(std::move(failure));
  }
  return {};
}

Result<Job> get_job(db::Db& db, std::string_view job_id) { return store::job::get(db, job_id); }

Result<std::optional<Job>> get_running_job(db::Db& db) {
  auto key = config::cancel::current();
  if (!key) return std::optional<Job>{};
  auto job = store::job::get(db, *key);
  if (job) {
    // A job writes its outcome while it still holds the slot, for a moment;
    // an ended job is not running any more, whatever the slot says.
    if (has_ended(job->status)) return std::optional<Job>{};
    return std::optional<Job>(std::move(*job));
  }
  // The slot holds an export, an analysis, a calibration or an update install.
  if (db::is_no_rows(job.error())) return std::optional<Job>{};
  return error::fail(std::move(job.error()));
}

Result<std::vector<::pipeline::StageInfo>> get_pipeline_stages(db::Db& db, std::string_view job_id) {
  BROLVEK_TRY(planned, plan_job(db, job_id));
  return ::pipeline::collect_stages(planned->stages);
}

Result<void> delete_job(app::App& app, db::Db& db, std::string_view job_id) {
  config::cancel::wait_while_ending();
  if (config::cancel::is_current(job_id)) {
    return error::fail(error::invalid_input(i18n::msg("error.busy.runProcessing")));
  }
  BROLVEK_TRY(job, store::job::get(db, job_id));
  BROLVEK_TRY(clips, store::clip::list_for_job(db, job_id));
  BROLVEK_TRY(removed, store::job::remove(db, job_id));
  if (!*removed) return error::fail(error::not_found(fmt::format("Job not found: {}", job_id)));
  // Only the clip files named by this job's clip ids, and only when the video
  // id is a plain name: a stored id never steers the removal elsewhere.
  if (config::artifacts::is_valid_id(job->video_id)) {
    const auto clips_dir = app.data_dir / "clips" / job->video_id;
    for (const auto& clip : *clips) {
      if (!config::artifacts::is_valid_id(clip.id)) continue;
      std::error_code ignored;
      std::filesystem::remove(clips_dir / (clip.id + ".mp4"), ignored);
    }
    // The video's work files, unless a run of the same video is writing them.
    auto running = get_running_job(db);
    if (running && (!*running || (*running)->video_id != job->video_id)) {
      ::pipeline::files::remove_cache_work_files(app.data_dir, job->video_id);
    }
  }
  return config::artifacts::remove_job_dir(job->video_id, job_id);
}

// The arguments of a rerun: the video and its new configuration.
struct RerunArgs {
  std::string video_id;
  PipelineConfig pipeline_config;
};
constexpr auto describe_json(const RerunArgs*) {
  using namespace json::record;
  return record<RerunArgs>("RerunArgs", field("videoId", &RerunArgs::video_id),
                           field("pipelineConfig", &RerunArgs::pipeline_config));
}
struct CreateJobArgs {
  store::job::CreateJobInput input;
};
constexpr auto describe_json(const CreateJobArgs*) {
  return json::record::record<CreateJobArgs>("CreateJobArgs", json::record::field("input", &CreateJobArgs::input));
}

namespace {

// A typed body on the open database: body(app, db, args) returns a Result.
template <class F>
auto on_open_db(F body) {
  return [body = std::move(body)](app::App& app, const app::Call&, const auto& args) {
    using Returned = std::invoke_result_t<const F&, app::App&, db::Db&, decltype(args)>;
    auto* db = database(app);
    if (!db) return Returned(error::fail(error::internal("the database is not open")));
    return body(app, *db, args);
  };
}

}  // namespace

void register_commands(app::Registry& registry, ::pipeline::runner::RunnerHooks hooks) {
  using app::Arm;
  using args::JobIdArgs;

  app::register_typed<CreateJobArgs>(registry, "create_job", Arm::Sync,
                                     on_open_db([](app::App&, db::Db& db, const CreateJobArgs& a) { return create_job(db, a.input); }));
  app::register_typed<RerunArgs>(registry, "create_rerun_job", Arm::Sync, on_open_db([](app::App&, db::Db& db, const RerunArgs& a) {
    return create_rerun_job(db, a.video_id, a.pipeline_config);
  }));
  app::register_typed<JobIdArgs>(registry, "start_pipeline", Arm::Sync,
                                 on_open_db([hooks = std::move(hooks)](app::App& app, db::Db& db, const JobIdArgs& a) {
                                   return start_pipeline(app, db, a.job_id, hooks);
                                 }));
  app::register_typed<JobIdArgs>(registry, "get_job", Arm::Sync,
                                 on_open_db([](app::App&, db::Db& db, const JobIdArgs& a) { return get_job(db, a.job_id); }));
  app::register_typed<app::NoArgs>(registry, "get_running_job", Arm::Sync,
                                   on_open_db([](app::App&, db::Db& db, const app::NoArgs&) { return get_running_job(db); }));
  app::register_typed<JobIdArgs>(registry, "get_pipeline_stages", Arm::Sync,
                                 on_open_db([](app::App&, db::Db& db, const JobIdArgs& a) { return get_pipeline_stages(db, a.job_id); }));
  app::register_typed<JobIdArgs>(registry, "delete_job", Arm::Sync, on_open_db([](app::App& app, db::Db& db, const JobIdArgs& a) {
    return delete_job(app, db, a.job_id);
  }));
  app::register_typed<JobIdArgs>(registry, "cancel_pipeline", Arm::Sync, [](app::App&, const app::Call&, const JobIdArgs& a) -> Result<void> {
    config::cancel::cancel(a.job_id);
    return {};
  });
}

}  // namespace commands::pipeline
