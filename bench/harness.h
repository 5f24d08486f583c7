// What the benchmarks that time themselves share: staying on the core the run was pinned to (by
// `taskset`), medians of wall-clock seconds, and CPU seconds of this process and its children.
#pragma once

#include <sched.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

// The folder a benchmark's temporary files go in: TMPDIR, else `fallback`.
inline std::filesystem::path temp_root(const char* fallback = "/tmp") {
  const char* tmp = std::getenv("TMPDIR");
  return std::filesystem::path(tmp && *tmp ? tmp : fallback);
}

// Where a benchmark keeps what it makes once and reuses (generated memories, corpora):
// QUORVANE_BENCH_CACHE, else quorvane-bench-cache in TMPDIR (or /tmp).
inline std::filesystem::path cache_dir() {
  if (const char* d = std::getenv("QUORVANE_BENCH_CACHE"); d && *d) return d;
  return temp_root() / "quorvane-bench-cache";
}

// A fresh work folder for one run, named after the benchmark, in TMPDIR (else `fallback`: the
// benches that write whole recordings use /var/tmp, which a small memory-backed /tmp would not
// hold); empty when it cannot be made.
inline std::filesystem::path make_work_dir(const std::string& name, const char* fallback = "/tmp") {
  std::string pattern = (temp_root(fallback) / (name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return {};
  return pattern;
}

// A fresh work folder (make_work_dir) that is removed with everything in it when the run ends.
struct WorkDir {
  std::filesystem::path path;
  explicit WorkDir(const std::string& name, const char* fallback = "/tmp") : path(make_work_dir(name, fallback)) {}
  ~WorkDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
};

// The first core this process may run on (the one `taskset -c N` gave it).
inline int pinned_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) return c;
  return 0;
}

// Keeps a process (this one by default, and the children it starts after) on one core.
inline void pin_to(int cpu, pid_t pid = 0) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(pid, sizeof set, &set);
}

// What one child cost: wall-clock seconds, CPU seconds (user and system) and peak resident memory,
// all from the child itself (wait4), so nothing of the benchmark's own process is counted.
struct ChildCost {
  double seconds = 0;
  double cpu_seconds = 0;
  long peak_kib = 0;
};

// Runs argv pinned to `cpu`, its standard output into `out`, standard error dropped, with `env`
// added to its environment; nothing when it cannot start or does not exit with status 0.
inline std::optional<ChildCost> run_child_pinned(int cpu, const std::vector<std::string>& argv,
                                                 const std::filesystem::path& out,
                                                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    pin_to(cpu);
    std::FILE* o = std::fopen(out.c_str(), "w");
    if (o) ::dup2(::fileno(o), 1);
    std::FILE* n = std::fopen("/dev/null", "w");
    if (n) ::dup2(::fileno(n), 2);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s ended with status %d\n", argv[0].c_str(), status);
    return std::nullopt;
  }
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  ChildCost c;
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  c.cpu_seconds = secs(usage.ru_utime) + secs(usage.ru_stime);
  c.peak_kib = usage.ru_maxrss;
  return c;
}

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// CPU seconds (user and system) used so far by this process, or by its children that were waited
// for.
inline double cpu_seconds(int who) {
  rusage u {};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// The CPU seconds one run of `f` takes, its own and its children's together.
template <class F>
double cpu_seconds_of(F&& f) {
  const double a = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
  f();
  return cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - a;
}

// A process's parent and its CPU clock ticks with those of the children it waited for (utime,
// stime, cutime, cstime of /proc/<pid>/stat); none when it is gone.
inline std::optional<std::pair<long, double>> proc_stat_ticks(long pid) {
  std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return std::nullopt;
  char buf[4096];
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The command is in parentheses and may hold blanks; the fields after it start with the
  // state (field 3); the parent is field 4, the times fields 14 to 17.
  const char* at = std::strrchr(buf, ')');
  if (!at) return std::nullopt;
  ++at;
  long ppid = 0;
  double ticks = 0;
  for (int field = 3; field <= 17; ++field) {
    while (*at == ' ') ++at;
    if (!*at) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(at, &end);
    if (field == 4) ppid = static_cast<long>(v);
    if (field >= 14) ticks += v;
    while (*at && *at != ' ') ++at;
  }
  return std::pair<long, double>{ppid, ticks};
}

// CPU seconds (user and system) of a running process and its descendants: its own, what its
// children that it waited for used, and those of its descendants still running. Resolution: the
// kernel's clock tick (10 ms at 100 Hz). 0 when the process is gone.
inline double process_tree_cpu_seconds(pid_t root) {
  std::vector<std::pair<long, std::pair<long, double>>> all;  // pid, (ppid, ticks)
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    if (auto st = proc_stat_ticks(pid)) all.emplace_back(pid, *st);
  }
  std::vector<long> tree{root};
  double ticks = 0;
  for (std::size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, st] : all) {
      if (pid == tree[i]) ticks += st.second;
      if (st.first == tree[i]) tree.push_back(pid);
    }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The middle value with the least and greatest, for "median (low–high)" figures.
struct Spread {
  double median = 0, low = 0, high = 0;
};
inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// The ratios a[i] / b[i] of the rounds of two interleaved peers: their median, least and greatest.
struct Ratio {
  double median = 0, low = 0, high = 0;
};
inline Ratio ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (b[i] > 0) r.push_back(a[i] / b[i]);
  if (r.empty()) return {};
  std::sort(r.begin(), r.end());
  return {r[r.size() / 2], r.front(), r.back()};
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// What `measure` gives for `reps` runs of each of two peers, taking turns at going first (after a
// warm-up of each, so both read from the page cache).
template <class M, class A, class B>
std::pair<std::vector<double>, std::vector<double>> interleaved_by(int reps, M&& measure, A&& a, B&& b) {
  a();
  b();
  std::vector<double> ta, tb;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      ta.push_back(measure(a));
      tb.push_back(measure(b));
    } else {
      tb.push_back(measure(b));
      ta.push_back(measure(a));
    }
  }
  return {ta, tb};
}

// In wall-clock seconds, and in CPU seconds.
template <class A, class B>
std::pair<std::vector<double>, std::vector<double>> interleaved(int reps, A&& a, B&& b) {
  return interleaved_by(reps, [](auto& f) { return seconds(f); }, a, b);
}
template <class A, class B>
std::pair<std::vector<double>, std::vector<double>> interleaved_cpu(int reps, A&& a, B&& b) {
  return interleaved_by(reps, [](auto& f) { return cpu_seconds_of(f); }, a, b);
}

}  // namespace bench
