#include "pipeline/diarize/stats_embedding.hpp"

#include <algorithm>
#include <cmath>

#include "pipeline/diarize/pitch.hpp"

namespace pipeline::diarize::stats_embedding {

namespace {

// Fewer voiced frames than this (0.1 s) say too little of the voice: the
// span's frames are then taken whole.
constexpr std::size_t kMinVoicedFrames = 10;

// The filterbank frames whose centre lies in the middle 20 ms of a voiced
// pitch frame (each pitch frame holds two of them).
std::vector<fbank::Frame> voiced_only(const std::vector<fbank::Frame>& frames, std::span<const float> samples) {
  std::vector<fbank::Frame> voiced;
  for (const auto& v : pitch::voiced_frames(samples)) {
    const std::size_t first = (v.at + pitch::kHop / 2) / fbank::kShift;
    for (std::size_t t = first; t < first + pitch::kHop / fbank::kShift && t < frames.size(); ++t)
      voiced.push_back(frames[t]);
  }
  return voiced;
}

void remove_frame_level(std::vector<fbank::Frame>& frames) {
  for (auto& frame : frames) {
    double sum = 0.0;
    for (float v : frame) sum += v;
    const float level = static_cast<float>(sum / static_cast<double>(fbank::kFilters));
    for (float& v : frame) v -= level;
  }
}

std::vector<float> band_statistics(const std::vector<fbank::Frame>& frames) {
  std::vector<float> out(kDimension, 0.0f);
  const double count = static_cast<double>(frames.size());
  for (std::size_t m = 0; m < fbank::kFilters; ++m) {
    double sum = 0.0, sum_sq = 0.0;
    for (const auto& f : frames) {
      sum += f[m];
      sum_sq += static_cast<double>(f[m]) * f[m];
    }
    const double mean = sum / count;
    out[m] = static_cast<float>(mean);
    out[fbank::kFilters + m] = static_cast<float>(std::sqrt(std::max(0.0, sum_sq / count - mean * mean)));
  }
  return out;
}

}  // namespace

std::optional<std::vector<float>> embed(const fbank::FbankTables& tables, std::span<const float> samples) {
  auto frames = fbank::log_energies(tables, samples);
  if (frames.empty()) return std::nullopt;
  if (auto voiced = voiced_only(frames, samples); voiced.size() >= kMinVoicedFrames) frames = std::move(voiced);
  remove_frame_level(frames);
  auto vector = band_statistics(frames);
  double norm_sq = 0.0;
  for (float v : vector) norm_sq += static_cast<double>(v) * v;
  const double norm = std::sqrt(norm_sq);
  if (!(norm > 1e-6)) return std::nullopt;
  for (float& v : vector) v = static_cast<float>(v / norm);
  return vector;
}

}  // namespace pipeline::diarize::stats_embedding
