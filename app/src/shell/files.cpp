#include "shell/files.h"

#include <algorithm>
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

namespace {

// `path` made absolute and normal, without following links that do not exist yet.
std::filesystem::path normal_path(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::weakly_canonical(p, ec);
  if (ec) abs = std::filesystem::absolute(p, ec).lexically_normal();
  return abs;
}

}  // namespace

bool path_inside(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  // A NUL would cut the path the system opens short of the one judged here.
  if (path.is_relative() || path.native().find('\0') != std::string::npos) return false;
  std::filesystem::path p = normal_path(path);
  for (const auto& root : roots) {
    std::filesystem::path r = normal_path(root);
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    // A trailing empty element of the root ("dir/") matches as well.
    if (ri == r.end() || (std::next(ri) == r.end() && ri->empty())) return true;
  }
  return false;
}

}  // namespace shell
