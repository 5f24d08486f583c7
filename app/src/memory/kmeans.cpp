#include "memory/kmeans.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "memory/dot.h"
#include "memory/dot_lanes.h"
#include "memory/vector_scan.h"
#include "simd/gemm.h"
#include "simd/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace memory::raptor {

float dot(std::span<const float> a, std::span<const float> b) {
  return dot::product(a.data(), b.data(), std::min(a.size(), b.size()));
}

std::size_t cluster_count(std::size_t n) {
  if (n < 9) return 1;
  return std::min((n + 7) / 8, n / 2);
}

namespace {

// Every dot product below is summed the same way whatever the position of its two vectors in a
// block, so equal inputs give equal sums, which the tie rules of the clustering rely on.

#if defined(__x86_64__)
// The eight sums of eight accumulators, each added in the same order:
// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
__attribute__((target("avx2,fma"))) inline __m256 reduce8(__m256 a0, __m256 a1, __m256 a2, __m256 a3, __m256 a4,
                                                          __m256 a5, __m256 a6, __m256 a7) {
  const __m256 q0 = _mm256_hadd_ps(_mm256_hadd_ps(a0, a1), _mm256_hadd_ps(a2, a3));
  const __m256 q1 = _mm256_hadd_ps(_mm256_hadd_ps(a4, a5), _mm256_hadd_ps(a6, a7));
  return _mm256_add_ps(_mm256_permute2f128_ps(q0, q1, 0x20), _mm256_permute2f128_ps(q0, q1, 0x31));
}

// Dots of two vectors against four centroids: out[r * 4 + c]. Every dot of the assignment goes
// through here (edges are padded), so all of them are summed alike.
__attribute__((target("avx2,fma"))) void dots_2x4(const float* a0, const float* a1, const float* c0, const float* c1,
                                                  const float* c2, const float* c3, std::size_t d, float* out) {
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const __m256 x0 = _mm256_loadu_ps(a0 + j), x1 = _mm256_loadu_ps(a1 + j);
    __m256 y = _mm256_loadu_ps(c0 + j);
    s00 = _mm256_fmadd_ps(x0, y, s00);
    s10 = _mm256_fmadd_ps(x1, y, s10);
    y = _mm256_loadu_ps(c1 + j);
    s01 = _mm256_fmadd_ps(x0, y, s01);
    s11 = _mm256_fmadd_ps(x1, y, s11);
    y = _mm256_loadu_ps(c2 + j);
    s02 = _mm256_fmadd_ps(x0, y, s02);
    s12 = _mm256_fmadd_ps(x1, y, s12);
    y = _mm256_loadu_ps(c3 + j);
    s03 = _mm256_fmadd_ps(x0, y, s03);
    s13 = _mm256_fmadd_ps(x1, y, s13);
  }
  _mm256_storeu_ps(out, reduce8(s00, s01, s02, s03, s10, s11, s12, s13));
  if (j < d) {
    const float* as[2] = {a0, a1};
    const float* cs[4] = {c0, c1, c2, c3};
    for (int x = 0; x < 2; ++x)
      for (int c = 0; c < 4; ++c)
        for (std::size_t t = j; t < d; ++t) out[x * 4 + c] = std::fma(as[x][t], cs[c][t], out[x * 4 + c]);
  }
}

// The AVX2 kernels serve the avx512 path too: sixteen lanes would add in another order.
bool raptor_have_avx2() { return simd::active() != simd::Path::plain; }
#endif

// dots_2x4's sum without vector code: eight lanes of fused multiply-adds, added as reduce8 adds
// them, then the leftover coordinates, so every path gives the same bits.
float dot_reduce8_order(const float* a, const float* c, std::size_t d) {
  float l[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8)
    for (int t = 0; t < 8; ++t) l[t] = std::fma(a[j + t], c[j + t], l[t]);
  float s = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  for (; j < d; ++j) s = std::fma(a[j], c[j], s);
  return s;
}

// Keeps the best centroid so far: a later one wins on an equal dot product.
inline void consider(float s, std::size_t c, float& best, std::size_t& idx) {
  if (s >= best) {
    best = s;
    idx = c;
  }
}

// ---- farthest-point start ----
//
// The start's distances are 1 - dot::product(centroid, vector), and the lazy form below must reach
// the very floats the plain form reaches, so its blocked kernel sums each pair exactly as
// dot::product does (eight lanes of fused multiply-adds, lane_sum, then the leftover coordinates).

