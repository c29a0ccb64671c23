#include "pipeline/diarize/stats_embedding.hpp"

#include <algorithm>
#include <cmath>

namespace pipeline::diarize::stats_embedding {

namespace {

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
