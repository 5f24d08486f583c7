// The k-means of the summary tree: cluster counts, determinism, groups, and the fast forms against the plain ones.
#include "memory/kmeans.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "testing/memory/raptor_test_support.h"

namespace {

namespace r = memory::raptor;
using memory::testing::unit;

TEST(RaptorKmeans, ClusterCountAndDeterministicAssignments) {
  const std::pair<std::size_t, std::size_t> counts[] = {{0, 1}, {8, 1}, {9, 2}, {16, 2}, {17, 3}, {100, 13}, {57, 8}};
  for (auto [n, k] : counts) EXPECT_EQ(r::cluster_count(n), k) << n;

  // k >= n: every vector its own cluster.
  std::vector<r::Vector> few{unit(0), unit(1), unit(2)};
  EXPECT_EQ(r::kmeans(few, 5), (std::vector<std::size_t>{0, 1, 2}));

  // Identical vectors: the start picks vector 0 again and the ties send everything to the last.
  std::vector<r::Vector> same(12, unit(3));
  EXPECT_EQ(r::kmeans(same, 2), std::vector<std::size_t>(12, 1));

  // Three well-separated groups (with an odd count, so the blocked kernel's edges are used).
  std::vector<r::Vector> v;
  for (int g = 0; g < 3; ++g)
    for (int i = 0; i < 7; ++i) v.push_back(unit(10 * g, 0.05f * static_cast<float>(i + 1), 10 * g + 1 + i));
  auto a = r::kmeans(v, 3);
  for (int g = 0; g < 3; ++g)
    for (int i = 1; i < 7; ++i) EXPECT_EQ(a[g * 7 + i], a[g * 7]) << g << " " << i;
  EXPECT_NE(a[0], a[7]);
  EXPECT_NE(a[7], a[14]);
  EXPECT_EQ(r::kmeans(v, 3), a);

  // The blocked assignment agrees with a plain scan (row and centroid counts off the block sizes).
  std::mt19937 rng(5);
  std::normal_distribution<float> g;
  std::vector<r::Vector> pts(301, r::Vector(r::kEmbeddingDim));
  for (auto& p : pts)
    for (float& x : p) x = g(rng);
  std::vector<float> cents;
  const std::size_t k = 37;
  for (std::size_t c = 0; c < k; ++c) cents.insert(cents.end(), pts[c * 7].begin(), pts[c * 7].end());
  std::vector<const r::Vector*> ptrs;
  for (const auto& p : pts) ptrs.push_back(&p);
  std::vector<std::size_t> got;
  r::assign_nearest(ptrs, cents, k, r::kEmbeddingDim, got);
  for (std::size_t i = 0; i < pts.size(); ++i) {
    std::size_t want = 0;
    float best = -1e30f;
    for (std::size_t c = 0; c < k; ++c) {
      const float d = r::dot(pts[i], std::span<const float>(cents.data() + c * r::kEmbeddingDim, r::kEmbeddingDim));
      if (d >= best) best = d, want = c;
    }
    EXPECT_EQ(got[i], want) << i;
  }

  // A vector of another width takes part at the common width instead of breaking the run.
  v.push_back(r::Vector{1.0f});
  EXPECT_EQ(r::kmeans(v, 3).size(), v.size());
}

// A large set is clustered in groups first: still k clusters at most, every cluster within one
// topic of well-separated topics, and the same answer each time.
TEST(RaptorKmeans, LargeSetsClusterInGroupsWithoutMixingTopics) {
  constexpr std::size_t kTopics = 40, kDim = 16, kN = 17000;
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  std::vector<r::Vector> centres(kTopics, r::Vector(kDim));
  for (auto& c : centres) {
    for (float& x : c) x = g(rng);
    float n = 0;
    for (float x : c) n += x * x;
    for (float& x : c) x /= std::sqrt(n);
  }
  std::vector<r::Vector> v;
  std::vector<std::size_t> topic;
  std::normal_distribution<float> noise(0.0f, 0.02f);
  for (std::size_t i = 0; i < kN; ++i) {
    r::Vector p = centres[i % kTopics];
    for (float& x : p) x += noise(rng);
    v.push_back(std::move(p));
    topic.push_back(i % kTopics);
  }
  const std::size_t k = r::cluster_count(kN);
  const auto a = r::kmeans(v, k);
  ASSERT_EQ(a.size(), kN);
  std::map<std::size_t, std::size_t> topic_of;
  for (std::size_t i = 0; i < kN; ++i) {
    ASSERT_LT(a[i], k);
    auto [it, fresh] = topic_of.try_emplace(a[i], topic[i]);
    EXPECT_EQ(it->second, topic[i]) << "cluster " << a[i] << " mixes topics";
  }
  EXPECT_GE(topic_of.size(), kTopics);  // every topic its own clusters
  EXPECT_EQ(r::kmeans(v, k), a);
}

// The lazy farthest-point start must make the plain one's picks on data that exercises its tie
// rule (equal distances across blocks), duplicates, NaN and infinities, vectors of other lengths
// and norms, and many blocks of clustered vectors.
TEST(RaptorKmeans, LazyFarthestStartPicksWhatThePlainOneDoes) {
  auto ptrs = [](const std::vector<r::Vector>& v) {
    std::vector<const r::Vector*> p;
    for (const auto& x : v) p.push_back(&x);
    return p;
  };
  auto both = [&](const std::vector<r::Vector>& v, std::size_t k) {
    const auto p = ptrs(v);
    auto plain = r::farthest_point_picks_plain(p, k);
    auto lazy = r::farthest_point_picks(p, k);
    EXPECT_EQ(plain.size(), v.empty() ? 0 : k);
    EXPECT_EQ(lazy, plain) << "n=" << v.size() << " k=" << k;
    return plain;
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  auto around = [&](const r::Vector& c, float spread, float scale = 1.0f) {
    r::Vector v = c;
    float n = 0;
    for (float& x : v) {
      x += spread * g(rng);
      n += x * x;
    }
    for (float& x : v) x *= scale / std::sqrt(n);
    return v;
  };
  std::vector<r::Vector> centres(60, r::Vector(r::kEmbeddingDim));
  for (auto& c : centres) c = around(c, 1.0f);

  // Clustered unit vectors over many blocks of the lazy start (n off the block size), with
  // exact copies of earlier vectors spread over later blocks, some longer or shorter than unit,
  // and a zero vector: k past the number of clusters, so picks fall inside clusters too.
  std::vector<r::Vector> v;
  for (std::size_t i = 0; i < 2900; ++i) {
    if (i % 97 == 13)
      v.push_back(v[i / 3]);
    else if (i % 41 == 7)
      v.push_back(around(centres[i % centres.size()], 0.02f, 0.5f + static_cast<float>(i % 5) * 0.4f));
    else
      v.push_back(around(centres[i % centres.size()], 0.03f));
  }
  v[1700] = r::Vector(r::kEmbeddingDim, 0.0f);
  both(v, 1);
  both(v, 59);
  const auto picks = both(v, 420);
  EXPECT_EQ(picks.front(), 0u);

  // Many equal distances: groups of identical vectors, each repeated in every block, so the
  // lowest index must win against copies in earlier and later blocks.
  std::vector<r::Vector> dup;
  for (std::size_t i = 0; i < 1400; ++i) dup.push_back(centres[(i * 7) % 9]);
  both(dup, 30);
  std::vector<r::Vector> same(600, centres[0]);
  EXPECT_EQ(both(same, 5), std::vector<std::size_t>(5, 0));

  // A vector with a NaN is never nearer to anything: once it is the farthest (its distance
  // stays infinite) it is picked again and again; a NaN vector 0 makes every pick 0.
  std::vector<r::Vector> nan = std::vector<r::Vector>(v.begin(), v.begin() + 700);
  nan[300][5] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(both(nan, 4), (std::vector<std::size_t>{0, 300, 300, 300}));
  nan[0][2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(both(nan, 3), (std::vector<std::size_t>{0, 0, 0}));
  std::vector<r::Vector> inf = std::vector<r::Vector>(v.begin(), v.begin() + 700);
  inf[520][1] = std::numeric_limits<float>::infinity();
  inf[610][1] = -std::numeric_limits<float>::infinity();
  both(inf, 40);

  // A width that is no multiple of eight, and vectors of other widths taken at the first's.
  std::vector<r::Vector> narrow;
  for (std::size_t i = 0; i < 700; ++i) {
    r::Vector c(13);
    for (float& x : c) x = g(rng);
    narrow.push_back(around(c, 0.1f));
  }
  narrow[90].resize(5);
  narrow[400].resize(20, 0.5f);
  both(narrow, 77);
  EXPECT_TRUE(r::farthest_point_picks(std::vector<const r::Vector*>{}, 3).empty());
}

// The passes that skip comparisons by their bounds must reach the clusters of passes that compare
// everything: many small overlapping clusters whose members keep changing (so both kinds of
// vector occur in a pass), duplicates, zero vectors and vectors far from unit length, clusters
// that run empty, and NaN and infinities.
TEST(RaptorKmeans, BoundedPassesClusterAsFullPassesDo) {
  auto ptrs = [](const std::vector<r::Vector>& v) {
    std::vector<const r::Vector*> p;
    for (const auto& x : v) p.push_back(&x);
    return p;
  };
  std::mt19937 rng(23);
  std::normal_distribution<float> g;
  auto noisy = [&](std::size_t n, std::size_t topics, float spread, bool unit_length) {
    std::vector<r::Vector> centres(topics, r::Vector(r::kEmbeddingDim));
    for (auto& c : centres)
      for (float& x : c) x = g(rng);
    std::vector<r::Vector> v;
    for (std::size_t i = 0; i < n; ++i) {
      r::Vector p = centres[rng() % topics];
      for (float& x : p) x += spread * g(rng);
      if (unit_length) {
        float s = 0;
        for (float x : p) s += x * x;
        for (float& x : p) x /= std::sqrt(s);
      }
      v.push_back(std::move(p));
    }
    return v;
  };
  std::vector<std::pair<std::vector<r::Vector>, std::size_t>> cases;
  cases.emplace_back(noisy(2000, 60, 0.8f, true), r::cluster_count(2000));
  cases.emplace_back(noisy(1500, 8, 0.3f, true), 40);
  cases.emplace_back(noisy(900, 30, 1.5f, false), r::cluster_count(900));
  {
    auto v = noisy(600, 12, 0.5f, true);
    for (std::size_t i = 0; i < 60; ++i) v.push_back(v[i * 3]);  // duplicates
    v.push_back(r::Vector(r::kEmbeddingDim, 0.0f));
    v.push_back(r::Vector(r::kEmbeddingDim, 0.0f));
    for (float& x : v[5]) x *= 40.0f;  // far from unit length
    cases.emplace_back(std::move(v), 90);
  }
  {
    auto v = noisy(500, 10, 0.5f, true);
    v[17][3] = std::numeric_limits<float>::quiet_NaN();
    v[230][100] = std::numeric_limits<float>::infinity();
    cases.emplace_back(std::move(v), 64);
  }
  for (std::size_t c = 0; c < cases.size(); ++c) {
    const auto p = ptrs(cases[c].first);
    EXPECT_EQ(r::kmeans(p, cases[c].second), r::kmeans_plain(p, cases[c].second)) << "case " << c;
  }
}

}  // namespace