#if defined(__x86_64__)
// Two vectors against four centroids: out[r * 4 + q] = dot::product(c[q], v[r]) bit for bit.
__attribute__((target("avx2,fma"))) void start_dots_2x4(const float* v0, const float* v1, const float* const* c,
                                                        std::size_t d, float* out) {
  __m256 s00 = _mm256_setzero_ps(), s01 = s00, s02 = s00, s03 = s00, s10 = s00, s11 = s00, s12 = s00, s13 = s00;
  std::size_t j = 0;
  for (; j + 8 <= d; j += 8) {
    const __m256 x0 = _mm256_loadu_ps(v0 + j), x1 = _mm256_loadu_ps(v1 + j);
    __m256 y = _mm256_loadu_ps(c[0] + j);
    s00 = _mm256_fmadd_ps(y, x0, s00);
    s10 = _mm256_fmadd_ps(y, x1, s10);
    y = _mm256_loadu_ps(c[1] + j);
    s01 = _mm256_fmadd_ps(y, x0, s01);
    s11 = _mm256_fmadd_ps(y, x1, s11);
    y = _mm256_loadu_ps(c[2] + j);
    s02 = _mm256_fmadd_ps(y, x0, s02);
    s12 = _mm256_fmadd_ps(y, x1, s12);
    y = _mm256_loadu_ps(c[3] + j);
    s03 = _mm256_fmadd_ps(y, x0, s03);
    s13 = _mm256_fmadd_ps(y, x1, s13);
  }
  const __m256 acc[8] = {s00, s01, s02, s03, s10, s11, s12, s13};
  const float* vs[2] = {v0, v1};
  for (int r = 0; r < 2; ++r)
    for (int q = 0; q < 4; ++q) {
      float s = dot::lane_sum(acc[r * 4 + q]);
      for (std::size_t t = j; t < d; ++t) s = std::fma(c[q][t], vs[r][t], s);
      out[r * 4 + q] = s;
    }
}
#endif

// The vectors of one block of the lazy start share the centroids they have been compared with. A
// small block falls behind sooner (fewer vectors, so less often one near the farthest), but every
// pick looks through all blocks' keys: a set is cut into about kStartBlocks blocks, each of
// kStartBlockLeast to kStartBlockMost vectors.
constexpr std::size_t kStartBlocks = 128;
constexpr std::size_t kStartBlockLeast = 16;
constexpr std::size_t kStartBlockMost = 256;

inline void start_lower(float dist, float& nearest) {
  // The minimum ignores NaN, as a NaN distance never makes a centroid nearer.
  if (!std::isnan(dist) && dist < nearest) nearest = dist;
}

// Every vector taken at the width of the first: the rare other width is padded with zeros or
// cut (copies kept in `fixed`), which gives the same dot products as comparing over the shorter.
std::vector<const Vector*> start_common_width(std::span<const Vector* const> in, std::vector<Vector>& fixed) {
  std::vector<const Vector*> vecs(in.begin(), in.end());
  if (vecs.empty()) return vecs;
  const std::size_t dim = vecs[0]->size();
  for (std::size_t i = 0; i < vecs.size(); ++i)
    if (vecs[i]->size() != dim) {
      if (fixed.capacity() == 0) fixed.reserve(vecs.size());  // the pointers into it stay valid
      Vector v(dim, 0.0f);
      std::copy_n(vecs[i]->begin(), std::min(dim, vecs[i]->size()), v.begin());
      fixed.push_back(std::move(v));
      vecs[i] = &fixed.back();
    }
  return vecs;
}

// A start's picks over the vectors at the width of the first: none without vectors or centroids.
template <class Pick>
std::vector<std::size_t> start_picks(std::span<const Vector* const> vectors, std::size_t k, Pick pick) {
  if (vectors.empty() || k == 0) return {};
  std::vector<Vector> fixed;
  const std::vector<const Vector*> vecs = start_common_width(vectors, fixed);
  return pick(vecs, vecs[0]->size());
}

// Brings the nearest distances of vectors [lo, hi) up to date with centroid rows [from, to).
void start_refresh(std::span<const Vector* const> vecs, std::size_t lo, std::size_t hi, const float* centroids,
                   std::size_t from, std::size_t to, std::size_t dim, float* nearest) {
#if defined(__x86_64__)
  if (raptor_have_avx2()) {
    float tile[8];
    for (std::size_t c0 = from; c0 < to; c0 += 4) {
      // A short last group repeats its last centroid, which cannot change a minimum twice.
      const float* c[4];
      for (std::size_t q = 0; q < 4; ++q) c[q] = centroids + std::min(c0 + q, to - 1) * dim;
      for (std::size_t i = lo; i < hi; i += 2) {
        const bool pair = i + 1 < hi;
        start_dots_2x4(vecs[i]->data(), vecs[pair ? i + 1 : i]->data(), c, dim, tile);
        for (int q = 0; q < 4; ++q) start_lower(1.0f - tile[q], nearest[i]);
        if (pair)
          for (int q = 0; q < 4; ++q) start_lower(1.0f - tile[4 + q], nearest[i + 1]);
      }
    }
    return;
  }
#endif
  for (std::size_t c = from; c < to; ++c)
    for (std::size_t i = lo; i < hi; ++i)
      start_lower(1.0f - dot::product(centroids + c * dim, vecs[i]->data(), dim), nearest[i]);
}

}  // namespace

