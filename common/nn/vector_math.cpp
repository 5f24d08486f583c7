#include "vector_math.h"

#include <bit>
#include <cstring>

#include "simd/simd.h"

// Built with -O3, -ffp-contract=off and -fno-trapping-math (which only lets both sides of a
// choice be computed, so the loops become vector code): every loop below is the same arithmetic on every
// machine, one rounding per operation, so vector code and a plain loop give equal bits.

namespace nn {
namespace {

// e^x to about one unit in the last place: x = n·ln 2 + r with |r| ≤ ln 2 / 2, a degree-6
// polynomial for e^r, then 2^n from its exponent bits. Below −87.3 the result is 0 (the smallest
// normal float is e^−87.34), above 88.3 it is held at e^88.3; NaN gives NaN.
[[gnu::always_inline]] inline float expScalar(float x) {
  const float lo = -87.33f, hi = 88.3f;
  const float c = x < lo ? lo : (x > hi ? hi : x);
  constexpr float kRound = 12582912.0f;  // 1.5 · 2^23: adding and taking it off rounds to an integer
  const float n = (c * 1.44269504088896341f + kRound) - kRound;
  float r = c - n * 0.693359375f;  // ln 2 in two parts, the first exact in few bits
  r = r - n * -2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = (p * (r * r) + r) + 1.0f;
  const float whole = n == n ? n : 0.0f;  // NaN stays in y, not in the exponent's conversion
  const auto bits = static_cast<std::uint32_t>(static_cast<std::int32_t>(whole) + 127) << 23;
  const float v = y * std::bit_cast<float>(bits);
  return x < lo ? 0.0f : v;
}

// 1 / (1 + e^−x) with e^−|x|, so neither side overflows: e^x / (1 + e^x) below 0.
[[gnu::always_inline]] inline float sigmoidScalar(float x) {
  const float ax = x < 0.0f ? -x : x;
  const float e = expScalar(-ax);
  const float s = 1.0f / (1.0f + e);
  return x < 0.0f ? e * s : s;
}

// tanh: an odd polynomial near 0, where 1 − 2/(e^2|x| + 1) would lose the digits of small values;
// ±1 past 9.1, where the float is 1 already.
[[gnu::always_inline]] inline float tanhScalar(float x) {
  const float ax = x < 0.0f ? -x : x;
  const float z = x * x;
  float p = -5.70498872745e-3f;
  p = p * z + 2.06390887954e-2f;
  p = p * z - 5.37397155531e-2f;
  p = p * z + 1.33314422036e-1f;
  p = p * z - 3.33332819422e-1f;
  const float small = (p * z) * x + x;
  const float e = expScalar(-2.0f * (ax > 9.1f ? 9.1f : ax));
  const float t = (1.0f - e) / (1.0f + e);
  const float big = x < 0.0f ? -t : t;
  return ax < 0.625f ? small : big;
}

// erf: an odd polynomial below 1; above, 1 − erfc with erfc(z) = t·e^(poly(t) − z²),
// t = 1 / (1 + z/2), whose relative error is under 1.2e−7.
[[gnu::always_inline]] inline float erfScalar(float x) {
  const float ax = x < 0.0f ? -x : x;
  const float z = x * x;
  float p = 7.853861353153693e-5f;
  p = p * z - 8.010193625184903e-4f;
  p = p * z + 5.188327685732524e-3f;
  p = p * z - 2.685381193529856e-2f;
  p = p * z + 1.128358514861418e-1f;
  p = p * z - 3.761262582423300e-1f;
  p = p * z + 1.128379165726710e+0f;
  const float small = x * p;
  const float w = ax > 10.0f ? 10.0f : ax;
  const float t = 1.0f / (1.0f + 0.5f * w);
  float q = 0.17087277f;
  q = q * t - 0.82215223f;
  q = q * t + 1.48851587f;
  q = q * t - 1.13520398f;
  q = q * t + 0.27886807f;
  q = q * t - 0.18628806f;
  q = q * t + 0.09678418f;
  q = q * t + 0.37409196f;
  q = q * t + 1.00002368f;
  q = q * t - 1.26551223f;
  const float erfc = t * expScalar(q - w * w);
  const float big = 1.0f - erfc;
  return ax < 1.0f ? small : (x < 0.0f ? -big : big);
}

// The loops, the same code for each vector path: a wider path only takes more elements at once.
[[gnu::always_inline]] inline void expLoop(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = expScalar(in[k]);
}
[[gnu::always_inline]] inline void erfLoop(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = erfScalar(in[k]);
}
[[gnu::always_inline]] inline void tanhLoop(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = tanhScalar(in[k]);
}
[[gnu::always_inline]] inline void sigmoidLoop(const float* in, float* out, std::int64_t n) {
  for (std::int64_t k = 0; k < n; ++k) out[k] = sigmoidScalar(in[k]);
}
[[gnu::always_inline]] inline void softmaxLoop(const float* in, float* out, std::int64_t rows, std::int64_t dim) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* p = in + r * dim;
    float* q = out + r * dim;
    float mx = p[0];
    for (std::int64_t k = 1; k < dim; ++k) mx = p[k] > mx ? p[k] : mx;
    for (std::int64_t k = 0; k < dim; ++k) q[k] = expScalar(p[k] - mx);
    float sum = 0;
    for (std::int64_t k = 0; k < dim; ++k) sum += q[k];
    const float inv = 1.0f / sum;
    for (std::int64_t k = 0; k < dim; ++k) q[k] *= inv;
  }
}

