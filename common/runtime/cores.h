// The cores this process may run on, as the scheduler was told (`taskset`, a container's CPU set):
// what decides whether two threads can ever run at once.
#pragma once

#include <sched.h>

#include <cstddef>

namespace runtime {

// At least 1.
inline std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 1 ? static_cast<std::size_t>(n) : 1;
}

}  // namespace runtime