std::vector<std::pair<std::size_t, std::size_t>> pairs_at_least(std::span<const Vector* const> vectors, float threshold) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  const std::size_t n = vectors.size();
  if (n < 2) return out;
  const std::size_t d = vectors[0]->size();
  bool same = true;
  for (const Vector* v : vectors) same &= v->size() == d;
  if (!same || d == 0) {
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        if (dot(*vectors[i], *vectors[j]) >= threshold) out.emplace_back(i, j);
    return out;
  }
  auto row = [&](std::size_t i) { return vectors[std::min(i, n - 1)]->data(); };  // edges padded
  // Column blocks that stay in cache while every row above them passes by.
  constexpr std::size_t kCols = 256;
  float tile[16];
  for (std::size_t c0 = 0; c0 < n; c0 += kCols) {
    const std::size_t c1 = std::min(n, c0 + kCols);
    for (std::size_t i = 0; i + 1 < c1; i += 4) {
      const std::size_t j_start = std::max(c0, (i + 1) / 4 * 4);
      for (std::size_t j = j_start; j < c1; j += 4) {
        const float* a[4] = {row(i), row(i + 1), row(i + 2), row(i + 3)};
        const float* b[4] = {row(j), row(j + 1), row(j + 2), row(j + 3)};
#if defined(__x86_64__)
        if (raptor_have_avx2()) {
          dots_2x4(a[0], a[1], b[0], b[1], b[2], b[3], d, tile);
          dots_2x4(a[2], a[3], b[0], b[1], b[2], b[3], d, tile + 8);
        } else
#endif
        {
          for (int r = 0; r < 4; ++r)
            for (int q = 0; q < 4; ++q) tile[r * 4 + q] = dot_reduce8_order(a[r], b[q], d);
        }
        for (std::size_t r = 0; r < 4 && i + r < n; ++r)
          for (std::size_t q = 0; q < 4 && j + q < c1; ++q)
            if (j + q > i + r && tile[r * 4 + q] >= threshold) out.emplace_back(i + r, j + q);
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

void assign_nearest(std::span<const Vector* const> vectors, const std::vector<float>& centroids, std::size_t k,
                    std::size_t dim, std::vector<std::size_t>& out) {
  out.assign(vectors.size(), 0);
  std::vector<const float*> points(vectors.size());
  for (std::size_t i = 0; i < vectors.size(); ++i) points[i] = vectors[i]->data();
  scan::best_centroids(points, std::span<const float>(centroids).first(std::min(centroids.size(), k * dim)), k, dim, out);
}

std::vector<std::size_t> farthest_point_picks_plain(std::span<const Vector* const> vectors, std::size_t k) {
  return start_picks(vectors, k, [k](const std::vector<const Vector*>& vecs, std::size_t dim) {
    std::vector<std::size_t> picks;
    const std::size_t n = vecs.size();
    picks.push_back(0);
    std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
    while (picks.size() < k) {
      const float* last = vecs[picks.back()]->data();
      std::size_t pick = 0;
      float far = -std::numeric_limits<float>::infinity();
      for (std::size_t i = 0; i < n; ++i) {
        start_lower(1.0f - dot::product(last, vecs[i]->data(), dim), nearest[i]);
        if (nearest[i] > far) {
          far = nearest[i];
          pick = i;
        }
      }
      picks.push_back(pick);
    }
    return picks;
  });
}

// The plain start compares every vector with every new centroid, k passes over all vectors that
// are bound by memory bandwidth. Here each block of vectors remembers how many centroids it has
// been compared with and its farthest member as of then (its key: the largest distance, the
// lowest index on equal ones). A distance only falls as centroids come, so a stale key is an
// upper bound of the block's true one. The block with the greatest key is brought up to date
// (one blocked product against every centroid it missed); once the greatest key belongs to an
// up-to-date block, no other vector can be farther, and its member is the pick the plain pass
// makes. Blocks whose vectors are all near a centroid fall behind and are never compared again.
std::vector<std::size_t> farthest_point_picks(std::span<const Vector* const> vectors, std::size_t k) {
  return start_picks(vectors, k, [k](const std::vector<const Vector*>& vecs, std::size_t dim) {
    std::vector<std::size_t> picks;
    const std::size_t n = vecs.size();
    picks.reserve(k);
    picks.push_back(0);
    std::vector<float> centroids;
    centroids.reserve(k * dim);
    centroids.insert(centroids.end(), vecs[0]->begin(), vecs[0]->end());
    const std::size_t block = std::clamp(n / kStartBlocks, kStartBlockLeast, kStartBlockMost);
    const std::size_t blocks = (n + block - 1) / block;
    std::vector<float> nearest(n, std::numeric_limits<float>::infinity());
    std::vector<std::size_t> seen(blocks, 0);  // centroids each block has been compared with
    std::vector<float> key_dist(blocks, std::numeric_limits<float>::infinity());
    std::vector<std::size_t> key_index(blocks);
    for (std::size_t b = 0; b < blocks; ++b) key_index[b] = b * block;
    while (picks.size() < k) {
      for (;;) {
        // Blocks hold ascending index ranges, so the first block with the greatest distance also
        // holds the lowest index among equal ones.
        std::size_t top = 0;
        for (std::size_t b = 1; b < blocks; ++b)
          if (key_dist[b] > key_dist[top]) top = b;
        if (seen[top] == picks.size()) {
          picks.push_back(key_index[top]);
          centroids.insert(centroids.end(), vecs[key_index[top]]->begin(), vecs[key_index[top]]->end());
          break;
        }
        const std::size_t lo = top * block, hi = std::min(n, lo + block);
        start_refresh(vecs, lo, hi, centroids.data(), seen[top], picks.size(), dim, nearest.data());
        seen[top] = picks.size();
        float far = -std::numeric_limits<float>::infinity();
        std::size_t at = lo;
        for (std::size_t i = lo; i < hi; ++i)
          if (nearest[i] > far) {
            far = nearest[i];
            at = i;
          }
        key_dist[top] = far;
        key_index[top] = at;
      }
    }
    return picks;
  });
}

namespace {

// Above this many vectors the clustering goes in two stages: its cost grows with the vectors
// times the clusters, and a tree's clusters grow with its sentences.
constexpr std::size_t kDirectLimit = 16384;
// The size of a first-stage group.
constexpr std::size_t kGroupSize = 4096;

}  // namespace

std::vector<std::size_t> group_shares(const std::vector<std::size_t>& sizes, std::size_t k) {
  const std::size_t groups = sizes.size();
  std::size_t n = 0;
  for (std::size_t s : sizes) n += s;
  std::vector<std::size_t> share(groups, 0);
  std::vector<std::pair<double, std::size_t>> rest;
  std::size_t given = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    if (sizes[g] == 0) continue;
    const double exact = static_cast<double>(k) * static_cast<double>(sizes[g]) / static_cast<double>(n);
    share[g] = std::clamp<std::size_t>(static_cast<std::size_t>(exact), 1, sizes[g]);
    given += share[g];
    rest.emplace_back(exact - static_cast<double>(share[g]), g);
  }
  std::stable_sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t r = 0; given < k && !rest.empty(); r = (r + 1) % rest.size()) {
    const std::size_t g = rest[r].second;
    if (share[g] < sizes[g]) {
      ++share[g];
      ++given;
    } else if (std::all_of(rest.begin(), rest.end(), [&](const auto& e) { return share[e.second] >= sizes[e.second]; })) {
      break;
    }
  }
  return share;
}

namespace {

// Two stages: the vectors into groups of about kGroupSize (k-means with that few centroids), then
// each group into its share of the k clusters, so every vector is compared with the centroids of
// its own group only. Clusters never span two groups; a group's clusters are numbered after those
// of the groups before it.
std::vector<std::size_t> kmeans_in_groups(std::span<const Vector* const> vectors, std::size_t k) {
  const std::size_t n = vectors.size();
  const std::size_t groups = (n + kGroupSize - 1) / kGroupSize;
  const auto coarse = kmeans_direct(vectors, groups);
  std::vector<std::vector<std::size_t>> members(groups);
  for (std::size_t i = 0; i < n; ++i) members[coarse[i]].push_back(i);
  for (const auto& m : members)
    if (m.size() == n) return kmeans_direct(vectors, k);  // nothing to split along
  std::vector<std::size_t> sizes(groups);
  for (std::size_t g = 0; g < groups; ++g) sizes[g] = members[g].size();
  const std::vector<std::size_t> share = group_shares(sizes, k);
  std::vector<std::size_t> assign(n, 0);
  std::size_t first = 0;
  std::vector<const Vector*> sub;
  for (std::size_t g = 0; g < groups; ++g) {
    if (members[g].empty()) continue;
    sub.clear();
    for (std::size_t i : members[g]) sub.push_back(vectors[i]);
    const auto inner = kmeans(std::span<const Vector* const>(sub), share[g]);
    for (std::size_t j = 0; j < inner.size(); ++j) assign[members[g][j]] = first + inner[j];
    first += share[g];
  }
  return assign;
}

}  // namespace

std::vector<std::size_t> kmeans(std::span<const Vector* const> vectors_in, std::size_t k) {
  if (vectors_in.size() > kDirectLimit && k > 1 && k < vectors_in.size()) return kmeans_in_groups(vectors_in, k);
  return kmeans_direct(vectors_in, k);
}

namespace {

// Element by element, four lanes at a time: each coordinate is summed (or divided) exactly as the
// one-at-a-time loop does it, so the centroids come out bit for bit the same, only sooner.
inline void add_into(float* __restrict c, const float* __restrict v, std::size_t d) {
  std::size_t j = 0;
#if defined(__x86_64__)
  for (; j + 4 <= d; j += 4) _mm_storeu_ps(c + j, _mm_add_ps(_mm_loadu_ps(c + j), _mm_loadu_ps(v + j)));
#endif
  for (; j < d; ++j) c[j] += v[j];
}

inline void divide_by(float* p, float by, std::size_t d) {
  std::size_t j = 0;
#if defined(__x86_64__)
  const __m128 q = _mm_set1_ps(by);
  for (; j + 4 <= d; j += 4) _mm_storeu_ps(p + j, _mm_div_ps(_mm_loadu_ps(p + j), q));
#endif
  for (; j < d; ++j) p[j] /= by;
}

// The nearest centroid of every vector, as assign_nearest finds it, for the iterations of one
// k-means. A pass that compares a vector with every centroid keeps the products; when centroid c
// has since moved by D_c in all, a vector of length |x| gains at most |x| D_c on it
// (Cauchy-Schwarz), plus the rounding of the products. A vector whose product with its own
// centroid, less its rounding, still exceeds every other bound keeps its centroid without being
// compared again; the rest are compared with every centroid as assign_nearest does (a product
// does not depend on the other vectors of its pass). So each assignment is the one a full pass
// gives, bit for bit, and once most clusters have settled a pass costs little more than one
// product a vector. The products take a float per vector and centroid: above kBoundsLimit of
// them every pass is a full one.
constexpr std::size_t kBoundsLimit = std::size_t(1) << 25;
// A vector that fails that test is compared only with the centroids its bounds cannot rule out,
// unless more than one in kSomeShare are left: then with every centroid, in the blocked product.
constexpr std::size_t kSomeShare = 16;

// The largest of p[c] + x * grow[c] over c in [from, to).
float grown_max_plain(const float* p, const float* grow, float x, std::size_t from, std::size_t to, float m) {
  for (std::size_t c = from; c < to; ++c) {
    const float v = std::fma(x, grow[c], p[c]);
    m = v > m ? v : m;
  }
  return m;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float grown_max_avx2(const float* p, const float* grow, float x, std::size_t from,
                                                         std::size_t to, float m) {
  std::size_t c = from;
  if (to - from >= 8) {
    const __m256 vx = _mm256_set1_ps(x);
    __m256 vm = _mm256_set1_ps(m);
    for (; c + 8 <= to; c += 8) vm = _mm256_max_ps(vm, _mm256_fmadd_ps(vx, _mm256_loadu_ps(grow + c), _mm256_loadu_ps(p + c)));
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, vm);
    for (float l : lanes) m = l > m ? l : m;
  }
  return grown_max_plain(p, grow, x, c, to, m);
}
#endif

float grown_max(const float* p, const float* grow, float x, std::size_t from, std::size_t to, float m) {
#if defined(__x86_64__)
  if (raptor_have_avx2()) return grown_max_avx2(p, grow, x, from, to, m);
#endif
  return grown_max_plain(p, grow, x, from, to, m);
}

// For every centroid c in [0, k): its bound v = p[c] + x * grow[c] (fused); c is left in, in
// ascending order into `in`, when v is not below `below` (or is not a number) or c is `own`; p[c]
// becomes v + lift.
void bounds_left_in_plain(float* p, const float* grow, float x, float below, float lift, std::size_t from, std::size_t k,
                          std::size_t own, std::vector<std::size_t>& in) {
  for (std::size_t c = from; c < k; ++c) {
    const float v = std::fma(x, grow[c], p[c]);
    if (c == own || !(v < below)) in.push_back(c);
    p[c] = v + lift;
  }
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void bounds_left_in_avx2(float* p, const float* grow, float x, float below, float lift,
                                                             std::size_t k, std::size_t own, std::vector<std::size_t>& in) {
  const __m256 vx = _mm256_set1_ps(x), vb = _mm256_set1_ps(below), vl = _mm256_set1_ps(lift);
  std::size_t c = 0;
  for (; c + 8 <= k; c += 8) {
    const __m256 v = _mm256_fmadd_ps(vx, _mm256_loadu_ps(grow + c), _mm256_loadu_ps(p + c));
    unsigned mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, vb, _CMP_NLT_UQ)));
    if (own >= c && own < c + 8) mask |= 1u << (own - c);
    for (; mask; mask &= mask - 1) in.push_back(c + static_cast<std::size_t>(std::countr_zero(mask)));
    _mm256_storeu_ps(p + c, _mm256_add_ps(v, vl));
  }
  bounds_left_in_plain(p, grow, x, below, lift, c, k, own, in);
}
#endif

