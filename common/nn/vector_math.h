// Element-wise functions of the inference runtime over contiguous floats: exp, erf, tanh and the
// sigmoid as straight-line arithmetic of their own (no library call, no relaxed floating-point
// rules), which the compiler turns into vector code and which gives the same bits on every
// processor and every vector path. In a speech model's attention and activations they would
// otherwise cost as much as the matrix products. Finite inputs give finite results at every
// magnitude (Sigmoid(−100) is a tiny positive number, Softmax of huge logits a distribution);
// NaN stays NaN. Internal to common/nn.
#pragma once

#include <cstdint>

namespace nn {

// Each of `rows` rows of `dim` values to its softmax (the largest value taken off first, the
// exponentials summed in order).
void softmaxRows(const float* in, float* out, std::int64_t rows, std::int64_t dim);

void expOf(const float* in, float* out, std::int64_t n);
void erfOf(const float* in, float* out, std::int64_t n);
void tanhOf(const float* in, float* out, std::int64_t n);
void sigmoidOf(const float* in, float* out, std::int64_t n);

}  // namespace nn
