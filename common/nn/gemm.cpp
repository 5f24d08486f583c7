/*
 * Multiplies matrices in two ways: sgemm forwards float products unchanged to simd::gemm, while
 * the other functions multiply by 8-bit weights packed beforehand. A pack function arranges the
 * weights in blocks of 32 columns, and the matching product picks the AVX2 or the plain kernel on
 * each call. Kernels compute whole blocks and copy out only the columns that exist. The integer
 * and float layouts differ and PackedBytes does not record which one it holds, so a matrix must go
 * to the product it was packed for.
 */
#include "gemm.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "simd/gemm.h"
#include "simd/simd.h"

namespace nn {

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  simd::gemm(m, n, k, a, lda, b, ldb, transB, c, ldc, accumulate);
}

}  // namespace nn

namespace nn {

namespace {

// Columns are taken 32 at a time; a block's columns past n hold the zero point, so they add 0.
constexpr std::int64_t kBlock = 32;

// A signed -128 becomes 0, 0 becomes 128 and 127 becomes 255. As the zero point moves by the same
// 128, each difference b - zero stays what it was.
std::uint8_t byteAt(const std::uint8_t* b, bool isSigned, std::int64_t at) {
  // Signed bytes are stored offset by 128, their zero point with them, so one kernel reads both.
  return isSigned ? static_cast<std::uint8_t>(static_cast<std::int8_t>(b[at]) + 128) : b[at];
}

// The AVX2 kernels serve the avx512 path too: these products have no wider kernel.
bool hasAvx2() { return simd::active() != simd::Path::plain; }

// ---- integer products: blocks of 32 columns, rows by pairs, [block][k / 2][column][2] ----------

void integerPlain(std::int64_t m, const std::uint8_t* a, int aZero, const PackedBytes& b, std::int32_t* out) {
  // Rows of B are taken in pairs, rounded up: k = 5 gives 3 pairs, the last one half padding.
  const std::int64_t kp = (b.k + 1) / 2;
  for (std::int64_t i = 0; i < m; ++i) {
    const std::uint8_t* row = a + i * b.k;
    for (std::int64_t j0 = 0; j0 < b.n; j0 += kBlock) {
      const std::uint8_t* w = b.data.data() + (j0 / kBlock) * kp * kBlock * 2;
      std::int32_t acc[kBlock] = {};
      for (std::int64_t p = 0; p < kp; ++p) {
        const int x0 = row[2 * p] - aZero;
        // With odd k the last pair has no second value in this row; reading it would run into the
        // next row of a, or past its end.
        const int x1 = 2 * p + 1 < b.k ? row[2 * p + 1] - aZero : 0;
        for (std::int64_t c = 0; c < kBlock; ++c)
          acc[c] += x0 * (w[(p * kBlock + c) * 2] - b.zero) + x1 * (w[(p * kBlock + c) * 2 + 1] - b.zero);
      }
      for (std::int64_t c = 0; c < kBlock && j0 + c < b.n; ++c) out[i * b.n + j0 + c] = acc[c];
    }
  }
}

// One block of 32 columns for R rows of centred values (pairs of rows of A as 32-bit lanes).
template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void integerBlockAvx2(const std::int16_t* centred,
                                                                               std::int64_t stride, std::int64_t kp,
                                                                               const std::uint8_t* w, int zeroPoint,
                                                                               std::int32_t* lanes) {
  const __m256i zero = _mm256_set1_epi16(static_cast<short>(zeroPoint));
  // Four vectors of eight 32-bit sums cover the 32 columns of one row.
  __m256i acc[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_setzero_si256();
  for (std::int64_t p = 0; p < kp; ++p) {
    const std::uint8_t* wp = w + p * kBlock * 2;
    __m256i wv[4];
#pragma GCC unroll 4
    // Each load takes 16 bytes, two weights for each of 8 columns, and widens them to 16 bits
    // before subtracting, so that differences can go negative.
    for (int q = 0; q < 4; ++q)
      wv[q] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp + 16 * q))), zero);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      std::int32_t pair;
      // Copies two neighbouring 16-bit values of the row as one 32-bit lane. Repeated across the
      // vector, it lets madd multiply both by a column's two weights and add the products: 3 and
      // -2 against 10 and 4 give 30 - 8 = 22.
      std::memcpy(&pair, centred + r * stride + 2 * p, 4);
      const __m256i x = _mm256_set1_epi32(pair);
#pragma GCC unroll 4
      // With zero points in 0..255 each difference lies within ±255, so one madd result is at most
      // 130050 in size and fits its 32-bit lane easily.
      for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_add_epi32(acc[r][q], _mm256_madd_epi16(x, wv[q]));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + r * kBlock + 8 * q), acc[r][q]);
}

