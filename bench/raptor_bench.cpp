// The summary tree against FAISS in the same process, on synthetic embeddings made in topics
// (a random unit centre per topic plus noise, scaled to unit length), with in-process embedder
// and summariser doubles so no sidecar start-up is measured.
//
//   BM_TreeBuild100k        raptor_rebuild over 100k chunks in a real brain.db (one run), with
//                           the peak resident memory it added against the vectors' bytes
//   BM_FarthestStart100k*   k-means's farthest-point start at n = 100k, k = 12,500: the lazy
//                           blocked form against the plain k passes (the same picks)
//   BM_KmeansIteration*     one k-means round (assignment + centroid update) at n = 100k,
//                           k = 12,500, d = 384: ours against faiss::Clustering with niter 1
//   BM_FlatScan*            the flat dot-product scan against IndexFlatIP (100k vectors, 1,000
//                           queries, best one each)
//   BM_Query1M*             raptor_query_restricted over 1M chunks against IndexFlatIP top-10
//                           (the tree's upper levels made by the build's own clustering, see
//                           Million); the counter recall_at_10 is the walk's recall of FAISS's
//                           exact top 10 over the 50 queries, and the truth_below_l* counters say
//                           at which level the rest is lost
//
// Run pinned to one core: taskset -c 2 raptor_bench --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true, and compare the medians of each pair.
#include <benchmark/benchmark.h>

#include <faiss/Clustering.h>
#include <faiss/IndexFlat.h>
#include <omp.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/kmeans.h"
#include "memory/raptor.h"
#include "memory/recall.h"
#include "memory/storage.h"
#include "harness.h"
#include "usage.h"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

namespace r = memory::raptor;
constexpr std::size_t kDim = 384;

// Unit vectors in topics: topic t's centre, plus Gaussian noise of the given spread.
struct Topics {
  std::vector<r::Vector> centres;
  std::mt19937 rng{42};
  explicit Topics(std::size_t n) {
    std::normal_distribution<float> g;
    for (std::size_t t = 0; t < n; ++t) {
      r::Vector c(kDim);
      for (float& x : c) x = g(rng);
      normalise(c);
      centres.push_back(std::move(c));
    }
  }
  static void normalise(r::Vector& v) {
    float n = 0;
    for (float x : v) n += x * x;
    n = std::sqrt(n);
    if (n > 0)
      for (float& x : v) x /= n;
  }
  r::Vector sample(std::size_t topic, float spread) {
    std::normal_distribution<float> g(0.0f, spread / std::sqrt(static_cast<float>(kDim)));
    r::Vector v = centres[topic];
    for (float& x : v) x += g(rng);
    normalise(v);
    return v;
  }
};

// Each run's brain.db goes in a work folder of its own.
struct TempDir : bench::WorkDir {
  TempDir() : bench::WorkDir("raptor-bench") {}
};

sqlite::Db open_db(const std::filesystem::path& p) {
  auto db = memory::storage::open_brain_db(p);
  if (!db || !memory::hippocampus::enable_wal(*db) || !memory::hippocampus::apply_schema(*db)) std::abort();
  (void)db->exec("PRAGMA synchronous=OFF;");
  return std::move(*db);
}

// Sentence rows straight into sentence_index (the embedder double would give the same vectors).
void write_sentences(sqlite::Db& db, const std::vector<r::Vector>& vecs, const std::vector<std::size_t>& topic,
                     std::size_t first = 0) {
  if (!db.exec("BEGIN;")) {
    std::fprintf(stderr, "raptor_bench: begin: %s\n", sqlite3_errmsg(db.raw()));
    std::abort();
  }
  auto st = db.prepare(
      "INSERT INTO sentence_index (id, meeting_id, ts_start, ts_end, speaker_id, text, embedding, entity_refs) "
      "VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, '[]')");
  for (std::size_t i = 0; i < vecs.size(); ++i) {
    const auto blob = r::floats_to_blob(vecs[i]);
    st->reset();
    const std::size_t n = first + i;
    if (!st->bind_all(fmt::format("m{}_chunk_{:07}", topic[i] % 5000, n), fmt::format("m{}", topic[i] % 5000),
                      static_cast<double>(n % 3600), static_cast<double>(n % 3600 + 30),
                      fmt::format("Sentence {} about topic {} and its details.", n, topic[i]),
                      sqlite::Blob{std::span<const std::uint8_t>(blob)}) ||
        !st->run()) {
      std::fprintf(stderr, "raptor_bench: insert %zu: %s\n", i, sqlite3_errmsg(db.raw()));
      std::abort();
    }
  }
  st = sqlite::Result<sqlite::Statement>();
  if (!db.exec("COMMIT;")) std::abort();
}

