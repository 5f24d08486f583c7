/*
 * Takes an exclusive flock on a lock file, retrying without blocking until a deadline, and hands
 * the open descriptor to a FileLock whose closing releases it. The wait comes from the testing
 * override, else the environment variable, else one second. On a timeout the error names the
 * holder the kernel reports.
 */
#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/procfs.h"
#include "text/text.h"

namespace storage {

namespace {

std::atomic<std::int64_t> g_lock_wait_ms{-1};  // -1: the setting

// Who holds the lock, as the kernel has it.
std::string holder_text(int fd) {
  const auto pid = proc::flock_holder(fd);
  if (!pid) return "another process";
  const std::string exe = proc::exe_of(*pid).filename().string();
  return exe.empty() ? fmt::format("process {}", *pid) : fmt::format("process {} ({})", *pid, exe);
}

}  // namespace

std::chrono::milliseconds settings_lock_wait() {
  if (const std::int64_t set = g_lock_wait_ms.load(); set >= 0) return std::chrono::milliseconds(set);
  if (const char* v = std::getenv("QUORVANE_SETTINGS_LOCK_WAIT_MS"); v && *v) {
    char* end = nullptr;
    const long long ms = std::strtoll(v, &end, 10);
    // The whole text must be a number from 0 to 600000; "250ms" or "-5" falls through to the
    // default.
    if (end != v && *end == '\0' && ms >= 0 && ms <= 600'000) return std::chrono::milliseconds(ms);
  }
  return std::chrono::seconds(1);
}

void set_settings_lock_wait_for_testing(std::chrono::milliseconds wait) { g_lock_wait_ms = wait.count() < 0 ? -1 : wait.count(); }

std::expected<FileLock, std::string> FileLock::take(const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  // O_CLOEXEC matters: a program started meanwhile would inherit the descriptor and keep the lock
  // after this process closes it.
  proc::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, fs::kPrivateFileMode));
  if (!fd) return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
    const auto now = std::chrono::steady_clock::now();
    // Checked after a failed attempt, so a wait of zero still tries once.
    if (now >= deadline)
      return std::unexpected(fmt::format("the settings are in use by another process: {} is held by {} (waited {} ms); nothing was saved",
                                         lock_path.string(), holder_text(fd.get()), wait.count()));
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    // Sleeps grow 1, 2, 4, 8, 16, 32, then 50 ms, each cut to the time left.
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return FileLock(std::move(fd));
}

}  // namespace storage
