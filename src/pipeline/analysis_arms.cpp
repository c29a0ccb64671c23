#include "pipeline/analysis_arms.hpp"

#include "config/cancel.hpp"
#include "error/try.hpp"
#include "pipeline/active_speaker/stage.hpp"
#include "pipeline/faces/stage.hpp"
#include "pipeline/files.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/shots.hpp"
#include "pipeline/source.hpp"

namespace pipeline::analysis_arms {

namespace {

// The file a picture analysis reads and where the video's timeline begins
// in it: the proxy once it is made, until then the source's stretch when the
// plan read the pictures from the source.
struct PictureInput {
  std::filesystem::path path;
  std::int64_t offset_ms = 0;
};

error::Result<PictureInput> picture_input(context::JobRunContext& ctx) {
  BROLVEK_TRY(proxy, source::resolve_proxy_path(*ctx.db, ctx.video_id, ctx.proxies_dir));
  if (!ctx.picture_source) return PictureInput{*proxy, 0};
  // Once made, the proxy is read, whatever the video's row says yet.
  const auto cached = source::proxy_path(ctx.proxies_dir, ctx.video_id);
  if (files::exists(cached)) return PictureInput{cached, 0};
  return PictureInput{ctx.picture_source->path, ctx.picture_source->offset_ms};
}

error::Result<bool> skipped_unless_written(error::Result<bool> written) {
  if (!written) return error::fail(std::move(written.error()));
  return !*written;
}

}  // namespace

error::Result<bool> shots(context::JobRunContext& ctx, const Reporter& reporter) {
  BROLVEK_TRY(input, picture_input(ctx));
  return skipped_unless_written(shots::ensure_job_shots(*ctx.db, ctx.video_id, ctx.job_id, input->path,
                                                        progress::whole_percent_steps(reporter.into_callback(*ctx.app)),
                                                        input->offset_ms));
}

error::Result<bool> faces(context::JobRunContext& ctx, const Reporter& reporter) {
  BROLVEK_TRY(input, picture_input(ctx));
  // The frames are sampled beside the shot detection; the cuts are read once it ended.
  const auto shots_ended = [&ctx] { return context::wait_for_stage(ctx, "shots", config::cancel::is_cancelled); };
  return skipped_unless_written(faces::ensure_job_faces(*ctx.db, ctx.video_id, ctx.job_id, input->path,
                                                        progress::whole_percent_steps(reporter.into_callback(*ctx.app)),
                                                        shots_ended, input->offset_ms));
}

error::Result<bool> active_speaker(context::JobRunContext& ctx, const Reporter& reporter) {
  BROLVEK_TRY(input, picture_input(ctx));
  return active_speaker::run_active_speaker_stage(*ctx.db, ctx.video_id, ctx.job_id, input->path,
                                                  peaks::speech_wav_path(ctx.audio_dir, ctx.video_id),
                                                  progress::whole_percent_steps(reporter.into_callback(*ctx.app)),
                                                  input->offset_ms);
}

}  // namespace pipeline::analysis_arms
