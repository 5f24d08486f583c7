// One benchmark of the invoke path: its cases share the app, the bridge and the peers' servers started here.
// How much the invoke handler costs: finding a name and running a synchronous no-op in process
// (with the allocations made before the name matched counted), one invocation through the main
// thread, and invoke round trips through the bridge on loopback from 8 concurrent clients; then
// the bridge beside its peer, nginx (one worker process answering the bridge's reply bytes), and
// the floor of its stack (a minimal Beast server with a fixed 200-byte reply) under the same
// keep-alive load from 8 and 64 clients: calls per second, p50 and p99. The no-op is declared
// non-blocking, as commands that only read memory are, so the bridge answers it on its loop; the
// same no-op declared like any other command (handed to the main thread and back) is measured
// beside it. The servers (this process with every thread of the app, and nginx, which inherits its
// CPU set) run on one core, the load (wrk, or the in-process clients) on another (bench_cores):
//   QUORVANE_BENCH_LOAD_CPU=14 taskset -c 13 dispatch_bench --benchmark_filter=Beside
#define BOOST_BEAST_USE_STD_STRING_VIEW
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "commands/app/hardware.h"
#include "ipc/command_table.h"
#include "json/record.h"
#include "json/writer.h"
#include "net/test_loopback.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/dispatch.h"
#include "storage/user_config.h"

#include "harness.h"
#include "usage.h"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}

