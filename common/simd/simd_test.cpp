#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "simd/gemm.h"
#include "simd/gemm_internal.h"
#include "simd/simd.h"

namespace {

std::vector<simd::Path> pathsHere() {
  std::vector<simd::Path> out;
  for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512})
    if (simd::supported(p)) out.push_back(p);
  return out;
}

TEST(Simd, NamesAndTheProcessorsPaths) {
  for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512}) EXPECT_EQ(simd::parse(simd::name(p)), p);
  EXPECT_FALSE(simd::parse("sse"));
  EXPECT_FALSE(simd::parse(""));
  EXPECT_TRUE(simd::supported(simd::Path::plain));
  EXPECT_TRUE(simd::supported(simd::widest()));
  EXPECT_TRUE(simd::supported(simd::active()));
  for (simd::Path p : {simd::Path::plain, simd::Path::avx2, simd::Path::avx512}) {
    const auto before = simd::active();
    const auto prev = simd::useForTesting(p);
    EXPECT_EQ(prev.has_value(), simd::supported(p));
    if (prev) {
      EXPECT_EQ(simd::active(), p);
      simd::useForTesting(*prev);
    }
    EXPECT_EQ(simd::active(), before);
  }
}

// Every element as the header states it: from 0 (or C), each product rounded, then each sum, in
// the order of p. Written as two statements so nothing fuses them.
void reference(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
               std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t j = 0; j < n; ++j) {
      volatile float s = accumulate ? c[i * ldc + j] : 0.0f;
      for (std::int64_t p = 0; p < k; ++p) {
        volatile float prod = a[i * lda + p] * (transB ? b[j * ldb + p] : b[p * ldb + j]);
        s = s + prod;
      }
      c[i * ldc + j] = s;
    }
}

void expectSameBits(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::memcmp(&got[i], &want[i], 4) != 0) {
      ADD_FAILURE() << "element " << i << ": " << got[i] << " where " << want[i];
      return;
    }
}

TEST(Simd, ProductsSumEveryElementInOneOrderOnEveryPath) {
  struct Case {
    std::int64_t m, n, k;
    bool transB, accumulate;
    std::int64_t pad;  // extra row stride of A, B and C
  };
  // A few rows (streamed past B) and more (B packed), rows and columns off every tile and panel, sums
  // longer than one block of rows of B, nothing to sum, strides wider than the rows.
  const Case cases[] = {{1, 1, 1, false, false, 0},   {1, 77, 300, false, false, 0}, {2, 50, 9, false, true, 3},
                        {3, 7, 5, true, false, 0},    {7, 33, 513, false, false, 2}, {13, 49, 64, true, true, 1},
                        {100, 24, 600, true, false, 0}, {97, 100, 31, false, true, 0}, {5, 3, 0, false, false, 0},
                        {4, 6, 0, true, true, 0},     {1, 5, 4, true, false, 0},     {0, 5, 4, false, false, 0},
                        {6, 0, 4, false, false, 0},   {12, 40, 20, false, true, 1}, {17, 30, 300, false, false, 0},
                        {16, 9, 3, false, false, 0}};
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (const Case& t : cases) {
    SCOPED_TRACE(::testing::Message() << t.m << "x" << t.n << "x" << t.k << (t.transB ? " transposed" : "")
                                      << (t.accumulate ? " accumulating" : ""));
    const std::int64_t lda = t.k + t.pad, ldb = (t.transB ? t.k : t.n) + t.pad, ldc = t.n + t.pad;
    std::vector<float> a(static_cast<std::size_t>(std::max<std::int64_t>(t.m * lda, 1)));
    std::vector<float> b(static_cast<std::size_t>(std::max<std::int64_t>((t.transB ? t.n : t.k) * ldb, 1)));
    std::vector<float> c0(static_cast<std::size_t>(std::max<std::int64_t>(t.m * ldc, 1)));
    for (auto* v : {&a, &b, &c0})
      for (float& x : *v) x = normal(rng);
    // Equal rows of A and equal columns of B far apart: their products must be equal too.
    if (t.m > 3 && t.k > 0) std::memcpy(a.data() + (t.m - 1) * lda, a.data(), static_cast<std::size_t>(t.k) * 4);
    std::vector<float> want = c0;
    reference(t.m, t.n, t.k, a.data(), lda, b.data(), ldb, t.transB, want.data(), ldc, t.accumulate);
    for (simd::Path p : pathsHere()) {
      SCOPED_TRACE(simd::name(p));
      const auto prev = simd::useForTesting(p);
      std::vector<float> got = c0;
      simd::gemm(t.m, t.n, t.k, a.data(), lda, b.data(), ldb, t.transB, got.data(), ldc, t.accumulate);
      // B packed once, then used by two products: the same bits as the product that packs it.
      const auto packed = simd::pack(t.k, t.n, b.data(), ldb, t.transB);
      for (int use = 0; use < 2; ++use) {
        SCOPED_TRACE(::testing::Message() << "packed, use " << use);
        std::vector<float> again = c0;
        simd::gemm(t.m, a.data(), lda, packed, again.data(), ldc, t.accumulate);
        expectSameBits(again, want);
      }
      simd::useForTesting(*prev);
      expectSameBits(got, want);
    }
    // A matrix packed on one path serves every other.
    if (pathsHere().size() > 1) {
      const auto prev = simd::useForTesting(simd::Path::plain);
      const auto packed = simd::pack(t.k, t.n, b.data(), ldb, t.transB);
      simd::useForTesting(*prev);
      std::vector<float> got = c0;
      simd::gemm(t.m, a.data(), lda, packed, got.data(), ldc, t.accumulate);
      SCOPED_TRACE("packed on the plain path");
      expectSameBits(got, want);
    }
    // The avx512 path's tiles, on any processor.
    std::vector<float> wide = c0;
    simd::internal::gemmWideTiles(t.m, t.n, t.k, a.data(), lda, b.data(), ldb, t.transB, wide.data(), ldc, t.accumulate);
    SCOPED_TRACE("avx512 tiles");
    expectSameBits(wide, want);
    std::vector<float> widePacked = c0;
    simd::internal::gemmPackedWideTiles(t.m, a.data(), lda, simd::pack(t.k, t.n, b.data(), ldb, t.transB),
                                        widePacked.data(), ldc, t.accumulate);
    expectSameBits(widePacked, want);
  }
}

}  // namespace
