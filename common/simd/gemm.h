// Float matrix products whose every element is summed in one fixed order, whichever vector path
// runs them (simd.h): c = (accumulate ? c : 0), then c = c + a[i][p] · b[p][j] for p = 0, 1, …,
// k − 1, each product and each sum rounded to float (no fused multiply-add). The paths differ
// only in how many elements they work on at once, so a product gives the same bits on every
// processor, and an equal row gives an equal result wherever it sits in a matrix. Single-threaded,
// on the caller's thread.
#pragma once

#include <cstdint>

namespace simd {

// Row-major C (m × n, row stride ldc) = A (m × k, lda) · B (k × n, ldb), or times the transpose of
// B when `transB` (B then n × k); added to what C holds when `accumulate`.
void gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate = false);

}  // namespace simd
