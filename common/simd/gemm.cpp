#include "simd/gemm.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "simd/gemm_internal.h"
#include "simd/simd.h"

// Built with -ffp-contract=off: a product and the sum after it stay two roundings on every path,
// so the compiler never fuses them on one path and not on another.

namespace simd {
namespace {

// Rows of B are taken kKc at a time, so a panel of them stays in the first-level cache while
// every row of A above it passes by; C holds the partial sums between the steps, which changes
// nothing in the order of the sum.
constexpr std::int64_t kKc = 256;
// Rows of A per pass over the panels of B (a multiple of every path's six rows a tile).
constexpr std::int64_t kMc = 96;

// R rows of A (from column p0, kc columns) times one panel of B (kc × NV·W, packed) into a tile
// of C of `cols` valid columns: the accumulators start at C when `load`, else at zero.
template <class V, int W, int NV, int R>
[[gnu::always_inline]] inline void tile(const float* a, std::int64_t lda, const float* panel, std::int64_t kc, float* c,
                                        std::int64_t ldc, std::int64_t cols, bool load) {
  constexpr int NR = NV * W;
  V acc[R][NV];
  float edge[R][NR];
  const bool full = cols == NR;
  if (load) {
    if (!full) {
      for (int r = 0; r < R; ++r)
        for (int q = 0; q < NR; ++q) edge[r][q] = q < cols ? c[r * ldc + q] : 0.0f;
    }
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int q = 0; q < NV; ++q) std::memcpy(&acc[r][q], full ? c + r * ldc + q * W : &edge[r][q * W], sizeof(V));
  } else {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int q = 0; q < NV; ++q) acc[r][q] = V{};
  }
  for (std::int64_t p = 0; p < kc; ++p) {
    V bv[NV];
#pragma GCC unroll 4
    for (int q = 0; q < NV; ++q) std::memcpy(&bv[q], panel + p * NR + q * W, sizeof(V));
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) {
      const float x = a[r * lda + p];
#pragma GCC unroll 4
      for (int q = 0; q < NV; ++q) acc[r][q] = acc[r][q] + bv[q] * x;
    }
  }
  if (full) {
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
      for (int q = 0; q < NV; ++q) std::memcpy(c + r * ldc + q * W, &acc[r][q], sizeof(V));
    return;
  }
  for (int r = 0; r < R; ++r) {
    for (int q = 0; q < NV; ++q) std::memcpy(&edge[r][q * W], &acc[r][q], sizeof(V));
    for (std::int64_t q = 0; q < cols; ++q) c[r * ldc + q] = edge[r][q];
  }
}

// A few rows times B as it lies (k × n), B read once per group of up to four rows, row after row
// as it lies in memory, as a decoder's single token or a recurrent layer's step needs: the rows
// of C hold the running sums, each element still summed in the order of p.
template <class V, int W, int R>
[[gnu::always_inline]] inline void streamRows(std::int64_t n, std::int64_t k, const float* a, std::int64_t lda,
                                              const float* b, std::int64_t ldb, float* c, std::int64_t ldc) {
  for (std::int64_t p = 0; p < k; ++p) {
    const float* bp = b + p * ldb;
    float x[R];
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) x[r] = a[r * lda + p];
    std::int64_t j = 0;
    for (; j + W <= n; j += W) {
      V bv;
      std::memcpy(&bv, bp + j, sizeof(V));
#pragma GCC unroll 4
      for (int r = 0; r < R; ++r) {
        V cv;
        std::memcpy(&cv, c + r * ldc + j, sizeof(V));
        cv = cv + bv * x[r];
        std::memcpy(c + r * ldc + j, &cv, sizeof(V));
      }
    }
    for (; j < n; ++j)
      for (int r = 0; r < R; ++r) c[r * ldc + j] = c[r * ldc + j] + x[r] * bp[j];
  }
}

