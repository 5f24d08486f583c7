// The exact similarity scan over sentence embeddings: every vector in one contiguous buffer of
// fixed-width rows, one pass of dot products per query (over the shorter of query and row, as
// the summary-tree query compares them), the best k kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sqlite/sqlite.h"

namespace memory::scan {

inline constexpr std::size_t kDim = 384;

// Rows of `dim` floats, row i at data[i * dim]; a shorter stored vector is padded with zeros
// (which gives the same dot products as comparing over the shorter length), a longer one cut.
struct VectorRows {
  std::size_t dim = kDim;
  std::vector<float> data;
  std::vector<std::int64_t> rowids;  // sentence_index rowid of each row
  std::size_t size() const { return rowids.size(); }
  void append(std::span<const float> v, std::int64_t rowid);
};

// Every embedding of sentence_index, little-endian f32 blobs, in rowid order.
std::expected<VectorRows, std::string> load_sentence_vectors(sqlite::Db& db, std::size_t dim = kDim);

struct Hit {
  std::size_t row = 0;
  float score = 0;
  bool operator==(const Hit&) const = default;
};
// The k rows with the largest dot product with the query, best first (equal scores: lower row
// first). A row whose score is not a number is never taken.
std::vector<Hit> top_k(const VectorRows& rows, std::span<const float> query, std::size_t k);

// For every point (each at least `dim` floats), the centroid (row c of `centroids`, at most k rows
// of `dim` floats, as many as it holds) with the largest dot product over `dim`: an equal product
// goes to the later centroid, and one that is not a number never wins (a point whose every
// product is NaN keeps centroid 0). The products are blocked matrix products that sum every
// product in the order of its coordinates (simd/gemm.h), so equal inputs give equal products
// wherever they sit and on every processor, which the tie rule relies on.
void best_centroids(std::span<const float* const> points, std::span<const float> centroids, std::size_t k,
                    std::size_t dim, std::span<std::size_t> out);
// The same, and every product it compared: point i's with centroid c at products[i * k + c] (the
// points it takes are those `products` has room for).
void best_centroids(std::span<const float* const> points, std::span<const float> centroids, std::size_t k,
                    std::size_t dim, std::span<std::size_t> out, std::span<float> products);

}  // namespace memory::scan
