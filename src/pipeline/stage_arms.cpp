#include "pipeline/stage_arms.hpp"

#include "config/assets.hpp"
#include "error/try.hpp"
#include "pipeline/calibrate/active.hpp"
#include "pipeline/dispatch.hpp"
#include "pipeline/files.hpp"
#include "pipeline/master.hpp"
#include "pipeline/preview.hpp"
#include "pipeline/render/stage.hpp"
#include "pipeline/schedule.hpp"
#include "pipeline/source.hpp"

namespace pipeline::stage_arms {

namespace {

error::Result<void> render_with_stage_plan(const store::clip::Clip& clip, const render_stage::RenderStageInputs& inputs) {
  return render::render_stage_clip(clip, inputs, render::build_stage_plan);
}

}  // namespace

// What the proxy will be, while a plan that reads the source's pictures has
// not seen it made.
std::optional<clients::ffmpeg::ProbeInfo> proxy_stand_in(const context::JobRunContext& ctx) {
  if (!ctx.picture_source) return std::nullopt;
  return ctx.picture_source->proxy;
}

std::optional<clients::ffmpeg::ProbeInfo> stand_in_while_unmade(const context::JobRunContext& ctx) {
  if (files::exists(source::proxy_path(ctx.proxies_dir, ctx.video_id))) return std::nullopt;
  return proxy_stand_in(ctx);
}

error::Result<bool> source_prep(context::JobRunContext& ctx, const Reporter& reporter) {
  BROLVEK_TRY(config, dispatch::require_config(ctx));
  const auto progress = reporter.into_callback(*ctx.app);
  const auto link_height = source::link_height((*config)->layout.quality);
  if (!ctx.picture_source) {
    // A link without a proxy is downloaded first; the download then stands
    // in for the source file, as a local file does. Every stage of this run
    // waits for this one, so they all see what the plan makes of it.
    BROLVEK_TRY(original, source::fetch_link_original(*ctx.db, ctx.video_id, ctx.proxies_dir, ctx.downloads_dir,
                                                      link_height, progress));
    if (*original) {
      ctx.speech_source = schedule::speech_source(ctx);
      ctx.picture_source = schedule::picture_source(ctx);
    }
  }
  // Nothing of this run reads the preview: the clips come from the original,
  // and the preview is made in the background once the run leaves the cores.
  if (ctx.picture_source && ctx.speech_source) {
    BROLVEK_TRY_VOID(preview::hand_off(*ctx.app, *ctx.db, ctx.video_id, ctx.speech_source->window));
    return false;
  }
  // This run makes the preview itself, at once.
  preview::forget(ctx.app->data_dir, ctx.video_id);
  return source::run_source_prep(*ctx.db, ctx.video_id, (*config)->range, ctx.proxies_dir, ctx.downloads_dir,
                                 link_height, progress);
}

error::Result<bool> fetch_media(context::JobRunContext& ctx, const Reporter& reporter) {
  return source::run_fetch_media(*ctx.db, ctx.video_id, ctx.media_dir, reporter.into_callback(*ctx.app));
}

error::Result<bool> fetch_master(context::JobRunContext& ctx, const Reporter& reporter) {
  BROLVEK_TRY(config, dispatch::require_config(ctx));
  return master::run_fetch_master_stage(*ctx.db, ctx.video_id, ctx.job_id, (*config)->range, ctx.proxies_dir,
                                        ctx.masters_dir, ctx.downloads_dir, reporter.into_callback(*ctx.app),
                                        stand_in_while_unmade(ctx));
}

render_stage::RenderStageRun render_run(context::JobRunContext& ctx, render_stage::RenderClipFn render_clip) {
  render_stage::RenderStageRun run;
  run.video_id = ctx.video_id;
  run.job_id = ctx.job_id;
  run.job_kind = std::string(store::job::kind_text(ctx.kind));
  run.config = ctx.config ? &*ctx.config : nullptr;
  run.proxies_dir = ctx.proxies_dir;
  run.masters_dir = ctx.masters_dir;
  run.downloads_dir = ctx.downloads_dir;
  run.clips_root = ctx.app->data_dir / "clips";
  run.builtin_fonts_dir = config::assets::fonts_dir();
  run.user_fonts_dir = ctx.app->data_dir / "fonts";
  run.calibration = calibrate::render_calibration();
  run.render_clip = std::move(render_clip);
  run.proxy_stand_in = proxy_stand_in(ctx);
  return run;
}

error::Result<bool> render(context::JobRunContext& ctx, const Reporter& reporter) {
  return render_stage::run_render_stage(*ctx.db, render_run(ctx, render_with_stage_plan), reporter.into_callback(*ctx.app));
}

error::Result<bool> cleanup(context::JobRunContext& ctx, const Reporter&) {
  source::cleanup_audio_files(ctx.audio_dir, ctx.video_id);
  return false;
}

}  // namespace pipeline::stage_arms