struct Corpus100k {
  std::vector<r::Vector> vecs;
  std::vector<std::size_t> topic;
  Corpus100k() {
    Topics t(12500);
    for (std::size_t i = 0; i < 100000; ++i) {
      topic.push_back(i % 12500);
      vecs.push_back(t.sample(i % 12500, 0.6f));
    }
  }
};
const Corpus100k& corpus100k() {
  static Corpus100k c;
  return c;
}

std::size_t rss_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoul(line.substr(std::string_view(key).size()));
  return 0;
}

void BM_TreeBuild100k(benchmark::State& state) {
  const auto& c = corpus100k();
  TempDir dir;
  auto db = open_db(dir.path / "brain.db");
  write_sentences(db, c.vecs, c.topic);
  Topics t(1);
  // The doubles: a summary is the cluster's first passage, its embedding a fresh unit vector.
  r::LlmFn llm = [](const std::string& task) -> std::expected<std::string, std::string> {
    const auto p = task.find("\"passages\":\"");
    return task.substr(p + 12, std::min<std::size_t>(80, task.size() - p - 14));
  };
  std::mt19937 rng(7);
  r::EmbedFn embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<r::Vector>, std::string> {
    std::vector<r::Vector> out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(t.sample(0, 2.0f));
    return out;
  };
  const double vector_bytes = static_cast<double>(c.vecs.size() * kDim * sizeof(float));
  for (auto _ : state) {
    // Reset the peak to the current resident size, so the figure is what the build adds.
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before = rss_kib("VmRSS:");
    auto n = r::raptor_rebuild(db, embed, llm, [](std::chrono::seconds) {});
    if (!n) state.SkipWithError(n.error().message.c_str());
    const std::size_t peak = rss_kib("VmHWM:");
    state.counters["nodes"] = static_cast<double>(n.value_or(0));
    state.counters["peak_over_vectors"] = static_cast<double>(peak - before) * 1024.0 / vector_bytes;
  }
}

// One round as kmeans runs it: assignment, then the normalised means.
void BM_KmeansIterationOurs(benchmark::State& state) {
  const auto& c = corpus100k();
  const std::size_t k = r::cluster_count(c.vecs.size());
  std::vector<const r::Vector*> ptrs;
  for (const auto& v : c.vecs) ptrs.push_back(&v);
  std::vector<float> centroids;
  for (std::size_t i = 0; i < k; ++i) centroids.insert(centroids.end(), c.vecs[i * 8].begin(), c.vecs[i * 8].end());
  std::vector<std::size_t> assign;
  std::vector<std::size_t> counts(k);
  for (auto _ : state) {
    r::assign_nearest(ptrs, centroids, k, kDim, assign);
    std::vector<float> next(k * kDim, 0.0f);
    std::fill(counts.begin(), counts.end(), 0);
    for (std::size_t i = 0; i < ptrs.size(); ++i) {
      float* p = next.data() + assign[i] * kDim;
      for (std::size_t j = 0; j < kDim; ++j) p[j] += (*ptrs[i])[j];
      ++counts[assign[i]];
    }
    for (std::size_t ci = 0; ci < k; ++ci) {
      if (!counts[ci]) continue;
      float n = 0;
      for (std::size_t j = 0; j < kDim; ++j) n += next[ci * kDim + j] * next[ci * kDim + j];
      n = std::sqrt(n);
      if (n > 1e-9f)
        for (std::size_t j = 0; j < kDim; ++j) next[ci * kDim + j] /= n;
    }
    benchmark::DoNotOptimize(next.data());
  }
  state.counters["k"] = static_cast<double>(k);
}

