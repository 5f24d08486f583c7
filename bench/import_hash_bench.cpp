// The import's streaming SHA-256 (64 KiB blocks through OpenSSL EVP) of a 1 GiB file against
// `sha256sum` of the same file in the same run. The file is written once, from a fixed pattern.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "usage.h"

namespace {

// Times the in-process hash and the sha256sum command on one shared temporary file, which is
// written when a benchmark first asks for it and removed when the program exits. Both report their
// rate over the same byte count, so the two figures compare directly.
constexpr std::size_t kBytes = std::size_t{1} << 30;

struct BigFile {
  std::filesystem::path path;
  BigFile() {
    path = std::filesystem::temp_directory_path() / fmt::format("quorvane-import-hash-bench-{}.wav", ::getpid());
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // The product is taken in std::size_t and the cast keeps the low byte after the shift: i = 1
    // gives 2654435761 >> 13 = 324027, stored as 187.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < kBytes; written += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~BigFile() { std::filesystem::remove(path); }
};

// The static is built on the first call, which both benchmarks make before their loops, so writing
// the file is not timed.
BigFile& file() {
  static BigFile f;
  return f;
}

void BM_ImportHash(benchmark::State& state) {
  const auto& p = file().path;
  for (auto _ : state) {
    auto h = commands::import::sha256_file(p);
    if (!h) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

// The measured time includes starting the shell and the command, as well as the hashing.
void BM_Sha256sum(benchmark::State& state) {
  const std::string cmd = fmt::format("sha256sum '{}' > /dev/null", file().path.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

BENCHMARK(BM_ImportHash)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: import_hash_bench [Google Benchmark options]

The import's streaming SHA-256 of a 1 GiB file (its de-duplication key) against `sha256sum` of
the same file in the same run.

Run it pinned to one core: taskset -c 3 build/bench/import_hash_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
