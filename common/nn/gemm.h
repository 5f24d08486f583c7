// Matrix products of the inference runtime, through OpenBLAS on one thread: row-major,
// C[m×n] = A[m×k] · B[k×n] (B transposed when `transB`, then given as [n×k]).
#pragma once

#include <cstdint>

namespace nn {

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate = false);

// The runtime computes on the caller's thread: OpenBLAS is told to use one thread, unless
// QUORVANE_NN_THREADS asks for more. Called once before the first product.
void useComputeThreads();

}  // namespace nn
