#pragma once
// The "extract_audio" and "peaks" stages of a job.
//
// extract_audio decodes the job's media once with ffmpeg into two mono 16-bit
// WAV files in the audio cache: "{id}.audio.wav" at 16 kHz (the speech input
// of transcription and speaker analysis) and "{id}.peaks.wav" at 48 kHz (the
// input of the peaks stage). Both are written under ".part.wav" names and
// renamed when ffmpeg has finished, so a killed run never leaves a short WAV
// that a resumed job would take as done.
//
// peaks computes the 20 ms frames of "{id}.peaks.wav" and stores "peaks.bin",
// then "peaks.json". A stage is skipped when its outputs exist: extract_audio
// when both WAVs do, peaks when both artifacts do (a run killed between the
// two files runs again), and each run rewrites all of its outputs.
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "clients/ffmpeg_args.hpp"
#include "db/db.hpp"
#include "error/error.hpp"
#include "pipeline/peaks.hpp"
#include "store/job.hpp"

namespace pipeline::peaks {

namespace fs = std::filesystem;

inline constexpr std::uint32_t kPipelineHopMs = 20;

// A source file and the stretch of it a run keeps, read in place of the proxy.
struct MediaStretch {
  fs::path path;
  std::optional<clients::ffmpeg::TrimWindow> window;
};

// audio cache / "{id}.audio.wav" and "{id}.peaks.wav".
fs::path speech_wav_path(const fs::path& audio_dir, std::string_view video_id);
fs::path peaks_wav_path(const fs::path& audio_dir, std::string_view video_id);

// Writes both WAVs from `media`; answers their paths (speech, peaks).
// Transcribe "proxy not found for audio extraction: {}" when `media` is gone;
// ffmpeg's own words when it fails (a file without sound, for one).
// With a window, only that stretch of `media` (a source file read directly).
error::Result<std::pair<fs::path, fs::path>> run_extract_audio_stage(
    std::string_view video_id, const fs::path& media, const fs::path& audio_dir, const ProgressFn& progress,
    const std::optional<clients::ffmpeg::TrimWindow>& window = std::nullopt);

// Computes and stores peaks.bin and peaks.json from `peaks_wav`.
error::Result<void> run_peaks_stage(std::string_view video_id, const fs::path& peaks_wav, const ProgressFn& progress);

// The media a job extracts from: a transcription's own file (its download
// when it has one), a clip job's working proxy.
error::Result<fs::path> extract_source(db::Db& db, std::string_view video_id, store::job::JobKind kind,
                                       const fs::path& proxies_dir);

// The arms' bodies; true when skipped.
// `from_source`: the stretch of a clip job's source file to cut the sound
// from instead of the proxy.
error::Result<bool> extract_audio_arm(db::Db& db, std::string_view video_id, store::job::JobKind kind,
                                      const fs::path& proxies_dir, const fs::path& audio_dir,
                                      const ProgressFn& progress,
                                      const std::optional<MediaStretch>& from_source = std::nullopt);
error::Result<bool> peaks_arm(std::string_view video_id, const fs::path& audio_dir, const ProgressFn& progress);

}  // namespace pipeline::peaks
