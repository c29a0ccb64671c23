/*
 * Runs the two audio steps of a job: ffmpeg extracts a speech WAV and a peaks WAV from the media,
 * then the peaks WAV becomes peaks.bin and peaks.json. The arms are the entry points that can skip
 * work: they return true when the results already exist and false after producing them.
 * extract_audio_arm must come before peaks_arm, which reads the WAV it leaves in the audio folder.
 * Finished files are recognised by name alone, so the extraction writes under temporary names and
 * renames at the end.
 */
#include "pipeline/peaks/stage.hpp"

#include <fmt/format.h>

#include "clients/ffmpeg_args.hpp"
#include "clients/ffmpeg_probe.hpp"
#include "clients/ffmpeg_run.hpp"
#include "config/artifacts.hpp"
#include "error/try.hpp"
#include "pipeline/files.hpp"
#include "pipeline/source.hpp"
#include "store/video.hpp"

namespace pipeline::peaks {

namespace {

using config::artifacts::ArtifactKind;

// "x.audio.wav" becomes "x.audio.part.wav". The name keeps its .wav ending, from which ffmpeg
// picks the output format unless told one, and the speech and peaks parts stay distinct.
fs::path part_path(const fs::path& final_path) {
  fs::path part = final_path;
  part.replace_extension(".part.wav");
  return part;
}

// The media's length for progress; 0 (no progress) when the probe fails.
double probe_duration_secs(const fs::path& media) {
  auto answer = clients::ffmpeg::ffprobe_json(files::text(media));
  if (!answer) return 0;
  auto probe = clients::ffmpeg::parse_media_probe(*answer, files::text(media));
  return probe ? probe->duration_secs : 0;
}

// ffmpeg's own words for media without sound ("matches no streams") would
// reach the user as a failure worth retrying: a file without sound is told as
// such instead.
error::AppError audio_failure(const fs::path& media, error::AppError ffmpeg_failure) {
  auto answer = clients::ffmpeg::ffprobe_json(files::text(media));
  if (!answer) return ffmpeg_failure;
  auto probe = clients::ffmpeg::parse_media_probe(*answer, files::text(media));
  // Only a missing audio stream replaces the first error. If this probe fails in another way,
  // ffmpeg's own failure is the one passed on.
  if (!probe && probe.error().kind == error::ErrorKind::NoAudioStream) return probe.error();
  return ffmpeg_failure;
}

}  // namespace

// extract_audio_arm looks for this name and the one below to decide whether to skip; changing
// either makes existing audio be extracted again.
fs::path speech_wav_path(const fs::path& audio_dir, std::string_view video_id) {
  return audio_dir / fmt::format("{}.audio.wav", video_id);
}

fs::path peaks_wav_path(const fs::path& audio_dir, std::string_view video_id) {
  return audio_dir / fmt::format("{}.peaks.wav", video_id);
}

error::Result<std::pair<fs::path, fs::path>> run_extract_audio_stage(
    std::string_view video_id, const fs::path& media, const fs::path& audio_dir, const ProgressFn& progress,
    const std::optional<clients::ffmpeg::TrimWindow>& window) {
  BROLVEK_TRY_VOID(files::create_dirs(audio_dir));
  if (!files::exists(media))
    return error::fail(error::transcribe(fmt::format("proxy not found for audio extraction: {}", files::text(media))));
  const fs::path speech = speech_wav_path(audio_dir, video_id);
  const fs::path peaks = peaks_wav_path(audio_dir, video_id);
  const fs::path speech_part = part_path(speech);
  const fs::path peaks_part = part_path(peaks);
  auto args = clients::ffmpeg::extract_audio_args(files::text(media), window, files::text(speech_part),
                                                  files::text(peaks_part));
  // A trim window already gives the length of the output, so the probe is run only for whole
  // media.
  const double duration = window ? window->duration_secs : probe_duration_secs(media);
  auto ran = clients::ffmpeg_run::run_ffmpeg(std::move(args), duration, progress);
  // Both renames must succeed for the stage to count as done. If the second fails, the peaks WAV
  // stays under its final name without its partner, and extract_audio_arm, which wants both,
  // extracts again.
  if (ran) ran = files::rename_over(peaks_part, peaks);
  if (ran) ran = files::rename_over(speech_part, speech);
  // Reached by a failed run and by a failed rename alike; the part files are removed so that no
  // half-written audio stays behind.
  if (!ran) {
    files::remove_quietly(speech_part);
    files::remove_quietly(peaks_part);
    return error::fail(audio_failure(media, ran.error()));
  }
  return std::pair{speech, peaks};
}

// Computes everything in memory first, then writes peaks.bin and, last, the summary. A failure
// while decoding therefore leaves the stored files untouched.
error::Result<void> run_peaks_stage(std::string_view video_id, const fs::path& peaks_wav, const ProgressFn& progress) {
  if (!files::exists(peaks_wav))
    return error::fail(error::peaks(fmt::format("peaks audio not found: {}", files::text(peaks_wav))));
  BROLVEK_TRY(data, compute_peaks(peaks_wav, kPipelineHopMs, progress));
  PeaksSummary summary;
  summary.video_id = std::string(video_id);
  summary.sample_rate = data->sample_rate;
  summary.hop_ms = kPipelineHopMs;
  summary.frame_count = data->peaks.size();
  // A partial last frame counts as a full hop, so this can exceed the audio's real length: 1501
  // frames of 20 ms give 30020 ms.
  summary.duration_ms = static_cast<std::int64_t>(kPipelineHopMs) * static_cast<std::int64_t>(summary.frame_count);
  summary.silence_spans = silence_spans(*data);
  const fs::path bin = config::artifacts::video_artifact_path(video_id, ArtifactKind::Peaks);
  // No path could be formed for this id; reported as a bad argument before anything is written.
  if (bin.empty()) return error::fail(error::io_errno(EINVAL));
  BROLVEK_TRY_VOID(write_peaks(bin, *data));
  // peaks.bin without its summary would never be completed by a later run
  // that trusts it: take it back when the summary cannot be written.
  if (auto written = config::artifacts::write_peaks_summary(video_id, summary); !written) {
    files::remove_quietly(bin);
    return error::fail(written.error());
  }
  return {};
}

// Transcribe jobs read the original media, preferring the local copy over the source path; other
// kinds read the proxy. A missing original is reported here, with its path, before ffmpeg is
// started.
error::Result<fs::path> extract_source(db::Db& db, std::string_view video_id, store::job::JobKind kind,
                                       const fs::path& proxies_dir) {
  if (kind != store::job::JobKind::Transcribe) return source::resolve_proxy_path(db, video_id, proxies_dir);
  BROLVEK_TRY(source, store::video::source_info(db, video_id));
  const fs::path media = source->local_path ? *source->local_path : source->source_path;
  if (!files::exists(media)) return error::fail(error::not_found(fmt::format("File not found: {}", files::text(media))));
  return media;
}

error::Result<bool> extract_audio_arm(db::Db& db, std::string_view video_id, store::job::JobKind kind,
                                      const fs::path& proxies_dir, const fs::path& audio_dir,
                                      const ProgressFn& progress,
                                      const std::optional<MediaStretch>& from_source) {
  // Both files are needed: with just one present, both are made again. On this early return
  // `progress` is not called.
  if (files::exists(speech_wav_path(audio_dir, video_id)) && files::exists(peaks_wav_path(audio_dir, video_id)))
    return true;
  // A given stretch overrides the choice by job kind: neither the database nor the proxy folder is
  // consulted, and its window, if set, limits what is extracted.
  if (from_source) {
    BROLVEK_TRY_VOID(run_extract_audio_stage(video_id, from_source->path, audio_dir, progress, from_source->window));
    return false;
  }
  BROLVEK_TRY(media, extract_source(db, video_id, kind, proxies_dir));
  BROLVEK_TRY_VOID(run_extract_audio_stage(video_id, *media, audio_dir, progress));
  return false;
}

// Needs the peaks WAV only when there is work to do, so stored results are still accepted after
// the audio is gone. If either artifact is missing, both are computed and written anew.
error::Result<bool> peaks_arm(std::string_view video_id, const fs::path& audio_dir, const ProgressFn& progress) {
  if (config::artifacts::artifact_exists(video_id, ArtifactKind::Peaks) &&
      config::artifacts::artifact_exists(video_id, ArtifactKind::PeaksSummary))
    return true;
  BROLVEK_TRY_VOID(run_peaks_stage(video_id, peaks_wav_path(audio_dir, video_id), progress));
  return false;
}

}  // namespace pipeline::peaks
