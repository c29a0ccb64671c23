#pragma once
// The peaks artifact "peaks.bin": per frame of audio its peak (0..1) and its
// level in dB, quantised to 16 bits. Little-endian layout, no padding:
//
//   0  "BRPK"   4  u16 version (1)   6  u32 sample_rate   10  u32 hop_ms
//   14 u32 N    18 N × u16 peaks     18 + 2N  N × i16 levels (centi-dB)
#include <cstdint>
#include <filesystem>
#include <vector>

#include "error/error.hpp"

namespace pipeline::peaks {

struct PeaksData {
  std::vector<float> peaks;   // 0..1 per frame
  std::vector<float> levels;  // dB per frame
  std::uint32_t sample_rate = 0;
  std::uint32_t hop_ms = 0;   // milliseconds per frame
};

// Writes the whole file at once; Io on failure. The caller creates the folder.
error::Result<void> write_peaks(const std::filesystem::path& path, const PeaksData& data);
// Io when the file cannot be read (a missing file included); Peaks for a bad
// header, another version or a short file.
error::Result<PeaksData> read_peaks(const std::filesystem::path& path);

// The frames touched by [start_ms, end_ms) max-pooled into at most `width`
// columns: the frames themselves when there are no more than `width`, else
// exactly `width` maxima over nearly equal groups. Empty for an empty window.
std::vector<float> downsample_peaks(const PeaksData& data, std::int64_t start_ms, std::int64_t end_ms,
                                    std::uint64_t width);

}  // namespace pipeline::peaks
