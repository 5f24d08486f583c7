// How much the invoke handler costs: finding a name and running a synchronous no-op in process
// (with the allocations made before the name matched counted), one invocation through the main
// thread, and invoke round trips through the bridge on loopback from 8 concurrent clients.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <new>

#include "ipc/command_table.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/dispatch.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The real table with one synchronous no-op added.
std::unique_ptr<shell::App> make_app() {
  auto commands = ipc::command_table();
  shell::CommandTable extra;
  extra.add(shell::decl::sync("bench_noop").with([] {}));
  for (auto& c : extra.take()) commands.push_back(std::move(c));
  auto app = shell::App::create(shell::AppOptions{std::move(commands)});
  if (!app) std::abort();
  return std::move(*app);
}

void BM_FindName(benchmark::State& state) {
  auto app = make_app();
  const shell::Dispatcher& d = app->handle().dispatcher();
  const std::string_view names[] = {"get_meeting", "srcoftruth_obj_get_to_file", "bench_noop", "no_such_command"};
  std::uint64_t before = g_allocations.load();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.find(names[i++ & 3]));
  state.counters["allocs/op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_FindName);

void BM_DispatchSyncNoop(benchmark::State& state) {
  auto app = make_app();
  const shell::AppHandle& h = app->handle();
  const shell::Dispatcher& d = h.dispatcher();
  shell::InvokeMessage msg;
  msg.command = "bench_noop";
  std::size_t replies = 0;
  for (auto _ : state) {
    msg.reply = shell::Responder([&replies](shell::Reply) { ++replies; });
    benchmark::DoNotOptimize(d.dispatch(msg, h));
  }
  if (replies != state.iterations()) state.SkipWithError("a reply went missing");
}
BENCHMARK(BM_DispatchSyncNoop);

void BM_InvokeThroughMainThread(benchmark::State& state) {
  auto app = make_app();
  for (auto _ : state) {
    std::promise<shell::Reply> p;
    auto f = p.get_future();
    shell::InvokeMessage m;
    m.command = "bench_noop";
    m.reply = shell::Responder([&p](shell::Reply r) { p.set_value(std::move(r)); });
    app->handle().invoke(std::move(m));
    benchmark::DoNotOptimize(f.get());
  }
}
BENCHMARK(BM_InvokeThroughMainThread);

struct BridgeFixture {
  std::filesystem::path dir;
  std::unique_ptr<shell::App> app;
  std::unique_ptr<shell::bridge::Bridge> bridge;
  std::string url, auth;
  BridgeFixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dispatch-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    app = make_app();
    auto b = shell::bridge::Bridge::start(app->handle(), {dir});
    if (!b) std::abort();
    bridge = std::move(*b);
    url = "http://127.0.0.1:" + std::to_string(bridge->port()) + "/invoke/bench_noop";
    auth = "Authorization: Bearer " + bridge->token();
  }
};

BridgeFixture& bridge_fixture() {
  static BridgeFixture* f = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return new BridgeFixture();  // lives to the end of the process, like the app's own
  }();
  return *f;
}

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_BridgeRoundTrip(benchmark::State& state) {
  static std::once_flag once;
  std::call_once(once, [] { bridge_fixture(); });
  BridgeFixture& f = bridge_fixture();
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, f.auth.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &discard);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  for (auto _ : state) {
    long status = 0;
    if (curl_easy_perform(curl) != CURLE_OK || (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), status != 200)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}
BENCHMARK(BM_BridgeRoundTrip)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
