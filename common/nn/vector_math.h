// Element-wise functions of the inference runtime over contiguous floats, as vector code (the C
// library's vector exp, erf and tanh): in a speech model's attention and activations they would
// otherwise cost as much as the matrix products. Internal to common/nn.
#pragma once

#include <cstdint>

namespace nn {

// Each of `rows` rows of `dim` values to its softmax (the largest value taken off first).
void softmaxRows(const float* in, float* out, std::int64_t rows, std::int64_t dim);

void erfOf(const float* in, float* out, std::int64_t n);
void tanhOf(const float* in, float* out, std::int64_t n);
void sigmoidOf(const float* in, float* out, std::int64_t n);

}  // namespace nn
