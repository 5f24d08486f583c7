// Backs up and restores a generated library of 200 meetings holding 1 GiB of audio in all
// (incompressible bytes, as real MP3 audio is), and zips the same tree with `zip -r` in the same
// run. Each side reports MB/s of library bytes; the peak resident memory of this process (the
// backup and restore run here) and of the `zip` child are printed at the end.
//
// QUORVANE_BENCH_AUDIO_MIB changes the audio total (default 1024).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "storage/backup.h"
#include "storage/user_config.h"
#include "usage.h"

namespace {

namespace fsys = std::filesystem;
constexpr int kMeetings = 200;

// Owns the temporary tree for the life of the process. The constructor points the home and data
// variables into that tree before any backup call runs, so the backup code and the benchmarks work
// on the same folders.
struct Library {
  fsys::path base, data, meetings;
  std::uint64_t bytes = 0;

  Library() {
    // mkdtemp overwrites the six X characters in place, so the template has to be a writable
    // string.
    std::string t = (fsys::temp_directory_path() / "backup_bench.XXXXXX").string();
    base = ::mkdtemp(t.data());
    data = base / "data";
    meetings = data / "meetings";
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_DATA_ROOT", data.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", meetings.c_str(), 1);
    storage::user_config::reset_cache_for_testing();
    const char* mib = std::getenv("QUORVANE_BENCH_AUDIO_MIB");
    // The shift turns MiB into bytes: 1024 << 20 is 1073741824. Text that isn't a number parses as
    // 0 and leaves every audio file empty.
    const std::uint64_t audio_total = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
    // The fixed seed gives the same audio bytes on each run.
    std::mt19937_64 rng(42);
    std::vector<std::uint64_t> chunk(1 << 17);  // 1 MiB
    for (int i = 0; i < kMeetings; ++i) {
      const fsys::path dir = meetings / fmt::format("20250101-{:04}-K7-REC{:04}", i, i);
      fsys::create_directories(dir);
      std::ofstream(dir / "meta.md") << fmt::format(
          "---\nmeeting_id: m{0}\ntitle: Meeting {0}\ndate: '2025-01-01'\nstart_time: '09:00'\nduration_seconds: 1800\n"
          "duration_human: 30m\nspeakers: []\nclusters: []\nstatus: processed\nsource: tovrin_k7\n---\n",
          i);
      std::ofstream(dir / "transcript.md") << std::string(20000, 't');
      std::ofstream(dir / "summary.md") << std::string(4000, 's');
      std::ofstream audio(dir / "audio.mp3", std::ios::binary);
      // Integer division drops the remainder: 1073741824 / 200 gives 5368709 bytes per meeting, 24
      // short of the total.
      std::uint64_t left = audio_total / kMeetings;
      // At the default size this writes five full chunks and a last one of 125829 bytes. Since n
      // never exceeds left, the unsigned count ends exactly at 0.
      while (left) {
        for (auto& w : chunk) w = rng();
        const std::uint64_t n = std::min<std::uint64_t>(left, chunk.size() * 8);
        audio.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        left -= n;
      }
    }
    // Measured from disk, so the text files count towards the throughput as well as the audio.
    for (const auto& e : fsys::recursive_directory_iterator(meetings))
      if (e.is_regular_file()) bytes += e.file_size();
  }
  ~Library() { fsys::remove_all(base); }
};

Library& library() {
  static Library lib;
  return lib;
}

// The largest ru_maxrss over the zip children, which Linux gives in KiB. It stays 0 when a filter
// leaves BM_ZipR out.
long peak_children_kib = 0;

void BM_BackupCreate(benchmark::State& state) {
  auto& lib = library();
  for (auto _ : state) {
    auto r = storage::backup::create_backup(true);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    // Removed off the clock, so archives don't pile up from one iteration to the next.
    fsys::remove_all(lib.data / "backups");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lib.bytes));
}

void BM_BackupRestore(benchmark::State& state) {
  auto& lib = library();
  // Made before the loop and so not timed; every iteration restores this one archive.
  auto made = storage::backup::create_backup(true);
  if (!made) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto r = storage::backup::restore_backup(made->path);
    if (!r) state.SkipWithError(r.error().c_str());
    state.PauseTiming();
    fsys::remove_all(lib.data / "safety-copies");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lib.bytes));
  // Has to wait until the loop is over, because each iteration reads the archive.
  fsys::remove_all(lib.data / "backups");
}

void BM_ZipR(benchmark::State& state) {
  auto& lib = library();
  const std::string out = (lib.base / "zip-r.zip").string();
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only the child changes directory, which keeps the archive's paths relative to the data
      // folder. A failure leaves through _exit, because a normal exit would run the static
      // destructors in the child and delete the library the parent still uses.
      if (::chdir(lib.data.c_str()) != 0) ::_exit(127);
      ::execlp("zip", "zip", "-q", "-r", "-6", out.c_str(), "meetings", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    // wait4 fills this with the usage of this one child, which getrusage(RUSAGE_CHILDREN) would
    // merge with that of earlier ones.
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("zip -r failed");
    peak_children_kib = std::max(peak_children_kib, usage.ru_maxrss);
    state.PauseTiming();
    // zip updates an archive that already exists, so without this the second iteration would do
    // different work from the first.
    fsys::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * lib.bytes));
}

// Wall-clock time is needed here, since the work happens in a child whose CPU time isn't part of
// this process's own.
BENCHMARK(BM_ZipR)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BackupCreate)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_BackupRestore)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: backup_bench [Google Benchmark options]

Backs up and restores a generated library of 200 meetings (1 GiB of incompressible audio) and
zips the same tree with `zip -r` in the same run: MB/s of library bytes for each, then the peak
resident memory of the backup and restore (this process) and of zip.

Environment:
  QUORVANE_BENCH_AUDIO_MIB=N   the library's audio in MiB (default 1024)

Run it pinned to one core: taskset -c 3 build/bench/backup_bench --benchmark_repetitions=5
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  benchmark::Initialize(&argc, argv);
  // A mistyped option ends the run here, before the library is generated.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  library();  // generated before any timing
  // ru_maxrss is a high-water mark that never falls, so the later reading also covers generating
  // the library. This earlier one shows how much of the peak was there before the benchmarks.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  benchmark::RunSpecifiedBenchmarks();
  struct rusage self {};
  ::getrusage(RUSAGE_SELF, &self);
  fmt::print("library: {} meetings, {:.1f} MiB\n", kMeetings, static_cast<double>(library().bytes) / (1 << 20));
  fmt::print("peak RSS of this process (backup and restore): {:.1f} MiB (before the runs: {:.1f} MiB)\n",
             static_cast<double>(self.ru_maxrss) / 1024, static_cast<double>(before.ru_maxrss) / 1024);
  fmt::print("peak RSS of zip -r: {:.1f} MiB\n", static_cast<double>(peak_children_kib) / 1024);
  benchmark::Shutdown();
  return 0;
}