template <class V, int W>
[[gnu::always_inline]] inline void fewRows(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                                           std::int64_t lda, const float* b, std::int64_t ldb, float* c,
                                           std::int64_t ldc, bool accumulate) {
  if (!accumulate)
    for (std::int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
  for (std::int64_t i = 0; i < m; i += 4) {
    const float* ai = a + i * lda;
    float* ci = c + i * ldc;
    switch (std::min<std::int64_t>(4, m - i)) {
      case 1: streamRows<V, W, 1>(n, k, ai, lda, b, ldb, ci, ldc); break;
      case 2: streamRows<V, W, 2>(n, k, ai, lda, b, ldb, ci, ldc); break;
      case 3: streamRows<V, W, 3>(n, k, ai, lda, b, ldb, ci, ldc); break;
      default: streamRows<V, W, 4>(n, k, ai, lda, b, ldb, ci, ldc); break;
    }
  }
}

// Rows up to this many are streamed past B; more are worth packing B into panels for.
constexpr std::int64_t kStreamRows = 16;

// B (k × n, or n × k when `transB`) in panels of NR columns, [panel][k][NR], the last panel's
// missing columns zero.
template <int NR>
void packPanels(std::int64_t n, std::int64_t k, const float* b, std::int64_t ldb, bool transB, float* packed) {
  const std::int64_t panels = (n + NR - 1) / NR;
  std::fill(packed, packed + panels * k * NR, 0.0f);
  for (std::int64_t pj = 0; pj < panels; ++pj) {
    float* dst = packed + pj * k * NR;
    const std::int64_t j0 = pj * NR, cols = std::min<std::int64_t>(NR, n - j0);
    if (transB) {
      for (std::int64_t q = 0; q < cols; ++q) {
        const float* src = b + (j0 + q) * ldb;
        for (std::int64_t p = 0; p < k; ++p) dst[p * NR + q] = src[p];
      }
    } else {
      for (std::int64_t p = 0; p < k; ++p) std::memcpy(dst + p * NR, b + p * ldb + j0, static_cast<std::size_t>(cols) * sizeof(float));
    }
  }
}

// A (m × k) times B packed in panels of NV·W columns into C.
template <class V, int W, int NV, int MR>
[[gnu::always_inline]] inline void panelProduct(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                                                std::int64_t lda, const float* packed, float* c, std::int64_t ldc,
                                                bool accumulate) {
  constexpr int NR = NV * W;
  const std::int64_t panels = (n + NR - 1) / NR;
  for (std::int64_t i0 = 0; i0 < m; i0 += kMc) {
    const std::int64_t mc = std::min(kMc, m - i0);
    for (std::int64_t pj = 0; pj < panels; ++pj) {
      const std::int64_t j0 = pj * NR, cols = std::min<std::int64_t>(NR, n - j0);
      for (std::int64_t p0 = 0; p0 < k; p0 += kKc) {
        const std::int64_t kc = std::min(kKc, k - p0);
        const float* panel = packed + pj * k * NR + p0 * NR;
        const bool load = accumulate || p0 > 0;
        for (std::int64_t i = i0; i < i0 + mc; i += MR) {
          const float* ai = a + i * lda + p0;
          float* ci = c + i * ldc + j0;
          switch (std::min<std::int64_t>(MR, i0 + mc - i)) {
            case 1: tile<V, W, NV, 1>(ai, lda, panel, kc, ci, ldc, cols, load); break;
            case 2: tile<V, W, NV, 2>(ai, lda, panel, kc, ci, ldc, cols, load); break;
            case 3: tile<V, W, NV, 3>(ai, lda, panel, kc, ci, ldc, cols, load); break;
            case 4: if constexpr (MR >= 4) tile<V, W, NV, 4>(ai, lda, panel, kc, ci, ldc, cols, load); break;
            case 5: if constexpr (MR >= 5) tile<V, W, NV, 5>(ai, lda, panel, kc, ci, ldc, cols, load); break;
            default: if constexpr (MR >= 6) tile<V, W, NV, 6>(ai, lda, panel, kc, ci, ldc, cols, load); break;
          }
        }
      }
    }
  }
}

template <class V, int W, int NV, int MR>
[[gnu::always_inline]] inline void product(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                                           std::int64_t lda, const float* b, std::int64_t ldb, bool transB, float* c,
                                           std::int64_t ldc, bool accumulate) {
  if (m <= kStreamRows && !transB) return fewRows<V, W>(m, n, k, a, lda, b, ldb, c, ldc, accumulate);
  constexpr int NR = NV * W;
  thread_local std::vector<float> packed;
  packed.resize(static_cast<std::size_t>((n + NR - 1) / NR * k * NR));
  packPanels<NR>(n, k, b, ldb, transB, packed.data());
  panelProduct<V, W, NV, MR>(m, n, k, a, lda, packed.data(), c, ldc, accumulate);
}

typedef float F4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef float F16 __attribute__((vector_size(64)));

void productPlain(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                  std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  product<F4, 4, 2, 6>(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void productAvx2(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                                                 std::int64_t lda, const float* b, std::int64_t ldb, bool transB,
                                                 float* c, std::int64_t ldc, bool accumulate) {
  product<F8, 8, 2, 6>(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}

__attribute__((target("avx512f"))) void productAvx512(std::int64_t m, std::int64_t n, std::int64_t k, const float* a,
                                                      std::int64_t lda, const float* b, std::int64_t ldb, bool transB,
                                                      float* c, std::int64_t ldc, bool accumulate) {
  product<F16, 16, 2, 6>(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}
#endif

// Products with a matrix packed once (PackedMatrix): panels of the same width on every path, each
// path taking a panel's row in as many vectors as it needs.
static_assert(PackedMatrix::width == 16);

void packedPlain(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c, std::int64_t ldc,
                 bool accumulate) {
  panelProduct<F4, 4, 4, 3>(m, b.n, b.k, a, lda, b.panels.data(), c, ldc, accumulate);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void packedAvx2(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b,
                                                float* c, std::int64_t ldc, bool accumulate) {
  panelProduct<F8, 8, 2, 6>(m, b.n, b.k, a, lda, b.panels.data(), c, ldc, accumulate);
}

__attribute__((target("avx512f"))) void packedAvx512(std::int64_t m, const float* a, std::int64_t lda,
                                                     const PackedMatrix& b, float* c, std::int64_t ldc, bool accumulate) {
  panelProduct<F16, 16, 1, 6>(m, b.n, b.k, a, lda, b.panels.data(), c, ldc, accumulate);
}
#endif

bool emptyProduct(std::int64_t m, std::int64_t n, std::int64_t k, float* c, std::int64_t ldc, bool accumulate) {
  if (m <= 0 || n <= 0) return true;
  if (k > 0) return false;
  if (!accumulate)
    for (std::int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
  return true;
}

}  // namespace

PackedMatrix pack(std::int64_t k, std::int64_t n, const float* b, std::int64_t ldb, bool transB) {
  PackedMatrix p;
  p.k = std::max<std::int64_t>(k, 0);
  p.n = std::max<std::int64_t>(n, 0);
  p.panels.resize(static_cast<std::size_t>((p.n + PackedMatrix::width - 1) / PackedMatrix::width * p.k * PackedMatrix::width));
  if (!p.panels.empty()) packPanels<PackedMatrix::width>(p.n, p.k, b, ldb, transB, p.panels.data());
  return p;
}

void gemm(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c, std::int64_t ldc,
          bool accumulate) {
  if (emptyProduct(m, b.n, b.k, c, ldc, accumulate)) return;
#if defined(__x86_64__)
  switch (active()) {
    case Path::avx512: return packedAvx512(m, a, lda, b, c, ldc, accumulate);
    case Path::avx2: return packedAvx2(m, a, lda, b, c, ldc, accumulate);
    case Path::plain: break;
  }
#endif
  packedPlain(m, a, lda, b, c, ldc, accumulate);
}

namespace internal {
void gemmWideTiles(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  if (m <= 0 || n <= 0 || k <= 0) return gemm(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
  product<F16, 16, 2, 6>(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}
void gemmPackedWideTiles(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c,
                         std::int64_t ldc, bool accumulate) {
  if (emptyProduct(m, b.n, b.k, c, ldc, accumulate)) return;
  panelProduct<F16, 16, 1, 6>(m, b.n, b.k, a, lda, b.panels.data(), c, ldc, accumulate);
}
}  // namespace internal

void gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  if (emptyProduct(m, n, k, c, ldc, accumulate)) return;
#if defined(__x86_64__)
  switch (active()) {
    case Path::avx512: return productAvx512(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
    case Path::avx2: return productAvx2(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
    case Path::plain: break;
  }
#endif
  productPlain(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}

}  // namespace simd
