// vemblo's Kaldi and ECAPA front ends on 60 s of flite speech, each against its plain reference
// computed in the same run: for Kaldi the same steps with a direct, table-driven 512-point DFT in
// double precision, frame by frame; for ECAPA its two DFT products and the mel product as plain
// triple loops. Repetitions are interleaved; the figures at the end are the ratios of the median
// times. Pin it to one core: taskset -c 2 build/bench/vemblo_fbank
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "vemblo_test_support.h"
#include "usage.h"

namespace {

const std::vector<float>& minute() {
  static const std::vector<float> s = vemblo::testing::speechOfLength(60.0);
  return s;
}

template <class Fn>
void timed(benchmark::State& state, const char* name, Fn&& fn) {
  minute();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = fn();
    vemblo::testing::recordSeconds(name, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r.features.data());
  }
}

const AudioPipeline::KaldiFbankExtractor kaldi;
const AudioPipeline::EcapaFbankExtractor ecapa;

void BM_Kaldi(benchmark::State& s) { timed(s, "kaldi", [] { return kaldi.compute(minute()); }); }
void BM_KaldiReference(benchmark::State& s) {
  timed(s, "kaldi_reference", [] { return vemblo::testing::kaldiReference(kaldi, minute()); });
}
void BM_Ecapa(benchmark::State& s) { timed(s, "ecapa", [] { return ecapa.compute(minute()); }); }
void BM_EcapaReference(benchmark::State& s) {
  timed(s, "ecapa_reference", [] { return vemblo::testing::ecapaReference(ecapa, minute()); });
}

BENCHMARK(BM_Kaldi)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_KaldiReference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_Ecapa)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);
BENCHMARK(BM_EcapaReference)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: vemblo_fbank [Google Benchmark options]

vemblo's Kaldi and ECAPA filterbank front ends on 60 s of flite speech, each against a plain
reference in the same run (targets: Kaldi at least 10x faster, ECAPA 3x). Repetitions are
interleaved at random.

Run it pinned to one core: taskset -c 2 build/bench/vemblo_fbank
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  vemblo::testing::runBenchmarks(argc, argv);
  using vemblo::testing::medianSeconds;
  if (medianSeconds("kaldi") > 0 && medianSeconds("kaldi_reference") > 0)
    std::printf("kaldi: %.1f ms, reference %.1f ms, %.1fx faster (target >= 10x)\n", 1e3 * medianSeconds("kaldi"),
                1e3 * medianSeconds("kaldi_reference"), medianSeconds("kaldi_reference") / medianSeconds("kaldi"));
  if (medianSeconds("ecapa") > 0 && medianSeconds("ecapa_reference") > 0)
    std::printf("ecapa: %.1f ms, reference %.1f ms, %.1fx faster (target >= 3x)\n", 1e3 * medianSeconds("ecapa"),
                1e3 * medianSeconds("ecapa_reference"), medianSeconds("ecapa_reference") / medianSeconds("ecapa"));
  return 0;
}
