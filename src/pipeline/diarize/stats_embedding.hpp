#pragma once
// The speaker embedding used when no speaker-embedding model file is installed,
// so that a fresh machine still tells voices apart: a statistics vector of the
// span's log-mel frames.
//
// Each frame first has its mean over the 80 bands taken out, which removes the
// overall loudness (a constant in the log domain) and keeps the spectral shape
// that differs between voices. The vector holds the per-band mean and spread (160
// values: 80 means, then 80 standard deviations over the span's frames),
// scaled to unit Euclidean length so that cosine similarity is a dot product.
#include <optional>
#include <span>
#include <vector>

#include "pipeline/diarize/fbank.hpp"

namespace pipeline::diarize::stats_embedding {

inline constexpr std::size_t kDimension = 2 * fbank::kFilters;
// Names the embedding in diarize.json's "model" field when it stands in for the model.
inline constexpr const char* kModelId = "logmel-stats-160";

// None when the span is too short for a frame or carries no spectral shape at
// all (digital silence), so the caller leaves that segment without a speaker.
std::optional<std::vector<float>> embed(const fbank::FbankTables& tables, std::span<const float> samples);

}  // namespace pipeline::diarize::stats_embedding
