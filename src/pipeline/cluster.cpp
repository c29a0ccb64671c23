/*
 * Clusters vectors bottom-up: empty items are set aside, a full similarity matrix is filled, and
 * clusters are merged in pairs until one remains. The threshold does not stop the merging; it
 * decides whether a merge is also recorded in the union-find array, from which the labels are read
 * at the end. The matrix is overwritten as clusters merge and no longer holds the input
 * similarities afterwards. Larger values mean closer throughout, which is why Euclidean distances
 * and their threshold are both negated.
 */
#include "pipeline/cluster.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <tuple>
#include <thread>

#include "config/parallel.hpp"

namespace pipeline::cluster {

namespace {

constexpr std::size_t kParallelFrom = 512;

// Finds the root, then walks the path again and points each element straight at it. With parents
// [0,0,1,2], looking up 3 returns 0 and leaves [0,0,0,0].
std::size_t find_root(std::vector<std::size_t>& parent, std::size_t i) {
  std::size_t root = i;
  while (parent[root] != root) root = parent[root];
  while (parent[i] != root) {
    const std::size_t next = parent[i];
    parent[i] = root;
    i = next;
  }
  return root;
}

void join(std::vector<std::size_t>& parent, std::size_t a, std::size_t b) {
  const std::size_t ra = find_root(parent, a);
  const std::size_t rb = find_root(parent, b);
  if (ra == rb) return;
  // The smaller index becomes the root, so a group's root is its first member. The label numbering
  // in cluster_embeddings relies on this.
  parent[std::max(ra, rb)] = std::min(ra, rb);
}

// The merging state over n members: the matrix updated in place.
struct Merging {
  std::size_t n;
  std::vector<float> sim;
  // Total weight of the cluster held in each slot; a merged cluster lives in the slot of its
  // lowest member.
  std::vector<float> weight;
  // False once a slot has been absorbed into a lower one; its matrix entries are stale from then
  // on.
  std::vector<bool> active;
  // Union-find over the members, kept apart from `active`: clusters merged below the threshold
  // share a slot but not a root.
  std::vector<std::size_t> parent;

  float& at(std::size_t i, std::size_t j) { return sim[i * n + j]; }

  // The best active neighbour of t: highest similarity, lowest index on a
  // tie, unless the chain's previous element ties, which then wins.
  std::pair<std::size_t, float> best_neighbour(std::size_t t, std::optional<std::size_t> previous) {
    // n stands for "none yet", so the first active candidate is taken even at minus infinity, the
    // value that embeddings of different lengths get under the Euclidean measure.
    std::size_t best = n;
    float best_sim = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < n; ++j) {
      if (j == t || !active[j]) continue;
      const float s = at(t, j);
      // Letting the previous element win a tie is what ends the chain; otherwise equal
      // similarities could send it round in a circle.
      if (best == n || s > best_sim || (previous && j == *previous && s == best_sim)) {
        best = j;
        best_sim = s;
      }
    }
    return {best, best_sim};
  }

  void merge(std::size_t a, std::size_t b, float linkage, float threshold) {
    const std::size_t low = std::min(a, b);
    const std::size_t high = std::max(a, b);
    const float wl = weight[low];
    const float wh = weight[high];
    for (std::size_t j = 0; j < n; ++j) {
      if (!active[j] || j == low || j == high) continue;
      // Average weighted by cluster weight: similarities 0.8 and 0.4 with weights 1 and 3 give
      // (0.8 + 1.2) / 4 = 0.5. Both mirrored entries are written because later searches read whole
      // rows.
      const float merged = (at(low, j) * wl + at(high, j) * wh) / (wl + wh);
      at(low, j) = merged;
      at(j, low) = merged;
    }
    weight[low] = wl + wh;
    active[high] = false;
    if (linkage >= threshold) join(parent, low, high);  // a NaN linkage never joins
  }
};

// Follows nearest neighbours until two clusters are each other's nearest, then merges them. The
// rest of the chain is kept for the next round, which holds for average linkage because a merged
// cluster is no closer to a third than the closer of its two parts was. Each round retires one
// slot, so n members take n - 1 merges.
void run_chains(Merging& m, float threshold) {
  std::size_t active_count = m.n;
  std::vector<std::size_t> chain;
  while (active_count > 1) {
    if (chain.empty()) {
      // An empty chain restarts at the lowest active slot, which keeps the order of merges
      // reproducible.
      for (std::size_t i = 0; i < m.n; ++i)
        if (m.active[i]) {
          chain.push_back(i);
          break;
        }
    }
    std::size_t t = 0;
    std::size_t b = 0;
    float linkage = 0;
    for (;;) {
      t = chain.back();
      const auto previous = chain.size() >= 2 ? std::optional<std::size_t>(chain[chain.size() - 2]) : std::nullopt;
      std::tie(b, linkage) = m.best_neighbour(t, previous);
      if (previous && b == *previous) break;
      chain.push_back(b);
    }
    // The last two entries are t and b, both about to change; the entries below them are still
    // active slots.
    chain.pop_back();
    chain.pop_back();
    m.merge(t, b, linkage, threshold);
    --active_count;
  }
}

}  // namespace

