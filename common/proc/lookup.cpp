// Finding a program: an override, next to our own executable, the build tree, then PATH.
#include "proc/proc.h"
#include "proc/proc_internal.h"
#include "proc/lookup.h"
#include "proc/procfs.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace proc {
using namespace detail;

// ---- lookup ----

std::filesystem::path self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool development_lookup() {
#if defined(QUORVANE_DEV_LOOKUP) && QUORVANE_DEV_LOOKUP
  return true;
#else
  return false;
#endif
}

std::vector<std::filesystem::path> program_candidates(std::string_view name, bool development) {
  std::vector<std::filesystem::path> candidates;
  if (auto self = self_exe(); !self.empty()) candidates.push_back(self.parent_path() / name);
#if defined(QUORVANE_BUILD_TREE)
  if (development) {
    const std::filesystem::path build = QUORVANE_BUILD_TREE;
    candidates.push_back(build / name);
    candidates.push_back(build / "app" / name);
    candidates.push_back(build / "sidecars" / name / name);
    candidates.push_back(build / "standins" / name);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(build / "standins", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) candidates.push_back(it->path() / name);
  }
#else
  (void)development;  // a build configured without development lookup knows no build tree
#endif
  candidates.push_back(std::filesystem::path("/usr/local/bin") / name);
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : absolute_path_entries(path)) candidates.push_back(dir / name);
  return candidates;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view env_override) {
  if (!env_override.empty()) {
    // An explicit override wins as given, so a wrong one fails loudly at spawn instead of
    // quietly running some other copy.
    if (const char* v = std::getenv(std::string(env_override).c_str()); v && *v) return std::filesystem::path(v);
  }
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  // A release build must never run a program out of a build tree.
  for (const auto& c : program_candidates(name, development_lookup()))
    if (is_executable_file(c)) return c;
  return std::nullopt;
}

}  // namespace proc
