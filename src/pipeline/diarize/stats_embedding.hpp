#pragma once
// The speaker embedding used when no speaker-embedding model file is installed,
// so that a fresh machine still tells voices apart: a statistics vector of the
// span's log-mel frames.
//
// Only the voiced frames count (the pitch tracker's, pitch.hpp): pauses,
// breaths, hiss and unvoiced consonants say more about what is said, and how
// much pause a segment holds, than about who says it, and on real recordings
// they moved one reader's segments further apart than a man from a woman.
// A span with fewer than 0.1 s voiced is taken whole. Each frame then has its
// mean over the 80 bands taken out, which removes the overall loudness (a
// constant in the log domain) and keeps the spectral shape that differs
// between voices. The vector holds the per-band mean and spread (160 values:
// 80 means, then 80 standard deviations over the frames), scaled to unit
// Euclidean length so that cosine similarity is a dot product.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "pipeline/diarize/fbank.hpp"

namespace pipeline::diarize::stats_embedding {

inline constexpr std::size_t kDimension = 2 * fbank::kFilters;
// Names the embedding in diarize.json's "model" field when it stands in for the
// model. A new name whenever what the stand-in finds changes, so that a stored
// analysis by an earlier one is made again: "logmel-stats-160" took every
// frame and split one reader into two speakers.
inline constexpr std::string_view kModelId = "logmel-voiced-stats-160";

// None when the span is too short for a frame or carries no spectral shape at
// all (digital silence), so the caller leaves that segment without a speaker.
std::optional<std::vector<float>> embed(const fbank::FbankTables& tables, std::span<const float> samples);

}  // namespace pipeline::diarize::stats_embedding
