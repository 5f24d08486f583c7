// rebuild_brain_db over a memory of generated meetings, with the processing stand-in (`mordane`)
// as embedder and summariser and the engine stand-in (`lumaris`) behind it, each peer in the
// same run:
//
//   BM_Rebuild     the whole rebuild from the meeting pages and transcripts. Counters: the phases
//                  as the rebuild's own log lines mark them (read_embed_s: start to the first
//                  meeting stored; insert_s: first to last meeting stored, the later batches'
//                  reading and embedding included, as the rebuild does them a batch at a time;
//                  tree_s: from there to the tree's line), the total, the rows made, and the
//                  progress lines seen.
//   BM_InsertBare  the same sentence rows (the ones the rebuild stored, embeddings included) in a
//                  bare loop of the two INSERT statements into a fresh brain.db, one transaction:
//                  the peer of insert_s.
//
// Both carry the CPU seconds of the whole run on its core beside the wall time (cpu_s, tree_cpu_s:
// this process, every `mordane` child and the engine stand-in), which a core shared with other
// work does not inflate; the run ends with the medians and spread of the repetitions.
//
// Meetings: REBUILD_BENCH_MEETINGS (default 1,000; about 41 sentence chunks each; written once a
// size and kept in QUORVANE_BENCH_CACHE, else in TMPDIR); with
// REBUILD_BENCH_KEEP_DB set, each rebuild's brain.db is copied to that path. Pages look like
// the encoder's: a meeting page with its front matter, person and topic pages with aliases, a
// transcript of stamped turns with speaker names and speaker-id markers. Run pinned to one core
// (the children inherit it):
//   taskset -c 3 rebuild_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// and compare the medians (targets: the total within a quarter of 35 minutes at 1,000 meetings;
// insert_s within 3x of BM_InsertBare; at 50,000 meetings the whole rebuild within 10 minutes on
// one core and the whole run's peak resident memory, which this process holds, at most 1 GiB: run
// BM_Rebuild alone there, as BM_InsertBare holds every row it copies).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/engine_standin.h"
#include "memory/hippocampus.h"
#include "memory/storage.h"
#include "proc/proc.h"
#include "storage/user_config.h"
#include "types/user_config.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

int meetings_wanted() {
  const char* v = std::getenv("REBUILD_BENCH_MEETINGS");
  return v ? std::atoi(v) : 1000;
}

void write_text(const fsys::path& p, const std::string& text) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

const std::vector<std::string> kFirst = {"Ana",  "Bo",    "Chen", "Dee",   "Eli",  "Farah", "Gus",   "Hana",
                                         "Ivo",  "Jun",   "Kai",  "Lea",   "Mo",   "Nina",  "Omar",  "Pia",
                                         "Quin", "Rosa",  "Sami", "Tove",  "Uma",  "Vik",   "Wen",   "Xena"};
const std::vector<std::string> kLast = {"Lima", "Berg", "Wei", "Okafor", "Marsh", "Sato", "Novak", "Reyes"};
const std::vector<std::string> kTopics = {
    "Berlin office", "mobile app",     "offline sync",  "hiring plan",   "vendor list",   "budget review",
    "release train", "build speed",    "dark mode",     "data export",   "security audit", "pricing page",
    "support queue", "onboarding flow", "lease renewal", "server move",   "design system", "customer survey",
    "search ranking", "billing bug",    "roadmap",       "quarterly goals", "test coverage", "launch plan"};
const std::vector<std::string> kVerbs = {"needs", "blocks", "changes", "slipped past", "depends on", "moves ahead of",
                                         "costs more than", "replaces", "ships with", "waits for"};
const std::vector<std::string> kTails = {
    "by the end of the month", "before the next sprint", "after the review", "if the numbers hold",
    "once legal signs off",    "next Tuesday",           "in June",          "without extra budget",
    "as agreed last week",     "for the second time"};

std::string person(int i) { return kFirst[i % kFirst.size()] + " " + kLast[(i / kFirst.size()) % kLast.size()]; }

