#pragma once
// The dispatch arms of the picture analyses, "shots", "faces" and
// "active_speaker": each runs its analysis over the job's analysis windows on
// the video's working proxy, with progress events sent only when the whole
// percent changes, and answers whether the stage skipped (the stored analysis
// already covered the request).
#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::analysis_arms {

using Reporter = progress::PipelineProgressReporter;

error::Result<bool> shots(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> faces(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> active_speaker(context::JobRunContext& ctx, const Reporter& reporter);

}  // namespace pipeline::analysis_arms
