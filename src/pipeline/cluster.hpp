#pragma once
// Grouping of embedding vectors by similarity: bottom-up clustering with
// weighted average linkage (nearest-neighbour chains), cut at a similarity
// threshold. Used for face tracks (persons) and for speech segments
// (speakers); it knows nothing of either.
//
// The similarity of two embeddings is their dot product (0 when their lengths
// differ); callers pass unit vectors to get cosines. Labels are dense, group
// labels numbered by each group's first item, then one label per empty item.
// The result depends only on the input, never on the thread count.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pipeline::cluster {

using Embedding = std::vector<float>;

// One label per item, in item order. An item past the end of `weights`
// weighs 1. Items with an empty embedding take no part and get labels of
// their own after all groups.
std::vector<std::uint64_t> cluster_embeddings(const std::vector<Embedding>& embeddings,
                                              const std::vector<float>& weights, float threshold);

// The n × n similarity matrix (row-major) of the members; the diagonal is 0.
// Computed on `threads` scoped threads in chunks of whole rows when there are
// at least 512 members, else on the calling thread.
std::vector<float> similarity_matrix(const std::vector<const Embedding*>& members, std::size_t threads);

// Fills rows [first, last) of the matrix.
void similarity_rows(const std::vector<const Embedding*>& members, std::size_t first, std::size_t last,
                     std::vector<float>& matrix);

// The dot product in index order; 0 when the lengths differ.
float similarity(const Embedding& a, const Embedding& b);

}  // namespace pipeline::cluster
