/*
 * Connects a job's context to the four audio stages: each arm picks out the fields its stage
 * needs, turns the reporter into a callback and returns the stage's answer unchanged. Only
 * transcribe prepares something first, the offset of its audio within the source. The arms keep no
 * state of their own.
 */
#include "pipeline/audio_arms.hpp"

#include "error/try.hpp"
#include "pipeline/diarize/diarize.hpp"
#include "pipeline/peaks/stage.hpp"
#include "pipeline/source.hpp"
#include "pipeline/transcribe/transcribe.hpp"
#include "store/video.hpp"

namespace pipeline::stage_arms {

error::Result<bool> extract_audio(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  return peaks::extract_audio_arm(*ctx.db, ctx.video_id, ctx.kind, ctx.proxies_dir, ctx.audio_dir,
                                  reporter.into_callback(*ctx.app), ctx.speech_source);
}

error::Result<bool> peaks(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  return peaks::peaks_arm(ctx.video_id, ctx.audio_dir, reporter.into_callback(*ctx.app));
}

namespace {

// Where the transcribed audio begins in the source: a clip job's proxy may
// be cut to its chosen range; a transcription hears the whole file.
error::Result<std::int64_t> transcript_offset_ms(context::JobRunContext& ctx) {
  // Without a configuration there is no chosen range, so the offset is 0 and the database is not
  // asked.
  if (!ctx.config) return 0;
  BROLVEK_TRY(source, store::video::source_info(*ctx.db, ctx.video_id));
  const auto& range = ctx.config->range;
  // An unknown duration is passed on as 0.
  return source::window_offset_ms(source::trim_window(range[0], range[1], source->duration_secs.value_or(0)));
}

}  // namespace

error::Result<bool> transcribe(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  // A failed lookup ends the stage here, before anything is transcribed with a wrong offset.
  BROLVEK_TRY(offset, transcript_offset_ms(ctx));
  return transcribe::run_transcribe_stage(*ctx.db, ctx.video_id, ctx.audio_dir, *offset,
                                          reporter.into_callback(*ctx.app));
}

error::Result<bool> diarize(context::JobRunContext& ctx, const progress::PipelineProgressReporter& reporter) {
  return diarize::run_diarize_stage(*ctx.db, ctx.video_id, peaks::speech_wav_path(ctx.audio_dir, ctx.video_id),
                                    reporter.into_callback(*ctx.app));
}

}  // namespace pipeline::stage_arms