__attribute__((target("avx2,fma"))) void integerAvx2(std::int64_t m, const std::uint8_t* a, int aZero,
                                                      const PackedBytes& b, std::int32_t* out) {
  const std::int64_t kp = (b.k + 1) / 2;
  // Up to four rows share each load of the weights.
  std::vector<std::int16_t> centred(static_cast<std::size_t>(4 * kp * 2), 0);
  for (std::int64_t i0 = 0; i0 < m; i0 += 4) {
    const std::int64_t rows = std::min<std::int64_t>(4, m - i0);
    std::fill(centred.begin(), centred.end(), 0);
    // Rows sit kp * 2 values apart, so k = 5 uses 6 slots and the sixth stays 0, pairing with the
    // padding in the weights.
    for (std::int64_t r = 0; r < rows; ++r)
      for (std::int64_t k = 0; k < b.k; ++k)
        centred[static_cast<std::size_t>(r * kp * 2 + k)] = static_cast<std::int16_t>(a[(i0 + r) * b.k + k] - aZero);
    for (std::int64_t j0 = 0; j0 < b.n; j0 += kBlock) {
      const std::uint8_t* w = b.data.data() + (j0 / kBlock) * kp * kBlock * 2;
      std::int32_t lanes[4 * kBlock];
      // Turns the row count into a template argument, so the kernel's loops over rows have a fixed
      // length. rows is 1 to 4 here, which leaves 4 for the default.
      switch (rows) {
        case 1: integerBlockAvx2<1>(centred.data(), kp * 2, kp, w, b.zero, lanes); break;
        case 2: integerBlockAvx2<2>(centred.data(), kp * 2, kp, w, b.zero, lanes); break;
        case 3: integerBlockAvx2<3>(centred.data(), kp * 2, kp, w, b.zero, lanes); break;
        default: integerBlockAvx2<4>(centred.data(), kp * 2, kp, w, b.zero, lanes); break;
      }
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < kBlock && j0 + c < b.n; ++c) out[(i0 + r) * b.n + j0 + c] = lanes[r * kBlock + c];
    }
  }
}

// ---- float products: blocks of 32 columns, [block][k][column] ---------------------------------
// Each column's sum runs over k in order, a product and then a sum rounded each time, on both
// kernels (this file is built without fused multiply-adds).

void floatPlain(std::int64_t m, const float* a, const PackedBytes& b, float scale, float* out) {
  const auto zf = static_cast<float>(b.zero);
  for (std::int64_t i = 0; i < m; ++i) {
    const float* row = a + i * b.k;
    for (std::int64_t j0 = 0; j0 < b.n; j0 += kBlock) {
      const std::uint8_t* w = b.data.data() + (j0 / kBlock) * b.k * kBlock;
      float acc[kBlock] = {};
      for (std::int64_t k = 0; k < b.k; ++k)
        for (std::int64_t c = 0; c < kBlock; ++c) acc[c] += row[k] * (static_cast<float>(w[k * kBlock + c]) - zf);
      // The scale is applied once, to the finished sum. Both kernels do this; scaling inside the
      // loop would round differently and break their agreement.
      for (std::int64_t c = 0; c < kBlock && j0 + c < b.n; ++c) out[i * b.n + j0 + c] = acc[c] * scale;
    }
  }
}

template <int R>
__attribute__((target("avx2,fma"), always_inline)) inline void floatBlockAvx2(const float* a, std::int64_t k,
                                                                             const std::uint8_t* w, float zeroPoint,
                                                                             float scale, float* lanes) {
  const __m256 zf = _mm256_set1_ps(zeroPoint);
  __m256 acc[R][4];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_setzero_ps();
  for (std::int64_t j = 0; j < k; ++j) {
    const std::uint8_t* wk = w + j * kBlock;
    __m256 wv[4];
#pragma GCC unroll 4
    // Each load reads exactly 8 bytes, one per column. Values 0 to 255 convert to float without
    // rounding.
    for (int q = 0; q < 4; ++q)
      wv[q] = _mm256_sub_ps(
          _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(wk + 8 * q)))), zf);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const __m256 x = _mm256_set1_ps(a[r * k + j]);
