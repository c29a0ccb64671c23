#pragma once
// The dispatch arms of the clip selection stages, "detect", "edit" and
// "score". Each skips while its output is there (the job's "candidates.json",
// its "editplan.json", its clip rows), so a resumed job keeps the model's
// earlier answers, and refuses a job without a configuration.
#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::selection_arms {

using Reporter = progress::PipelineProgressReporter;

error::Result<bool> detect(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> edit(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> score(context::JobRunContext& ctx, const Reporter& reporter);

}  // namespace pipeline::selection_arms
