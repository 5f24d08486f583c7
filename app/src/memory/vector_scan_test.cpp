#include "memory/vector_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "memory/brain_schema.h"
#include "memory/raptor.h"
#include "memory/storage.h"
#include "memory/test_support.h"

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

}  // namespace
}  // namespace memory::scan
