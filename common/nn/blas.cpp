/*
 * Runs each product as one OpenBLAS call, after limiting the library to a single thread on first
 * use.
 */
#include "nn/blas.h"

#include <cblas.h>

#include <mutex>

extern "C" void openblas_set_num_threads(int);

namespace nn {

void matmul(const float* a, const float* b, float* out, std::size_t m, std::size_t n, std::size_t k, bool bt,
            bool accumulate) {
  static std::once_flag one_thread;
  std::call_once(one_thread, [] { openblas_set_num_threads(1); });
  if (m == 0 || n == 0) return;
  // Leading dimensions are row lengths here: b's rows hold k values when transposed, else n.
  cblas_sgemm(CblasRowMajor, CblasNoTrans, bt ? CblasTrans : CblasNoTrans, static_cast<blasint>(m),
              static_cast<blasint>(n), static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), b,
              static_cast<blasint>(bt ? k : n), accumulate ? 1.0f : 0.0f, out, static_cast<blasint>(n));
}

}  // namespace nn
