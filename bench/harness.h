// What the benchmarks that time themselves share: staying on the core the run was pinned to (by
// `taskset`), and medians of wall-clock seconds.
#pragma once

#include <sched.h>

#include <algorithm>
#include <chrono>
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

// Keeps this process (and the children it starts) on one core.
inline void pin_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double seconds(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace bench