namespace {
void* counted_alloc(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every allocation is the counted malloc, so the compiler sees malloc's memory given to free.
void* operator new(std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The real table with a synchronous no-op added twice: declared non-blocking, and not.
std::unique_ptr<shell::App> make_app() {
  auto commands = ipc::command_table();
  shell::CommandTable extra;
  extra.add(shell::decl::sync_nonblocking("bench_noop").with([] {}));
  extra.add(shell::decl::sync("bench_noop_main").with([] {}));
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
  benchmark::IterationCount replies = 0;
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

// The floor: one Asio loop, a keep-alive Beast session per connection, a fixed reply.
class MinimalServer {
 public:
  MinimalServer() : acceptor_(ioc_, {boost::asio::ip::make_address_v4("127.0.0.1"), 0}) {
    accept();
    loop_ = std::thread([this] { ioc_.run(); });
  }
  ~MinimalServer() {
    ioc_.stop();
    loop_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buffer;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::string_body> res;
    void read() {
      req = {};
      boost::beast::http::async_read(stream, buffer, req, [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = {boost::beast::http::status::ok, 11};
        self->res.set(boost::beast::http::field::content_type, "application/json");
        self->res.body() = std::string(200, 'x');
        self->res.keep_alive(true);
        self->res.prepare_payload();
        boost::beast::http::async_write(self->stream, self->res, [self](boost::beast::error_code wec, std::size_t) {
          if (!wec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept([this](boost::beast::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      s.set_option(boost::asio::ip::tcp::no_delay(true));
      std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  boost::asio::io_context ioc_{1};
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread loop_;
};

// The peer: nginx in one process (no master), on the CPU set this process has, answering every
// request on 127.0.0.1:<port> with the bytes the bridge answers the no-op with.
class Nginx {
 public:
  // `routes`: exact paths and the JSON bytes answered there; every other path answers "null".
  static std::unique_ptr<Nginx> start(const std::filesystem::path& dir,
                                      const std::vector<std::pair<std::string, std::string>>& routes = {}) {
    std::unique_ptr<Nginx> n(new Nginx());
    n->dir_ = dir / ("nginx-" + std::to_string(routes.size()));
    std::filesystem::create_directories(n->dir_);
    n->port_ = net::testing::free_loopback_port();
    const std::string d = n->dir_.string();
    std::ofstream(n->dir_ / "nginx.conf") << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        << "error_log " << d << "/error.log crit;\npid " << d << "/nginx.pid;\n"
        << "events { worker_connections 1024; }\n"
        << "http {\n  access_log off;\n  server_tokens off;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n  scgi_temp_path " << d << "/scgi;\n"
        << "  keepalive_requests 100000000;\n  keepalive_timeout 60s;\n"
        << "  default_type application/json;\n"
        << "  add_header Content-Security-Policy \"default-src 'none'; frame-ancestors 'none'; sandbox\" always;\n"
        << "  add_header X-Content-Type-Options nosniff always;\n"
        << "  server {\n    listen 127.0.0.1:" << n->port_ << ";\n"
        << "    location / {\n      return 200 'null';\n    }\n";
    std::ofstream conf(n->dir_ / "nginx.conf", std::ios::app);
    for (const auto& [path, body] : routes) {
      std::string quoted;  // nginx's single-quoted string: backslash escapes
      for (char c : body) {
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
      }
      conf << "    location = " << path << " {\n      return 200 '" << quoted << "';\n    }\n";
    }
    conf << "  }\n}\n";
    conf.close();
    n->pid_ = ::fork();
    if (n->pid_ < 0) return nullptr;
    if (n->pid_ == 0) {
      const std::string conf = (n->dir_ / "nginx.conf").string(), err = (n->dir_ / "error.log").string();
      ::execlp("nginx", "nginx", "-p", d.c_str(), "-c", conf.c_str(), "-e", err.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready once it accepts.
    for (int i = 0; i < 500; ++i) {
      LoadClientProbe probe;
      if (probe.connect(n->port_)) return n;
      int status = 0;
      if (::waitpid(n->pid_, &status, WNOHANG) == n->pid_) {
        n->pid_ = -1;
        return nullptr;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  std::uint16_t port() const { return port_; }

 private:
  Nginx() = default;
  struct LoadClientProbe {
    int fd = -1;
    bool connect(std::uint16_t port) {
      fd = net::testing::connect_to_loopback(port);
      return fd >= 0;
    }
    ~LoadClientProbe() {
      if (fd >= 0) ::close(fd);
    }
  };
  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;

 public:
  pid_t pid() const { return pid_; }
};

// The core the servers run on (this process, its threads and nginx) and the core the load runs on.
struct BenchCores {
  int server = 0, load = 1;
};
BenchCores& bench_cores() {
  static BenchCores cores;
  return cores;
}

// The server core: QUORVANE_BENCH_SERVER_CPU, else the first core this process was given; the whole
// process is pinned there before anything starts, so the app's threads and nginx share that one
// core whatever CPU set it was started with. The load core: QUORVANE_BENCH_LOAD_CPU, else the
// machine's next core. False when both are the same core: a load generator that takes turns with
// the server on its core measures the scheduler, not the server.
bool choose_cores() {
  BenchCores& c = bench_cores();
  const char* server_env = std::getenv("QUORVANE_BENCH_SERVER_CPU");
  c.server = server_env && *server_env ? std::atoi(server_env) : bench::pinned_cpu();
  const long online = std::max(2L, ::sysconf(_SC_NPROCESSORS_ONLN));
  const char* load_env = std::getenv("QUORVANE_BENCH_LOAD_CPU");
  c.load = load_env && *load_env ? std::atoi(load_env) : static_cast<int>((c.server + 1) % online);
  if (c.load == c.server) return false;
  bench::pin_to(c.server);
  return true;
}

// One keep-alive client: sends `request` and reads one response, again and again.
struct LoadClient {
  int fd = -1;
  std::string request;
  std::string in;
  bool connect(std::uint16_t port) {
    fd = net::testing::connect_to_loopback(port);
    if (fd < 0) return false;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }
  ~LoadClient() {
    if (fd >= 0) ::close(fd);
  }
  bool round_trip() {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    in.clear();
    std::size_t need = std::string::npos;
    char buf[4096];
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<std::size_t>(n));
      if (need == std::string::npos) {
        auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        auto cl = in.find("Content-Length: ");
        if (cl == std::string::npos || cl > end) return false;
        need = end + 4 + std::stoul(in.substr(cl + 16));
      }
    }
    return in.starts_with("HTTP/1.1 200");
  }
};

struct LoadResult {
  double per_second = 0;
  double p50_us = 0, p99_us = 0;
  bool ok = true;
};

// `clients` keep-alive connections, each on its own thread, for `span`.
LoadResult run_load(std::uint16_t port, const std::string& request, int clients, std::chrono::milliseconds span) {
  std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
  std::atomic<bool> failed{false};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      bench::pin_to(bench_cores().load);  // this thread only: the servers keep their core
      LoadClient c;
      c.request = request;
      if (!c.connect(port)) failed = true;
      ++ready;
      while (!go.load()) std::this_thread::yield();
      auto end = std::chrono::steady_clock::now() + span;
      auto& mine = lat[static_cast<std::size_t>(i)];
      while (!failed.load()) {
        auto t0 = std::chrono::steady_clock::now();
        if (t0 >= end) break;
        if (!c.round_trip()) {
          failed = true;
          break;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
    });
  while (ready.load() < clients) std::this_thread::yield();
  auto t0 = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<double> all;
  for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.ok = !failed.load() && !all.empty();
  if (!r.ok) return r;
  std::sort(all.begin(), all.end());
  r.per_second = static_cast<double>(all.size()) / secs;
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return r;
}

using bench::median;

// Five interleaved repetitions of the same load against the bridge (the non-blocking no-op, and
// the no-op handed to the main thread), nginx and the floor; medians. peer/bridge is nginx's rate
// over the bridge's.
void BM_BridgeBesideNginxAndMinimalServer(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  BridgeFixture& f = bridge_fixture();
  MinimalServer floor;
  auto nginx = Nginx::start(f.dir);
  if (!nginx) {
    state.SkipWithError("nginx did not start (is it installed?)");
    return;
  }
  auto request = [&](std::string_view command, std::uint16_t port) {
    return fmt::format("POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                       command, port, f.auth);
  };
  const std::string to_bridge = request("bench_noop", f.bridge->port());
  const std::string to_main = request("bench_noop_main", f.bridge->port());
  const std::string to_nginx = request("bench_noop", nginx->port());
  const std::string to_floor = request("bench_noop", floor.port());
  struct Series {
    std::vector<double> rate, p50, p99;
    void add(const LoadResult& r) {
      rate.push_back(r.per_second);
      p50.push_back(r.p50_us);
      p99.push_back(r.p99_us);
    }
  } bridge, main, peer, minimal;
  for (auto _ : state) {
    for (int rep = 0; rep < 5; ++rep) {
      LoadResult b = run_load(f.bridge->port(), to_bridge, clients, std::chrono::milliseconds(1000));
      LoadResult n = run_load(nginx->port(), to_nginx, clients, std::chrono::milliseconds(1000));
      LoadResult h = run_load(f.bridge->port(), to_main, clients, std::chrono::milliseconds(1000));
      LoadResult m = run_load(floor.port(), to_floor, clients, std::chrono::milliseconds(1000));
      if (!b.ok || !h.ok || !n.ok || !m.ok) {
        state.SkipWithError(!n.ok ? "nginx failed" : !m.ok ? "the minimal server failed" : "a bridge call failed");
        return;
      }
      bridge.add(b);
      main.add(h);
      peer.add(n);
      minimal.add(m);
    }
  }
  state.counters["bridge_calls/s"] = median(bridge.rate);
  state.counters["bridge_p50_us"] = median(bridge.p50);
  state.counters["bridge_p99_us"] = median(bridge.p99);
  state.counters["handoff_calls/s"] = median(main.rate);
  state.counters["handoff_p99_us"] = median(main.p99);
  state.counters["nginx_calls/s"] = median(peer.rate);
  state.counters["nginx_p99_us"] = median(peer.p99);
  state.counters["floor_calls/s"] = median(minimal.rate);
  state.counters["floor_p99_us"] = median(minimal.p99);
  state.counters["bridge/nginx"] = median(bridge.rate) / median(peer.rate);
  state.counters["handoff/nginx"] = median(main.rate) / median(peer.rate);
  state.counters["floor/bridge"] = median(minimal.rate) / median(bridge.rate);
}
BENCHMARK(BM_BridgeBesideNginxAndMinimalServer)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// wrk (one thread, on the load core) against the app's real command table behind the bridge and
// against nginx answering the same bytes, both on the server core (bench_cores): `get_user_config`
// (a synchronous command, handed to the main thread and back) and `get_gate_result` (declared
// non-blocking, answered on the loop).
//   QUORVANE_BENCH_LOAD_CPU=14 taskset -c 13 dispatch_bench --benchmark_filter=Wrk
// Five interleaved rounds, each running both servers twice for one second (bridge, nginx, nginx,
// bridge; nginx first in odd rounds); a round's rate and CPU per call are the means of its two
// runs, its p99 the larger. Rates, p99 and CPU microseconds per call are medians of the rounds,
// each ratio (bridge over nginx, per round) is given as its median with the lowest and highest
// round; floor/nginx is a minimal
// Boost.Beast server's rate over nginx's (what the bridge could reach on Beast, which it no longer
// uses). On a shared machine other processes land on the two cores now and then and take them for
// a scheduler's slice, which is what a p99 of many milliseconds is made of: every run notes how much
// of each core the others and the host (steal) took, and a pair (bridge and nginx) with either run
// disturbed by more than kDisturbed is run again, up to kAttempts times in all. A summary with
// the spreads, the machine's load and the command that reproduces them is printed at the end.
struct WrkResult {
  double per_second = 0, p99_us = 0, cpu_us_per_call = 0;
  // Shares of the run's time that processes other than the measured ones ran on the server core
  // and on the load core, and that the host took either core away (steal, the larger of the two).
  double others_server = 0, others_load = 0, steal = 0;
  bool ok = false;
};

constexpr double kDisturbed = 0.03;
constexpr int kAttempts = 3;

// One core's clock ticks so far: busy in processes (user, nice, system), stolen by the host, and all.
struct CoreTicks {
  double busy = 0, steal = 0, total = 0;
};
CoreTicks ticks_of_cpu(int cpu) {
  std::ifstream in("/proc/stat");
  std::string line;
  const std::string want = "cpu" + std::to_string(cpu) + " ";
  while (std::getline(in, line)) {
    if (!line.starts_with(want)) continue;
    std::istringstream fields(line.substr(want.size()));
    CoreTicks t;
    double v = 0;
    for (int i = 0; i < 8 && fields >> v; ++i) {  // user nice system idle iowait irq softirq steal
      t.total += v;
      if (i < 3) t.busy += v;
      if (i == 7) t.steal = v;
    }
    return t;
  }
  return {};
}

// The process's own CPU seconds (utime and stime, not its children's: wrk is this process's child).
double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double parse_duration_us(const std::string& v) {
  std::size_t used = 0;
  double x = std::stod(v, &used);
  std::string unit = v.substr(used);
  if (unit == "us") return x;
  if (unit == "ms") return x * 1e3;
  if (unit == "s") return x * 1e6;
  return x;
}

WrkResult run_wrk(const std::filesystem::path& script, const std::string& url, int clients, pid_t server) {
  const BenchCores cores = bench_cores();
  int out[2];
  if (::pipe(out) != 0) return {};
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const CoreTicks server0 = ticks_of_cpu(cores.server), load0 = ticks_of_cpu(cores.load);
  const double cpu0 = cpu_seconds_of(server);
  pid_t pid = ::fork();
  if (pid == 0) {
    bench::pin_to(cores.load);
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string c = "-c" + std::to_string(clients);
    ::execlp("wrk", "wrk", "-t1", c.c_str(), "-d1s", "--latency", "-s", script.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  const double cpu1 = cpu_seconds_of(server);
  const CoreTicks server1 = ticks_of_cpu(cores.server), load1 = ticks_of_cpu(cores.load);
  WrkResult r;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.find("Non-2xx") != std::string::npos ||
      text.find("Socket errors") != std::string::npos)
    return r;
  std::istringstream lines(text);
  std::string line;
  double requests = 0;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string a, b;
    words >> a >> b;
    if (a == "99%") r.p99_us = parse_duration_us(b);
    if (a == "Requests/sec:") r.per_second = std::stod(b);
    if (line.find("requests in") != std::string::npos) requests = std::stod(a);
  }
  r.ok = r.per_second > 0 && requests > 0;
  if (r.ok) r.cpu_us_per_call = (cpu1 - cpu0) * 1e6 / requests;
  // What else ran on the two cores meanwhile: their busy time less the measured processes' own.
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  const double wrk_cpu = secs(usage.ru_utime) + secs(usage.ru_stime);
  const double server_span = (server1.total - server0.total) / hz, load_span = (load1.total - load0.total) / hz;
  if (server_span > 0) r.others_server = std::max(0.0, ((server1.busy - server0.busy) / hz - (cpu1 - cpu0)) / server_span);
  if (load_span > 0) r.others_load = std::max(0.0, ((load1.busy - load0.busy) / hz - wrk_cpu) / load_span);
  if (server_span > 0 && load_span > 0)
    r.steal = std::max((server1.steal - server0.steal) / hz / server_span, (load1.steal - load0.steal) / hz / load_span);
  return r;
}

// Two runs against one server as one: their mean rate and CPU per call, the larger p99 and share
// taken by others.
WrkResult both(const WrkResult& a, const WrkResult& b) {
  WrkResult r;
  r.ok = a.ok && b.ok;
  r.per_second = (a.per_second + b.per_second) / 2;
  r.cpu_us_per_call = (a.cpu_us_per_call + b.cpu_us_per_call) / 2;
  r.p99_us = std::max(a.p99_us, b.p99_us);
  r.others_server = std::max(a.others_server, b.others_server);
  r.others_load = std::max(a.others_load, b.others_load);
  r.steal = std::max(a.steal, b.steal);
  return r;
}

bool disturbed(const WrkResult& r) {
  return r.others_server > kDisturbed || r.others_load > kDisturbed || r.steal > kDisturbed;
}

// The app's real command table behind a bridge, with its settings in a fresh home under `dir`.
struct RealBridge {
  std::unique_ptr<shell::App> app;
  std::unique_ptr<shell::bridge::Bridge> bridge;
};

// With `probes`, two commands more that answer the settings reply's bytes without reading the
// settings: one declared non-blocking, one like any other synchronous command, so a profile can
// tell the hand-off's cost and the settings read's apart.
std::optional<RealBridge> start_real_bridge(const std::filesystem::path& dir, bool probes = false) {
  ::setenv("HOME", dir.c_str(), 1);  // the settings file get_user_config reads lives here
  storage::user_config::reset_cache_for_testing();
  if (!storage::user_config::save(types::UserConfig{})) return std::nullopt;
  auto commands = ipc::command_table();
  if (probes) {
    static const std::string text = storage::user_config::load_reply_json();
    shell::CommandTable extra;
    extra.add(shell::decl::sync_nonblocking("probe_text_loop").with([] { return shell::JsonText{text}; }));
    extra.add(shell::decl::sync("probe_text_main").with([] { return shell::JsonText{text}; }));
    for (auto& c : extra.take()) commands.push_back(std::move(c));
  }
  auto made = shell::App::create(shell::AppOptions{std::move(commands)});
  if (!made) std::abort();
  RealBridge r;
  r.app = std::move(*made);
  r.app->handle().manage(std::make_shared<commands::hardware::GateState>(commands::hardware::GateState::ok));
  auto started = shell::bridge::Bridge::start(r.app->handle(), {dir / "config"});
  if (!started) std::abort();
  r.bridge = std::move(*started);
  return r;
}

// One settings read as get_user_config makes it, in process: the kept reply text while the watch
// reports nothing, against what each read cost before (a look at the file, the record built as a
// JSON value and written out).
void BM_SettingsReply(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "dispatch-settings-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(tmpl.data());
  ::setenv("HOME", dir.c_str(), 1);
  storage::user_config::reset_cache_for_testing();
  if (!storage::user_config::save(types::UserConfig{})) {
    state.SkipWithError("cannot write the settings");
    return;
  }
  const bool kept = state.range(0) == 1;
  for (auto _ : state) {
    if (kept) {
      benchmark::DoNotOptimize(storage::user_config::load_reply_json());
    } else {
      struct stat st {};
      benchmark::DoNotOptimize(::stat(storage::user_config::config_path().c_str(), &st));
      benchmark::DoNotOptimize(json::write(json::to_value(storage::user_config::load())));
    }
  }
  state.SetLabel(kept ? "kept reply, watched" : "stat, value, write");
}
BENCHMARK(BM_SettingsReply)->Arg(1)->Arg(0);

void BM_BridgeBesideNginxUnderWrk(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  namespace fsys = std::filesystem;
  std::string tmpl = (fsys::temp_directory_path() / "dispatch-wrk-XXXXXX").string();
  const fsys::path dir = ::mkdtemp(tmpl.data());
  auto real = start_real_bridge(dir);
  if (!real) {
    state.SkipWithError("cannot write the settings");
    return;
  }
  std::unique_ptr<shell::bridge::Bridge>& bridge = real->bridge;

  const std::string commands[] = {"get_user_config", "get_gate_result"};
  std::vector<std::pair<std::string, std::string>> routes;
  for (const auto& c : commands) {
    LoadClient probe;
    probe.request = fmt::format("POST /invoke/{} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\nContent-Length: 2\r\n\r\n{{}}", c,
                                bridge->port(), bridge->token());
    if (!probe.connect(bridge->port()) || !probe.round_trip()) {
      state.SkipWithError("the bridge did not answer");
      return;
    }
    routes.emplace_back("/invoke/" + c, probe.in.substr(probe.in.find("\r\n\r\n") + 4));
  }
  auto nginx = Nginx::start(dir, routes);
  if (!nginx) {
    state.SkipWithError("nginx did not start (is it installed?)");
    return;
  }
  const fsys::path script = dir / "post.lua";
  std::ofstream(script) << "wrk.method = \"POST\"\nwrk.body = \"{}\"\nwrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        << "wrk.headers[\"Authorization\"] = \"Bearer " << bridge->token() << "\"\n";
  // The floor of the bridge's stack under the same load: one Beast loop answering a fixed reply.
  MinimalServer floor;
  struct Series {
    std::vector<double> bridge_rate, nginx_rate, bridge_p99, nginx_p99, bridge_cpu, nginx_cpu, ratio, floor_ratio;
  };
  std::map<std::string, Series> series;
  // The machine's load over the runs kept: what the other processes took of either core, steal.
  std::vector<double> others_server, others_load, steal;
  int redone = 0, kept_disturbed = 0;
  auto note = [&](const WrkResult& r) {
    others_server.push_back(r.others_server);
    others_load.push_back(r.others_load);
    steal.push_back(r.steal);
  };
  double load_average[3] = {0, 0, 0};
  ::getloadavg(load_average, 3);
  const BenchCores cores = bench_cores();
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      for (const auto& c : commands) {
        const std::string path = "/invoke/" + c;
        auto on_bridge = [&] { return run_wrk(script, fmt::format("http://127.0.0.1:{}{}", bridge->port(), path), clients, ::getpid()); };
        auto on_nginx = [&] { return run_wrk(script, fmt::format("http://127.0.0.1:{}{}", nginx->port(), path), clients, nginx->pid()); };
        WrkResult b, n;
        for (int attempt = 1;; ++attempt) {
          // Each server twice, in the order bridge, nginx, nginx, bridge (nginx first in odd
          // rounds): a machine that speeds up or slows down over the round weighs on both alike.
          WrkResult b2, n2;
          if (round % 2 == 0) {
            b = on_bridge();
            n = on_nginx();
            n2 = on_nginx();
            b2 = on_bridge();
          } else {
            n = on_nginx();
            b = on_bridge();
            b2 = on_bridge();
            n2 = on_nginx();
          }
          b = both(b, b2);
          n = both(n, n2);
          if (!b.ok || !n.ok) {
            state.SkipWithError(!n.ok ? "wrk against nginx failed (is wrk installed?)" : "wrk against the bridge failed");
            return;
          }
          if (!disturbed(b) && !disturbed(n)) break;
          if (attempt == kAttempts) {
            ++kept_disturbed;
            break;
          }
          ++redone;
        }
        note(b);
        note(n);
        Series& s = series[c];
        if (c == commands[1]) {
          WrkResult m;
          for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            m = run_wrk(script, fmt::format("http://127.0.0.1:{}{}", floor.port(), path), clients, ::getpid());
            if (!m.ok || !disturbed(m)) break;
          }
          if (m.ok) s.floor_ratio.push_back(m.per_second / n.per_second);
        }
        s.bridge_rate.push_back(b.per_second);
        s.nginx_rate.push_back(n.per_second);
        s.bridge_p99.push_back(b.p99_us);
        s.nginx_p99.push_back(n.p99_us);
        s.bridge_cpu.push_back(b.cpu_us_per_call);
        s.nginx_cpu.push_back(n.cpu_us_per_call);
        s.ratio.push_back(b.per_second / n.per_second);
      }
    }
  }
  std::string summary = fmt::format(
      "bridge beside nginx, wrk -t1 -c{} on core {}, the bridge and nginx in turn on core {}, {} interleaved rounds of 2 x 1 s each; "
      "median (lowest-highest round)\n",
      clients, cores.load, cores.server, series.begin()->second.ratio.size());
  const auto range = [](const std::vector<double>& v, double scale = 1) {
    const auto sp = bench::spread(v);
    return fmt::format("{:.0f} ({:.0f}-{:.0f})", sp.median * scale, sp.low * scale, sp.high * scale);
  };
  for (const auto& [c, s] : series) {
    const auto r = bench::ratios(s.bridge_rate, s.nginx_rate);
    summary += fmt::format(
        "  {:<16} rate bridge/nginx {:.2f} ({:.2f}-{:.2f}); calls/s bridge {} nginx {}; p99 us bridge {} nginx {}; "
        "CPU us/call bridge {:.1f} nginx {:.1f}\n",
        c, r.median, r.low, r.high, range(s.bridge_rate), range(s.nginx_rate), range(s.bridge_p99), range(s.nginx_p99),
        median(s.bridge_cpu), median(s.nginx_cpu));
  }
  summary += fmt::format(
      "  machine: load average {:.1f} at the start; other processes on the server core {} %, on the load core {} %, "
      "steal {} % (median (least-most) of the runs kept); pairs run again for more than {:.0f} % taken: {}, "
      "kept so after {} attempts: {}\n",
      load_average[0], range(others_server, 100), range(others_load, 100), range(steal, 100), kDisturbed * 100, redone, kAttempts,
      kept_disturbed);
  summary += fmt::format("  reproduce: QUORVANE_BENCH_LOAD_CPU={} taskset -c {} build/bench/dispatch_bench --benchmark_filter='Wrk/{}'\n",
                         cores.load, cores.server, clients);
  std::fputs(summary.c_str(), stdout);
  std::fflush(stdout);
  for (const auto& [c, s] : series) {
    const std::string k = c == "get_user_config" ? "config_" : "gate_";
    state.counters[k + "bridge/s"] = median(s.bridge_rate);
    state.counters[k + "nginx/s"] = median(s.nginx_rate);
    state.counters[k + "bridge/nginx"] = median(s.ratio);
    state.counters[k + "ratio_min"] = *std::min_element(s.ratio.begin(), s.ratio.end());
    state.counters[k + "ratio_max"] = *std::max_element(s.ratio.begin(), s.ratio.end());
    state.counters[k + "bridge_p99_us"] = median(s.bridge_p99);
    state.counters[k + "nginx_p99_us"] = median(s.nginx_p99);
    state.counters[k + "bridge_cpu_us"] = median(s.bridge_cpu);
    state.counters[k + "nginx_cpu_us"] = median(s.nginx_cpu);
    if (!s.floor_ratio.empty()) state.counters["floor/nginx"] = median(s.floor_ratio);
  }
  state.counters["others_server_core_pct"] = 100 * median(others_server);
  state.counters["others_load_core_pct"] = 100 * median(others_load);
  state.counters["pairs_redone"] = redone;
  nginx.reset();
  bridge->stop();
}
BENCHMARK(BM_BridgeBesideNginxUnderWrk)->Arg(8)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

// What --help and -h print (usage.h).
constexpr std::string_view kUsage = R"(usage: dispatch_bench [Google Benchmark options]
       dispatch_bench --serve SECONDS

Times the invoke handler: a synchronous no-op found and run in process, one invocation through
the main thread, and invoke round trips through the loopback bridge from 8 clients; then the
bridge beside nginx and a minimal Beast server under the same keep-alive load from 8 and 64
clients (calls per second, p50 and p99).

Options:
  --serve SECONDS   serve a real bridge for SECONDS, print its port and token, then the
                    allocations made while serving

Environment:
  QUORVANE_BENCH_SERVER_CPU=N the core the servers run on, the app's threads and nginx (default:
                              the first core of the CPU set it was started with)
  QUORVANE_BENCH_LOAD_CPU=N   the core the load generator runs on (default: the next core); it
                              must not be the server core

Each run under wrk notes what other processes and the host took of the two cores; a pair of runs
that lost more than 3 % of either core is run again (at most 3 times).

For example: QUORVANE_BENCH_LOAD_CPU=14 taskset -c 13 build/bench/dispatch_bench
)";

// `dispatch_bench --serve SECONDS`: the real bridge alone (with the probes of start_real_bridge),
// for a profiler or strace to watch under a load of one's own; prints the port and the token,
// serves for SECONDS, then stops.
int main(int argc, char** argv) {
  bench::answer_help(argc, argv, kUsage, bench::Runner::google_benchmark);
  if (!choose_cores()) {
    std::fprintf(stderr, "dispatch_bench: the load generator needs a core of its own: QUORVANE_BENCH_LOAD_CPU=%d is the server core\n",
                 bench_cores().load);
    return 2;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--serve") {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dispatch-serve-XXXXXX").string();
    const std::filesystem::path dir = ::mkdtemp(tmpl.data());
    auto real = start_real_bridge(dir, true);
    if (!real) return 1;
    std::printf("port %u\ntoken %s\n", static_cast<unsigned>(real->bridge->port()), real->bridge->token().c_str());
    std::fflush(stdout);
    const std::uint64_t before = g_allocations.load();
    std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
    std::printf("allocations while serving %llu\n", static_cast<unsigned long long>(g_allocations.load() - before));
    real->bridge->stop();
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
