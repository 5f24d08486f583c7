// Matrix products of the inference runtime, through OpenBLAS on one thread: row-major,
// C[m×n] = A[m×k] · B[k×n] (B transposed when `transB`, then given as [n×k]).
#pragma once

#include <cstddef>
#include <cstdint>

namespace nn {

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate = false);

// The runtime computes on the caller's thread: OpenBLAS is told to use one thread, unless
// QUORVANE_NN_THREADS asks for more. Called once before the first product.
void useComputeThreads();

// The same product over dense row-major matrices: out (m x n) = a (m x k) times b (k x n), or times
// the transpose of b when `bt` (b is then n x k); added to what out holds when `accumulate`.
inline void matmul(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t k,
                   bool bt, bool accumulate = false) {
  useComputeThreads();
  const auto M = static_cast<std::int64_t>(m), N = static_cast<std::int64_t>(n), K = static_cast<std::int64_t>(k);
  sgemm(M, N, K, a, K, b, bt ? K : N, bt, out, N, accumulate);
}

}  // namespace nn