void bounds_left_in(float* p, const float* grow, float x, float below, float lift, std::size_t k, std::size_t own,
                    std::vector<std::size_t>& in) {
#if defined(__x86_64__)
  if (raptor_have_avx2()) return bounds_left_in_avx2(p, grow, x, below, lift, k, own, in);
#endif
  bounds_left_in_plain(p, grow, x, below, lift, 0, k, own, in);
}

class NearestWithBounds {
 public:
  NearestWithBounds(const std::vector<const Vector*>& vecs, std::size_t dim, std::size_t k, bool bounds)
      : vecs_(vecs), dim_(dim), k_(k), bounded_(bounds && k > 1 && vecs.size() * k <= kBoundsLimit) {
    if (!bounded_) return;
    norm_.resize(vecs.size());
    for (std::size_t i = 0; i < vecs.size(); ++i) {
      double s = 0;
      for (std::size_t j = 0; j < dim; ++j) s += double((*vecs[i])[j]) * (*vecs[i])[j];
      norm_[i] = std::sqrt(s);  // not finite for a vector that is not: it is then always compared
    }
    products_.resize(vecs.size() * k);
    pass_of_.assign(vecs.size(), 0);
    travel_.assign(1, std::vector<double>(k, 0.0));
  }

  // The first pass, every vector compared with every centroid.
  void first(const std::vector<float>& centroids, std::vector<std::size_t>& out) {
    out.assign(vecs_.size(), 0);
    if (bounded_) note_longest(centroids);
    std::vector<std::size_t> all(vecs_.size());
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
    compare(all, centroids, out);
  }

