// Pulls a 64 MiB recording from the simulated recorder over the in-memory USB link, in R_FILE_ANY
// requests of the largest payload a USB frame carries. The link itself costs nothing, so the
// figure is what the protocol layer (framing, copies, sequence matching) can sustain.
#include <benchmark/benchmark.h>

#include <ctime>

#include "k7/client.h"
#include "k7/usb_transport.h"
#include "k7sim/recorder.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "usage.h"

namespace {

constexpr std::size_t FILE_BYTES = 64u << 20;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_K7PullOverUsb(benchmark::State& state) {
  logging::set_filter("warn");
  const auto chunk = static_cast<std::uint32_t>(state.range(0));
  auto& clock = runtime::real_clock();
  platform::usb::memory::Bus bus;
  auto rec = std::make_shared<k7sim::Recorder>();
  rec->add_recording({"BENCH.WAV", k7sim::make_wav(FILE_BYTES - 44, 11)});
  auto dev = k7sim::UsbLink::plug(bus, clock, rec, k7sim::usb_identity("K7BENCH"));
  auto t = k7::usb_transport::UsbTransport::open_device_info(bus, dev->info(), k7::device::TovrinModel::K7, clock);
  if (!t) {
    state.SkipWithError(t.error().display().c_str());
    return;
  }
  k7::client::K7Client<k7::usb_transport::UsbTransport> client(std::move(*t));
  k7::client::PullRequest req{"BENCH.WAV", FILE_BYTES, "K7BENCH", "BENCH.WAV", "BENCH.WAV"};
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    k7::client::PullThroughput thr;
    const double c0 = cpu_seconds();
    auto data = client.pull_file(req, nullptr, thr, chunk);
    cpu += cpu_seconds() - c0;
    if (!data || data->size() != FILE_BYTES) {
      state.SkipWithError("pull failed");
      return;
    }
    bytes += data->size();
    benchmark::DoNotOptimize(data->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1000.0 / mb : 0;
}

}  // namespace

BENCHMARK(BM_K7PullOverUsb)->Arg(8180)->Arg(24576)->Unit(benchmark::kMillisecond)->UseRealTime();

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: k7_pull_bench [Google Benchmark options]

Pulls a 64 MiB recording from the simulated K7 recorder over the in-memory USB link in requests
of the largest payload a USB frame carries: what the protocol layer (framing, copies, sequence
matching) sustains.

Run it pinned to one core: taskset -c 3 build/bench/k7_pull_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