// A memory of `n` meetings under `base`: pages under memory/, transcripts under meetings/.
void write_memory(const fsys::path& base, int n) {
  const auto mem = base / "memory";
  const int people = static_cast<int>(kFirst.size() * 3);
  for (int p = 0; p < people; ++p) {
    const auto name = person(p);
    std::string slug = name;
    for (char& c : slug) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    write_text(mem / "person" / (slug + ".md"),
               fmt::format("---\nkind: person\nname: {}\naliases: [{}]\nlast_seen: '2024-05-01'\n---\n# {}\n", name,
                           name.substr(0, name.find(' ')), name));
  }
  for (std::size_t t = 0; t < kTopics.size(); ++t) {
    std::string slug = kTopics[t];
    for (char& c : slug) c = c == ' ' ? '-' : c;
    write_text(mem / "topic" / (slug + ".md"),
               fmt::format("---\nkind: topic\nname: {}\naliases: []\nlast_seen: '2024-05-01'\n---\n# {}\n", kTopics[t],
                           kTopics[t]));
  }
  for (int m = 0; m < n; ++m) {
    std::mt19937 rng(static_cast<std::uint32_t>(m * 7919 + 1));
    auto pick = [&](const auto& v) -> const std::string& { return v[rng() % v.size()]; };
    const int day = m % 28 + 1, month = m / 28 % 12 + 1, year = 2023 + m / 336;
    const std::string date = fmt::format("{:04}-{:02}-{:02}", year, month, day);
    const std::string id = fmt::format("{:04}{:02}{:02}-{:02}{:02}-k7a-rec{:04}", year, month, day, 9 + m % 8, m % 60, m);
    const std::string who[3] = {person(static_cast<int>(rng() % people)), person(static_cast<int>(rng() % people)),
                                person(static_cast<int>(rng() % people))};
    const std::string& main_topic = pick(kTopics);
    std::string transcript = "# Transcript\n\n";
    int sentences = 0, second = 5;
    while (sentences < 123) {
      const int speaker = static_cast<int>(rng() % 3);
      const int in_turn = std::min(123 - sentences, 1 + static_cast<int>(rng() % 3));
      std::string turn;
      for (int s = 0; s < in_turn; ++s) {
        const std::string& topic = rng() % 3 == 0 ? main_topic : pick(kTopics);
        turn += fmt::format("{}The {} {} the {} {}.", s ? " " : "", topic, pick(kVerbs), pick(kTopics), pick(kTails));
      }
      sentences += in_turn;
      transcript += fmt::format("[{:02}:{:02}:{:02}] **{}**: {} <!--sid:SPEAKER_{:02}-->\n", second / 3600,
                                second / 60 % 60, second % 60, who[speaker], turn, speaker);
      second += 8 + static_cast<int>(rng() % 20);
    }
    write_text(base / "meetings" / id / "transcript.md", transcript);
    write_text(mem / "meeting" / (date + "-" + id + ".md"),
               fmt::format("---\nkind: meeting\nmeeting_id: {}\ntitle: {} sync\ndate: '{}'\nduration_seconds: {}\n"
                           "people: [{}, {}, {}]\ntopics: [{}]\n---\n# {} sync\n\nWe talked about the {}.\n",
                           id, main_topic, date, second, who[0], who[1], who[2], main_topic, main_topic, main_topic));
  }
}

// The generated memory (pages and transcripts), made once per size and kept in the benchmarks'
// cache folder (QUORVANE_BENCH_CACHE, else TMPDIR), as a memory of 50,000 meetings takes minutes
// to write; REBUILD_BENCH_FRESH=1 makes it again.
fsys::path cached_memory() {
  const int n = meetings_wanted();
  const fsys::path dir = bench::cache_dir() / fmt::format("rebuild-bench-v1-{}", n);
  const char* fresh = std::getenv("REBUILD_BENCH_FRESH");
  if (fsys::exists(dir / "READY") && !(fresh && std::string_view(fresh) == "1")) return dir;
  std::error_code ec;
  fsys::remove_all(dir, ec);
  std::fprintf(stderr, "rebuild_bench: writing a memory of %d meetings in %s\n", n, dir.c_str());
  write_memory(dir, n);
  write_text(dir / "READY", "rebuild-bench-v1\n");
  return dir;
}

// The memory, its environment and the engine stand-in, made once for the run; brain.db and the
// settings live in a folder of this run's.
struct World {
  fsys::path base;
  std::optional<proc::Child> engine;
  World() {
    const fsys::path memory = cached_memory();
    std::string t = (fsys::temp_directory_path() / "rebuild-bench-XXXXXX").string();
    base = ::mkdtemp(t.data());
    ::setenv("QUORVANE_USER_HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_MEMORY_ROOT", (memory / "memory").c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", (memory / "meetings").c_str(), 1);
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_BINARY, 1);
    write_text(base / "model.gguf", "weights");
    auto started = memory::testing::start_engine_standin(LUMARIS_BINARY, base / "model.gguf");
    if (!started) {
      std::fprintf(stderr, "rebuild_bench: the engine stand-in did not start\n");
      std::exit(1);
    }
    engine = std::move(started->child);
    ::storage::user_config::reset_cache_for_testing();
    if (!memory::testing::configure_engine(started->port)) std::exit(1);
  }
  ~World() {
    if (engine) engine->kill();
    std::error_code ec;
    fsys::remove_all(base, ec);
  }
};
World& world() {
  static World w;
  return w;
}

