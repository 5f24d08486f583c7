/*
 * Computes float dot products with AVX2 and FMA where the processor path allows, else with a plain
 * loop. Float addition is not associative, so both keep the same eight lanes, the same order of
 * adding them and the same fused tail; a change to one must be made in the others.
 */
#include "memory/dot.h"
#include "memory/dot_lanes.h"

#include <cmath>

#include "simd/simd.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace memory::dot {

namespace {

float product_generic(const float* a, const float* b, std::size_t d) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::size_t j = 0;
  // With d = 10 this takes coordinates 0 to 7, and the tail loop takes 8 and 9. Below 8 the tail
  // does everything, starting from 0.
  for (; j + 8 <= d; j += 8)
    for (int l = 0; l < 8; ++l) lanes[l] = std::fma(a[j + l], b[j + l], lanes[l]);
  // The same tree as lane_sum; adding left to right could round differently.
  float s = ((lanes[0] + lanes[4]) + (lanes[2] + lanes[6])) + ((lanes[1] + lanes[5]) + (lanes[3] + lanes[7]));
  for (; j < d; ++j) s = std::fma(a[j], b[j], s);
  return s;
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) float product_avx2(const float* a, const float* b, std::size_t d) {
  __m256 acc = _mm256_setzero_ps();
  std::size_t j = 0;
  // Unaligned loads, so callers may pass any float pointer.
  for (; j + 8 <= d; j += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(a + j), _mm256_loadu_ps(b + j), acc);
  float s = lane_sum(acc);
  for (; j < d; ++j) s = std::fma(a[j], b[j], s);
  return s;
}

__attribute__((target("avx2,fma"))) void products4_avx2(const float* q, const float* const rows[4], std::size_t d,
                                                        float out[4]) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  const float *r0 = rows[0], *r1 = rows[1], *r2 = rows[2], *r3 = rows[3];
  std::size_t j = 0;
  // Each row has its own accumulator, so no row's sum waits on another's.
  for (; j + 8 <= d; j += 8) {
    const __m256 x = _mm256_loadu_ps(q + j);
    s0 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r0 + j), s0);
    s1 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r1 + j), s1);
    s2 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r2 + j), s2);
    s3 = _mm256_fmadd_ps(x, _mm256_loadu_ps(r3 + j), s3);
  }
  const __m256 acc[4] = {s0, s1, s2, s3};
  for (int r = 0; r < 4; ++r) {
    float s = lane_sum(acc[r]);
    // j stays where the vector loop stopped, so each row restarts its tail there.
    for (std::size_t t = j; t < d; ++t) s = std::fma(q[t], rows[r][t], s);
    out[r] = s;
  }
}

// The avx512 path uses these too: a wider kernel would add in another order.
bool have_avx2() { return simd::active() != simd::Path::plain; }
#endif

}  // namespace

float product(const float* a, const float* b, std::size_t d) {
#if defined(__x86_64__)
  if (have_avx2()) return product_avx2(a, b, d);
#endif
  return product_generic(a, b, d);
}

void products4(const float* q, const float* const rows[4], std::size_t d, float out[4]) {
#if defined(__x86_64__)
  if (have_avx2()) return products4_avx2(q, rows, d, out);
#endif
  for (int r = 0; r < 4; ++r) out[r] = product_generic(q, rows[r], d);
}

}  // namespace memory::dot
