#include "AgglomerativeCentroidClustering.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

namespace AudioPipeline {
namespace {

// The queue's order: distance, then i, then j, all ascending. NaN distances (from NaN input)
// sort after every number so the heap keeps a strict order.
inline bool before(float da, std::uint32_t ia, std::uint32_t ja, float db, std::uint32_t ib, std::uint32_t jb) {
  const bool na = std::isnan(da), nb = std::isnan(db);
  if (na != nb) return nb;
  if (!na && da != db) return da < db;
  if (ia != ib) return ia < ib;
  return ja < jb;
}

struct HeapEntry {
  float dist;
  std::uint32_t i, j;  // i < j
  std::uint32_t genI, genJ;
};

// A binary min-heap over a vector (children of p at 2p + 1 and 2p + 2), via the standard heap
// algorithms with the order reversed.
class MinHeap {
 public:
  struct Greater {
    bool operator()(const HeapEntry& a, const HeapEntry& b) const { return before(b.dist, b.i, b.j, a.dist, a.i, a.j); }
  };
  void add(const HeapEntry& e) { v_.push_back(e); }  // before heapify()
  void heapify() { std::make_heap(v_.begin(), v_.end(), Greater{}); }
  void push(const HeapEntry& e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), Greater{});
  }
  HeapEntry pop() {
    std::pop_heap(v_.begin(), v_.end(), Greater{});
    HeapEntry e = v_.back();
    v_.pop_back();
    return e;
  }
  bool empty() const { return v_.empty(); }

 private:
  std::vector<HeapEntry> v_;
};

// Centroid linkage with the queue's pop order (distance, i, j) and its generation test, but with
// one queue entry per slot instead of one per pair. Every current pair's distance is kept in a
// condensed float matrix (4 bytes a pair: 128 MB for 8,000 embeddings); each active slot k has a
// queue entry for its nearest higher partner nn[k] (ties: the lower partner). A popped entry
// whose two generations are current names a pair that exists with its current distance, and the
// global nearest pair always has such an entry, so the first valid pop is the pair the full
// per-pair queue would pop.
std::vector<AgglomerativeCentroidClustering::Merge> linkage(std::span<const float> normed, int n, int dim) {
  using Merge = AgglomerativeCentroidClustering::Merge;
  std::vector<float> centroid(normed.begin(), normed.begin() + static_cast<std::size_t>(n) * dim);
  std::vector<int> size(n, 1);
  std::vector<std::uint32_t> gen(n, 0);
  std::vector<char> active(n, 1);
  auto c = [&](int s) { return centroid.data() + static_cast<std::size_t>(s) * dim; };
  const std::size_t rowBase = 2 * static_cast<std::size_t>(n) - 1;
  auto at = [&](int i, int j) -> std::size_t {  // i < j
    return static_cast<std::size_t>(i) * (rowBase - i) / 2 + static_cast<std::size_t>(j - i - 1);
  };
  std::vector<float> dist(n > 1 ? at(n - 2, n - 1) + 1 : 0);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j) dist[at(i, j)] = AgglomerativeCentroidClustering::euclidean(c(i), c(j), dim);

  std::vector<int> nn(n, -1);
  MinHeap heap;
  auto rescan = [&](int k) {
    int best = -1;
    for (int j = k + 1; j < n; ++j)
      if (active[j] && (best < 0 || before(dist[at(k, j)], 0, j, dist[at(k, best)], 0, best))) best = j;
    nn[k] = best;
  };
  auto entry = [&](int k) {
    return HeapEntry{dist[at(k, nn[k])], static_cast<std::uint32_t>(k), static_cast<std::uint32_t>(nn[k]), gen[k],
                     gen[nn[k]]};
  };
  for (int k = 0; k + 1 < n; ++k) {
    rescan(k);
    heap.add(entry(k));
  }
  heap.heapify();

  std::vector<Merge> merges;
  merges.reserve(n > 0 ? n - 1 : 0);
  int activeCount = n;
  while (!heap.empty() && activeCount > 1) {
    auto e = heap.pop();
    if (gen[e.i] != e.genI || gen[e.j] != e.genJ) continue;  // stale
    const int i = static_cast<int>(e.i), j = static_cast<int>(e.j);
    const int a = size[i], b = size[j], s = a + b;
    const float wa = static_cast<float>(a) / static_cast<float>(s);
    const float wb = static_cast<float>(b) / static_cast<float>(s);
    float* ci = c(i);
    const float* cj = c(j);
    for (int d = 0; d < dim; ++d) ci[d] = wa * ci[d] + wb * cj[d];
    merges.push_back({i, j, e.dist, s});
    size[i] = s;
    active[j] = 0;
    ++gen[i];
    ++gen[j];
    --activeCount;
    for (int k = 0; k < n; ++k) {
      if (!active[k] || k == i) continue;
      dist[at(std::min(k, i), std::max(k, i))] = AgglomerativeCentroidClustering::euclidean(c(k), ci, dim);
    }
    // Rows whose nearest partner changed: slot i's own row; rows below i that pointed at i or j
    // (a distance that grew, or a partner gone) or that now find i nearer; rows between i and j
    // that pointed at j.
    for (int k = 0; k < j; ++k) {
      if (!active[k]) continue;
      if (k == i || nn[k] == i || nn[k] == j) {
        rescan(k);
      } else if (k < i && before(dist[at(k, i)], 0, i, dist[at(k, nn[k])], 0, nn[k])) {
        nn[k] = i;
      } else {
        continue;
      }
      if (nn[k] >= 0) heap.push(entry(k));
    }
  }
  return merges;
}

}  // namespace

