#include "pipeline/audio_arms.hpp"

#include "pipeline/peaks/stage.hpp"

namespace pipeline::stage_arms {

error::Result<bool> extract_audio(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  return peaks::extract_audio_arm(*ctx.db, ctx.video_id, ctx.kind, ctx.proxies_dir, ctx.audio_dir,
                                  reporter.into_callback(*ctx.app));
}

error::Result<bool> peaks(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  return peaks::peaks_arm(ctx.video_id, ctx.audio_dir, reporter.into_callback(*ctx.app));
}

}  // namespace pipeline::stage_arms
