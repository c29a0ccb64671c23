#pragma once
// The sound the active-speaker model hears beside each face crop: MFCC rows
// of 13 values (log energy, then cepstra 1 to 12 after liftering), 100 rows
// per second on the video's 10 ms grid, four rows per frame at 25 frames per
// second. Samples stay on the 16-bit scale; nothing is normalised.
//
// The rows come from the speech WAV (one block for the whole file) or from
// the proxy's own audio, decoded by ffmpeg only around the ranges analysed.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/time_range.hpp"
#include "error/error.hpp"

namespace pipeline::active_speaker::audio {

using domain::time_range::TimeRange;

inline constexpr std::size_t kRowWidth = 13;
inline constexpr std::size_t kRowsPerFrame = 4;

struct MfccSegment {
  std::vector<float> rows;      // 13 values per row
  std::int64_t first_row = 0;   // row n starts at n × 10 ms of source time
  bool operator==(const MfccSegment&) const = default;
};

using FeatureSet = std::vector<MfccSegment>;  // ascending first_row, not overlapping

// A decode request on the 10 ms grid: first row, and start and length in ms.
struct RowWindow {
  std::int64_t first_row = 0;
  std::int64_t start_ms = 0;
  std::int64_t length_ms = 0;
  bool operator==(const RowWindow&) const = default;
};

// The rows of 16 kHz samples (16-bit scale), flat, 13 per 10 ms frame.
std::vector<float> mfcc(std::span<const float> samples);

// The whole WAV as one segment from row 0. "failed to open audio WAV: {}".
error::Result<FeatureSet> features_from_wav(const std::filesystem::path& wav);

// The proxy's audio around the ranges (padded by 1 s, merged across 0.5 s,
// bounded by the duration when known), one segment per window.
error::Result<FeatureSet> extract_features(const std::filesystem::path& media, const std::vector<TimeRange>& ranges,
                                           std::int64_t duration_ms);

// 52 × frames values: four rows per frame from the segment holding the first
// frame's row (zeros outside it, never from another segment).
std::vector<float> features_for_frames(const FeatureSet& features, std::int64_t start_ms, std::size_t frames);

// Spans widened by `pad_ms` (unclamped), sorted and merged when the next
// starts at most `gap_ms` after the current end.
std::vector<std::pair<std::int64_t, std::int64_t>> speech_windows(
    const std::vector<std::pair<std::int64_t, std::int64_t>>& spans, std::int64_t pad_ms, std::int64_t gap_ms);

// Little-endian signed 16-bit pairs as floats, unscaled; a last odd byte ignored.
std::vector<float> pcm_samples(std::string_view bytes);

// Each merged window aligned down to the 10 ms grid.
std::vector<RowWindow> row_aligned_windows(const std::vector<TimeRange>& windows);

}  // namespace pipeline::active_speaker::audio
