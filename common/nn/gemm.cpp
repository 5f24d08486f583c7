#include "gemm.h"

#include <cblas.h>

#include <cstdlib>
#include <mutex>

namespace nn {

void useComputeThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    int threads = 1;
    if (const char* v = std::getenv("QUORVANE_NN_THREADS"); v && *v) {
      const int n = std::atoi(v);
      if (n > 0 && n <= 64) threads = n;
    }
    openblas_set_num_threads(threads);
  });
}

void sgemm(std::int64_t m, std::int64_t n, std::int64_t k, const float* a, std::int64_t lda, const float* b,
           std::int64_t ldb, bool transB, float* c, std::int64_t ldc, bool accumulate) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    if (!accumulate)
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) c[i * ldc + j] = 0;
    return;
  }
  // A few rows: one pass over B per row, without the packing a full product pays for.
  if (m <= 2) {
    for (std::int64_t i = 0; i < m; ++i)
      cblas_sgemv(CblasRowMajor, transB ? CblasNoTrans : CblasTrans, static_cast<blasint>(transB ? n : k),
                  static_cast<blasint>(transB ? k : n), 1.0f, b, static_cast<blasint>(ldb), a + i * lda, 1,
                  accumulate ? 1.0f : 0.0f, c + i * ldc, 1);
    return;
  }
  cblas_sgemm(CblasRowMajor, CblasNoTrans, transB ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(lda), b,
              static_cast<blasint>(ldb), accumulate ? 1.0f : 0.0f, c, static_cast<blasint>(ldc));
}

}  // namespace nn
