#include "pipeline/faces/persons.hpp"

#include <algorithm>
#include <map>

#include "pipeline/cluster.hpp"
#include "pipeline/faces/arcface.hpp"

namespace pipeline::faces {

std::vector<std::vector<float>> track_embeddings(const std::vector<FaceTrack>& tracks, const EmbeddingTable& table) {
  std::vector<std::vector<float>> out;
  for (const auto& track : tracks) {
    std::vector<float> sum;
    std::size_t count = 0;
    for (const auto& o : track.observations) {
      auto it = table.find(embedding_key(o.ts_ms, o.bbox));
      if (it == table.end()) continue;
      if (count == 0) sum.assign(it->second.size(), 0.0f);
      const std::size_t n = std::min(sum.size(), it->second.size());
      for (std::size_t i = 0; i < n; ++i) sum[i] += it->second[i];
      ++count;
    }
    if (count > 0 && !sum.empty()) {
      for (float& v : sum) v /= static_cast<float>(count);
      arcface::normalise(sum);
    }
    out.push_back(count > 0 ? std::move(sum) : std::vector<float>{});
  }
  return out;
}

void mark_primary_person(std::vector<FaceTrack>& tracks, const std::vector<std::uint64_t>& labels) {
  if (tracks.empty()) return;
  std::map<std::uint64_t, float> sums;
  for (std::size_t i = 0; i < tracks.size() && i < labels.size(); ++i) sums[labels[i]] += tracks[i].primary_score;
  std::uint64_t primary = labels.empty() ? 0 : labels.front();
  float best = -1.0f;
  for (const auto& [label, sum] : sums)
    if (sum > best) {
      best = sum;
      primary = label;
    }
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].is_primary = i < labels.size() && labels[i] == primary;
}

void assign_persons(std::vector<FaceTrack>& tracks, const std::vector<std::vector<float>>& embeddings,
                    float threshold) {
  std::vector<float> weights;
  for (const auto& t : tracks) weights.push_back(static_cast<float>(std::max<std::size_t>(t.observations.size(), 1)));
  const auto labels = cluster::cluster_embeddings(embeddings, weights, threshold);
  for (std::size_t i = 0; i < tracks.size(); ++i) tracks[i].person_id = labels[i];
  mark_primary_person(tracks, labels);
}

std::vector<FaceTrack> merge_tracks(std::vector<FaceTrack> stored, std::vector<FaceTrack> fresh) {
  std::uint64_t offset = 0;
  for (const auto& t : stored) offset = std::max(offset, t.id + 1);
  for (auto& t : fresh) {
    t.id += offset;
    stored.push_back(std::move(t));
  }
  std::vector<std::vector<float>> embeddings;
  for (const auto& t : stored) embeddings.push_back(t.embedding);
  assign_persons(stored, embeddings, kMergeThreshold);
  return stored;
}

}  // namespace pipeline::faces
