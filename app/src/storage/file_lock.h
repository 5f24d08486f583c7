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

class FileLock {
 public:
  // Error: "lock <path>: <error>", or "lock <path>: still held by process <pid> after <n> ms;
  // nothing was saved".
  static std::expected<FileLock, std::string> take(const std::filesystem::path& lock_path, std::chrono::milliseconds wait);

 private:
  explicit FileLock(proc::Fd fd) : fd_(std::move(fd)) {}
  proc::Fd fd_;  // closing it releases the lock
};

}  // namespace storage