float similarity(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return 0.0f;
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

float distance(const Embedding& a, const Embedding& b) {
  if (a.size() != b.size()) return std::numeric_limits<float>::infinity();
  float sum = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

float likeness(const Embedding& a, const Embedding& b, Measure measure) {
  return measure == Measure::Euclidean ? -distance(a, b) : similarity(a, b);
}

// Writes nothing outside its own rows, so threads given separate row ranges can share the matrix
// without a lock. The matrix must already hold n × n values.
void similarity_rows(const std::vector<const Embedding*>& members, std::size_t first, std::size_t last,
                     std::vector<float>& matrix, Measure measure) {
  const std::size_t n = members.size();
  for (std::size_t i = first; i < last; ++i)
    for (std::size_t j = 0; j < n; ++j)
      matrix[i * n + j] = i == j ? 0.0f : likeness(*members[i], *members[j], measure);
}

std::vector<float> similarity_matrix(const std::vector<const Embedding*>& members, std::size_t threads,
                                     Measure measure) {
  const std::size_t n = members.size();
  std::vector<float> matrix(n * n, 0.0f);
  const std::size_t t = std::min(n, threads);
  if (n < kParallelFrom || t < 2) {
    similarity_rows(members, 0, n, matrix, measure);
    return matrix;
  }
  // Rounded up so that the chunks cover every row: 1000 members on 16 threads give chunks of 63
  // rows, the last one 55.
  const std::size_t chunk = (n + t - 1) / t;
  {
    std::vector<std::jthread> workers;  // joined at the end of this block
    // `first` is captured by value because the loop changes it while the workers run.
    for (std::size_t first = 0; first < n; first += chunk)
      workers.emplace_back(
          [&, first] { similarity_rows(members, first, std::min(first + chunk, n), matrix, measure); });
  }
  return matrix;
}

std::vector<std::uint64_t> cluster_embeddings(const std::vector<Embedding>& embeddings,
                                              const std::vector<float>& weights, float threshold, Measure measure) {
  std::vector<std::size_t> items;  // member -> item index
  std::vector<const Embedding*> members;
  for (std::size_t i = 0; i < embeddings.size(); ++i)
    if (!embeddings[i].empty()) {
      items.push_back(i);
      members.push_back(&embeddings[i]);
    }
  constexpr std::uint64_t kUnset = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> labels(embeddings.size(), kUnset);
  std::uint64_t next = 0;
  if (!members.empty()) {
    const std::size_t n = members.size();
    Merging m{n, similarity_matrix(members, config::parallel::cpu_budget_threads(), measure), {}, std::vector<bool>(n, true),
              {}};
    for (std::size_t i = 0; i < n; ++i) m.weight.push_back(items[i] < weights.size() ? weights[items[i]] : 1.0f);
    m.parent.resize(n);
    std::iota(m.parent.begin(), m.parent.end(), 0);
    run_chains(m, measure == Measure::Euclidean ? -threshold : threshold);
    std::vector<std::uint64_t> root_label(n, kUnset);
    // Members are visited in ascending order and a root is its group's first member, so groups are
    // numbered by first appearance. With five items, item 1 empty and items 0 and 3 alike, the
    // labels come out as 0, 3, 1, 0, 2.
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t root = find_root(m.parent, i);
      if (root == i) root_label[i] = next++;
    }
    for (std::size_t i = 0; i < n; ++i) labels[items[i]] = root_label[find_root(m.parent, i)];
  }
  for (auto& label : labels)
    if (label == kUnset) label = next++;
  return labels;
}

}  // namespace pipeline::cluster
