#include "memory/vector_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "memory/dot.h"
#include "simd/gemm.h"
#include "simd/simd.h"

namespace memory::scan {

namespace {

// Keeps the best k so far, best first; a new score enters only when it beats the worst kept.
inline void keep_best(std::vector<Hit>& best, std::size_t k, std::size_t row, float s) {
  if (best.size() == k && !(s > best.back().score)) return;
  if (std::isnan(s)) return;
  auto at = std::upper_bound(best.begin(), best.end(), s, [](float v, const Hit& h) { return v > h.score; });
  best.insert(at, Hit{row, s});
  if (best.size() > k) best.pop_back();
}

// Rows scored per block of the scan: four runs of a quarter block each are scored side by side
// (four streams far enough apart for the memory to keep up with each), then kept in row order.
constexpr std::size_t kScanBlock = 4096;

// The best k rows. Every score is dot::product's (products4 gives the same bits), so the order
// in which they are worked out changes nothing.
std::vector<Hit> scan(const VectorRows& rows, const float* q, std::size_t d, std::size_t k) {
  std::vector<Hit> best;
  best.reserve(k + 1);
  const std::size_t n = rows.size(), dim = rows.dim;
  std::vector<float> scores(std::min(n, kScanBlock));
  for (std::size_t first = 0; first < n; first += kScanBlock) {
    const std::size_t m = std::min(kScanBlock, n - first), quarter = m / 4;
    const float* base = rows.data.data() + first * dim;
    for (std::size_t i = 0; i < quarter; ++i) {
      const float* row = base + i * dim;
      const float* four[4] = {row, row + quarter * dim, row + 2 * quarter * dim, row + 3 * quarter * dim};
      float s[4];
      dot::products4(q, four, d, s);
      for (std::size_t r = 0; r < 4; ++r) scores[i + r * quarter] = s[r];
    }
    for (std::size_t i = 4 * quarter; i < m; ++i) scores[i] = dot::product(q, base + i * dim, d);
    for (std::size_t i = 0; i < m; ++i) keep_best(best, k, first + i, scores[i]);
  }
  return best;
}

// ---- blocked products ----

constexpr std::size_t kPointBlock = 1024;   // points gathered into one product
constexpr std::size_t kCentroidBlock = 1024;  // most centroids in one product
// Block edges are multiples of this.
constexpr std::size_t kBlockAlign = 16;

std::size_t round_up(std::size_t n, std::size_t m) { return (n + m - 1) / m * m; }

// The width of equal blocks of at most `most` (a multiple of kBlockAlign) that cover n.
std::size_t even_block(std::size_t n, std::size_t most) {
  const std::size_t blocks = (n + most - 1) / most;
  return round_up((n + blocks - 1) / blocks, kBlockAlign);
}

// out (rows x cols, row-major) = a (rows x dim) times the transpose of b (cols x dim): every
// product summed in the order of the coordinates (simd/gemm.h), so a point and a centroid give
// the same float wherever each sits and on every processor.
void product_abt(const float* a, std::size_t rows, const float* b, std::size_t cols, std::size_t dim, float* out) {
  const auto r = static_cast<std::int64_t>(rows), c = static_cast<std::int64_t>(cols), d = static_cast<std::int64_t>(dim);
  simd::gemm(r, c, d, a, d, b, d, true, out, c);
}

// The running best of one point over a block of products: a later (or equal) product wins.
void best_in_block_generic(const float* p, std::size_t cols, std::size_t first, float& best, std::size_t& at) {
  for (std::size_t j = 0; j < cols; ++j)
    if (p[j] >= best) {
      best = p[j];
      at = first + j;
    }
}

// The same sixteen columns at a time: each lane keeps its own best (a later or equal product
// wins), then the block's best is the largest lane value, on equal values the highest column, and
// it replaces the running best when it is greater or equal, just as the column-by-column walk
// does. A lane that took no value (all NaN) takes no part.
__attribute__((target("avx512f"))) void best_in_block_512(const float* p, std::size_t cols, std::size_t first,
                                                          float& best, std::size_t& at) {
  __m512 vbest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
  __m512i vidx = _mm512_set1_epi32(-1);
  __m512i col = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const __m512i step = _mm512_set1_epi32(16);
  std::size_t j = 0;
  for (; j + 16 <= cols; j += 16) {
    const __m512 v = _mm512_loadu_ps(p + j);
    const __mmask16 ge = _mm512_cmp_ps_mask(v, vbest, _CMP_GE_OQ);
    vbest = _mm512_mask_mov_ps(vbest, ge, v);
    vidx = _mm512_mask_mov_epi32(vidx, ge, col);
    col = _mm512_add_epi32(col, step);
  }
  if (j < cols) {
    const __mmask16 tail = static_cast<__mmask16>((1u << (cols - j)) - 1);
    const __m512 v = _mm512_maskz_loadu_ps(tail, p + j);
    const __mmask16 ge = _mm512_mask_cmp_ps_mask(tail, v, vbest, _CMP_GE_OQ);
    vbest = _mm512_mask_mov_ps(vbest, ge, v);
    vidx = _mm512_mask_mov_epi32(vidx, ge, col);
  }
  alignas(64) float val[16];
  alignas(64) std::int32_t idx[16];
  _mm512_store_ps(val, vbest);
  _mm512_store_si512(idx, vidx);
  int lane = -1;
  for (int l = 0; l < 16; ++l)
    if (idx[l] >= 0 && (lane < 0 || val[l] > val[lane] || (val[l] == val[lane] && idx[l] > idx[lane]))) lane = l;
  if (lane >= 0 && val[lane] >= best) {
    best = val[lane];
    at = first + static_cast<std::size_t>(idx[lane]);
  }
}

// Both walks compare exactly and keep the same column, so the path changes nothing.
inline void best_in_block(const float* p, std::size_t cols, std::size_t first, float& best, std::size_t& at) {
  if (simd::active() == simd::Path::avx512) return best_in_block_512(p, cols, first, best, at);
  best_in_block_generic(p, cols, first, best, at);
}

}  // namespace

namespace {

// best_centroids; with `all`, every product too (row i of k at all + i * k).
void best_centroids_impl(std::span<const float* const> points, std::span<const float> centroids, std::size_t k,
                         std::size_t dim, std::span<std::size_t> out, float* all) {
  const std::size_t n = std::min(points.size(), out.size());
  std::fill(out.begin(), out.end(), 0);
  if (dim > 0) k = std::min(k, centroids.size() / dim);  // only whole centroids given take part
  if (n == 0 || k == 0) return;
  if (dim == 0) {
    // Every product is 0, so the last centroid takes every point.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n), k - 1);
    if (all) std::fill(all, all + n * k, 0.0f);
    return;
  }
  // Every product of this call has the same shape: the centroids in equal blocks and the points in
  // blocks of one height, the short ends padded with zero rows whose products are never looked at.
  const std::size_t cb = even_block(k, kCentroidBlock);
  const std::size_t centroid_blocks = (k + cb - 1) / cb;
  std::vector<float> cents(centroid_blocks * cb * dim, 0.0f);
  std::copy_n(centroids.data(), k * dim, cents.data());
  const std::size_t pb = std::min(kPointBlock, round_up(n, kBlockAlign));
  std::vector<float> block(pb * dim, 0.0f);
  std::vector<float> prod(pb * cb);
  std::vector<float> best(pb);
  for (std::size_t p0 = 0; p0 < n; p0 += pb) {
    const std::size_t m = std::min(pb, n - p0);
    for (std::size_t i = 0; i < m; ++i) std::memcpy(block.data() + i * dim, points[p0 + i], dim * sizeof(float));
    if (m < pb) std::fill(block.begin() + static_cast<std::ptrdiff_t>(m * dim), block.end(), 0.0f);
    std::fill(best.begin(), best.end(), -std::numeric_limits<float>::infinity());
    for (std::size_t b = 0; b < centroid_blocks; ++b) {
      product_abt(block.data(), pb, cents.data() + b * cb * dim, cb, dim, prod.data());
      const std::size_t c0 = b * cb, cols = std::min(cb, k - c0);
      for (std::size_t i = 0; i < m; ++i) best_in_block(prod.data() + i * cb, cols, c0, best[i], out[p0 + i]);
      if (all)
        for (std::size_t i = 0; i < m; ++i) std::copy_n(prod.data() + i * cb, cols, all + (p0 + i) * k + c0);
    }
  }
}

}  // namespace

void best_centroids(std::span<const float* const> points, std::span<const float> centroids, std::size_t k,
                    std::size_t dim, std::span<std::size_t> out) {
  best_centroids_impl(points, centroids, k, dim, out, nullptr);
}

void best_centroids(std::span<const float* const> points, std::span<const float> centroids, std::size_t k,
                    std::size_t dim, std::span<std::size_t> out, std::span<float> products) {
  if (dim > 0) k = std::min(k, centroids.size() / dim);
  const std::size_t n = std::min({points.size(), out.size(), k ? products.size() / k : std::size_t(0)});
  best_centroids_impl(points.first(n), centroids, k, dim, out.first(n), products.data());
}

void VectorRows::append(std::span<const float> v, std::int64_t rowid) {
  const std::size_t n = std::min(v.size(), dim);
  data.insert(data.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  data.resize(data.size() + (dim - n), 0.0f);
  rowids.push_back(rowid);
}

std::expected<VectorRows, std::string> load_sentence_vectors(sqlite::Db& db, std::size_t dim) {
  VectorRows rows;
  rows.dim = dim;
  auto count = db.prepare("SELECT COUNT(*) FROM sentence_index");
  if (!count) return std::unexpected(fmt::format("load_sentence_vectors: {}", count.error().text()));
  if (auto n = sqlite::query_row(*count, [](const sqlite::Statement& s) { return s.int64(0); }); n && *n > 0) {
    rows.data.reserve(static_cast<std::size_t>(*n) * dim);
    rows.rowids.reserve(static_cast<std::size_t>(*n));
  }
  auto st = db.prepare("SELECT rowid, embedding FROM sentence_index ORDER BY rowid");
  if (!st) return std::unexpected(fmt::format("load_sentence_vectors: {}", st.error().text()));
  std::vector<float> v(dim);
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(fmt::format("load_sentence_vectors: {}", step.error().text()));
    if (!*step) break;
    auto id = st->int64(0);
    auto blob = st->blob(1);
    if (!id || !blob) return std::unexpected(fmt::format("load_sentence_vectors: {}", (!id ? id.error() : blob.error()).text()));
    // Little-endian f32 as stored; the bytes are copied straight on little-endian machines.
    const std::size_t n = std::min(blob->size() / 4, dim);
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(v.data(), blob->data(), n * 4);
    rows.append(std::span<const float>(v.data(), n), *id);
  }
  return rows;
}

std::vector<Hit> top_k(const VectorRows& rows, std::span<const float> query, std::size_t k) {
  if (k == 0 || rows.size() == 0) return {};
  const std::size_t d = std::min(query.size(), rows.dim);
  return scan(rows, query.data(), d, k);
}

}  // namespace memory::scan