// kmeans's farthest-point start at n = 100k, k = 12,500: the lazy blocked form against the plain
// one (k passes over every vector); both give the same picks, checked here too.
void BM_FarthestStart100k(benchmark::State& state, bool lazy) {
  const auto& c = corpus100k();
  std::vector<const r::Vector*> ptrs;
  for (const auto& v : c.vecs) ptrs.push_back(&v);
  const std::size_t k = r::cluster_count(ptrs.size());
  std::vector<std::size_t> picks;
  for (auto _ : state) {
    picks = lazy ? r::farthest_point_picks(ptrs, k) : r::farthest_point_picks_plain(ptrs, k);
    benchmark::DoNotOptimize(picks.data());
  }
  static std::vector<std::size_t> other;
  if (!other.empty() && other != picks) state.SkipWithError("the two starts picked differently");
  other = picks;
}
void BM_FarthestStart100kLazy(benchmark::State& state) { BM_FarthestStart100k(state, true); }
void BM_FarthestStart100kPlain(benchmark::State& state) { BM_FarthestStart100k(state, false); }

std::vector<float> flat(const std::vector<r::Vector>& v) {
  std::vector<float> out;
  out.reserve(v.size() * kDim);
  for (const auto& x : v) out.insert(out.end(), x.begin(), x.end());
  return out;
}

void BM_KmeansIterationFaiss(benchmark::State& state) {
  const auto& c = corpus100k();
  const std::size_t k = r::cluster_count(c.vecs.size());
  const auto x = flat(c.vecs);
  std::vector<float> init;
  for (std::size_t i = 0; i < k; ++i) init.insert(init.end(), c.vecs[i * 8].begin(), c.vecs[i * 8].end());
  for (auto _ : state) {
    faiss::ClusteringParameters cp;
    cp.niter = 1;
    cp.spherical = true;
    cp.max_points_per_centroid = 1 << 20;  // no subsampling: the same n as ours
    cp.verbose = false;
    faiss::Clustering clus(kDim, k, cp);
    clus.centroids = init;  // start from the same centroids; no random draw
    faiss::IndexFlatIP index(kDim);
    clus.train(static_cast<faiss::Index::idx_t>(c.vecs.size()), x.data(), index);
    benchmark::DoNotOptimize(clus.centroids.data());
  }
}

struct ScanSet {
  std::vector<r::Vector> base, queries;
  ScanSet() {
    Topics t(1000);
    for (std::size_t i = 0; i < 100000; ++i) base.push_back(t.sample(i % 1000, 0.6f));
    for (std::size_t i = 0; i < 1000; ++i) queries.push_back(t.sample(i, 0.6f));
  }
};
const ScanSet& scan_set() {
  static ScanSet s;
  return s;
}

// Every query against every base vector, best one kept: 100k x 1,000 dot products.
void BM_FlatScanOurs(benchmark::State& state) {
  const auto& s = scan_set();
  std::vector<const r::Vector*> ptrs;
  for (const auto& v : s.base) ptrs.push_back(&v);
  const auto q = flat(s.queries);
  std::vector<std::size_t> best;
  for (auto _ : state) {
    // Base vectors take the role of the points and the queries that of the centroids.
    r::assign_nearest(ptrs, q, s.queries.size(), kDim, best);
    benchmark::DoNotOptimize(best.data());
  }
}

void BM_FlatScanFaiss(benchmark::State& state) {
  const auto& s = scan_set();
  faiss::IndexFlatIP index(kDim);
  const auto q = flat(s.queries);
  index.add(static_cast<faiss::Index::idx_t>(s.queries.size()), q.data());
  const auto x = flat(s.base);
  std::vector<float> d(s.base.size());
  std::vector<faiss::Index::idx_t> l(s.base.size());
  for (auto _ : state) {
    index.search(static_cast<faiss::Index::idx_t>(s.base.size()), x.data(), 1, d.data(), l.data());
    benchmark::DoNotOptimize(l.data());
  }
}

