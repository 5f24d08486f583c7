// Matrix products of the inference runtime, on the caller's thread: float products row-major,
// C[m×n] = A[m×k] · B[k×n] (B transposed when `transB`, then given as [n×k]), each element summed
// in one fixed order on every vector path (simd/gemm.h); products with 8-bit weight matrices by
// kernels of our own (AVX2 where the switch of simd.h allows it, plain loops that give the same
// bits elsewhere).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nn {

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate = false);

// The same product over dense row-major matrices: out (m x n) = a (m x k) times b (k x n), or times
// the transpose of b when `bt` (b is then n x k); added to what out holds when `accumulate`.
inline void matmul(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t k,
                   bool bt, bool accumulate = false) {
  const auto M = static_cast<std::int64_t>(m), N = static_cast<std::int64_t>(n), K = static_cast<std::int64_t>(k);
  sgemm(M, N, K, a, K, b, bt ? K : N, bt, out, N, accumulate);
}

// An 8-bit weight matrix B (k x n, row-major, unsigned or signed, one zero point) laid out for
// products with a few rows at a time: the decoder of a speech model multiplies one token's
// values by every weight matrix at every step, so reading the weights as bytes, not as floats,
// is what its speed comes down to.
struct PackedBytes {
  std::int64_t k = 0, n = 0;
  int zero = 0;
  std::vector<std::uint8_t> data;
};

// For exact integer products: out (m x n, int32) = sum over k of (a - aZero)(b - zero), a being
// unsigned bytes.
PackedBytes packForIntegerProduct(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, int zero);
void integerProduct(std::int64_t m, const std::uint8_t* a, int aZero, const PackedBytes& b, std::int32_t* out);

// For float products with dequantised weights: out (m x n) = scale * sum over k of a (b - zero).
PackedBytes packForFloatProduct(const std::uint8_t* b, bool isSigned, std::int64_t k, std::int64_t n, int zero);
void dequantizedProduct(std::int64_t m, const float* a, const PackedBytes& b, float scale, float* out);

}  // namespace nn
