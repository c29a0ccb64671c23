#pragma once
// Waveform peaks of a video's audio: short frames (20 ms in the pipeline), each
// with the largest absolute sample of the mono mix and its RMS level in dB,
// computed from a WAV file; the silent stretches among them; the frames of a
// time window pooled to display columns; and their stored form "peaks.bin",
// quantised to 16 bits. Little-endian layout, no padding:
//
//   0  "BRPK"   4  u16 version (1)   6  u32 sample_rate   10  u32 hop_ms
//   14 u32 N    18 N × u16 peaks     18 + 2N  N × i16 levels (centi-dB)
//
// peaks.json, the summary beside it, holds the silences and the length.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.hpp"

namespace pipeline::peaks {

struct PeaksData {
  std::vector<float> peaks;   // 0..1 per frame
  std::vector<float> levels;  // dB per frame
  std::uint32_t sample_rate = 0;
  std::uint32_t hop_ms = 0;   // milliseconds per frame
};

// Where a computation's progress goes: fractions 0..1.
using ProgressFn = std::function<void(double)>;

// A silent stretch: start inclusive, end exclusive, in ms from the file's start.
struct SilenceSpan {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  bool operator==(const SilenceSpan&) const = default;
};

// "peaks.json": what the peaks stage found, without the frames.
struct PeaksSummary {
  std::string video_id;
  std::uint32_t sample_rate = 0;
  std::uint32_t hop_ms = 0;
  std::uint64_t frame_count = 0;
  std::int64_t duration_ms = 0;  // hop_ms × frame_count
  std::vector<SilenceSpan> silence_spans;
  bool operator==(const PeaksSummary&) const = default;
};

// The running state of one computation, fed one interleaved sample at a time.
// Each frame takes the mean of the channels of `samples_per_hop` sample
// frames; progress goes out at each 1 % of `expected_frames`.
class PeakAccumulator {
 public:
  PeakAccumulator(std::uint16_t channels, std::uint64_t samples_per_hop, std::uint64_t expected_frames,
                  ProgressFn progress);
  void push(float sample);
  // Closes a partial last frame, reports 1.0 and hands over peaks and levels.
  // Samples of an incomplete last sample frame are dropped.
  PeaksData finish(std::uint32_t sample_rate, std::uint32_t hop_ms);

 private:
  void close_frame();

  std::uint16_t channels_;
  std::uint64_t samples_per_hop_;
  std::uint64_t expected_frames_;
  ProgressFn progress_;
  float channel_sum_ = 0;
  std::uint64_t channel_count_ = 0;
  float peak_ = 0;
  double sum_squares_ = 0;
  std::uint64_t hop_count_ = 0;
  std::uint64_t frames_done_ = 0;
  double last_reported_ = 0;
  std::vector<float> peaks_, levels_;
};

// Reads the WAV at `path` (16-bit PCM on a fast path, every other encoding
// through the platform's WAV reader) into frames of `hop_ms`. Peaks errors:
// "failed to open WAV: {}", "failed to read WAV header: {}", "WAV read failed: {}".
error::Result<PeaksData> compute_peaks(const std::filesystem::path& path, std::uint32_t hop_ms,
                                       const ProgressFn& progress);

// Runs of frames at least 15 dB below the median level lasting at least 300 ms.
std::vector<SilenceSpan> silence_spans(const PeaksData& data);

// The peaks of the frames touching [start_ms, end_ms), max-pooled to at most
// `width` columns (never stretched beyond one value per frame).
std::vector<float> downsample_peaks(const PeaksData& data, std::int64_t start_ms, std::int64_t end_ms,
                                    std::uint64_t width);

// Writes the whole file at once; Io on failure. The caller creates the folder.
error::Result<void> write_peaks(const std::filesystem::path& path, const PeaksData& data);
// Io when the file cannot be read (a missing file included); Peaks for a bad
// header, another version or a short file.
error::Result<PeaksData> read_peaks(const std::filesystem::path& path);

// peaks.json as compact JSON, keys in declaration order; the reader refuses a
// missing or repeated key and skips unknown ones (Json errors).
error::Result<std::string> summary_to_json(const PeaksSummary& summary);
error::Result<PeaksSummary> summary_from_json(std::string_view text);

}  // namespace pipeline::peaks

namespace config::artifacts {

// The video's "peaks.json", replaced whole through a temporary file.
error::Result<void> write_peaks_summary(std::string_view video_id, const pipeline::peaks::PeaksSummary& summary);
// None when the file does not exist; Io for other read failures, Json naming the file for bad text.
error::Result<std::optional<pipeline::peaks::PeaksSummary>> read_peaks_summary(const std::filesystem::path& path);

}  // namespace config::artifacts
