#pragma once
// The dispatch arms of the audio stages: "extract_audio", "peaks",
// "transcribe" and "diarize". Each takes the job's context and the stage's reporter and
// answers whether the stage skipped.
#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::stage_arms {

error::Result<bool> extract_audio(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter);
error::Result<bool> peaks(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter);
error::Result<bool> transcribe(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter);
error::Result<bool> diarize(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter);

}  // namespace pipeline::stage_arms
