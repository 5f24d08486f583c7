// Groups the speaker embeddings of one recording into speakers: a complete centroid-linkage
// dendrogram over L2-normalised embeddings, cut at a distance threshold, clusters too small
// folded into their nearest large cluster by cosine distance, labels numbered densely.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace AudioPipeline {

struct ClusteringResult {
  std::vector<int> assignments;  // one label per embedding, 0 ... numClusters - 1
  int numClusters = 0;
};

class AgglomerativeCentroidClustering {
 public:
  static constexpr float defaultThreshold = 0.7045655f;
  static constexpr int defaultMinClusterSize = 12;

  struct Merge {
    int clusterA = 0;  // the lower slot, which keeps the merged cluster
    int clusterB = 0;
    float distance = 0.0f;
    int newSize = 0;
  };

  AgglomerativeCentroidClustering(float threshold = defaultThreshold, int minClusterSize = defaultMinClusterSize)
      : threshold(threshold), minClusterSize(minClusterSize) {}

  // `embeddings` holds the embeddings one after another; values after the last whole one are
  // ignored. `dim` must be positive.
  ClusteringResult cluster(std::span<const float> embeddings, int dim) const;

  // The steps of cluster(), public so their contracts can be checked one by one.
  // Merges pop in (distance, i, j) order from a lazily cleaned queue with generation checks; the
  // pair distances live in a condensed float matrix, so 8,000 embeddings need about 130 MB.
  static std::vector<Merge> centroidLinkage(std::span<const float> normedEmbeddings, int n, int dim);
  static std::vector<int> fcluster(const std::vector<Merge>& dendrogram, int n, float threshold);
  static std::vector<int> applyMinClusterSize(std::vector<int> assignments, std::span<const float> embeddings, int n,
                                              int dim, int effectiveMinSize);
  static std::vector<int> renumber(const std::vector<int>& assignments);
  // Euclidean distance, summed in a fixed lane order so every caller gets the same bits.
  static float euclidean(const float* a, const float* b, int dim);

  float threshold;
  int minClusterSize;
};

}  // namespace AudioPipeline