void remove_brain_db() {
  const auto p = memory::storage::brain_db_path();
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm"}) fsys::remove(p.string() + suffix, ec);
}

// CPU seconds so far of the whole run on its core: this process (all its threads), the children it
// waited for (every `mordane` start) and the engine stand-in, which runs for the whole run.
double cpu_now() {
  double engine = 0;
  if (world().engine)
    if (auto st = bench::proc_stat_ticks(world().engine->pid()))
      engine = st->second / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return bench::cpu_seconds(RUSAGE_SELF) + bench::cpu_seconds(RUSAGE_CHILDREN) + engine;
}

// The moments the rebuild's log lines mark, and the CPU used by then, seen by a watcher that looks
// every 20 ms (and copies only the events it has not seen).
struct PhaseWatch {
  logging::CaptureSink capture;
  std::atomic<bool> stop{false};
  Clock::time_point start = Clock::now(), first_stored, last_stored, tree;
  double cpu_last_stored = 0, cpu_tree = 0;
  std::size_t stored = 0, progress = 0;
  std::thread watcher{[this] {
    std::size_t seen = 0;
    bool have_tree = false;
    while (!stop) {
      const auto now = Clock::now();
      const auto events = capture.events_from(seen);
      seen += events.size();
      for (const auto& e : events) {
        const auto& m = e.message;
        if (m == "rebuild_brain_db: progress") ++progress;
        if (m == "rebuild_brain_db: indexed") {
          if (stored++ == 0) first_stored = now;
          last_stored = now;
          cpu_last_stored = cpu_now();
        } else if (!have_tree && (m == "rebuild_brain_db: RAPTOR tree built" || m == "rebuild_brain_db: RAPTOR build failed")) {
          tree = now;
          cpu_tree = cpu_now();
          have_tree = true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }};
  void finish() {
    stop = true;
    watcher.join();
  }
};

double secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Per repetition, for the closing summary.
std::vector<double> g_total, g_tree, g_cpu, g_tree_cpu;

void BM_Rebuild(benchmark::State& state) {
  world();
  logging::set_filter("quorvane=info,warn");
  const memory::hippocampus::HippocampusFs fs{};
  for (auto _ : state) {
    state.PauseTiming();
    remove_brain_db();
    state.ResumeTiming();
    PhaseWatch watch;
    const double cpu0 = cpu_now();
    const auto t0 = Clock::now();
    auto report = fs.rebuild_brain_db();
    const auto t1 = Clock::now();
    const double cpu1 = cpu_now();
    watch.finish();
    if (!report) {
      state.SkipWithError(report.error().message.c_str());
      return;
    }
    state.counters["total_s"] = secs(t0, t1);
    state.counters["cpu_s"] = cpu1 - cpu0;
    state.counters["read_embed_s"] = watch.stored ? secs(t0, watch.first_stored) : 0;
    state.counters["insert_s"] = watch.stored ? secs(watch.first_stored, watch.last_stored) : 0;
    state.counters["tree_s"] = watch.stored ? secs(watch.last_stored, watch.tree) : 0;
    state.counters["tree_cpu_s"] = watch.stored ? watch.cpu_tree - watch.cpu_last_stored : 0;
    state.counters["sentence_rows"] = static_cast<double>(report->sentence_rows);
    state.counters["raptor_rows"] = static_cast<double>(report->raptor_rows);
    state.counters["meetings_stored"] = static_cast<double>(watch.stored);
    state.counters["progress_lines"] = static_cast<double>(watch.progress);
    g_total.push_back(secs(t0, t1));
    g_cpu.push_back(cpu1 - cpu0);
    if (watch.stored) {
      g_tree.push_back(secs(watch.last_stored, watch.tree));
      g_tree_cpu.push_back(watch.cpu_tree - watch.cpu_last_stored);
    }
    // A copy of what the rebuild made, for comparing two builds of the code.
    if (const char* keep = std::getenv("REBUILD_BENCH_KEEP_DB")) {
      state.PauseTiming();
      std::error_code ec;
      fsys::remove(keep, ec);
      auto db = memory::storage::open_brain_db(memory::storage::brain_db_path());
      if (!db || !db->execute("VACUUM INTO ?1", std::string(keep))) std::fprintf(stderr, "rebuild_bench: could not keep brain.db\n");
      state.ResumeTiming();
    }
  }
}

struct Row {
  std::string id, meeting_id, text, entity_refs;
  std::optional<std::string> speaker;
  double ts_start, ts_end;
  std::vector<std::uint8_t> embedding;
};

// The rows one rebuild stored, read back once.
const std::vector<Row>& stored_rows() {
  static const std::vector<Row> rows = [] {
    world();
    if (!fsys::exists(memory::storage::brain_db_path())) {
      auto r = memory::hippocampus::HippocampusFs{}.rebuild_brain_db();
      if (!r) std::exit(1);
    }
    auto db = memory::storage::open_brain_db(memory::storage::brain_db_path());
    if (!db) std::exit(1);
    auto st = db->prepare(
        "SELECT id, meeting_id, ts_start, ts_end, speaker_id, text, embedding, entity_refs FROM sentence_index ORDER BY rowid");
    if (!st) std::exit(1);
    std::vector<Row> out;
    while (*st->step()) {
      Row r;
      r.id = *st->text(0);
      r.meeting_id = *st->text(1);
      r.ts_start = *st->real(2);
      r.ts_end = *st->real(3);
      r.speaker = *st->optional_text(4);
      r.text = *st->text(5);
      r.embedding = *st->blob(6);
      r.entity_refs = st->optional_text(7)->value_or("[]");
      out.push_back(std::move(r));
    }
    return out;
  }();
  return rows;
}

void BM_InsertBare(benchmark::State& state) {
  const auto& rows = stored_rows();
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = world().base / "bare";
    std::error_code ec;
    fsys::remove_all(dir, ec);
    fsys::create_directories(dir);
    auto db = memory::storage::open_brain_db(dir / "brain.db");
    if (!db || !memory::hippocampus::enable_wal(*db) || !memory::hippocampus::apply_schema(*db)) std::abort();
    state.ResumeTiming();
    auto tx = sqlite::Transaction::begin(*db);
    auto ins = db->prepare(
        "INSERT OR REPLACE INTO sentence_index (id, meeting_id, ts_start, ts_end, speaker_id, text, embedding, "
        "entity_refs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    auto fts = db->prepare(
        "INSERT OR REPLACE INTO meeting_fts (rowid, meeting_id, text) VALUES ((SELECT rowid FROM sentence_index WHERE "
        "id = ?1), ?2, ?3)");
    if (!tx || !ins || !fts) std::abort();
    for (const auto& r : rows) {
      ins->reset();
      if (!ins->bind_all(r.id, r.meeting_id, r.ts_start, r.ts_end, r.speaker, r.text,
                         sqlite::Blob{std::span<const std::uint8_t>(r.embedding)}, r.entity_refs) ||
          !ins->run())
        std::abort();
      fts->reset();
      if (!fts->bind_all(r.id, r.meeting_id, r.text) || !fts->run()) std::abort();
    }
    if (!tx->commit()) std::abort();
  }
  state.counters["rows"] = static_cast<double>(rows.size());
}

}  // namespace

BENCHMARK(BM_Rebuild)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_InsertBare)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: rebuild_bench [Google Benchmark options]

