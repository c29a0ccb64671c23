/*
 * Turns the embeddings of single faces into one per track, groups tracks into persons by them, and
 * groups again when tracks of several runs come together. A fresh run goes through
 * track_embeddings and then assign_persons, while merge_tracks and join_at_boundaries start from
 * the embedding already held in each track. Embeddings, weights and labels run parallel to the
 * track list, so index i means the same track in each. Primary scores must be set before persons
 * are assigned, because the primary person is chosen from their sums.
 */
#include "pipeline/faces/persons.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <unordered_set>

#include "pipeline/cluster.hpp"
#include "pipeline/faces/arcface.hpp"
#include "pipeline/faces/smooth.hpp"

namespace pipeline::faces {

namespace {

// A distance name other than "euclidean" is handled as a dot product, where a larger value means
// closer.
bool euclidean(const PersonMeasure& measure) { return measure.distance == "euclidean"; }

cluster::Measure cluster_measure(const PersonMeasure& measure) {
  return euclidean(measure) ? cluster::Measure::Euclidean : cluster::Measure::Dot;
}

// A possible continuation: indices into the track list, and the overlap of the boxes where the two
// tracks meet.
struct Join {
  std::size_t earlier, later;
  float overlap;
};

// True when a boundary lies after `last` and no later than `first`. With a boundary at 10000, 9800
// to 10000 crosses it but 10000 to 10200 does not. It is also false when `first` is not later than
// `last`, so it orders the pair as well. The binary search needs ascending boundaries.
bool boundary_between(const std::vector<std::int64_t>& boundaries, std::int64_t last, std::int64_t first) {
  auto it = std::upper_bound(boundaries.begin(), boundaries.end(), last);
  return it != boundaries.end() && *it <= first;
}

// The mean of two track embeddings, weighted by their observations.
std::vector<float> joined_embedding(const FaceTrack& a, const FaceTrack& b, const PersonMeasure& measure) {
  // Embeddings of different lengths cannot be averaged: the earlier track's is kept unless it is
  // empty.
  if (a.embedding.empty() || a.embedding.size() != b.embedding.size())
    return a.embedding.empty() ? b.embedding : a.embedding;
  const float wa = static_cast<float>(a.observations.size()), wb = static_cast<float>(b.observations.size());
  std::vector<float> mean(a.embedding.size());
  for (std::size_t i = 0; i < mean.size(); ++i) mean[i] = (a.embedding[i] * wa + b.embedding[i] * wb) / (wa + wb);
  // The mean of unit vectors is shorter than one, so the dot product needs it normalised again;
  // Euclidean descriptors keep their length.
  if (!euclidean(measure)) arcface::normalise(mean);
  return mean;
}

// The first embedding fixes the length; empty when there is none.
std::vector<float> mean_embedding(const std::vector<const std::vector<float>*>& found, const PersonMeasure& measure) {
  if (found.empty()) return {};
  std::vector<float> sum(found.front()->size(), 0.0f);
  for (const auto* e : found) {
    // A shorter embedding adds only to the leading values, yet still counts in the divisor.
    const std::size_t n = std::min(sum.size(), e->size());
    for (std::size_t i = 0; i < n; ++i) sum[i] += (*e)[i];
  }
  if (sum.empty()) return {};
  for (float& v : sum) v /= static_cast<float>(found.size());
  if (!euclidean(measure)) arcface::normalise(sum);
  return sum;
}

}  // namespace

bool same_person(const std::vector<float>& a, const std::vector<float>& b, const PersonMeasure& measure) {
  // Differing lengths also count as not the same person.
  if (a.empty() || b.empty() || a.size() != b.size()) return false;
  if (euclidean(measure)) return cluster::distance(a, b) <= measure.threshold;
  return cluster::similarity(a, b) >= measure.threshold;
}

// Gives one entry per track, in track order; an entry is empty when no description was found, so
// the indices still match.
std::vector<std::vector<float>> track_embeddings(const std::vector<FaceTrack>& tracks, const EmbeddingTable& table,
                                                const CarriedTable& carried, const PersonMeasure& measure) {
  std::vector<std::vector<float>> out;
  for (const auto& track : tracks) {
    std::vector<const std::vector<float>*> found;
    for (const auto& o : track.observations)
      if (auto it = table.find(embedding_key(o.ts_ms, o.bbox)); it != table.end()) found.push_back(&it->second);
    if (found.empty()) {
      // Described on none of its frames: the descriptions its stretches carry, each once.
      std::unordered_set<EmbeddingKey, EmbeddingKeyHash> seen;
      for (const auto& o : track.observations) {
        const auto link = carried.find(embedding_key(o.ts_ms, o.bbox));
        // Several observations may link to one description; `seen` keeps it from weighing more
        // than once in the mean.
        if (link == carried.end() || !seen.insert(link->second).second) continue;
        if (auto it = table.find(link->second); it != table.end()) found.push_back(&it->second);
      }
    }
    out.push_back(mean_embedding(found, measure));
  }
  return out;
}

void mark_primary_person(std::vector<FaceTrack>& tracks, const std::vector<std::uint64_t>& labels) {
  if (tracks.empty()) return;
  std::map<std::uint64_t, float> sums;
  for (std::size_t i = 0; i < tracks.size() && i < labels.size(); ++i) sums[labels[i]] += tracks[i].primary_score;
  std::uint64_t primary = labels.empty() ? 0 : labels.front();
  float best = -1.0f;
  // The map runs through labels in ascending order and the test is strict, so the smallest label
  // wins a tie. Starting `best` at -1 lets a label whose sum is 0 be chosen.
  for (const auto& [label, sum] : sums)
    if (sum > best) {
      best = sum;
      primary = label;
    }
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].is_primary = i < labels.size() && labels[i] == primary;
}

