/*
 * Labels segments by speaker in two steps: the long segments are clustered to find the speakers,
 * then every segment with an embedding is matched to the resulting centroids. assign_speakers
 * drives the helpers and alternates nearest and centroids_of until the matching settles. Three
 * kinds of index meet here, for segments, anchors and centroids; Anchor::segment leads from the
 * second to the first, centroid_of_anchor from the second to the third.
 */
#include "pipeline/diarize/assign.hpp"

#include <cmath>
#include <compare>
#include <limits>
#include <optional>

#include "pipeline/cluster.hpp"
#include "pipeline/diarize/camplus.hpp"

namespace pipeline::diarize::assign {

namespace {

using Vector = std::vector<float>;

struct Anchor {
  std::size_t segment;
  float weight;
};

// Anchors come out in segment order, and the cluster labels are later read by the same positions,
// so the list must not be reordered in between.
std::vector<Anchor> find_anchors(const std::vector<Vector>& embeddings, const std::vector<float>& weights,
                                 float anchor_seconds) {
  std::vector<Anchor> anchors;
  for (std::size_t i = 0; i < embeddings.size() && i < weights.size(); ++i)
    if (!embeddings[i].empty() && weights[i] >= anchor_seconds) anchors.push_back({i, weights[i]});
  return anchors;
}

// Cluster numbers kept as speakers, in ascending order.
std::vector<std::uint64_t> kept_clusters(const std::vector<std::uint64_t>& labels, const std::vector<Anchor>& anchors) {
  // Anchor totals of 7, 2 and 6.5 s keep clusters {0, 2}. Totals of 4, 5 and 5 s all miss the 6 s,
  // so only cluster 2 is kept and the result is never empty.
  std::uint64_t count = 0;
  for (auto g : labels) count = std::max(count, g + 1);
  std::vector<float> total(count, 0.0f);
  for (std::size_t a = 0; a < anchors.size(); ++a) total[labels[a]] += anchors[a].weight;
  std::vector<std::uint64_t> kept;
  for (std::uint64_t g = 0; g < count; ++g)
    if (total[g] >= kSpeakerSeconds) kept.push_back(g);
  if (!kept.empty()) return kept;
  // The largest total; the highest label among equals, in the total order of floats.
  std::uint64_t best = 0;
  for (std::uint64_t g = 1; g < count; ++g)
    if (std::strong_order(total[g], total[best]) >= 0) best = g;
  return {best};
}

// Weighted sums of the anchors' embeddings per centroid, at unit length.
std::vector<Vector> centroids_of(const std::vector<Vector>& embeddings, const std::vector<Anchor>& anchors,
                                 const std::vector<std::optional<std::size_t>>& centroid_of_anchor, std::size_t k,
                                 std::size_t dimension) {
  std::vector<Vector> centroids(k, Vector(dimension, 0.0f));
  for (std::size_t a = 0; a < anchors.size(); ++a) {
    const auto c = centroid_of_anchor[a];
    const auto& e = embeddings[anchors[a].segment];
    // Skips anchors whose cluster was dropped, and vectors of another length, which would be
    // indexed out of range. A centroid that receives no anchor stays all zero, as normalise leaves
    // it alone.
    if (!c || e.size() != dimension) continue;
    for (std::size_t d = 0; d < dimension; ++d) centroids[*c][d] += anchors[a].weight * e[d];
  }
  for (auto& c : centroids) camplus::normalise(c);
  return centroids;
}

bool all_zero(const Vector& v) {
  for (float x : v)
    if (x != 0.0f) return false;  // NaN counts as different
  return true;
}

// The strict comparison gives ties to the lowest centroid and passes over NaN; if no similarity
// counts, the answer is 0.
std::size_t nearest(const Vector& e, const std::vector<Vector>& centroids) {
  std::size_t best = 0;
  float best_sim = -std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    const float s = cluster::similarity(e, centroids[c]);
    if (s > best_sim) {
      best = c;
      best_sim = s;
    }
  }
  return best;
}

}  // namespace

std::vector<std::uint64_t> assign_speakers(const std::vector<Vector>& embeddings, const std::vector<float>& weights,
                                           float threshold, float anchor_seconds) {
  const auto anchors = find_anchors(embeddings, weights, anchor_seconds);
  // The direct clustering's own labels are returned here, without centroids or refinement.
  if (anchors.size() < 2) return cluster::cluster_embeddings(embeddings, weights, threshold);

  std::vector<Vector> anchor_embeddings;
  std::vector<float> anchor_weights;
  for (const auto& a : anchors) {
    anchor_embeddings.push_back(embeddings[a.segment]);
    anchor_weights.push_back(a.weight);
  }
  const auto groups = cluster::cluster_embeddings(anchor_embeddings, anchor_weights, threshold);
  const auto kept = kept_clusters(groups, anchors);
  const std::size_t k = kept.size();
  const std::size_t dimension = embeddings[anchors.front().segment].size();

  // Turns cluster numbers into positions in kept: with kept {0, 2}, anchors of cluster 2 get
  // centroid 1, and those of cluster 1 get none and do not shape the first centroids.
  std::vector<std::optional<std::size_t>> centroid_of_anchor(anchors.size());
  for (std::size_t a = 0; a < anchors.size(); ++a)
    for (std::size_t c = 0; c < k; ++c)
      if (kept[c] == groups[a]) centroid_of_anchor[a] = c;
  auto centroids = centroids_of(embeddings, anchors, centroid_of_anchor, k, dimension);

  // An empty entry marks a segment without an embedding to the end. It also differs from any
  // centroid, so the first round counts as a change.
  std::vector<std::optional<std::size_t>> assigned(embeddings.size());
  for (int round = 0; round < kMaxIterations; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < embeddings.size(); ++i) {
      if (embeddings[i].empty()) continue;
      const auto c = nearest(embeddings[i], centroids);
      if (assigned[i] != c) {
        assigned[i] = c;
        changed = true;
      }
    }
    if (!changed) break;
    // From here on the anchors of dropped clusters pull on centroids too, because nearest has
    // given them one. Short segments are assigned but never move a centroid.
    for (std::size_t a = 0; a < anchors.size(); ++a) centroid_of_anchor[a] = assigned[anchors[a].segment];
    auto updated = centroids_of(embeddings, anchors, centroid_of_anchor, k, dimension);
    // A centroid that lost all its anchors keeps its last position instead of becoming a zero
    // vector.
    for (std::size_t c = 0; c < k; ++c)
      if (!all_zero(updated[c])) centroids[c] = std::move(updated[c]);
  }

  std::vector<std::uint64_t> labels(embeddings.size());
  // Each segment without an embedding gets a label of its own, so no two are taken for one
  // speaker: with k = 2 and segments 1 and 3 empty, the labels may be {0, 2, 1, 3}.
  std::uint64_t next_free = k;
  for (std::size_t i = 0; i < embeddings.size(); ++i) labels[i] = assigned[i] ? *assigned[i] : next_free++;
  return labels;
}

}  // namespace pipeline::diarize::assign
