// The sentence index at a million sentences, each measure beside its peer in the same process:
//
//   BM_QueryScan / BM_QueryFaiss   100 queries, exact top 10 each: memory::scan::top_k over the
//                                  vectors loaded from brain.db into its contiguous buffer, against
//                                  faiss::IndexFlatIP (one thread) on the same vectors, one query
//                                  per call. Counters: per_query (seconds a query), same_top10 (the share of
//                                  queries whose ten rows agree), and once, on our side before
//                                  FAISS's copy exists: load_s and peak_rss_gb against raw_gb.
//   BM_InsertPath / BM_InsertBare  the 1M rows through insert_sentence_chunks (vectors already
//                                  made, 10,000 rows a call, each call one transaction) against a
//                                  bare loop of the same two INSERT statements with the same
//                                  transaction size; counter rows_per_s.
//
// Rows: SENTENCE_BENCH_ROWS (default 1,000,000). Run pinned to one core:
//   taskset -c 2 sentence_index_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare the medians of each pair (targets: scan within 1.2x of FAISS per query with the
// same top 10, peak below 1.2x the raw vectors; insert path at least 0.8x the bare loop's rate).
#include <benchmark/benchmark.h>

#include <faiss/IndexFlat.h>
#include <omp.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

#include "memory/brain_schema.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "memory/vector_scan.h"
#include "harness.h"
#include "usage.h"

extern "C" void openblas_set_num_threads(int) __attribute__((weak));

