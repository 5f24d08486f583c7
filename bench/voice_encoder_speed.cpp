// The GE2E voice encoder on a minute of flite speech in six 10 s utterances (mel front end, three
// LSTM layers, projection; one thread), against the statistics model it replaced on the same
// windows (Kaldi features and the ONNX statistics graph), interleaved repetitions, medians.
// Pin it to one core: taskset -c 2 build/bench/voice_encoder_speed
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <ctime>
#include <cstdio>

#include "VoiceEncoderEmbedder.h"
#include "WeSpeakerEmbedder.h"
#include "vemblo_test_support.h"

namespace {

using namespace AudioPipeline;

// The machine is shared: the thread's own CPU time says what one core does, whatever else runs.
double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

const std::vector<std::vector<float>>& windows() {
  static const auto w = [] {
    const auto all = vemblo::testing::speechOfLength(60.0);
    std::vector<std::vector<float>> out;
    for (std::size_t at = 0; at + 160000 <= all.size() && out.size() < 6; at += 160000)
      out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(at), all.begin() + static_cast<std::ptrdiff_t>(at + 160000));
    return out;
  }();
  return w;
}

void BM_VoiceEncoder(benchmark::State& state) {
  static auto encoder = VoiceEncoderEmbedder::load(VOICE_ENCODER_FILE);
  if (!encoder) {
    state.SkipWithError(encoder.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    auto rows = (*encoder)->embedUtterances(windows());
    vemblo::testing::recordSeconds("encoder-cpu", cpuSeconds() - c0);
    vemblo::testing::recordSeconds("encoder", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(rows);
  }
}

void BM_StatisticsModel(benchmark::State& state) {
  static auto model = WeSpeakerEmbedder::load(vemblo::testing::testModel("wespeaker"), ComputeUnits::cpuOnly);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpuSeconds();
    for (std::size_t first = 0; first < windows().size(); first += 8) {
      auto rows = (*model)->embedBatch(std::span(windows()).subspan(first, std::min<std::size_t>(8, windows().size() - first)));
      benchmark::DoNotOptimize(rows);
    }
    vemblo::testing::recordSeconds("statistics-cpu", cpuSeconds() - c0);
    vemblo::testing::recordSeconds("statistics", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

BENCHMARK(BM_VoiceEncoder)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_StatisticsModel)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  vemblo::testing::runBenchmarks(argc, argv);
  using vemblo::testing::medianSeconds;
  const double audio = 10.0 * static_cast<double>(windows().size());
  if (medianSeconds("encoder") > 0)
    std::printf("voice encoder: %.0f s of speech in %.3f s of CPU time (%.3f s wall), %.0fx real time on one thread "
                "(goal >= 50x)\n",
                audio, medianSeconds("encoder-cpu"), medianSeconds("encoder"), audio / medianSeconds("encoder-cpu"));
  if (medianSeconds("statistics") > 0 && medianSeconds("encoder") > 0)
    std::printf("statistics model on the same windows: %.3f s of CPU time; the encoder takes %.1fx its time\n",
                medianSeconds("statistics-cpu"), medianSeconds("encoder-cpu") / medianSeconds("statistics-cpu"));
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident memory of the run: %.0f MiB\n", static_cast<double>(ru.ru_maxrss) / 1024.0);
  return 0;
}