  // A later pass: `before` the centroids of the previous one, whose assignment is `assigned`.
  void again(const std::vector<float>& before, const std::vector<float>& centroids, const std::vector<std::size_t>& assigned,
             std::vector<std::size_t>& out) {
    out = assigned;
    if (!bounded_) {
      assign_nearest(vecs_, centroids, k_, dim_, out);
      return;
    }
    // Each centroid's way since the first pass, summed pass by pass.
    std::vector<double> travel = travel_.back();
    bool sound = note_longest(centroids);
    for (std::size_t c = 0; c < k_; ++c) {
      double d2 = 0;
      for (std::size_t j = 0; j < dim_; ++j) {
        const double a = centroids[c * dim_ + j], b = before[c * dim_ + j];
        d2 += (a - b) * (a - b);
      }
      if (!std::isfinite(d2)) sound = false;
      travel[c] += std::sqrt(d2) * (1 + 1e-9);
    }
    travel_.push_back(std::move(travel));
    const std::size_t pass = travel_.size() - 1;
    if (!sound) {
      first(centroids, out);
      return;
    }
    // What each centroid has moved since each earlier pass, rounded up to a float.
    std::vector<std::vector<float>> since(pass);
    double farthest = 0;
    for (std::size_t t = 0; t < pass; ++t) {
      since[t].resize(k_);
      for (std::size_t c = 0; c < k_; ++c) {
        const double d = travel_[pass][c] - travel_[t][c];
        float up = static_cast<float>(d);
        if (double(up) < d) up = std::nextafter(up, std::numeric_limits<float>::infinity());
        since[t][c] = up;
        farthest = std::max(farthest, double(up));
      }
    }
    // A float product of `dim` terms summed in order lies within dim * 2^-24 * |x| |c| of the
    // exact one; four times that is the margin of a product, and the float sums of the bounds
    // (each within 2^-24 of its size) get a margin of their own.
    const double rounding = 4.0 * static_cast<double>(dim_) * 0x1p-24 * (longest_ + 1e-6);
    const double bound_rounding = 0x1p-20 * (longest_ + farthest + 2 * rounding + 1e-6);
    bound_rounding_ = bound_rounding;
    std::vector<std::size_t> recompare;
    for (std::size_t i = 0; i < vecs_.size(); ++i) {
      const double x = norm_[i];
      const std::size_t own = assigned[i];
      const std::uint32_t t = pass_of_[i];
      const float* p = products_.data() + i * k_;
      const float xf = std::nextafter(static_cast<float>(x), std::numeric_limits<float>::infinity());
      float m = -std::numeric_limits<float>::infinity();
      m = grown_max(p, since[t].data(), xf, 0, own, m);
      m = grown_max(p, since[t].data(), xf, own + 1, k_, m);
      const double others = double(m) + 2 * rounding * x + bound_rounding * x;
      // The product with its own centroid, in floats: within one more margin of the exact one.
      const double with_own = dot::product(vecs_[i]->data(), centroids.data() + own * dim_, dim_);
      if (with_own - 2 * rounding * x > others) continue;  // keeps its centroid
      // Also for anything not a number: compared with every centroid.
      if (!compare_some(i, own, x, xf, since[t].data(), with_own - 2 * rounding * x, 2 * rounding * x + bound_rounding * x,
                        centroids, out))
        recompare.push_back(i);
    }
    if (!recompare.empty()) compare(recompare, centroids, out);
  }

