#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "text/text.h"

namespace storage {

std::expected<FileLock, std::string> FileLock::take(const std::filesystem::path& lock_path, std::chrono::milliseconds wait) {
  proc::Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, fs::kPrivateFileMode));
  if (!fd) return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      char holder[32] = {};
      const ssize_t n = ::pread(fd.get(), holder, sizeof holder - 1, 0);
      std::string who = n > 0 ? text::trim(std::string_view(holder, static_cast<std::size_t>(n))) : std::string("?");
      return std::unexpected(fmt::format("lock {}: still held by process {} after {} ms; nothing was saved",
                                         lock_path.string(), who, wait.count()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  // Who holds it, for the message of a process that gives up waiting.
  const std::string me = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd.get(), 0) == 0) (void)!::pwrite(fd.get(), me.data(), me.size(), 0);
  return FileLock(std::move(fd));
}

}  // namespace storage
