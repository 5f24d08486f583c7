#include "vector_math.h"

#include <cmath>

namespace nn {

// This file is built with -ffast-math, which lets the compiler call the vector forms of exp, erf
// and tanh. The inputs are finite: a masked score is the lowest float, never minus infinity.
void softmaxRows(const float* in, float* out, std::int64_t rows, std::int64_t dim) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* p = in + r * dim;
    float* q = out + r * dim;
    float mx = p[0];
    for (std::int64_t k = 1; k < dim; ++k) mx = p[k] > mx ? p[k] : mx;
    float sum = 0;
    for (std::int64_t k = 0; k < dim; ++k) {
      q[k] = std::exp(p[k] - mx);
      sum += q[k];
    }
    const float inv = 1.0f / sum;
    for (std::int64_t k = 0; k < dim; ++k) q[k] *= inv;
  }
}

void erfOf(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = std::erf(in[k]);
}

void tanhOf(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = std::tanh(in[k]);
}

void sigmoidOf(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = 1.0f / (1.0f + std::exp(-in[k]));
}

}  // namespace nn