namespace {

namespace r = memory::raptor;
namespace s = memory::scan;
constexpr std::size_t kDim = s::kDim;
constexpr std::size_t kBatch = 10000;
constexpr std::size_t kQueries = 100;

std::size_t rows_wanted() {
  const char* v = std::getenv("SENTENCE_BENCH_ROWS");
  return v ? std::stoul(v) : 1000000;
}

// High-water mark of resident memory, in bytes.
double peak_rss() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

// Each run's brain.db goes in a work folder of its own.
struct TempDir : bench::WorkDir {
  TempDir() : bench::WorkDir("sentence-bench") {}
};

sqlite::Db open_db(const std::filesystem::path& p) {
  auto db = memory::storage::open_brain_db(p);
  if (!db || !memory::hippocampus::enable_wal(*db) || !memory::hippocampus::apply_schema(*db)) std::abort();
  return std::move(*db);
}

// Unit vector i of the synthetic corpus: 1,000 topic centres plus noise, the same on every call.
r::Vector vector_of(std::size_t i) {
  static const std::vector<r::Vector> centres = [] {
    std::mt19937 rng(42);
    std::normal_distribution<float> g;
    std::vector<r::Vector> c(1000, r::Vector(kDim));
    for (auto& v : c) {
      float n = 0;
      for (float& x : v) {
        x = g(rng);
        n += x * x;
      }
      for (float& x : v) x /= std::sqrt(n);
    }
    return c;
  }();
  std::mt19937 rng(static_cast<std::uint32_t>(i * 2654435761u));
  std::normal_distribution<float> g(0.0f, 0.6f / std::sqrt(static_cast<float>(kDim)));
  r::Vector v = centres[i % centres.size()];
  float n = 0;
  for (float& x : v) {
    x += g(rng);
    n += x * x;
  }
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

std::vector<r::SentenceChunk> chunks_of(std::size_t from, std::size_t n) {
  std::vector<r::SentenceChunk> out;
  out.reserve(n);
  for (std::size_t i = from; i < from + n; ++i) {
    r::SentenceChunk c;
    c.id = fmt::format("m{}_chunk_{:07}", i / 500, i);
    c.meeting_id = fmt::format("m{}", i / 500);
    c.text = fmt::format("Sentence {} about the budget of topic {} and the lease in June.", i, i % 1000);
    c.speaker_id = "SPEAKER_00";
    c.ts_start = static_cast<double>(i % 500) * 3;
    c.ts_end = c.ts_start + 3;
    out.push_back(std::move(c));
  }
  return out;
}

// The vectors of sentences from, …, from + m - 1.
std::vector<r::Vector> vectors_of(std::size_t from, std::size_t m) {
  std::vector<r::Vector> vecs;
  vecs.reserve(m);
  for (std::size_t i = from; i < from + m; ++i) vecs.push_back(vector_of(i));
  return vecs;
}

// The insert path: the sentence-index writer with the vectors already made.
void insert_path(sqlite::Db& db, std::size_t n) {
  for (std::size_t from = 0; from < n; from += kBatch) {
    const std::size_t m = std::min(kBatch, n - from);
    auto chunks = chunks_of(from, m);
    auto vecs = vectors_of(from, m);
    auto ok = r::insert_sentence_chunks(db, chunks, [&](const std::vector<std::string>&) { return std::move(vecs); });
    if (!ok) std::abort();
  }
}

// The same two statements in a bare loop, the same transaction size.
void insert_bare(sqlite::Db& db, std::size_t n) {
  for (std::size_t from = 0; from < n; from += kBatch) {
    const std::size_t m = std::min(kBatch, n - from);
    auto chunks = chunks_of(from, m);
    auto vecs = vectors_of(from, m);
    auto tx = sqlite::Transaction::begin(db);
    auto ins = db.prepare(
        "INSERT OR REPLACE INTO sentence_index (id, meeting_id, ts_start, ts_end, speaker_id, text, embedding, "
        "entity_refs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto fts = db.prepare(
        "INSERT OR REPLACE INTO meeting_fts (rowid, meeting_id, text) VALUES ((SELECT rowid FROM sentence_index WHERE "
        "id = ?1), ?2, ?3)");
    if (!tx || !ins || !fts) std::abort();
    for (std::size_t i = 0; i < m; ++i) {
      const auto& c = chunks[i];
      const auto blob = r::floats_to_blob(vecs[i]);
      ins->reset();
      if (!ins->bind_all(c.id, c.meeting_id, c.ts_start, c.ts_end, c.speaker_id, c.text,
                         sqlite::Blob{std::span<const std::uint8_t>(blob)}, std::string("[]")) ||
          !ins->run())
        std::abort();
      fts->reset();
      if (!fts->bind_all(c.id, c.meeting_id, c.text) || !fts->run()) std::abort();
    }
    if (!tx->commit()) std::abort();
  }
}

// brain.db with every row, made once through the insert path, then loaded into the scan.
struct Corpus {
  TempDir dir;
  s::VectorRows rows;
  std::vector<r::Vector> queries;
  std::vector<std::vector<s::Hit>> ours;
  double load_s = 0, peak_gb = 0, raw_gb = 0;
  Corpus() {
    const std::size_t n = rows_wanted();
    {
      auto db = open_db(dir.path / "brain.db");
      insert_path(db, n);
    }
    auto db = open_db(dir.path / "brain.db");
    const auto t0 = std::chrono::steady_clock::now();
    auto loaded = s::load_sentence_vectors(db);
    load_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!loaded) std::abort();
    rows = std::move(*loaded);
    peak_gb = peak_rss() / 1e9;
    raw_gb = static_cast<double>(n) * kDim * 4 / 1e9;
    for (std::size_t q = 0; q < kQueries; ++q) queries.push_back(vector_of(q * 7919 + 13));
    for (const auto& q : queries) ours.push_back(s::top_k(rows, q, 10));
  }
};
Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_QueryScan(benchmark::State& state) {
  auto& c = corpus();
  for (auto _ : state)
    for (const auto& q : c.queries) benchmark::DoNotOptimize(s::top_k(c.rows, q, 10));
  state.counters["per_query"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
  state.counters["load_s"] = c.load_s;
  state.counters["peak_rss_gb"] = c.peak_gb;
  state.counters["raw_gb"] = c.raw_gb;
}

void BM_QueryFaiss(benchmark::State& state) {
  auto& c = corpus();
  static faiss::IndexFlatIP* index = [&] {
    auto* ix = new faiss::IndexFlatIP(kDim);
    ix->add(static_cast<faiss::Index::idx_t>(c.rows.size()), c.rows.data.data());
    return ix;
  }();
  std::vector<float> d(10);
  std::vector<faiss::Index::idx_t> l(10);
  std::size_t same = 0;
  for (std::size_t q = 0; q < kQueries; ++q) {
    index->search(1, c.queries[q].data(), 10, d.data(), l.data());
    bool all = c.ours[q].size() == 10;
    for (std::size_t i = 0; all && i < 10; ++i) all = static_cast<faiss::Index::idx_t>(c.ours[q][i].row) == l[i];
    same += all;
  }
  for (auto _ : state)
    for (const auto& q : c.queries) {
      index->search(1, q.data(), 10, d.data(), l.data());
      benchmark::DoNotOptimize(l.data());
    }
  state.counters["per_query"] =
      benchmark::Counter(static_cast<double>(kQueries), benchmark::Counter::kIsIterationInvariantRate |
                                                                   benchmark::Counter::kInvert);
  state.counters["same_top10"] = static_cast<double>(same) / kQueries;
}

template <void (*Insert)(sqlite::Db&, std::size_t)>
void insert_bench(benchmark::State& state) {
  const std::size_t n = rows_wanted();
  for (auto _ : state) {
    state.PauseTiming();
    TempDir dir;
    auto db = open_db(dir.path / "brain.db");
    state.ResumeTiming();
    Insert(db, n);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate);
}
void BM_InsertPath(benchmark::State& state) { insert_bench<insert_path>(state); }
void BM_InsertBare(benchmark::State& state) { insert_bench<insert_bare>(state); }

}  // namespace

BENCHMARK(BM_QueryScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueryFaiss)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertPath)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_InsertBare)->Unit(benchmark::kSecond)->Iterations(1);

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: sentence_index_bench [Google Benchmark options]

The sentence index at a million sentences, each beside its peer in the same process: 100 exact
top-10 queries over the vectors loaded from brain.db against faiss::IndexFlatIP (with load time
and peak memory), and the rows through insert_sentence_chunks against a bare loop of the same
INSERT statements (targets: within 1.2x of FAISS with the same top 10, peak below 1.2x the raw
vectors; inserts at least 0.8x the bare loop's rate).

Environment:
  SENTENCE_BENCH_ROWS=N   the sentences (default 1000000)

Run it pinned to one core:
  taskset -c 2 build/bench/sentence_index_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  // One core each: FAISS and its BLAS on one thread.
  omp_set_num_threads(1);
  if (openblas_set_num_threads) openblas_set_num_threads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
