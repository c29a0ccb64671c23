#pragma once
// Grouping of embedding vectors by similarity: bottom-up clustering with
// weighted average linkage (nearest-neighbour chains), cut at a similarity
// threshold. Used for face tracks (persons) and for speech segments
// (speakers); it knows nothing of either.
//
// The similarity of two embeddings is their dot product (0 when their lengths
// differ); callers pass unit vectors to get cosines. Embeddings made to be
// compared by Euclidean distance are clustered on the negated distance, so
// groups join while their average distance is at most the threshold. Labels are dense, group
// labels numbered by each group's first item, then one label per empty item.
// The result depends only on the input, never on the thread count.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipeline::cluster {

using Embedding = std::vector<float>;

enum class Measure { Dot, Euclidean };

// One label per item, in item order. An item past the end of `weights`
// weighs 1. Items with an empty embedding take no part and get labels of
// their own after all groups. With `Measure::Euclidean` the threshold is
// the largest distance at which groups join.
std::vector<std::uint64_t> cluster_embeddings(const std::vector<Embedding>& embeddings,
                                              const std::vector<float>& weights, float threshold,
                                              Measure measure = Measure::Dot);

// The n × n similarity matrix (row-major) of the members; the diagonal is 0.
// Computed on `threads` scoped threads in chunks of whole rows when there are
// at least 512 members, else on the calling thread.
std::vector<float> similarity_matrix(const std::vector<const Embedding*>& members, std::size_t threads,
                                     Measure measure = Measure::Dot);

// Fills rows [first, last) of the matrix.
void similarity_rows(const std::vector<const Embedding*>& members, std::size_t first, std::size_t last,
                     std::vector<float>& matrix, Measure measure = Measure::Dot);

// The dot product in index order; 0 when the lengths differ.
float similarity(const Embedding& a, const Embedding& b);
// The Euclidean distance; infinite when the lengths differ.
float distance(const Embedding& a, const Embedding& b);
// The dot product, or the negated distance.
float likeness(const Embedding& a, const Embedding& b, Measure measure);

}  // namespace pipeline::cluster