// 1M chunks in 125,000 topics of 8, 64 topics to a broad subject; the tree is the one
// raptor_rebuild builds over them, but for level 1. Level 1 is one node per topic of 8 (its
// embedding the normalised mean of its sentences): k-means at n = 1M, k = 125,000 is out of reach
// for a bench set-up, and a topic of 8 is what it recovers on this data. Levels 2 and 3 are made
// by the real cluster_and_summarize_raptor (k-means with the cluster-count rule, one node per
// non-empty cluster) and linked by link_parents, as raptor_rebuild runs them. The real build
// embeds each theme's summary; here the summariser double names a new theme and the embedder
// double gives that name the normalised mean of its members' embeddings.
struct Million {
  TempDir dir;
  std::filesystem::path path = dir.path / "brain.db";
  std::vector<float> x;
  std::vector<r::Vector> queries;
  std::vector<std::size_t> query_topic;
  std::vector<std::vector<std::size_t>> truth;  // FAISS's exact top 10 of each query
  std::vector<r::RaptorNode> level1, level2, level3;
  static constexpr std::size_t kN = 1000000, kGroup = 8;
  Million() {
    // Broad subjects, one per 64 topics (the last one partly filled); each topic is a subject plus noise.
    Topics t((kN / kGroup + 63) / 64);
    std::mt19937 rng(3);
    std::vector<r::Vector> topic_centre;
    for (std::size_t i = 0; i < kN / kGroup; ++i) topic_centre.push_back(t.sample(i / 64, 0.8f));
    auto db = open_db(path);
    std::vector<r::Vector> vecs;
    std::vector<std::size_t> topic;
    x.reserve(kN * kDim);
    std::normal_distribution<float> g(0.0f, 0.5f / std::sqrt(static_cast<float>(kDim)));
    auto jitter = [&](const r::Vector& c) {
      r::Vector v = c;
      for (float& e : v) e += g(rng);
      Topics::normalise(v);
      return v;
    };
    // Written in slices so the whole set never sits in memory twice.
    for (std::size_t s0 = 0; s0 < kN; s0 += 100000) {
      vecs.clear();
      topic.clear();
      for (std::size_t i = s0; i < s0 + 100000; ++i) {
        topic.push_back(i / kGroup);
        vecs.push_back(jitter(topic_centre[i / kGroup]));
        x.insert(x.end(), vecs.back().begin(), vecs.back().end());
      }
      write_sentences(db, vecs, topic, s0);
    }
    std::unordered_map<std::string, const r::Vector*> embedding_of;  // summary -> its embedding
    for (std::size_t tpc = 0; tpc < kN / kGroup; ++tpc) {
      r::RaptorNode n;
      n.id = fmt::format("raptor_l1_root_{:04}", tpc);
      n.level = 1;
      n.summary = fmt::format("topic {}", tpc);
      n.embedding.assign(kDim, 0.0f);
      for (std::size_t i = tpc * kGroup; i < (tpc + 1) * kGroup; ++i) {
        n.child_ids.push_back(fmt::format("m{}_chunk_{:07}", tpc % 5000, i));
        for (std::size_t j = 0; j < kDim; ++j) n.embedding[j] += x[i * kDim + j];
      }
      Topics::normalise(n.embedding);
      level1.push_back(std::move(n));
    }
    for (const auto& n : level1) embedding_of[n.summary] = &n.embedding;
    std::deque<r::Vector> theme_embeddings;
    r::LlmFn summarise = [&](const std::string& task) -> std::expected<std::string, std::string> {
      auto v = json::parse(task);
      const json::Value* p = v ? v->find("passages") : nullptr;
      if (!p || !p->is_string()) return std::unexpected(std::string("bench summariser: no passages"));
      r::Vector mean(kDim, 0.0f);
      std::string_view rest = p->as_string();
      for (;;) {
        const auto cut = rest.find("\n\n");
        const auto it = embedding_of.find(std::string(rest.substr(0, cut)));
        if (it == embedding_of.end()) return std::unexpected(std::string("bench summariser: unknown member"));
        for (std::size_t j = 0; j < kDim; ++j) mean[j] += (*it->second)[j];
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 2);
      }
      Topics::normalise(mean);
      std::string name = fmt::format("theme {}", theme_embeddings.size());
      theme_embeddings.push_back(std::move(mean));
      embedding_of[name] = &theme_embeddings.back();
      return name;
    };
    r::EmbedFn embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<r::Vector>, std::string> {
      std::vector<r::Vector> out;
      for (const auto& text : texts) {
        const auto it = embedding_of.find(text);
        if (it == embedding_of.end()) return std::unexpected("bench embedder: no theme " + text);
        out.push_back(*it->second);
      }
      return out;
    };
    const auto no_sleep = [](std::chrono::seconds) {};
    const auto t0 = std::chrono::steady_clock::now();
    auto l2 = r::cluster_and_summarize_raptor(level1, 2, summarise, embed, no_sleep);
    if (!l2) {
      std::fprintf(stderr, "raptor_bench: level 2: %s\n", l2.error().message.c_str());
      std::abort();
    }
    level2 = std::move(*l2);
    r::link_parents(level1, level2);
    const auto t1 = std::chrono::steady_clock::now();
    if (level2.size() >= 8) {
      auto l3 = r::cluster_and_summarize_raptor(level2, 3, summarise, embed, no_sleep);
      if (!l3) {
        std::fprintf(stderr, "raptor_bench: level 3: %s\n", l3.error().message.c_str());
        std::abort();
      }
      level3 = std::move(*l3);
      r::link_parents(level2, level3);
    }
    const auto t2 = std::chrono::steady_clock::now();
    std::fprintf(stderr, "raptor_bench: 1M tree: %zu level-2 nodes in %.1f s, %zu level-3 nodes in %.1f s\n",
                 level2.size(), std::chrono::duration<double>(t1 - t0).count(), level3.size(),
                 std::chrono::duration<double>(t2 - t1).count());
    std::vector<r::RaptorNode> nodes;
    for (const auto* lv : {&level1, &level2, &level3}) nodes.insert(nodes.end(), lv->begin(), lv->end());
    if (auto w = r::write_raptor_nodes(db, nodes); !w) {
      std::fprintf(stderr, "raptor_bench: %s\n", w.error().message.c_str());
      std::abort();
    }
    faiss::IndexFlatIP exact(kDim);
    exact.add(static_cast<faiss::Index::idx_t>(kN), x.data());
    for (std::size_t q = 0; q < 50; ++q) {
      query_topic.push_back((q * 2477) % (kN / kGroup));
      queries.push_back(jitter(topic_centre[query_topic.back()]));
      float d[10];
      faiss::Index::idx_t l[10];
      exact.search(1, queries.back().data(), 10, d, l);
      truth.emplace_back(l, l + 10);
    }
  }
};
Million& million() {
  static Million m;
  return m;
}

