// Float matrix products whose every element is summed in one fixed order, whichever vector path
// runs them (simd.h): c = (accumulate ? c : 0), then c = c + a[i][p] · b[p][j] for p = 0, 1, …,
// k − 1, each product and each sum rounded to float (no fused multiply-add). The paths differ
// only in how many elements they work on at once, so a product gives the same bits on every
// processor, and an equal row gives an equal result wherever it sits in a matrix. Single-threaded,
// on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace simd {

// Row-major C (m × n, row stride ldc) = A (m × k, lda) · B (k × n, ldb), or times the transpose of
// B when `transB` (B then n × k); added to what C holds when `accumulate`.
void gemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
          std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate = false);

// B laid out once for many products with it (a recurrent layer's weights, multiplied at every
// step): gemm above copies B into this layout on every call. The layout is the same on every
// path, so one packed matrix serves whichever path runs.
struct PackedMatrix {
  static constexpr int width = 16;  // columns per panel
  // A panel's row is one cache line: on a line's boundary, no load of it is split across two.
  template <class T>
  struct LineAligned {
    using value_type = T;
    static constexpr std::align_val_t line{64};
    LineAligned() = default;
    template <class U>
    LineAligned(const LineAligned<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), line)); }
    void deallocate(T* p, std::size_t) { ::operator delete(p, line); }
    bool operator==(const LineAligned&) const = default;
  };
  std::int64_t k = 0, n = 0;
  std::vector<float, LineAligned<float>> panels;  // [panel][k][width], the last panel's missing columns zero
};

// B as gemm takes it: k × n (row stride ldb), or n × k when `transB`.
PackedMatrix pack(std::int64_t k, std::int64_t n, const float* b, std::int64_t ldb, bool transB);

// C (m × b.n) = A (m × b.k) · B, added to C when `accumulate`: the same bits as gemm gives with the
// B that was packed.
void gemm(std::int64_t m, const float* a, std::int64_t lda, const PackedMatrix& b, float* c, std::int64_t ldc,
          bool accumulate = false);

}  // namespace simd