void assign_persons(std::vector<FaceTrack>& tracks, const std::vector<std::vector<float>>& embeddings,
                    const PersonMeasure& measure) {
  std::vector<float> weights;
  // A track without observations still weighs 1, so no weight is zero.
  for (const auto& t : tracks) weights.push_back(static_cast<float>(std::max<std::size_t>(t.observations.size(), 1)));
  const auto labels =
      cluster::cluster_embeddings(embeddings, weights, measure.threshold, cluster_measure(measure));
  // Needs a label for each track, hence `embeddings` must hold one entry per track.
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].person_id = labels[i];
  mark_primary_person(tracks, labels);
}

std::vector<FaceTrack> join_at_boundaries(std::vector<FaceTrack> tracks, const std::vector<std::int64_t>& boundaries,
                                          const std::vector<std::int64_t>& cuts, const FacesOptions& options,
                                          const PersonMeasure& measure) {
  const std::int64_t step = grid_step_ms(options.sample_fps);
  // Observations with `track_max_gap` missing samples between them are one step more apart: at a
  // step of 200 ms and a gap of 2, up to 600 ms.
  const std::int64_t longest_gap = (static_cast<std::int64_t>(options.track_max_gap) + 1) * step;
  std::vector<Join> joins;
  for (std::size_t a = 0; a < tracks.size(); ++a)
    for (std::size_t b = 0; b < tracks.size(); ++b) {
      if (a == b || tracks[a].observations.empty() || tracks[b].observations.empty()) continue;
      const auto& last = tracks[a].observations.back();
      const auto& first = tracks[b].observations.front();
      if (first.ts_ms - last.ts_ms > longest_gap || !boundary_between(boundaries, last.ts_ms, first.ts_ms)) continue;
      if (boundary_between(cuts, last.ts_ms, first.ts_ms)) continue;
      const float overlap = iou(last.bbox, first.bbox);
      // Written as a negated test so that a NaN overlap is rejected too.
      if (!(overlap >= options.track_iou)) continue;
      const bool described = !tracks[a].embedding.empty() && !tracks[b].embedding.empty();
      if (described && !same_person(tracks[a].embedding, tracks[b].embedding, measure)) continue;
      joins.push_back({a, b, overlap});
    }
  // Nothing to join: ids, paths and persons stay as they came.
  if (joins.empty()) return tracks;
  // Greedily by overlap, each track continued once and continuing one.
  std::stable_sort(joins.begin(), joins.end(), [](const Join& x, const Join& y) { return x.overlap > y.overlap; });
  std::vector<std::optional<std::size_t>> next(tracks.size());
  std::vector<bool> continues(tracks.size(), false);
  for (const auto& j : joins) {
    // The optional is tested for presence, so a link to track 0 counts as taken.
    if (next[j.earlier] || continues[j.later]) continue;
    next[j.earlier] = j.later;
    continues[j.later] = true;
  }
  std::vector<FaceTrack> joined;
  // Chains are followed from their heads, the tracks that continue no other. The result keeps the
  // head's id, and a face crossing two boundaries becomes one track from three.
  for (std::size_t head = 0; head < tracks.size(); ++head) {
    if (continues[head]) continue;
    FaceTrack track = std::move(tracks[head]);
    for (auto at = next[head]; at; at = next[*at]) {
      auto& more = tracks[*at];
      // Must come before the observations are appended, since their counts are the weights: 30 and
      // 10 observations weigh the embeddings 3 to 1.
      track.embedding = joined_embedding(track, more, measure);
      track.primary_score += more.primary_score;
      track.observations.insert(track.observations.end(), more.observations.begin(), more.observations.end());
    }
    // The head's path covers only its own observations, so a joined track is resampled and
    // smoothed over its whole length.
    if (next[head]) track.path = smooth::smooth_path(track.observations, step, options.smoothing);
    joined.push_back(std::move(track));
  }
  std::vector<std::vector<float>> embeddings;
  for (const auto& t : joined) embeddings.push_back(t.embedding);
  assign_persons(joined, embeddings, measure);
  return joined;
}

std::vector<FaceTrack> merge_tracks(std::vector<FaceTrack> stored, std::vector<FaceTrack> fresh,
                                    const PersonMeasure& measure) {
  std::uint64_t offset = 0;
  // One past the largest stored id, or 0 with nothing stored: stored ids 0 and 4 give 5, so fresh
  // track 0 becomes 5.
  for (const auto& t : stored) offset = std::max(offset, t.id + 1);
  for (auto& t : fresh) {
    t.id += offset;
    stored.push_back(std::move(t));
  }
  std::vector<std::vector<float>> embeddings;
  for (const auto& t : stored) embeddings.push_back(t.embedding);
  assign_persons(stored, embeddings, measure);
  return stored;
}

}  // namespace pipeline::faces
