// The lock every process of one home takes around a read-modify-write of a settings file
// (user.json, dictionary.json): flock on a file of its own beside it, opened anew each time. The
// kernel drops the lock when its holder ends, however it ends, so a holder that died never blocks
// anyone; a live holder is waited for a bounded time and then named in the error.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

#include "proc/proc.h"

namespace storage {

// How long a save waits for a live holder of a settings lock. Settings are saved by commands that
// run on the main thread one after another, so this wait is every other command's wait too: it is
// kept short (QUORVANE_SETTINGS_LOCK_WAIT_MS, default 1 s).
std::chrono::milliseconds settings_lock_wait();
// A negative wait gives the setting back.
void set_settings_lock_wait_for_testing(std::chrono::milliseconds wait);

class FileLock {
 public:
  // Error: "lock <path>: <error>", or "the settings are in use by another process: <path> is held
  // by process <pid> (<program>) (waited <n> ms); nothing was saved", the holder as the kernel
  // has it (a pid written into the file may be stale or made up).
  static std::expected<FileLock, std::string> take(const std::filesystem::path& lock_path, std::chrono::milliseconds wait);

 private:
  explicit FileLock(proc::Fd fd) : fd_(std::move(fd)) {}
  proc::Fd fd_;  // closing it releases the lock
};

}  // namespace storage