 private:
  // Compares vector i only with the centroids whose bound reaches `own_below`, what its product
  // with its own centroid is at least: every other centroid's product is below that, so it can
  // neither be the nearest nor tie with it. The products made are those a full pass makes (the
  // same element of the same matrix product), so the centroid found is the one a full pass finds;
  // the other centroids keep their bounds, carried to this pass. False when the vector is not
  // finite or so many centroids are left that the blocked product of a full comparison costs less
  // (which then makes all its products anew).
  bool compare_some(std::size_t i, std::size_t own, double x, float xf, const float* since, double own_below, double margin,
                    const std::vector<float>& centroids, std::vector<std::size_t>& out) {
    if (!std::isfinite(x) || !std::isfinite(own_below)) return false;
    float* p = products_.data() + i * k_;
    // A centroid whose bound is below `below` is ruled out (`below` rounded down to a float); every
    // product becomes its bound, raised by one more margin for the rounding of that sum, and the
    // products made below replace the bounds of the centroids left in.
    float below = static_cast<float>(own_below - margin);
    if (double(below) > own_below - margin) below = std::nextafter(below, -std::numeric_limits<float>::infinity());
    const double raise = margin + bound_rounding_ * x;
    float lift = static_cast<float>(raise);
    if (double(lift) < raise) lift = std::nextafter(lift, std::numeric_limits<float>::infinity());
    some_.clear();
    bounds_left_in(p, since, xf, below, lift, k_, own, some_);
    if (some_.size() * kSomeShare > k_) return false;  // compared with every centroid: all products made anew
    const std::size_t m = some_.size();
    rows_.resize(m * dim_);
    for (std::size_t j = 0; j < m; ++j) std::copy_n(centroids.data() + some_[j] * dim_, dim_, rows_.data() + j * dim_);
    got_.resize(m);
    const auto d = static_cast<std::int64_t>(dim_), w = static_cast<std::int64_t>(m);
    simd::gemm(1, w, d, vecs_[i]->data(), d, rows_.data(), d, true, got_.data(), w);
    // The tie rule of a full pass: a later or equal product wins.
    float best = -std::numeric_limits<float>::infinity();
    std::size_t at = own;
    for (std::size_t j = 0; j < m; ++j) {
      p[some_[j]] = got_[j];
      if (got_[j] >= best) {
        best = got_[j];
        at = some_[j];
      }
    }
    out[i] = at;
    pass_of_[i] = static_cast<std::uint32_t>(travel_.size() - 1);
    return true;
  }

