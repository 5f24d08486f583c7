/*
 * Checks the clustering both as a whole through cluster() and step by step through its public
 * static functions. Small hand-made vectors pin the threshold and the minimum cluster size, seeded
 * random blobs check the folding of small clusters, and the linkage is compared merge by merge
 * with a plain reference. Expected labels rely on numbering by first appearance at the cut, which
 * the later renumbering keeps in order.
 */
#include "AgglomerativeCentroidClustering.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "vemblo_test_support.h"

namespace AudioPipeline {
namespace {

using Clustering = AgglomerativeCentroidClustering;

// Two unit vectors in 2-D with the given cosine similarity.
std::vector<float> pairWithCosine(float cosine) {
  // The second component brings the length to 1, so the distance to the first vector is sqrt(2 - 2
  // * cosine).
  return {1.0f, 0.0f, cosine, std::sqrt(1.0f - cosine * cosine)};
}

// Puts sizes[b] noisy points around axis b % dim, one blob after another, so the index ranges are
// known: {11, 12} fills 0 to 10 and 11 to 22. More blobs than dimensions would share axes.
std::vector<float> blobs(const std::vector<int>& sizes, int dim, float spread, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd;
  std::vector<float> out;
  for (std::size_t b = 0; b < sizes.size(); ++b) {
    std::vector<float> centre(dim, 0.0f);
    centre[b % dim] = 1.0f;  // orthogonal centres
    for (int m = 0; m < sizes[b]; ++m)
      for (int d = 0; d < dim; ++d) out.push_back(centre[d] + spread * nd(rng));
  }
  return out;
}

TEST(AgglomerativeCentroidClustering, SmallInputs) {
  Clustering c;
  struct Case {
    std::vector<float> embeddings;
    int dim;
    std::vector<int> assignments;
    int clusters;
  };
  // The default threshold, 0.7045655, lies between the distances for cosine 0.76 (sqrt(0.48),
  // about 0.693) and 0.74 (sqrt(0.52), about 0.721), so the first pair joins and the second stays
  // apart.
  for (const auto& k : std::vector<Case>{
           {{}, 4, {}, 0},
           {{1, 2, 3}, 4, {}, 0},
           {{1, 2, 3, 4, 5}, 4, {0}, 1},  // the value after the last whole embedding is ignored
           {pairWithCosine(0.76f), 2, {0, 0}, 1},
           {pairWithCosine(0.74f), 2, {0, 1}, 2},
           {{1, 0, 1, 0, 0, 1}, 2, {0, 0, 1}, 2},
           {{0, 1, 1, 0, 1, 0}, 2, {0, 1, 1}, 2},
           {{0, 0, 0, 0, 1, 0}, 2, {0, 0, 1}, 2},  // all-zero embeddings are left as they are
       }) {
    auto r = c.cluster(k.embeddings, k.dim);
    EXPECT_EQ(r.assignments, k.assignments);
    EXPECT_EQ(r.numClusters, k.clusters);
  }
  auto merges = Clustering::centroidLinkage(pairWithCosine(0.76f), 2, 2);
  ASSERT_EQ(merges.size(), 1u);
  EXPECT_NEAR(merges[0].distance, 0.6928f, 1e-4f);
  EXPECT_NEAR(Clustering::centroidLinkage(pairWithCosine(0.74f), 2, 2)[0].distance, 0.7211f, 1e-4f);
}

TEST(AgglomerativeCentroidClustering, EffectiveMinimumSizeFollowsTheCount) {
  // n well-separated singletons: a flat cluster survives only when effectiveMinSize is 1.
  struct Case {
    int n;
    int clusters;
  };
  // A tenth of n is rounded, halves away from zero: 0.5 and 1.4 give 1, but 1.5 gives 2, which
  // makes all 15 singletons too small. The cut joins none of them, as a group of a axes lies
  // sqrt(1 + 1/a) from the next one, which is above 1.
  for (auto k : std::vector<Case>{{5, 5}, {14, 14}, {15, 1}}) {
    std::vector<float> e(static_cast<std::size_t>(k.n) * k.n, 0.0f);
    for (int i = 0; i < k.n; ++i) e[i * k.n + i] = 1.0f;
    EXPECT_EQ(Clustering().cluster(e, k.n).numClusters, k.clusters) << k.n;
  }
  // n = 25 gives a minimum of 3: two blobs of 11 and 12 stay, a pair folds into its nearer blob.
  auto e = blobs({11, 12}, 8, 0.02f, 3);
  std::vector<float> pair{0.9f, 0.1f, 0, 0, 0, 0, 0, 0, 0.95f, 0.05f, 0, 0, 0, 0, 0, 0};
  e.insert(e.end(), pair.begin(), pair.end());
  auto r = Clustering().cluster(e, 8);
  EXPECT_EQ(r.numClusters, 2);
  // The blobs take indices 0 to 22, so 23 and 24 are the pair, which points almost along the first
  // blob's axis.
  EXPECT_EQ(r.assignments[23], r.assignments[0]);
  EXPECT_EQ(r.assignments[24], r.assignments[0]);
}

TEST(AgglomerativeCentroidClustering, SmallClustersFoldIntoTheNearestLargeOne) {
  // 150 + 40 + 10 with n = 200 (minimum 12): the 10 sit closer to the second blob.
  const int dim = 16;
  auto e = blobs({150, 40}, dim, 0.03f, 11);
  std::mt19937 rng(5);
  std::normal_distribution<float> nd;
  // These unit vectors have cosine 0.6 with the second blob's axis, a distance of about 0.89, so
  // the cut leaves them as their own cluster of 10. Folding then compares cosine distances of
  // about 0.4 to the second blob and 1 to the first.
  for (int m = 0; m < 10; ++m)
    for (int d = 0; d < dim; ++d) e.push_back((d == 1 ? 0.6f : d == 2 ? 0.8f : 0.0f) + 0.01f * nd(rng));
  auto r = Clustering().cluster(e, dim);
  EXPECT_EQ(r.numClusters, 2);
  for (int x = 0; x < 150; ++x) ASSERT_EQ(r.assignments[x], 0);
  for (int x = 150; x < 200; ++x) ASSERT_EQ(r.assignments[x], 1) << x;

  // Every flat cluster below the minimum: everything becomes cluster 0.
  std::vector<float> spread(20 * 20, 0.0f);
  // n = 20 gives a minimum of 2, and each point is a cluster of 1, so no large cluster is left to
  // fold into.
  for (int i = 0; i < 20; ++i) spread[i * 20 + i] = 1.0f;
  auto all = Clustering().cluster(spread, 20);
  EXPECT_EQ(all.numClusters, 1);
  EXPECT_EQ(all.assignments, std::vector<int>(20, 0));
}

TEST(AgglomerativeCentroidClustering, FclusterAndRenumber) {
  // Each merge is judged by its own distance: 0.9 is skipped, yet the later 0.2 still joins 0 and
  // 1. NaN fails the comparison, so 4 and 5 stay apart.
  std::vector<Clustering::Merge> dendrogram{{2, 3, 0.1f, 2}, {0, 2, 0.9f, 3}, {0, 1, 0.2f, 2}, {4, 5, NAN, 2}};
  EXPECT_EQ(Clustering::fcluster(dendrogram, 6, 0.5f), (std::vector<int>{0, 0, 1, 1, 2, 3}));
  // Labels follow the sorted values, not first appearance: 3, 7, 9 become 0, 1, 2.
  EXPECT_EQ(Clustering::renumber({7, 3, 7, 9}), (std::vector<int>{1, 0, 1, 2}));
}

TEST(AgglomerativeCentroidClustering, LinkageMatchesThePlainRescanIncludingTies) {
  // Random embeddings, and a set with many equal distances (points on a grid).
  std::mt19937 rng(42);
  std::normal_distribution<float> nd;
  const int n = 300, dim = 32;
  std::vector<float> e(static_cast<std::size_t>(n) * dim);
  for (auto& v : e) v = nd(rng);
  std::vector<float> grid;
  // A 5 by 8 grid with unit spacing, where many pairs tie and the order by i, then j, decides.
  for (int i = 0; i < 40; ++i) grid.insert(grid.end(), {static_cast<float>(i % 5), static_cast<float>(i / 5)});
  for (auto [data, count, d] : {std::tuple{&e, n, dim}, std::tuple{&grid, 40, 2}}) {
    auto fast = Clustering::centroidLinkage(*data, count, d);
    auto plain = vemblo::testing::referenceLinkage(*data, count, d);
    ASSERT_EQ(fast.size(), plain.size());
    for (std::size_t m = 0; m < fast.size(); ++m) {
      ASSERT_EQ(fast[m].clusterA, plain[m].clusterA) << m;
      ASSERT_EQ(fast[m].clusterB, plain[m].clusterB) << m;
      // Distances are compared exactly, so a change to the order of the float operations in the
      // linkage or in euclidean can fail here.
      ASSERT_EQ(fast[m].distance, plain[m].distance) << m;
      ASSERT_EQ(fast[m].newSize, plain[m].newSize) << m;
    }
  }
}

}  // namespace
}  // namespace AudioPipeline
