#pragma once
// The job thread: walks a job's stage list in order, dispatching each stage
// and keeping the books around it (the job row's stage and progress, one
// stage-timing row per stage, the artifact pointers, the progress events),
// then writes the outcome, sends the final event, raises the notification and
// only then gives the single-operation slot back, so a new start of the same
// job can never be overwritten by this thread.
//
// Resume needs no special path: every run starts at the first stage and a
// stage whose output already exists reports itself skipped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/notify.hpp"
#include "pipeline/pipeline.hpp"

namespace pipeline::runner {

// Runs one stage; true when it found its output already there (skipped).
using StageExecutor =
    std::function<error::Result<bool>(context::JobRunContext&, std::size_t index, const StageDef& stage)>;

// What the job thread calls out to: the product passes the stage dispatch and
// the desktop notifications; tests pass stages that succeed, skip, fail or
// block until cancelled, and a sink that keeps the notifications.
struct RunnerHooks {
  StageExecutor run_stage;
  notify::NotifySink notify;
};

RunnerHooks product_hooks();

// The stage loop's own state, touched only by the job thread.
struct StageLoop {
  std::size_t current_index = 0;  // the stage last started; names the failed one
  bool skipped = false;           // what the last stage's run returned
  std::chrono::steady_clock::time_point started;
  std::optional<std::string> started_text;  // taken when the stage's row is written
  double progress = 0.0;                    // the job fraction last sent
};

enum class StageEdge { Start, End };

// The bookkeeping around stage i of the context's list.
void record_stage_event(context::JobRunContext& ctx, StageLoop& loop, std::size_t index, StageEdge edge);

// Records the artifact pointers of a stage that has just succeeded, for every
// artifact file of the stage that exists.
void record_artifact_pointers(context::JobRunContext& ctx, std::string_view stage_id);

// The loop: stops before a stage when shutting down or cancelled; returns the
// first stage failure (its end is not recorded).
error::Result<void> run_stages(context::JobRunContext& ctx, StageLoop& loop, const StageExecutor& run_stage);

// The thread's body. The caller holds the single-operation slot under the
// job id; this releases it as its last step.
void run_job_thread(context::JobRunContext ctx, const RunnerHooks& hooks);

// Whole milliseconds since `since`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since);

}  // namespace pipeline::runner
