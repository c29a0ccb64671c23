#pragma once
// The pipeline commands: create a Get Clips job or a rerun, start a job on its
// own thread, read the running job or one job, list a job's stages, cancel the
// running job and delete a job with its clip files and artifacts.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "domain/pipeline_config.hpp"
#include "error/error.hpp"
#include "app/dispatcher.hpp"
#include "app/state.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/runner.hpp"
#include "store/job.hpp"

namespace commands::pipeline {

using error::Result;

// Refused with Busy "error.busy.anotherJob" while any operation holds the slot;
// a run writing its end is waited for (up to config::cancel::kEndingWait).
Result<store::job::Job> create_job(db::Db& db, const store::job::CreateJobInput& input);
Result<store::job::Job> create_rerun_job(db::Db& db, std::string_view video_id,
                                         const domain::pipeline_config::PipelineConfig& config);

// Claims the slot under the job id, marks the job running at its first stage
// and starts the job thread; returns once the thread runs. A job whose thread
// still runs is refused like any other operation holding the slot; one
// writing its end is waited for, as above.
Result<void> start_pipeline(app::App& app, db::Db& db, std::string_view job_id,
                            const ::pipeline::runner::RunnerHooks& hooks);

Result<store::job::Job> get_job(db::Db& db, std::string_view job_id);
// The job holding the slot; none when the slot is empty or holds no job.
Result<std::optional<store::job::Job>> get_running_job(db::Db& db);
Result<std::vector<::pipeline::StageInfo>> get_pipeline_stages(db::Db& db, std::string_view job_id);
// Refused with InvalidInput "error.busy.runProcessing" while the job runs.
Result<void> delete_job(app::App& app, db::Db& db, std::string_view job_id);

// Registers the commands with their arms; `hooks` drive the job threads.
void register_commands(app::Registry& registry, ::pipeline::runner::RunnerHooks hooks);

}  // namespace commands::pipeline
