#pragma once
// Person identities: each track's embedding (the normalised mean of its
// faces' embeddings), tracks grouped into persons by clustering those
// embeddings, the primary person (the greatest sum of primary scores), and
// the merge of an incremental run's tracks into the stored ones, which
// numbers new tracks after the largest stored id and regroups all tracks.
#include <cstdint>
#include <vector>

#include "pipeline/faces/model.hpp"
#include "pipeline/faces/stream.hpp"

namespace pipeline::faces {

inline constexpr float kMergeThreshold = 0.4f;

std::vector<std::vector<float>> track_embeddings(const std::vector<FaceTrack>& tracks, const EmbeddingTable& table);

// Sets is_primary on every track of the label with the greatest score sum.
void mark_primary_person(std::vector<FaceTrack>& tracks, const std::vector<std::uint64_t>& labels);

// Clusters the tracks' embeddings (weights: observation counts), sets each
// person_id and marks the primary person.
void assign_persons(std::vector<FaceTrack>& tracks, const std::vector<std::vector<float>>& embeddings,
                    float threshold);

std::vector<FaceTrack> merge_tracks(std::vector<FaceTrack> stored, std::vector<FaceTrack> fresh);

}  // namespace pipeline::faces
