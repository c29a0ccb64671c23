#pragma once
// Runs one stage of a job: picks the stage's arm by its exact id and calls the
// code that owns the stage with the stage's progress reporter. An arm answers
// whether it skipped (its output was already there) or fails with the error
// that fails the job.
#include <cstddef>
#include <span>
#include <string_view>

#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/pipeline.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::dispatch {

// One arm: the job's context and the stage's reporter; true when skipped.
using StageArm = error::Result<bool> (*)(context::JobRunContext& ctx,
                                         const progress::PipelineProgressReporter& reporter);

struct StageEntry {
  std::string_view id;
  StageArm arm;
};

// Every stage id with its arm.
std::span<const StageEntry> stage_entries();

error::Result<bool> run_stage(context::JobRunContext& ctx, std::size_t index, const StageDef& stage);

// The reporter stage `index` of the job gets, sharing the job's progress floor.
progress::PipelineProgressReporter stage_reporter(const context::JobRunContext& ctx, std::size_t index,
                                                  const StageDef& stage);

// Internal "clip stage scheduled on a {kind} job".
error::AppError clip_stage_error(const context::JobRunContext& ctx);

// The job's configuration, or the clip-stage error for a job without one.
error::Result<const domain::pipeline_config::PipelineConfig*> require_config(const context::JobRunContext& ctx);

}  // namespace pipeline::dispatch
