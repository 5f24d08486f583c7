// wavolt on an hour of 16 kHz mono speech-like audio, the length of a long meeting, against
// FFmpeg's own level statistics over the same file (`ffmpeg -i … -af astats -f null -`), which
// also decodes every sample and measures its level. Each figure is the wall time of one run of
// the program, start to exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "proc/proc.h"
#include "usage.h"

namespace {

namespace fs = std::filesystem;

// The folder of the hour, once it is made (a run that lists the benchmarks makes none).
fs::path g_hour_dir;

// An hour of tone bursts of varying loudness with pauses between them, written once per process.
const fs::path& hour_wav() {
  static const fs::path path = [] {
    std::string pattern = (fs::temp_directory_path() / "wavolt-bench-XXXXXX").string();
    g_hour_dir = ::mkdtemp(pattern.data());
    fs::path p = g_hour_dir / "hour.wav";
    constexpr std::uint32_t rate = 16000, frames = rate * 3600;
    std::ofstream f(p, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    u32(36 + frames * 2);
    f.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    f.write("data", 4);
    u32(frames * 2);
    std::vector<std::int16_t> second(rate);
    for (std::uint32_t s = 0; s < 3600; ++s) {
      bool pause = s % 7 == 3;  // a pause of one second in every seven
      double amp = pause ? 0.002 : 0.1 + 0.4 * ((s * 37) % 11) / 10.0;
      for (std::uint32_t i = 0; i < rate; ++i)
        second[i] = static_cast<std::int16_t>(std::lrint(32767 * amp * std::sin(2 * M_PI * (180 + s % 90) * i / rate)));
      f.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
    }
    return p;
  }();
  return path;
}

void run_program(benchmark::State& state, const std::string& program, const std::vector<std::string>& args) {
  hour_wav();
  for (auto _ : state) {
    auto r = proc::run(program, args, {.timeout = std::chrono::minutes(10)});
    if (!r || !r->ok()) {
      state.SkipWithError((program + " failed: " + (r ? r->err : r.error().text)).c_str());
      return;
    }
    benchmark::DoNotOptimize(r->out.size());
  }
}

void BM_WavoltPeaks200(benchmark::State& state) {
  run_program(state, WAVOLT_BINARY, {"peaks", hour_wav().string(), "200"});
}
void BM_WavoltSilences(benchmark::State& state) {
  run_program(state, WAVOLT_BINARY, {"silences", hour_wav().string(), "0.012", "0.8", "0.2"});
}
void BM_FfmpegAstats(benchmark::State& state) {
  run_program(state, "ffmpeg", {"-nostdin", "-v", "error", "-i", hour_wav().string(), "-af", "astats", "-f", "null", "-"});
}

BENCHMARK(BM_WavoltPeaks200)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_WavoltSilences)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_FfmpegAstats)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: wavolt_bench [Google Benchmark options]

wavolt on an hour of 16 kHz mono speech-like audio against FFmpeg's level statistics over the
same file (`ffmpeg -af astats`): the wall time of one run of each program, start to exit.

Run it pinned to one core: taskset -c 3 build/bench/wavolt_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  if (!g_hour_dir.empty()) fs::remove_all(g_hour_dir, ec);
  return 0;
}