  // The longest centroid so far (false when one is not finite).
  bool note_longest(const std::vector<float>& centroids) {
    bool sound = true;
    for (std::size_t c = 0; c < k_; ++c) {
      double l2 = 0;
      for (std::size_t j = 0; j < dim_; ++j) l2 += double(centroids[c * dim_ + j]) * centroids[c * dim_ + j];
      if (!std::isfinite(l2)) sound = false;
      else longest_ = std::max(longest_, std::sqrt(l2));
    }
    return sound;
  }

  // Compares the vectors `which` with every centroid: their nearest into `out`, their products kept.
  void compare(const std::vector<std::size_t>& which, const std::vector<float>& centroids, std::vector<std::size_t>& out) {
    std::vector<const float*> points(which.size());
    for (std::size_t w = 0; w < which.size(); ++w) points[w] = vecs_[which[w]]->data();
    const auto cents = std::span<const float>(centroids).first(std::min(centroids.size(), k_ * dim_));
    std::vector<std::size_t> got(which.size());
    if (!bounded_) {
      scan::best_centroids(points, cents, k_, dim_, got);
    } else if (which.size() == vecs_.size()) {
      // Every vector, in order (`which` ascends): the products go straight to where they are kept.
      scan::best_centroids(points, cents, k_, dim_, got, products_);
      std::fill(pass_of_.begin(), pass_of_.end(), static_cast<std::uint32_t>(travel_.size() - 1));
    } else {
      std::vector<float> products(which.size() * k_);
      scan::best_centroids(points, cents, k_, dim_, got, products);
      const auto pass = static_cast<std::uint32_t>(travel_.size() - 1);
      for (std::size_t w = 0; w < which.size(); ++w) {
        std::copy_n(products.data() + w * k_, k_, products_.data() + which[w] * k_);
        pass_of_[which[w]] = pass;
      }
    }
    for (std::size_t w = 0; w < which.size(); ++w) out[which[w]] = got[w];
  }

