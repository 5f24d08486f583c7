// vemblo's batch mode on 60 s of flite speech in six 10 s windows with the statistics model
// (generated with python3-onnx, run through OpenCV): windows cut, Kaldi features, one model call
// per 8 windows and the batch JSON, against the same windows' Kaldi features alone in the same
// run. The model step and the JSON together should cost less than the features. Repetitions are
// interleaved; the figures at the end are medians. Pin it: taskset -c 2 build/bench/vemblo_batch
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "VembloLib.h"
#include "WeSpeakerEmbedder.h"
#include "vemblo_test_support.h"
#include "usage.h"

namespace {

const std::vector<float>& minute() {
  static const std::vector<float> s = vemblo::testing::speechOfLength(60.0);
  return s;
}

std::vector<VembloLib::Window> windows() {
  std::vector<VembloLib::Window> w;
  for (long long s = 0; s < 60000; s += 10000) w.emplace_back(s, s + 10000);
  return w;
}

void BM_BatchMode(benchmark::State& state) {
  static auto embedder = AudioPipeline::WeSpeakerEmbedder::load(vemblo::testing::testModel("wespeaker"));
  if (!embedder) {
    state.SkipWithError(embedder.error().text().c_str());
    return;
  }
  const auto w = windows();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = VembloLib::runBatchMode(**embedder, minute(), w);
    auto text = VembloLib::buildBatchOutputJson(*rows);
    vemblo::testing::recordSeconds("batch", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(text->data());
  }
}

void BM_FeaturesOnly(benchmark::State& state) {
  const AudioPipeline::KaldiFbankExtractor fx;
  const auto w = windows();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (auto [s, e] : w) {
      auto f = fx.compute(VembloLib::extractWindow(minute(), s, e));
      benchmark::DoNotOptimize(f.features.data());
    }
    vemblo::testing::recordSeconds("features", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
}

BENCHMARK(BM_BatchMode)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);
BENCHMARK(BM_FeaturesOnly)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: vemblo_batch [Google Benchmark options]

vemblo's batch mode on 60 s of flite speech in six 10 s windows with the statistics model
(features, one model call per 8 windows, the batch JSON), against the same windows' features
alone in the same run (target: the model and JSON cost less than the features). Repetitions are
interleaved at random.

Run it pinned to one core: taskset -c 2 build/bench/vemblo_batch
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  vemblo::testing::runBenchmarks(argc, argv);
  using vemblo::testing::medianSeconds;
  if (medianSeconds("batch") > 0 && medianSeconds("features") > 0) {
    const double batch = medianSeconds("batch"), features = medianSeconds("features");
    std::printf("batch %.1f ms, features alone %.1f ms: model + JSON %.1f ms = %.2f of the features (target < 1)\n",
                1e3 * batch, 1e3 * features, 1e3 * (batch - features), (batch - features) / features);
  }
  return 0;
}
