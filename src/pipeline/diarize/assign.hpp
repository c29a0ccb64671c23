#pragma once
// Who speaks each transcript segment, as labels: segments with equal labels
// have the same speaker.
//
// Only the anchors (segments of at least 1.5 s, or of the length the caller
// gives) are clustered; clusters with at least 6 s of anchor speech become
// speakers (else only the largest one),
// each represented by a duration-weighted unit centroid. Every segment with
// an embedding, short ones included, then goes to its nearest centroid, and
// centroids and assignment are refined like k-means for up to 10 rounds.
// With fewer than two anchors all segments are clustered directly.
//
// Labels: 0 … k − 1 for the centroids (some may go unused, not in order of
// appearance), then k, k + 1, … for the segments without an embedding.
#include <cstdint>
#include <vector>

namespace pipeline::diarize::assign {

inline constexpr float kAnchorSeconds = 1.5f;
inline constexpr float kSpeakerSeconds = 6.0f;
inline constexpr int kMaxIterations = 10;

// `weights`: each segment's length in seconds; a segment past its end
// weighs 1 and is never an anchor. `anchor_seconds`: the shortest anchor.
std::vector<std::uint64_t> assign_speakers(const std::vector<std::vector<float>>& embeddings,
                                           const std::vector<float>& weights, float threshold,
                                           float anchor_seconds = kAnchorSeconds);

}  // namespace pipeline::diarize::assign
