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

template <class Index>
struct HeapEntry {
  float dist;
  Index i, j;  // i < j
  Index genI, genJ;
};

// A binary min-heap over a vector (children of p at 2p + 1 and 2p + 2), via the standard heap
// algorithms with the order reversed.
template <class Index>
class MinHeap {
 public:
  using Entry = HeapEntry<Index>;
  static bool greater(const Entry& a, const Entry& b) { return before(b.dist, b.i, b.j, a.dist, a.i, a.j); }

  void reserve(std::size_t n) { v_.reserve(n); }
  void add(const Entry& e) { v_.push_back(e); }  // before heapify()
  void heapify() { std::make_heap(v_.begin(), v_.end(), greater); }
  void push(const Entry& e) {
    v_.push_back(e);
    std::push_heap(v_.begin(), v_.end(), greater);
  }
  Entry pop() {
    std::pop_heap(v_.begin(), v_.end(), greater);
    Entry e = v_.back();
    v_.pop_back();
    return e;
  }
  bool empty() const { return v_.empty(); }
  std::size_t size() const { return v_.size(); }
  // Drops every stale entry. Stale entries would be dropped when popped anyway, so the pop order
  // of the live ones is unchanged; this only bounds memory.
  template <class IsLive>
  void compact(IsLive&& live) {
    std::erase_if(v_, [&](const Entry& e) { return !live(e); });
    heapify();
  }

 private:
  std::vector<Entry> v_;
};

template <class Index>
std::vector<AgglomerativeCentroidClustering::Merge> linkage(std::span<const float> normed, int n, int dim) {
  using Merge = AgglomerativeCentroidClustering::Merge;
  std::vector<float> centroid(normed.begin(), normed.begin() + static_cast<std::size_t>(n) * dim);
  std::vector<int> size(n, 1);
  std::vector<Index> gen(n, 0);
  std::vector<char> active(n, 1);
  auto c = [&](int s) { return centroid.data() + static_cast<std::size_t>(s) * dim; };

  MinHeap<Index> heap;
  const std::size_t pairs = static_cast<std::size_t>(n) * (n - 1) / 2;
  heap.reserve(pairs + pairs / 4 + n);
  for (int i = 0; i < n; ++i)
    for (int j = i + 1; j < n; ++j)
      heap.add({AgglomerativeCentroidClustering::euclidean(c(i), c(j), dim), static_cast<Index>(i),
                static_cast<Index>(j), 0, 0});
  heap.heapify();
  // Compact once stale entries make the queue a quarter larger than it started: a bounded number
  // of linear passes over the whole run.
  const std::size_t compactAt = std::max<std::size_t>(pairs + pairs / 4, 1024);

  std::vector<Merge> merges;
  merges.reserve(n > 0 ? n - 1 : 0);
  int activeCount = n;
  while (!heap.empty() && activeCount > 1) {
    auto e = heap.pop();
    if (gen[e.i] != e.genI || gen[e.j] != e.genJ) continue;  // stale
    const int i = e.i, j = e.j;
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
      const int lo = std::min(k, i), hi = std::max(k, i);
      heap.push({AgglomerativeCentroidClustering::euclidean(c(k), ci, dim), static_cast<Index>(lo),
                 static_cast<Index>(hi), gen[lo], gen[hi]});
    }
    if (heap.size() > compactAt)
      heap.compact([&](const HeapEntry<Index>& x) { return gen[x.i] == x.genI && gen[x.j] == x.genJ; });
  }
  return merges;
}

}  // namespace

float AgglomerativeCentroidClustering::euclidean(const float* a, const float* b, int dim) {
  constexpr int kLanes = 8;
  float lane[kLanes] = {};
  int d = 0;
  for (; d + kLanes <= dim; d += kLanes)
    for (int l = 0; l < kLanes; ++l) {
      const float diff = a[d + l] - b[d + l];
      lane[l] += diff * diff;
    }
  float sum = 0.0f;
  for (int l = 0; l < kLanes; ++l) sum += lane[l];
  for (; d < dim; ++d) {
    const float diff = a[d] - b[d];
    sum += diff * diff;
  }
  return std::sqrt(sum);
}

std::vector<AgglomerativeCentroidClustering::Merge> AgglomerativeCentroidClustering::centroidLinkage(
    std::span<const float> normedEmbeddings, int n, int dim) {
  // Slots and generations (a slot's generation grows once per merge it takes part in, so at most
  // n - 1) fit 16 bits up to 65536 embeddings.
  if (n <= 65536) return linkage<std::uint16_t>(normedEmbeddings, n, dim);
  return linkage<std::uint32_t>(normedEmbeddings, n, dim);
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
