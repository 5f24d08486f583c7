// Deterministic k-means over the memory's unit vectors, by dot product: the clustering the summary
// tree is built with, its farthest-point start and assignment step, and the scan for pairs of
// near-identical vectors. Every sum is added in one fixed order, so a clustering is the same on
// every processor, and the faster forms reach the very clusters the plain ones do.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace memory::raptor {

using Vector = std::vector<float>;
// The dot product over the shorter of the two vectors, summed as dot::product sums.
float dot(std::span<const float> a, std::span<const float> b);

// 1 below 9 items, else min(ceil(n / 8), n / 2).
std::size_t cluster_count(std::size_t n);
// Deterministic k-means over unit vectors by dot product (farthest-point start, at most 20
// rounds); the cluster of each vector in input order. Vectors are taken by reference.
std::vector<std::size_t> kmeans(std::span<const Vector* const> vectors, std::size_t k);
std::vector<std::size_t> kmeans(const std::vector<Vector>& vectors, std::size_t k);
// kmeans in one stage whatever the number of vectors (kmeans itself parts a large set into groups
// first); with `centroids_out`, the last centroids, k rows at the first vector's width, go there;
// `bounds` false compares every vector with every centroid in every pass.
std::vector<std::size_t> kmeans_direct(std::span<const Vector* const> vectors, std::size_t k,
                                       std::vector<float>* centroids_out = nullptr, bool bounds = true);
// Each group's share of k clusters by the largest remainder, at least one cluster per non-empty
// group and never more clusters than members.
std::vector<std::size_t> group_shares(const std::vector<std::size_t>& sizes, std::size_t k);
// kmeans's clustering of one set (no groups) with every pass comparing every vector with every
// centroid. kmeans skips the comparisons its bounds show cannot change a vector's cluster and
// must reach the very same clusters; exposed for the tests and the benchmark.
std::vector<std::size_t> kmeans_plain(std::span<const Vector* const> vectors, std::size_t k);
// kmeans's farthest-point start: the index of the vector each of the first k centroids copies,
// vector 0 first (every vector taken at the width of the first). The plain form compares every
// vector with every new centroid; the other reaches the same picks comparing blocks of vectors
// only while one of them could be the farthest. Both exposed for the tests and the benchmark.
std::vector<std::size_t> farthest_point_picks(std::span<const Vector* const> vectors, std::size_t k);
std::vector<std::size_t> farthest_point_picks_plain(std::span<const Vector* const> vectors, std::size_t k);
// The best (largest dot product, ties to the higher centroid) centroid of every vector: the
// assignment step of kmeans, exposed for the benchmark.
void assign_nearest(std::span<const Vector* const> vectors, const std::vector<float>& centroids, std::size_t k,
                    std::size_t dim, std::vector<std::size_t>& out);
// Every pair (i, j), i < j, of the vectors whose dot product is at least `threshold`, ordered by
// i, then j. Blocked through the same kernels as the assignment, so a scan of all pairs of a
// level costs a fraction of one dot product per pair; vectors of unequal length fall back to dot().
std::vector<std::pair<std::size_t, std::size_t>> pairs_at_least(std::span<const Vector* const> vectors, float threshold);

}  // namespace memory::raptor