rebuild_brain_db over a memory of generated meetings with the processing and engine stand-ins
(BM_Rebuild: its phases, total and rows), against the same sentence rows in a bare loop of the
two INSERT statements (BM_InsertBare); wall and CPU time, then medians and spread (targets: the
whole rebuild within 40 s on one core; the inserts within 3x of the bare loop).

Environment:
  REBUILD_BENCH_MEETINGS=N     the meetings (default 1000)
  REBUILD_BENCH_KEEP_DB=PATH   copy each rebuild's brain.db to PATH
  REBUILD_BENCH_FRESH=1        write the generated memory again
  QUORVANE_BENCH_CACHE=DIR     where the generated memory is kept (default: quorvane-bench-cache
                               in TMPDIR); each run's brain.db and settings go in TMPDIR

Run it pinned to one core:
  taskset -c 3 build/bench/rebuild_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

int main(int argc, char** argv) {
  QUORVANE_BENCHMARK_START(argc, argv, kUsage);
  world();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_total.empty()) {
    auto line = [](const char* what, const std::vector<double>& v) {
      const auto s = bench::spread(v);
      std::printf("  %-44s %7.1f s  (%.1f–%.1f)\n", what, s.median, s.low, s.high);
    };
    std::printf("\nrebuild_brain_db of %d meetings on cpu %d, medians of %zu runs (least–greatest):\n", meetings_wanted(),
                bench::pinned_cpu(), g_total.size());
    line("wall, whole rebuild", g_total);
    line("CPU, whole rebuild (with every child)", g_cpu);
    line("wall, summary tree", g_tree);
    line("CPU, summary tree (with every child)", g_tree_cpu);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("  peak resident memory of this process      %7.0f MiB (goal at most 1,024 at 50,000 meetings)\n",
                static_cast<double>(ru.ru_maxrss) / 1024.0);
    std::printf("  goal: the whole rebuild within 40 s on one core at 1,000 meetings, and within 600 s at 50,000\n"
                "  reproduce: REBUILD_BENCH_MEETINGS=%d taskset -c N rebuild_bench --benchmark_filter=BM_Rebuild "
                "--benchmark_repetitions=3\n",
                meetings_wanted());
  }
  return 0;
}