float AgglomerativeCentroidClustering::euclidean(const float* a, const float* b, int dim) {
  // Two independent 4-lane sums, combined in a fixed order.
  typedef float V4 __attribute__((vector_size(16)));
  constexpr int kLanes = 8;
  V4 lo{}, hi{};
  int d = 0;
  for (; d + kLanes <= dim; d += kLanes) {
    V4 a0, a1, b0, b1;
    __builtin_memcpy(&a0, a + d, sizeof a0);
    __builtin_memcpy(&a1, a + d + 4, sizeof a1);
    __builtin_memcpy(&b0, b + d, sizeof b0);
    __builtin_memcpy(&b1, b + d + 4, sizeof b1);
    const V4 d0 = a0 - b0, d1 = a1 - b1;
    lo += d0 * d0;
    hi += d1 * d1;
  }
  float sum = 0.0f;
  for (int l = 0; l < 4; ++l) sum += lo[l];
  for (int l = 0; l < 4; ++l) sum += hi[l];
  for (; d < dim; ++d) {
    const float diff = a[d] - b[d];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

std::vector<AgglomerativeCentroidClustering::Merge> AgglomerativeCentroidClustering::centroidLinkage(
    std::span<const float> normedEmbeddings, int n, int dim) {
  return linkage(normedEmbeddings, n, dim);
}

std::vector<int> AgglomerativeCentroidClustering::fcluster(const std::vector<Merge>& dendrogram, int n,
                                                           float threshold) {
  std::vector<int> parent(n);
  for (int x = 0; x < n; ++x) parent[x] = x;
  auto find = [&](int x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  for (const auto& m : dendrogram) {
    if (!(m.distance <= threshold)) continue;  // above the cut, or not a number
    const int ra = find(m.clusterA), rb = find(m.clusterB);
    if (ra != rb) parent[std::max(ra, rb)] = std::min(ra, rb);
  }
  std::vector<int> labels(n);
  std::map<int, int> labelOfRoot;
  for (int x = 0; x < n; ++x) {
    auto [it, fresh] = labelOfRoot.try_emplace(find(x), static_cast<int>(labelOfRoot.size()));
    labels[x] = it->second;
  }
  return labels;
}

std::vector<int> AgglomerativeCentroidClustering::renumber(const std::vector<int>& assignments) {
  std::vector<int> distinct(assignments);
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  std::vector<int> out(assignments.size());
  for (std::size_t x = 0; x < assignments.size(); ++x)
    out[x] = static_cast<int>(std::lower_bound(distinct.begin(), distinct.end(), assignments[x]) - distinct.begin());
  return out;
}

std::vector<int> AgglomerativeCentroidClustering::applyMinClusterSize(std::vector<int> assignments,
                                                                      std::span<const float> embeddings, int n, int dim,
                                                                      int effectiveMinSize) {
  std::map<int, int> counts;
  for (int x = 0; x < n; ++x) ++counts[assignments[x]];
  std::vector<int> large, small;
  for (auto [label, count] : counts) (count >= effectiveMinSize ? large : small).push_back(label);
  if (small.empty()) return renumber(assignments);
  if (large.empty()) return std::vector<int>(n, 0);

  std::map<int, std::vector<float>> centroid;
  for (auto [label, count] : counts) centroid[label].assign(dim, 0.0f);
  for (int x = 0; x < n; ++x) {
    auto& c = centroid[assignments[x]];
    const float* e = embeddings.data() + static_cast<std::size_t>(x) * dim;
    for (int d = 0; d < dim; ++d) c[d] += e[d];
  }
  for (auto& [label, c] : centroid) {
    const float inv = 1.0f / static_cast<float>(counts[label]);
    for (float& v : c) v *= inv;
  }
  auto cosineDistance = [dim](const std::vector<float>& u, const std::vector<float>& v) {
    float dot = 0.0f, uu = 0.0f, vv = 0.0f;
    for (int d = 0; d < dim; ++d) {
      dot += u[d] * v[d];
      uu += u[d] * u[d];
      vv += v[d] * v[d];
    }
    const float nu = std::sqrt(uu), nv = std::sqrt(vv);
    if (nu < 1e-9f || nv < 1e-9f) return 1.0f;
    return 1.0f - dot / (nu * nv);
  };
  std::map<int, int> target;
  for (int s : small) {
    int best = large.front();
    float bestDist = std::numeric_limits<float>::infinity();
    for (int l : large) {
      const float d = cosineDistance(centroid[s], centroid[l]);
      if (d < bestDist) {
        bestDist = d;
        best = l;
      }
    }
    target[s] = best;
  }
  for (int x = 0; x < n; ++x)
    if (auto it = target.find(assignments[x]); it != target.end()) assignments[x] = it->second;
  return renumber(assignments);
}

ClusteringResult AgglomerativeCentroidClustering::cluster(std::span<const float> embeddings, int dim) const {
  if (dim <= 0 || embeddings.size() < static_cast<std::size_t>(dim)) return {};
  const int n = static_cast<int>(embeddings.size() / static_cast<std::size_t>(dim));
  if (n == 1) return {{0}, 1};
  const long r = std::lround(static_cast<double>(n) * 0.1);
  const int effectiveMinSize = std::min(minClusterSize, static_cast<int>(std::max(1L, r)));

  std::vector<float> normed(embeddings.begin(), embeddings.begin() + static_cast<std::size_t>(n) * dim);
  for (int x = 0; x < n; ++x) {
    float* e = normed.data() + static_cast<std::size_t>(x) * dim;
    float ss = 0.0f;
    for (int d = 0; d < dim; ++d) ss += e[d] * e[d];
    float norm = std::sqrt(ss);
    if (norm < 1e-9f) norm = 1.0f;
    for (int d = 0; d < dim; ++d) e[d] /= norm;
  }
  auto merges = centroidLinkage(normed, n, dim);
  auto labels = fcluster(merges, n, threshold);
  labels = applyMinClusterSize(std::move(labels), embeddings, n, dim, effectiveMinSize);
  ClusteringResult result;
  result.numClusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
  result.assignments = std::move(labels);
  return result;
}

}  // namespace AudioPipeline
