// Matrix products of the inference runtime: OpenBLAS's single-precision product, on one thread
// (the callers already run on threads of their own; a pool of library threads would only
// contend with them, and one thread keeps every result the same from run to run).
#pragma once

#include <cstddef>

namespace nn {

// out (m x n, row-major) = a (m x k) times b (k x n), or times the transpose of b when `bt` (b is
// then n x k); added to what out holds when `accumulate`.
void matmul(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t k, bool bt,
            bool accumulate = false);

}  // namespace nn
