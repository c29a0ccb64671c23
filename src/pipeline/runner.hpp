#pragma once
// The job thread: runs a job's stage list, each stage on a thread of its own
// as soon as the stages it reads from have ended (the proxy transcode beside
// the speech work, say), and keeps the books around them in list order (the
// job row's stage and progress, one stage-timing row per stage timed over its
// own work, the artifact pointers, the progress events; a stage that ended
// well after an earlier one failed or was stopped still gets its row and
// pointers); then writes the
// outcome, sends the final event, raises the notification and only then gives
// the single-operation slot back, so a new start of the same job can never be
// overwritten by this thread.
//
// Resume needs no special path: every run starts at the first stage and a
// stage whose output already exists reports itself skipped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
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

// For each stage of the job's list, the indices of the earlier stages it must
// wait for. A stage starts once those have ended, beside any other stage
// whose wait is over.
using StageNeeds = std::vector<std::vector<std::size_t>>;
using StagePlanner = std::function<StageNeeds(context::JobRunContext&)>;

// Each stage waits for every earlier one: one stage at a time, in list order.
StageNeeds one_at_a_time(std::size_t stage_count);

// What the job thread calls out to: the product passes the stage dispatch,
// its stage plan and the desktop notifications; tests pass stages that
// succeed, skip, fail or block until cancelled, and a sink that keeps the
// notifications. Without a planner the stages run one at a time.
// What stops a job before its first stage: the stage it is put down to and why.
struct StartProblem {
  std::size_t stage_index = 0;
  error::AppError error;
};
using ReadinessCheck = std::function<std::optional<StartProblem>(context::JobRunContext&)>;

struct RunnerHooks {
  StageExecutor run_stage;
  notify::NotifySink notify;
  StagePlanner plan;
  // Asked once, before any stage runs (the model a later stage needs): a
  // problem fails the job at once at that stage instead of after the work
  // before it.
  ReadinessCheck check_ready;
};

RunnerHooks product_hooks();

// One stage's run as its own thread saw it.
enum class StageState { Waiting, Running, Done, Failed };
struct StageRun {
  StageState state = StageState::Waiting;
  bool skipped = false;
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;
  std::string started_text;
  std::string ended_text;
  std::optional<error::AppError> failure;
};

// The stage loop's own state, touched only by the job thread (the stage
// threads write their StageRun under the loop's lock).
struct StageLoop {
  std::size_t current_index = 0;  // the stage shown last; an ended job's events name it
  double progress = 0.0;          // the job fraction last sent
  bool start_shown = false;       // current_index's start event went out
  std::optional<std::size_t> failed;  // the stage whose failure ended the job
  bool stopped_others = false;        // the loop raised the cancel flag to stop the other stages
  std::vector<StageRun> runs;
};

// The loop: starts every stage whose wait is over (none once the job is
// shutting down, cancelled or failed), shows the stages' starts and ends in
// list order as they come, and returns the first stage failure once every
// started stage has ended.
error::Result<void> run_stages(context::JobRunContext& ctx, StageLoop& loop, const StageExecutor& run_stage,
                               const StageNeeds& needs);

// Records the artifact pointers of a stage that has just succeeded, for every
// artifact file of the stage that exists.
void record_artifact_pointers(context::JobRunContext& ctx, std::string_view stage_id);

// The thread's body. The caller holds the single-operation slot under the
// job id; this releases it as its last step.
void run_job_thread(context::JobRunContext ctx, const RunnerHooks& hooks);

// How far the job's own thread lowers itself (nice steps) before its body
// runs: its stages' threads and tools inherit the level, so a run that
// takes every core still leaves the command server answering at once.
inline constexpr int kJobThreadNiceSteps = 5;

// run_job_thread on a thread of its own, lowered by kJobThreadNiceSteps and
// detached. Throws std::system_error when no thread can be started.
void start_job_thread(context::JobRunContext ctx, const RunnerHooks& hooks);

// Whole milliseconds from `since` to `until`.
std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since,
                        std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now());

}  // namespace pipeline::runner
