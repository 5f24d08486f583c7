// The Wi-Fi leg of a push to the Q9: `wifi_upload` of a 64 MiB file to the device's HTTP
// endpoint (the simulated Q9's, on 127.0.0.1, in this process), against Debian's `curl -T`
// uploading the same file to the same endpoint with the same request target. Both are pinned to
// one core (this process and the endpoint's thread by affinity, curl under `taskset`); each
// figure is the median of interleaved repetitions after a warm-up of each. Memory: the peak of
// what `wifi_upload` allocates on top of the body it is handed, for a small and a large body
// (the target: independent of the size).
//
//   taskset -c 2 q9_wifi_put_bench [--reps 5] [--mib 64]
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "harness.h"
#include "log/log.h"
#include "proc/proc.h"
#include "q9lib/names.h"
#include "q9lib/testing/wifi_endpoint.h"
#include "q9lib/wifi.h"
#include "runtime/clock.h"
#include "usage.h"

// Heap use of the measuring thread: what it holds now and the most it held since the last reset.
namespace {
thread_local bool g_tracking = false;
thread_local std::int64_t g_live = 0, g_peak = 0;
void note_alloc(void* p) {
  if (!g_tracking || p == nullptr) return;
  g_live += static_cast<std::int64_t>(malloc_usable_size(p));
  if (g_live > g_peak) g_peak = g_live;
}
void note_free(void* p) {
  if (g_tracking && p != nullptr) g_live -= static_cast<std::int64_t>(malloc_usable_size(p));
}
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_alloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  note_free(p);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

namespace fsys = std::filesystem;
using bench::median;
using bench::pin_to;
using bench::pinned_cpu;
using bench::seconds;

std::vector<std::uint8_t> body_of(std::size_t bytes) {
  std::vector<std::uint8_t> v(bytes);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

struct Upload {
  q9lib::testing::WifiEndpoint& endpoint;
  std::string id, name;
  std::uint32_t sum = 0;
  bool ok = true;

  void ours(const std::vector<std::uint8_t>& body, bool tracked = false) {
    g_live = g_peak = 0;
    g_tracking = tracked;
    auto r = q9lib::wifi_upload("127.0.0.1", endpoint.port(), id, name, body, sum, runtime::real_clock());
    g_tracking = false;
    if (!r) {
      fmt::print(stderr, "wifi_upload failed: {}\n", r.error());
      ok = false;
    }
    check(body.size());
  }
  void curl(int cpu, const fsys::path& file, std::size_t size) {
    const std::string url = fmt::format("http://127.0.0.1:{}/put?id={}&name={}&size={}&sum={}", endpoint.port(),
                                        q9lib::url_encode(id), q9lib::url_encode(name), size, sum);
    // No "Expect: 100-continue": the device never answers one, and curl would wait a second.
    auto r = proc::run("taskset", {"-c", std::to_string(cpu), "curl", "-sS", "-o", "/dev/null", "-H", "Expect:", "-T",
                                   file.string(), url},
                       proc::Options{.timeout = std::chrono::minutes(5)});
    if (!r || !r->ok()) {
      fmt::print(stderr, "curl failed: {}\n", r ? r->err : r.error().text);
      ok = false;
    }
    check(size);
  }
  // The endpoint checked size and sum itself; it keeps what it took, which is let go here.
  void check(std::size_t size) {
    auto ups = endpoint.uploads();
    if (ups.size() != 1 || ups[0].size != size) {
      fmt::print(stderr, "the endpoint did not take the upload\n");
      ok = false;
    }
    endpoint.clear_uploads();
  }
};

// The most wifi_upload allocates at once, beyond what was live when it started.
std::int64_t heap_peak_of_upload(Upload& up, const std::vector<std::uint8_t>& body) {
  up.ours(body, true);
  return g_peak;
}

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: q9_wifi_put_bench [--reps R] [--mib M]

The Wi-Fi leg of a push to the Q9: `wifi_upload` of a file to the simulated Q9's HTTP endpoint on
127.0.0.1, against `curl -T` of the same file to the same endpoint; pinned to one core, medians of
interleaved repetitions (target: at least 0.9x curl's throughput), and the heap wifi_upload holds
beyond its body for a small and a large body (target: independent of the size).

Options:
  --reps R   the repetitions of each side (default 5)
  --mib M    the file's size in MiB (default 64)

Run it: taskset -c 2 build/bench/q9_wifi_put_bench
)";

int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage);
  int reps = 5;
  std::size_t mib = 64;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--mib")) mib = static_cast<std::size_t>(std::atoll(argv[i + 1]));
  }
  const int cpu = pinned_cpu();
  pin_to(cpu);  // before the endpoint's thread starts, so it inherits the core
  logging::set_filter("error");

  const fsys::path dir = bench::make_work_dir("q9-wifi-put-bench", "/var/tmp");
  if (dir.empty()) {
    fmt::print(stderr, "cannot make a work folder in {}\n", bench::temp_root("/var/tmp").string());
    return 1;
  }
  const std::size_t size = mib << 20;
  const auto body = body_of(size);
  const fsys::path file = dir / "rec-bench.opus";
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(body.data()), static_cast<std::streamsize>(body.size()));

  q9lib::testing::WifiEndpoint endpoint;
  Upload up{endpoint, q9lib::transfer_id("wifi"), "rec-bench.opus", q9lib::fnv1a(body)};

  up.ours(body);
  up.curl(cpu, file, size);
  std::vector<double> a, b;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      a.push_back(seconds([&] { up.ours(body); }));
      b.push_back(seconds([&] { up.curl(cpu, file, size); }));
    } else {
      b.push_back(seconds([&] { up.curl(cpu, file, size); }));
      a.push_back(seconds([&] { up.ours(body); }));
    }
  }

  const auto small = body_of(1 << 20);
  Upload small_up{endpoint, q9lib::transfer_id("wifi"), "rec-small.opus", q9lib::fnv1a(small)};
  const std::int64_t peak_small = heap_peak_of_upload(small_up, small);
  const std::int64_t peak_large = heap_peak_of_upload(up, body);
  std::error_code ec;
  fsys::remove_all(dir, ec);
  if (!up.ok || !small_up.ok) return 1;

  const double mb = static_cast<double>(size) / (1 << 20);
  fmt::print("PUT of {} MiB to the Q9 Wi-Fi endpoint on 127.0.0.1, cpu {}, median of {} interleaved:\n", mib, cpu, reps);
  fmt::print("  wifi_upload  {:8.3f} s  {:8.1f} MiB/s\n", median(a), mb / median(a));
  fmt::print("  curl -T      {:8.3f} s  {:8.1f} MiB/s\n", median(b), mb / median(b));
  fmt::print("  throughput ours/curl {:6.2f}x (target at least 0.9x)\n", median(b) / median(a));
  fmt::print("  heap held by wifi_upload beyond its body: {:.1f} KiB for 1 MiB, {:.1f} KiB for {} MiB (target: independent of size)\n",
             static_cast<double>(peak_small) / 1024.0, static_cast<double>(peak_large) / 1024.0, mib);
  return 0;
}
