// What the benchmarks that time themselves share: staying on the core the run was pinned to (by
// `taskset`), and medians of wall-clock seconds.
#pragma once

#include <sched.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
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

// The middle value (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The wall-clock seconds of `reps` runs of each of two peers, taking turns at going first (after a
// warm-up of each, so both read from the page cache).
template <class A, class B>
std::pair<std::vector<double>, std::vector<double>> interleaved(int reps, A&& a, B&& b) {
  a();
  b();
  std::vector<double> ta, tb;
  for (int r = 0; r < reps; ++r) {
    if (r % 2 == 0) {
      ta.push_back(seconds(a));
      tb.push_back(seconds(b));
    } else {
      tb.push_back(seconds(b));
      ta.push_back(seconds(a));
    }
  }
  return {ta, tb};
}

}  // namespace bench
