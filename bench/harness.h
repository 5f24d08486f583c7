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
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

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
