#pragma once
// Ranking the judged clips: each judge score is blended with the clip's
// loudness (30 per cent, when the video's audio peaks are known), the clips
// are ordered best first, a clip overlapping a better one too much is
// dropped, and the best `keep` remain, carrying their blended scores.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "pipeline/edit/plan.hpp"

namespace pipeline::score {

using pipeline::edit::EditedClip;

struct ScoredClip {
  EditedClip clip;
  float score = 0;  // the judge's, after ranking the blended one
};

// The peak level (0..1) of every audio frame of the video and the frame hop.
struct PeaksView {
  std::vector<float> peaks;
  std::uint32_t hop_ms = 0;
};

struct RankOptions {
  std::size_t keep = 0;
  float max_overlap = 0.5f;
};

// From the smallest start to the largest end of the clip's ranges; (0, 0)
// for a clip without ranges.
std::pair<std::int64_t, std::int64_t> clip_span(const EditedClip& clip);

// The mean peak over each clip's kept frames; none without usable peaks or
// frames.
std::vector<std::optional<float>> clip_loudness(const std::vector<ScoredClip>& clips,
                                                const std::optional<PeaksView>& peaks);
std::vector<float> known_loudness(const std::vector<std::optional<float>>& loudness);
// 0.7 × judge score + a loudness bonus of 0 to 0.3 (0.15 when it cannot be
// compared) with peaks; the judge score alone without.
std::vector<ScoredClip> blend_scores(std::vector<ScoredClip> clips, const std::vector<std::optional<float>>& loudness,
                                     bool peaks_present, float hi, float lo);

std::vector<ScoredClip> rank_clips(std::vector<ScoredClip> clips, const RankOptions& options,
                                   const std::optional<PeaksView>& peaks);

}  // namespace pipeline::score
