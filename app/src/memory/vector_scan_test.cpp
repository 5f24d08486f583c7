#include "memory/vector_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "memory/brain_schema.h"
#include "memory/kmeans.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace memory::scan {
namespace {

TEST(VectorScan, TopKFromBrainDbMatchesTheFullSort) {
  memory::testing::TempDir dir;
  auto db = storage::open_brain_db(dir.path / "brain.db");
  ASSERT_TRUE(db && hippocampus::apply_schema(*db));
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  std::vector<std::vector<float>> stored;
  auto ins = db->prepare(
      "INSERT INTO sentence_index (id, meeting_id, ts_start, ts_end, text, embedding) VALUES (?1, 'm', 0, 1, 't', ?2)");
  ASSERT_TRUE(ins);
  auto tx = sqlite::Transaction::begin(*db);
  ASSERT_TRUE(tx);
  for (int i = 0; i < 300; ++i) {
    // Full rows, a short one (zero-padded), a long one (cut) and one that scores NaN.
    std::size_t n = i == 5 ? 100 : i == 6 ? 400 : kDim;
    std::vector<float> v(n);
    for (float& x : v) x = g(rng);
    if (i == 7) v[3] = std::numeric_limits<float>::quiet_NaN();
    const auto blob = raptor::floats_to_blob(v);
    ins->reset();
    ASSERT_TRUE(ins->bind_all("s" + std::to_string(i), sqlite::Blob{std::span<const std::uint8_t>(blob)}));
    ASSERT_TRUE(ins->run());
    stored.push_back(std::move(v));
  }
  ASSERT_TRUE(tx->commit());
  auto rows = load_sentence_vectors(*db);
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 300u);
  EXPECT_EQ(rows->data.size(), 300u * kDim);

  for (std::size_t qlen : {kDim, std::size_t{50}}) {
    std::vector<float> q(qlen);
    for (float& x : q) x = g(rng);
    std::vector<Hit> want;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const float s = raptor::dot(q, std::span<const float>(stored[i]).first(std::min(stored[i].size(), kDim)));
      if (!std::isnan(s)) want.push_back({i, s});
    }
    std::stable_sort(want.begin(), want.end(), [](const Hit& a, const Hit& b) { return a.score > b.score; });
    const auto got = top_k(*rows, q, 10);
    ASSERT_EQ(got.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) {
      EXPECT_EQ(got[i].row, want[i].row) << qlen << " " << i;
      EXPECT_NEAR(got[i].score, want[i].score, 1e-3f);
    }
  }
  EXPECT_TRUE(top_k(*rows, std::vector<float>(kDim, 1.0f), 0).empty());
  EXPECT_EQ(top_k(*rows, std::vector<float>(kDim, 1.0f), 1000).size(), 299u);  // the NaN row is never taken
}

// Unit vectors, so every product is at most 1 and a rounding difference is far below any gap
// that random data leaves between two different centroids.
std::vector<float> unit_rows(std::size_t n, std::size_t dim, std::mt19937& rng) {
  std::normal_distribution<float> g;
  std::vector<float> out(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    float norm = 0;
    for (std::size_t j = 0; j < dim; ++j) norm += (out[i * dim + j] = g(rng)) * out[i * dim + j];
    for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] /= std::sqrt(norm);
  }
  return out;
}

TEST(VectorScan, BestCentroidsAgreesWithAPlainLoopIncludingExactTies) {
  struct Case {
    std::size_t n, k, dim;
  };
  // Point and centroid counts off the block sizes (uneven centroid blocks, several point blocks,
  // a single short block) and widths that are no multiple of the vector lanes.
  for (const Case c : {Case{40, 1100, kDim}, Case{1100, 40, kDim}, Case{37, 5, kDim}, Case{1030, 40, 50},
                       Case{3, 40, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.n << " points, " << c.k << " centroids, width " << c.dim);
    std::mt19937 rng(static_cast<unsigned>(c.n * 31 + c.k));
    auto cents = unit_rows(c.k, c.dim, rng);
    // Exact ties: centroid 1 reappears as the last centroid and near the middle, so every point
    // closest to it is tied between copies that sit in different blocks.
    const auto copy_centroid = [&](std::size_t from, std::size_t to) {
      std::copy_n(cents.data() + from * c.dim, c.dim, cents.data() + to * c.dim);
    };
    copy_centroid(1, c.k - 1);
    if (c.k > 4) copy_centroid(1, c.k / 2);
    auto pts = unit_rows(c.n, c.dim, rng);
    // A third of the points sit on centroid 1 itself, some points repeat far apart, and one point
    // holds a NaN (every product NaN: it keeps centroid 0).
    for (std::size_t i = 0; i < c.n; i += 3) std::copy_n(cents.data() + c.dim, c.dim, pts.data() + i * c.dim);
    for (std::size_t i = 1; i + 1000 < c.n; i += 97)
      std::copy_n(pts.data() + i * c.dim, c.dim, pts.data() + (i + 1000) * c.dim);
    pts[(c.n / 2) * c.dim] = std::numeric_limits<float>::quiet_NaN();

    std::vector<const float*> ptrs;
    for (std::size_t i = 0; i < c.n; ++i) ptrs.push_back(pts.data() + i * c.dim);
    std::vector<std::size_t> got(c.n, 12345);
    best_centroids(ptrs, cents, c.k, c.dim, got);
    std::size_t ties = 0;
    for (std::size_t i = 0; i < c.n; ++i) {
      std::size_t want = 0;
      float best = -std::numeric_limits<float>::infinity();
      const float* a = pts.data() + i * c.dim;
      for (std::size_t j = 0; j < c.k; ++j) {
        const float* b = cents.data() + j * c.dim;
        float s = 0;
        for (std::size_t t = 0; t < c.dim; ++t) s += a[t] * b[t];
        if (s >= best) best = s, want = j;
      }
      if (want == c.k - 1) ++ties;
      EXPECT_EQ(got[i], want) << "point " << i;
    }
    EXPECT_EQ(got[c.n / 2], 0u);
    EXPECT_GE(ties, c.n / 4);  // the tie rule was exercised, not just passed by
  }
}

}  // namespace
}  // namespace memory::scan
