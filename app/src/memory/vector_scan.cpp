#include "memory/vector_scan.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace memory::scan {

namespace {

float dot_generic(const float* a, const float* b, std::size_t d) {
  float s[8] = {};
  std::size_t i = 0;
  for (; i + 8 <= d; i += 8)
    for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  float t = 0;
  for (; i < d; ++i) t += a[i] * b[i];
  return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])) + t;
}

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t d) {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= d; i += 16) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
  }
  for (; i + 8 <= d; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  const __m256 acc = _mm256_add_ps(acc0, acc1);
  const __m128 lo = _mm256_castps256_ps128(acc), hi = _mm256_extractf128_ps(acc, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  float t = _mm_cvtss_f32(s);
  for (; i < d; ++i) t += a[i] * b[i];
  return t;
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}

// The best k so far, best first; a new score enters only when it beats the worst kept.
template <class Dot>
std::vector<Hit> scan(const VectorRows& rows, const float* q, std::size_t d, std::size_t k, Dot dot) {
  std::vector<Hit> best;
  best.reserve(k + 1);
  const float* row = rows.data.data();
  for (std::size_t i = 0; i < rows.size(); ++i, row += rows.dim) {
    const float s = dot(row, q, d);
    if (best.size() == k && !(s > best.back().score)) continue;
    if (std::isnan(s)) continue;
    auto at = std::upper_bound(best.begin(), best.end(), s, [](float v, const Hit& h) { return v > h.score; });
    best.insert(at, Hit{i, s});
    if (best.size() > k) best.pop_back();
  }
  return best;
}

}  // namespace

void VectorRows::append(std::span<const float> v, std::int64_t rowid) {
  const std::size_t n = std::min(v.size(), dim);
  data.insert(data.end(), v.begin(), v.begin() + static_cast<std::ptrdiff_t>(n));
  data.resize(data.size() + (dim - n), 0.0f);
  rowids.push_back(rowid);
}

std::expected<VectorRows, std::string> load_sentence_vectors(sqlite::Db& db, std::size_t dim) {
  VectorRows rows;
  rows.dim = dim;
  auto count = db.prepare("SELECT COUNT(*) FROM sentence_index");
  if (!count) return std::unexpected(fmt::format("load_sentence_vectors: {}", count.error().text()));
  if (auto n = sqlite::query_row(*count, [](const sqlite::Statement& s) { return s.int64(0); }); n && *n > 0) {
    rows.data.reserve(static_cast<std::size_t>(*n) * dim);
    rows.rowids.reserve(static_cast<std::size_t>(*n));
  }
  auto st = db.prepare("SELECT rowid, embedding FROM sentence_index ORDER BY rowid");
  if (!st) return std::unexpected(fmt::format("load_sentence_vectors: {}", st.error().text()));
  std::vector<float> v(dim);
  while (true) {
    auto step = st->step();
    if (!step) return std::unexpected(fmt::format("load_sentence_vectors: {}", step.error().text()));
    if (!*step) break;
    auto id = st->int64(0);
    auto blob = st->blob(1);
    if (!id || !blob) return std::unexpected(fmt::format("load_sentence_vectors: {}", (!id ? id.error() : blob.error()).text()));
    // Little-endian f32 as stored; the bytes are copied straight on little-endian machines.
    const std::size_t n = std::min(blob->size() / 4, dim);
    static_assert(std::endian::native == std::endian::little);
    std::memcpy(v.data(), blob->data(), n * 4);
    rows.append(std::span<const float>(v.data(), n), *id);
  }
  return rows;
}

std::vector<Hit> top_k(const VectorRows& rows, std::span<const float> query, std::size_t k) {
  if (k == 0 || rows.size() == 0) return {};
  const std::size_t d = std::min(query.size(), rows.dim);
  return have_avx2() ? scan(rows, query.data(), d, k, dot_avx2) : scan(rows, query.data(), d, k, dot_generic);
}

}  // namespace memory::scan
