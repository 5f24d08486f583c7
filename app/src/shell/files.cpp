#include "shell/files.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace shell {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& dest, std::string_view bytes,
                                                   mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path tmp = dest;
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fmt::format("{}: {}", tmp.string(), std::strerror(errno)));
  auto fail = [&](const char* what) {
    std::string e = fmt::format("{} {}: {}", what, tmp.string(), std::strerror(errno));
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  };
  // The umask may only take bits away; set the mode exactly on the descriptor before any byte.
  if (::fchmod(fd, mode) != 0) return fail("fchmod");
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("fsync");
  ::close(fd);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    std::string e = fmt::format("rename {}: {}", dest.string(), std::strerror(errno));
    ::unlink(tmp.c_str());
    return std::unexpected(e);
  }
  return {};
}

}  // namespace shell