using Unary = void (*)(const float*, float*, std::int64_t);
using Rows = void (*)(const float*, float*, std::int64_t, std::int64_t);

struct Kernels {
  Unary exp, erf, tanh, sigmoid;
  Rows softmax;
};

#define NN_VECTOR_KERNELS(NAME, ATTR)                                                                          \
  ATTR void exp##NAME(const float* i, float* o, std::int64_t n) { expLoop(i, o, n); }                          \
  ATTR void erf##NAME(const float* i, float* o, std::int64_t n) { erfLoop(i, o, n); }                          \
  ATTR void tanh##NAME(const float* i, float* o, std::int64_t n) { tanhLoop(i, o, n); }                        \
  ATTR void sigmoid##NAME(const float* i, float* o, std::int64_t n) { sigmoidLoop(i, o, n); }                  \
  ATTR void softmax##NAME(const float* i, float* o, std::int64_t r, std::int64_t d) { softmaxLoop(i, o, r, d); } \
  constexpr Kernels k##NAME = {&exp##NAME, &erf##NAME, &tanh##NAME, &sigmoid##NAME, &softmax##NAME};

NN_VECTOR_KERNELS(Plain, )
#if defined(__x86_64__)
NN_VECTOR_KERNELS(Avx2, __attribute__((target("avx2"))))
NN_VECTOR_KERNELS(Avx512, __attribute__((target("avx512f"))))
#endif
#undef NN_VECTOR_KERNELS

const Kernels& kernels() {
#if defined(__x86_64__)
  switch (simd::active()) {
    case simd::Path::avx512: return kAvx512;
    case simd::Path::avx2: return kAvx2;
    case simd::Path::plain: break;
  }
#endif
  return kPlain;
}

}  // namespace

void expOf(const float* in, float* out, std::int64_t n) { kernels().exp(in, out, n); }
void softmaxRows(const float* in, float* out, std::int64_t rows, std::int64_t dim) { kernels().softmax(in, out, rows, dim); }
void erfOf(const float* in, float* out, std::int64_t n) { kernels().erf(in, out, n); }
void tanhOf(const float* in, float* out, std::int64_t n) { kernels().tanh(in, out, n); }
void sigmoidOf(const float* in, float* out, std::int64_t n) { kernels().sigmoid(in, out, n); }

}  // namespace nn