// Where the walk loses the true neighbours: the same walk over the fixture's tree in memory (two
// best nodes a level), counting the share of the true top 10 still below the kept nodes after each
// level, and how often the query's own topic is one of the two level-1 nodes whose sentences are read.
void walk_counters(const Million& m, benchmark::State& state) {
  std::unordered_map<std::string, const r::RaptorNode*> by_id;
  std::unordered_map<std::string, std::vector<const r::RaptorNode*>> children;
  std::vector<const r::RaptorNode*> top;
  for (const auto* lv : {&m.level1, &m.level2, &m.level3})
    for (const auto& n : *lv) {
      by_id[n.id] = &n;
      if (n.parent_id)
        children[*n.parent_id].push_back(&n);
      else
        top.push_back(&n);
    }
  auto best_two = [](std::vector<const r::RaptorNode*> set, const r::Vector& q) {
    std::vector<std::pair<float, const r::RaptorNode*>> scored;
    for (const auto* n : set) scored.emplace_back(r::dot(q, n->embedding), n);
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<const r::RaptorNode*> kept;
    for (std::size_t i = 0; i < std::min<std::size_t>(2, scored.size()); ++i) kept.push_back(scored[i].second);
    return kept;
  };
  std::int64_t high = 0;
  for (const auto* n : top) high = std::max(high, n->level);
  std::map<std::int64_t, double> reachable;  // level -> true neighbours still below the kept nodes
  double own_topic = 0;
  for (std::size_t q = 0; q < m.queries.size(); ++q) {
    std::vector<const r::RaptorNode*> current = top;
    for (std::int64_t level = high; level >= 1; --level) {
      const auto kept = best_two(current, m.queries[q]);
      std::unordered_set<std::string> kept_ids;
      for (const auto* n : kept) kept_ids.insert(n->id);
      for (std::size_t id : m.truth[q]) {
        const r::RaptorNode* a = &m.level1[id / Million::kGroup];
        while (a->level < level && a->parent_id) a = by_id.at(*a->parent_id);
        reachable[level] += kept_ids.count(a->id) ? 1 : 0;
      }
      if (level == 1) own_topic += kept_ids.count(m.level1[m.query_topic[q]].id) ? 1 : 0;
      current.clear();
      for (const auto* n : kept)
        for (const auto* c : children[n->id]) current.push_back(c);
    }
  }
  const double asked = 10.0 * static_cast<double>(m.queries.size());
  for (const auto& [level, found] : reachable) state.counters[fmt::format("truth_below_l{}", level)] = found / asked;
  state.counters["own_topic_read"] = own_topic / static_cast<double>(m.queries.size());
  double in_own = 0;
  for (std::size_t q = 0; q < m.queries.size(); ++q)
    for (std::size_t id : m.truth[q]) in_own += id / Million::kGroup == m.query_topic[q] ? 1 : 0;
  state.counters["truth_in_own_topic"] = in_own / asked;
}

