#include "pipeline/analysis_arms.hpp"

#include "config/cancel.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/shots.hpp"
#include "pipeline/source.hpp"

namespace pipeline::analysis_arms {

namespace {

using EnsureFn = error::Result<bool> (*)(db::Db&, std::string_view, std::string_view, const std::filesystem::path&,
                                         const progress::ProgressFn&);

// Runs an analysis over the job's windows on the video's proxy; skipped when
// it wrote nothing.
error::Result<bool> run_on_proxy(context::JobRunContext& ctx, const Reporter& reporter, EnsureFn ensure) {
  auto proxy = source::resolve_proxy_path(*ctx.db, ctx.video_id, ctx.proxies_dir);
  if (!proxy) return error::fail(std::move(proxy.error()));
  auto written = ensure(*ctx.db, ctx.video_id, ctx.job_id, *proxy,
                        progress::whole_percent_steps(reporter.into_callback(*ctx.app)));
  if (!written) return error::fail(std::move(written.error()));
  return !*written;
}

}  // namespace

error::Result<bool> shots(context::JobRunContext& ctx, const Reporter& reporter) {
  return run_on_proxy(ctx, reporter, shots::ensure_job_shots);
}

error::Result<bool> faces(context::JobRunContext& ctx, const Reporter& reporter) {
  auto proxy = source::resolve_proxy_path(*ctx.db, ctx.video_id, ctx.proxies_dir);
  if (!proxy) return error::fail(std::move(proxy.error()));
  // The frames are sampled beside the shot detection; the cuts are read once it ended.
  const auto shots_ended = [&ctx] { return context::wait_for_stage(ctx, "shots", config::cancel::is_cancelled); };
  auto written = faces::ensure_job_faces(*ctx.db, ctx.video_id, ctx.job_id, *proxy,
                                         progress::whole_percent_steps(reporter.into_callback(*ctx.app)), shots_ended);
  if (!written) return error::fail(std::move(written.error()));
  return !*written;
}

error::Result<bool> active_speaker(context::JobRunContext& ctx, const Reporter& reporter) {
  auto proxy = source::resolve_proxy_path(*ctx.db, ctx.video_id, ctx.proxies_dir);
  if (!proxy) return error::fail(std::move(proxy.error()));
  return active_speaker::run_active_speaker_stage(*ctx.db, ctx.video_id, ctx.job_id, *proxy,
                                                  peaks::speech_wav_path(ctx.audio_dir, ctx.video_id),
                                                  progress::whole_percent_steps(reporter.into_callback(*ctx.app)));
}

}  // namespace pipeline::analysis_arms
