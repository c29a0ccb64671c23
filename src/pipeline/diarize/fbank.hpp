#pragma once
// Log-mel filterbank features of 16 kHz mono speech, as the speaker-embedding
// model expects them: 80 log energies per 25 ms frame every 10 ms, with the
// span's mean taken out of every coefficient (so a change of loudness, a
// constant shift in the log domain, does not change the features).
//
// Fixed recipe: no dither, DC removal per frame, pre-emphasis 0.97, the Povey
// window, frames reflected past the span's ends, a 512-point power spectrum,
// mel filters from 20 Hz to 7600 Hz, natural-log energies floored at the
// single-precision epsilon. The arithmetic order (single vs double precision)
// is part of the contract: the model was trained on features made this way.
//
// Both functions are pure; the tables are read-only after `build_tables`, so
// any number of threads may compute spans with the same tables.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace pipeline::diarize::fbank {

inline constexpr std::size_t kSampleRate = 16000;
inline constexpr std::size_t kWindowLength = 400;  // 25 ms
inline constexpr std::size_t kShift = 160;         // 10 ms
inline constexpr std::size_t kFftLength = 512;
inline constexpr std::size_t kBins = kFftLength / 2 + 1;  // 257, bin k at k * 31.25 Hz
inline constexpr std::size_t kFilters = 80;

using Frame = std::array<float, kFilters>;

struct FbankTables {
  std::vector<std::array<float, kBins>> mel_banks;  // kFilters rows, lowest filter first
  std::array<float, kWindowLength> window{};
};

FbankTables build_tables();

// The span's frames in time order; fewer than 80 samples give none.
// Samples are full scale +-1 and used as supplied.
std::vector<Frame> compute(const FbankTables& tables, std::span<const float> samples);

// The same frames before the span's mean is taken out (raw log energies).
std::vector<Frame> log_energies(const FbankTables& tables, std::span<const float> samples);

// How many frames `compute` gives for a span of `sample_count` samples.
std::size_t frame_count(std::size_t sample_count);

}  // namespace pipeline::diarize::fbank
