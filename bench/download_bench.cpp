// Model downloads: 256 MiB from a loopback server through the resumable transfer every model file
// uses (a 1 MiB partial file is already there) against `curl -C -` of the same file, and the
// file check's SHA-256 (1 MiB reads) of a 1 GiB file against `sha256sum`. The server makes the
// bytes as it sends them, so the peak resident size reported after the transfers is the
// downloader's own (the goal: below 32 MiB whatever the file's size).
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/base/file_digest.h"
#include "commands/models/model_download.h"
#include "usage.h"

namespace {

// Sizes shared by the server, the benchmarks and the byte counts they report. kPrefix has to stay
// below kDownload, so that a resumed transfer has something left to fetch: 256 MiB less 1 MiB
// leaves 255 MiB per iteration.
constexpr std::size_t kDownload = std::size_t{256} << 20;
constexpr std::size_t kHash = std::size_t{1} << 30;
constexpr std::size_t kPrefix = std::size_t{1} << 20;

// The value depends on the offset alone, so the server and write_prefix agree on every byte
// without sharing a buffer, and a resumed file joins up at the 1 MiB mark. For i = 1, 2654435761
// >> 13 is 324027, whose low byte is 0xBB.
char byte_at(std::size_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

struct Server {
  httplib::Server server;
  int port = 0;
  std::thread thread;
  Server() {
    server.Get("/model.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kDownload, "application/octet-stream",
                               [](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                                 // Hands over at most 64 KiB per call, and httplib calls again
                                 // with a larger offset until the range is sent. A resumed request
                                 // starts with off at 1 MiB, hence byte_at(off + i) and not
                                 // byte_at(i).
                                 std::string block(std::min<std::size_t>(len, 1 << 16), '\0');
                                 for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(off + i);
                                 sink.write(block.data(), block.size());
                                 return true;
                               });
    });
    // Binding comes first so that port is set before url() can be called. listen_after_bind blocks
    // until the server stops, so it needs its own thread, and the constructor waits for it to be
    // running before a client may connect.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Server() {
    // stop() makes listen_after_bind return; without it the join would wait forever.
    server.stop();
    thread.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/model.bin", port); }
};

Server& server() {
  static Server s;
  return s;
}

std::filesystem::path scratch(std::string_view name) {
  // The process id keeps two runs at the same time from writing to each other's files.
  return std::filesystem::temp_directory_path() / fmt::format("quorvane-download-bench-{}-{}", ::getpid(), name);
}

void write_prefix(const std::filesystem::path& p) {
  // Truncation matters from the second iteration on: it cuts the finished file back to 1 MiB, so
  // there is again a remainder to download. The stream closes on return, so the prefix is written
  // out before the transfer looks at it.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::string block(kPrefix, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(i);
  out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

void BM_NetResume(benchmark::State& state) {
  const auto part = scratch("net.part");
  for (auto _ : state) {
    state.PauseTiming();
    write_prefix(part);
    state.ResumeTiming();
    auto r = commands::model_download::run(commands::model_download::resumable(server().url(), part, {}, kDownload));
    // The size check also catches a transfer that reports success but leaves a file of the wrong
    // length.
    if (!r.outcome.ok() || std::filesystem::file_size(part) != kDownload) state.SkipWithError("download failed");
  }
  std::filesystem::remove(part);
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Linux gives ru_maxrss in KiB, so dividing by 1024 yields MiB. It is the high-water mark of the
  // whole process, server thread included, and never falls.
  state.counters["peak_rss_mib"] = static_cast<double>(u.ru_maxrss) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kDownload - kPrefix)));
}

void BM_CurlTool(benchmark::State& state) {
  const auto part = scratch("curl.part");
  // With `-C -` curl takes the resume offset from the size of the output file, and -f turns an
  // HTTP error into a non-zero exit status, which the loop tests.
  const std::string cmd = fmt::format("curl -sf -C - -o '{}' '{}'", part.string(), server().url());
  for (auto _ : state) {
    state.PauseTiming();
    write_prefix(part);
    state.ResumeTiming();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("curl failed");
  }
  std::filesystem::remove(part);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (kDownload - kPrefix)));
}

struct BigFile {
  std::filesystem::path path = scratch("hash.bin");
  BigFile() {
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(i);
    // Repeats one 1 MiB block 1024 times. kHash must remain a multiple of the block size, or the
    // file would be longer than the byte count the benchmarks report.
    for (std::size_t written = 0; written < kHash; written += block.size()) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ~BigFile() { std::filesystem::remove(path); }
};

BigFile& big() {
  static BigFile f;
  return f;
}

void BM_Sha256Of(benchmark::State& state) {
  for (auto _ : state) {
    auto h = commands::file_digest::sha256_of(big().path, "open: ", "read: ");
    if (!h) state.SkipWithError("hash failed");
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHash));
}

void BM_Sha256sum(benchmark::State& state) {
  const std::string cmd = fmt::format("sha256sum '{}' > /dev/null", big().path.string());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHash));
}

// Real time is used because the work is spread over the server's thread and child processes, which
// the calling thread's CPU time would miss. The downloads are registered ahead of the hashes, so
// the peak memory is read before any hashing.
BENCHMARK(BM_NetResume)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CurlTool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sha256Of)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: download_bench [Google Benchmark options]

Times a 256 MiB model download from a loopback server through the resumable transfer (a 1 MiB
partial file already there) against `curl -C -` of the same file, and the download check's
SHA-256 of a 1 GiB file against `sha256sum`, in the same run; then the downloader's peak
resident memory (goal: below 32 MiB).

Run it pinned to one core: taskset -c 3 build/bench/download_bench
)";

QUORVANE_BENCHMARK_MAIN(kUsage)
