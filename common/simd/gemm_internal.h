// For simd_test only: the avx512 path's tiling (sixteen columns a vector, panels of 32, tiles of
// six rows) compiled for the baseline processor, so a machine without AVX-512 checks that
// layout's sums too.
#pragma once

#include <cstdint>

#include "simd/gemm.h"

namespace simd::internal {

void gemmWideTiles(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
                   std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate);
// The avx512 path's products with a packed matrix (one vector a panel's row, tiles of six rows).
void gemmPackedWideTiles(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c,
                         std::int64_t ldc, bool accumulate);

}  // namespace simd::internal
