// Downloads a 64 MiB recording from the simulated Q9 over the in-memory BLE link with get_file, at
// the simulator's usual link size (182-byte notifications, 180-byte chunks). The peer does the
// same file work without link or JSON: the same base64 chunk texts made and decoded, FNV-1a
// hashed and appended to a temporary file that is then renamed. Run pinned to one core:
//   taskset -c 2 q9_download_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <thread>

#include "log/log.h"
#include "q9lib/client.h"
#include "q9lib/names.h"
#include "q9sim/device.h"
#include "runtime/clock.h"
#include "text/text.h"
#include "usage.h"

namespace {

namespace ble = platform::ble;
constexpr std::size_t kFileBytes = 64u << 20;
constexpr std::size_t kChunk = 180;

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::vector<std::uint8_t> recording() {
  std::vector<std::uint8_t> v(kFileBytes);
  std::uint32_t x = 12345;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

const std::vector<std::uint8_t>& data() {
  static const auto d = recording();
  return d;
}

std::filesystem::path work_dir() {
  auto p = std::filesystem::temp_directory_path() / "q9_download_bench";
  std::filesystem::create_directories(p);
  return p;
}

// `baseline_kib`: the peak before the measured loop, once the recording is in memory.
void report(benchmark::State& state, std::size_t bytes, double cpu, long baseline_kib) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["cpu_ms_per_MB"] = mb > 0 ? cpu * 1000.0 / mb : 0;
  state.counters["peak_rss_over_baseline_MiB"] = static_cast<double>(peak_rss_kib() - baseline_kib) / 1024.0;
}

void BM_Q9GetFile(benchmark::State& state) {
  logging::set_filter("warn");
  runtime::FakeClock clock;
  q9sim::Ticker ticker(clock, std::chrono::milliseconds(100));  // the 2 s drain passes in ~20 ms
  auto device = std::make_shared<q9sim::Device>();
  device->set_chunk_bytes(kChunk);
  device->put_file("rec-bench.opus", data());
  auto p = q9sim::Device::make_peripheral(clock, device, "bench", "Q9DEMO-BENCH");
  const auto services = q9sim::uart_services();
  const auto& rx = services[0].characteristics[0];
  const auto& tx = services[0].characteristics[1];
  if (!p->connect({}) || !p->discover_services({}) || !p->subscribe(tx, {})) {
    state.SkipWithError("link setup failed");
    return;
  }
  auto client = q9lib::Q9Client::start(p, rx, std::move(p->notifications({}).value()), clock);
  // Link-layer flow control: the device stays at most a window ahead of the reader.
  device->set_pacer([&] {
    while (device->bytes_sent() > client->counters()->rx_bytes.load() + 16 * 1024 || client->queued_events() > 128)
      std::this_thread::yield();
  });
  const auto dest = work_dir() / "rec-bench.opus";
  const long baseline = peak_rss_kib();
  double cpu = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    auto got = client->get_file("rec-bench.opus", dest, [](q9lib::Q9Event) {});
    device->wait_idle();
    cpu += cpu_seconds() - c0;
    if (!got || got->bytes != kFileBytes) {
      state.SkipWithError(got ? "short download" : got.error().c_str());
      return;
    }
    bytes += got->bytes;
  }
  std::filesystem::remove(dest);
  report(state, bytes, cpu, baseline);
}

void BM_PlainCopy(benchmark::State& state) {
  const auto& d = data();
  const auto dest = work_dir() / "plain.opus";
  const auto temp = work_dir() / "plain.q9part";
  const long baseline = peak_rss_kib();
  double cpu = 0;
  std::size_t bytes = 0;
  std::string chunk;
  for (auto _ : state) {
    const double c0 = cpu_seconds();
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    std::uint32_t hash = 2166136261u;
    const std::string_view all(reinterpret_cast<const char*>(d.data()), d.size());
    for (std::size_t pos = 0; pos < all.size(); pos += kChunk) {
      const std::string encoded = text::base64_encode(all.substr(pos, std::min(kChunk, all.size() - pos)));
      chunk.clear();
      text::base64_decode_strict(encoded, chunk);
      for (unsigned char c : chunk) hash = (hash ^ c) * 16777619u;
      std::fwrite(chunk.data(), 1, chunk.size(), f);
    }
    std::fclose(f);
    std::filesystem::rename(temp, dest);
    cpu += cpu_seconds() - c0;
    benchmark::DoNotOptimize(hash);
    bytes += d.size();
  }
  std::filesystem::remove(dest);
  report(state, bytes, cpu, baseline);
}

}  // namespace

BENCHMARK(BM_Q9GetFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: q9_download_bench [Google Benchmark options]

Downloads a 64 MiB recording from the simulated Q9 over the in-memory BLE link with get_file,
against the same file work without link or JSON (the same base64 chunks decoded, hashed and
appended to a temporary file, then renamed).

Run it pinned to one core:
  taskset -c 2 build/bench/q9_download_bench --benchmark_repetitions=5 \
    --benchmark_enable_random_interleaving=true
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