void BM_Query1MOurs(benchmark::State& state) {
  auto& m = million();
  auto db = memory::storage::open_brain_db(m.path);
  if (!db || !memory::hippocampus::enable_wal(*db)) std::abort();
  auto ask = [&](const r::Vector& v) {
    r::EmbedFn given = [&](const std::vector<std::string>&) -> std::expected<std::vector<r::Vector>, std::string> {
      return std::vector<r::Vector>{v};
    };
    return memory::recall::raptor_query_restricted("question", {}, *db, given);
  };
  // Recall over the 50 queries once, untimed: the walk's hits against FAISS's exact top 10.
  std::size_t found = 0;
  for (std::size_t q = 0; q < m.queries.size(); ++q) {
    auto hits = ask(m.queries[q]);
    if (!hits) {
      state.SkipWithError(hits.error().message.c_str());
      return;
    }
    std::unordered_set<std::string> truth;
    for (auto id : m.truth[q]) truth.insert(fmt::format("Sentence {} about", id));
    for (const auto& h : *hits) found += truth.count(h.excerpt.substr(0, h.excerpt.find(" about") + 6)) ? 1 : 0;
  }
  std::size_t q = 0;
  for (auto _ : state) {
    auto hits = ask(m.queries[q++ % m.queries.size()]);
    if (!hits) state.SkipWithError(hits.error().message.c_str());
    benchmark::DoNotOptimize(hits);
  }
  state.counters["recall_at_10"] = static_cast<double>(found) / (10.0 * static_cast<double>(m.queries.size()));
  walk_counters(m, state);
}

void BM_Query1MFaiss(benchmark::State& state) {
  auto& m = million();
  faiss::IndexFlatIP exact(kDim);
  exact.add(static_cast<faiss::Index::idx_t>(Million::kN), m.x.data());
  std::size_t q = 0;
  float d[10];
  faiss::Index::idx_t l[10];
  for (auto _ : state) {
    exact.search(1, m.queries[q++ % m.queries.size()].data(), 10, d, l);
    benchmark::DoNotOptimize(l);
  }
}

struct OneThread {
  OneThread() {
    omp_set_num_threads(1);
    if (openblas_set_num_threads) openblas_set_num_threads(1);
  }
} one_thread;

}  // namespace

BENCHMARK(BM_TreeBuild100k)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FarthestStart100kLazy)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FarthestStart100kPlain)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_KmeansIterationOurs)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_KmeansIterationFaiss)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FlatScanOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlatScanFaiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query1MOurs)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Query1MFaiss)->Unit(benchmark::kMicrosecond);

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: raptor_bench [Google Benchmark options]

The summary tree against FAISS in the same process, on synthetic embeddings in topics: the tree's
build over 100k chunks with its peak memory, k-means's farthest-point start and one k-means round
at 100k points and 12,500 centres, the flat scan against IndexFlatIP, and the restricted query
over 1M chunks against IndexFlatIP top-10 with its recall.

Run it pinned to one core and compare the medians of each pair:
  taskset -c 2 build/bench/raptor_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