  const std::vector<const Vector*>& vecs_;
  std::size_t dim_, k_;
  bool bounded_;
  double longest_ = 0;
  std::vector<double> norm_;
  std::vector<float> products_;              // vector i's products at its last comparison, at i * k + c
  std::vector<std::uint32_t> pass_of_;       // the pass of that comparison
  std::vector<std::vector<double>> travel_;  // per pass, how far each centroid has moved since the first
  double bound_rounding_ = 0;                // this pass's margin of a float sum of a bound
  std::vector<std::size_t> some_;            // compare_some's centroids, their rows and products
  std::vector<float> rows_, got_;
};

}  // namespace

std::vector<std::size_t> kmeans_direct(std::span<const Vector* const> vectors_in, std::size_t k,
                                       std::vector<float>* centroids_out, bool bounds) {
  const std::size_t n = vectors_in.size();
  std::vector<std::size_t> assign(n, 0);
  if (n == 0 || k == 0) return assign;
  if (k >= n) {
    for (std::size_t i = 0; i < n; ++i) assign[i] = i % k;
    return assign;
  }
  const std::size_t dim = vectors_in[0]->size();
  std::vector<Vector> fixed;
  const std::vector<const Vector*> vecs = start_common_width(vectors_in, fixed);
  if (dim == 0) return assign;
  std::vector<float> centroids;
  centroids.reserve(k * dim);
  for (std::size_t p : farthest_point_picks(vecs, k)) centroids.insert(centroids.end(), vecs[p]->begin(), vecs[p]->end());

  std::vector<std::size_t> next;
  std::vector<std::size_t> counts;
  NearestWithBounds nearest(vecs, dim, k, bounds);
  std::vector<float> before;
  for (int iter = 0; iter < 20; ++iter) {
    if (iter == 0) nearest.first(centroids, next);
    else nearest.again(before, centroids, assign, next);
    const bool changed = next != assign;
    assign.swap(next);
    if (!changed) break;
    before = centroids;
    // New centroids: the members' mean, scaled to unit length when it is not (nearly) zero.
    std::fill(centroids.begin(), centroids.end(), 0.0f);
    counts.assign(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      float* c = centroids.data() + assign[i] * dim;
      const float* v = vecs[i]->data();
      add_into(c, v, dim);
      ++counts[assign[i]];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      float* p = centroids.data() + c * dim;
      divide_by(p, static_cast<float>(counts[c]), dim);
      float norm2 = 0;
      for (std::size_t j = 0; j < dim; ++j) norm2 += p[j] * p[j];
      const float norm = std::sqrt(norm2);
      if (norm > 1e-9f) divide_by(p, norm, dim);
    }
  }
  if (centroids_out) *centroids_out = std::move(centroids);
  return assign;
}

std::vector<std::size_t> kmeans_plain(std::span<const Vector* const> vectors, std::size_t k) {
  return kmeans_direct(vectors, k, nullptr, false);
}

std::vector<std::size_t> kmeans(const std::vector<Vector>& vectors, std::size_t k) {
  std::vector<const Vector*> ptrs;
  ptrs.reserve(vectors.size());
  for (const auto& v : vectors) ptrs.push_back(&v);
  return kmeans(std::span<const Vector* const>(ptrs), k);
}

}  // namespace memory::raptor
