#pragma once
// Person identities: each track's embedding (the mean of its faces'
// embeddings, normalised for a cosine measure), tracks grouped into persons
// by clustering those embeddings under the descriptor's own measure, the
// primary person (the greatest sum of primary scores), and the merge of an
// incremental run's tracks into the stored ones, which numbers new tracks
// after the largest stored id and regroups all tracks.
#include <cstdint>
#include <vector>

#include "pipeline/faces/model.hpp"
#include "pipeline/faces/stream.hpp"

namespace pipeline::faces {

// A track described on none of its frames takes the descriptions its
// faces carry from their stretches (`carried`).
std::vector<std::vector<float>> track_embeddings(const std::vector<FaceTrack>& tracks, const EmbeddingTable& table,
                                                const CarriedTable& carried, const PersonMeasure& measure);

// Whether two embeddings are of one person under the measure (false when
// either is empty).
bool same_person(const std::vector<float>& a, const std::vector<float>& b, const PersonMeasure& measure);

// Sets is_primary on every track of the label with the greatest score sum.
void mark_primary_person(std::vector<FaceTrack>& tracks, const std::vector<std::uint64_t>& labels);

// Clusters the tracks' embeddings (weights: observation counts), sets each
// person_id and marks the primary person.
void assign_persons(std::vector<FaceTrack>& tracks, const std::vector<std::vector<float>>& embeddings,
                    const PersonMeasure& measure);

std::vector<FaceTrack> merge_tracks(std::vector<FaceTrack> stored, std::vector<FaceTrack> fresh,
                                    const PersonMeasure& measure);

// The tracker cannot see past the end of the range it tracks, so a face that
// goes on where one analysed range ends and the next begins comes out as two
// tracks. They are joined into the earlier one when its last observation lies
// before a boundary and the later one's first at or after it, at most
// `track_max_gap` frames apart with no shot cut between, their boxes there
// overlap by at least `track_iou`, and their embeddings are of one person
// (a track without one is judged by its box). Persons are grouped again
// when any was joined. `boundaries` and `cuts` ascending.
std::vector<FaceTrack> join_at_boundaries(std::vector<FaceTrack> tracks, const std::vector<std::int64_t>& boundaries,
                                          const std::vector<std::int64_t>& cuts, const FacesOptions& options,
                                          const PersonMeasure& measure);

}  // namespace pipeline::faces
