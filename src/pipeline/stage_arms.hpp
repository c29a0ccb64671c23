#pragma once
// The dispatch arms of the stages that prepare a job's media and render its
// clips: "source_prep", "fetch_media", "fetch_master", "render" and
// "cleanup". Each takes the job's context and the stage's reporter and
// answers whether the stage skipped.
#include "error/error.hpp"
#include "pipeline/context.hpp"
#include "pipeline/progress.hpp"
#include "pipeline/render_stage.hpp"

namespace pipeline::stage_arms {

using Reporter = progress::PipelineProgressReporter;

error::Result<bool> source_prep(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> fetch_media(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> fetch_master(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> render(context::JobRunContext& ctx, const Reporter& reporter);
error::Result<bool> cleanup(context::JobRunContext& ctx, const Reporter& reporter);

// The render stage's run for a job, with the per-clip render to use.
render_stage::RenderStageRun render_run(context::JobRunContext& ctx, render_stage::RenderClipFn render_clip);

}  // namespace pipeline::stage_arms