#pragma GCC unroll 4
      // Keep the multiply and the add separate. The target attribute permits fused instructions,
      // but a fused step rounds once instead of twice and would no longer match floatPlain.
      for (int q = 0; q < 4; ++q) acc[r][q] = _mm256_add_ps(acc[r][q], _mm256_mul_ps(x, wv[q]));
    }
  }
  const __m256 sc = _mm256_set1_ps(scale);
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r)
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) _mm256_storeu_ps(lanes + r * kBlock + 8 * q, _mm256_mul_ps(acc[r][q], sc));
}

__attribute__((target("avx2,fma"))) void floatAvx2(std::int64_t m, const float* a, const PackedBytes& b, float scale,
                                                    float* out) {
  // Two rows need 8 vectors of sums, 4 of weights, the zero point and the repeated value of a: 14
  // in all, within AVX2's 16 registers.
  for (std::int64_t i0 = 0; i0 < m; i0 += 2) {
    const std::int64_t rows = std::min<std::int64_t>(2, m - i0);
    for (std::int64_t j0 = 0; j0 < b.n; j0 += kBlock) {
      const std::uint8_t* w = b.data.data() + (j0 / kBlock) * b.k * kBlock;
      float lanes[2 * kBlock];
      if (rows == 1) floatBlockAvx2<1>(a + i0 * b.k, b.k, w, static_cast<float>(b.zero), scale, lanes);
      else floatBlockAvx2<2>(a + i0 * b.k, b.k, w, static_cast<float>(b.zero), scale, lanes);
      for (std::int64_t r = 0; r < rows; ++r)
        for (std::int64_t c = 0; c < kBlock && j0 + c < b.n; ++c) out[(i0 + r) * b.n + j0 + c] = lanes[r * kBlock + c];
    }
  }
}

}  // namespace

PackedBytes packForIntegerProduct(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, int zero) {
  // The caller passes the zero point in the weights' own signedness; what is stored is already on
  // the unsigned scale the kernels read.
  PackedBytes p{k, n, isSigned ? zero + 128 : zero, {}};
  const std::int64_t kp = (k + 1) / 2, blocks = (n + kBlock - 1) / kBlock;
  // Filling with the zero point first covers both kinds of padding, the columns past n and the
  // missing second row when k is odd.
  p.data.assign(static_cast<std::size_t>(blocks * kp * kBlock * 2), static_cast<std::uint8_t>(p.zero));
  // The two weights of a column's row pair end up side by side. With k = 5 and n = 40, row 3 of
  // column 35 is in block 1, pair 1, column 3, second place: ((1 * 3 * 32 + 1 * 32 + 3) * 2 + 1) =
  // 263.
  for (std::int64_t r = 0; r < k; ++r)
    for (std::int64_t j = 0; j < n; ++j)
      p.data[static_cast<std::size_t>(((j / kBlock) * kp * kBlock + (r / 2) * kBlock + j % kBlock) * 2 + r % 2)] =
          byteAt(b, isSigned, r * n + j);
  return p;
}

// Expects a as m dense rows of b.k bytes and overwrites out, m dense rows of b.n sums; nothing is
// accumulated.
void integerProduct(std::int64_t m, const std::uint8_t* a, int aZero, const PackedBytes& b, std::int32_t* out) {
  if (hasAvx2()) integerAvx2(m, a, aZero, b, out);
  else integerPlain(m, a, aZero, b, out);
}

PackedBytes packForFloatProduct(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, int zero) {
  PackedBytes p{k, n, isSigned ? zero + 128 : zero, {}};
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  p.data.assign(static_cast<std::size_t>(blocks * k * kBlock), static_cast<std::uint8_t>(p.zero));
  // Rows are not paired here, so a row of a block is 32 consecutive bytes. With k = 5 and n = 40,
  // row 3 of column 35 lands at 1 * 5 * 32 + 3 * 32 + 3 = 259.
  for (std::int64_t r = 0; r < k; ++r)
    for (std::int64_t j = 0; j < n; ++j)
      p.data[static_cast<std::size_t>((j / kBlock) * k * kBlock + r * kBlock + j % kBlock)] = byteAt(b, isSigned, r * n + j);
  return p;
}

// Overwrites out, using one scale for the whole matrix. If k is 0 the sums keep their initial 0.
void dequantizedProduct(std::int64_t m, const float* a, const PackedBytes& b, float scale, float* out) {
  if (hasAvx2()) floatAvx2(m, a, b, scale, out);
  else floatPlain(m, a, b, scale, out);
}

}  // namespace nn
