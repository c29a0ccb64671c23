#pragma once
// The dispatch arms of the clip selection stages, "detect", "edit" and
// "score". Each skips while its output is there (the job's "candidates.json",
// its "editplan.json", its clip rows), so a resumed job keeps the model's
// earlier answers, and refuses a job without a configuration.
#include <cstddef>
#include <optional>

#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/progress.hpp"

namespace pipeline::selection_arms {

using Reporter = progress::PipelineProgressReporter;

error::Result<bool> detect(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> edit(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> score(context::JobRunContext& ctx, const Reporter& reporter);

// Why the job's model cannot serve it, found before any stage runs: a cloud
// model without an API key, the local model without its file. It belongs
// to the first of these stages that will call the model (one whose output is
// not there yet); none when no stage will.
struct ModelProblem {
  std::size_t stage_index = 0;
  error::AppError error;
};
std::optional<ModelProblem> model_problem(context::JobRunContext& ctx);

}  // namespace pipeline::selection_arms
