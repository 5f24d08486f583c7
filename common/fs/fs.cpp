#include "fs/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace fs {
namespace {

std::atomic<std::uint64_t> g_write_counter{0};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool utf8_ok(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& dest) {
  std::string name = dest.filename().string();
  if (name.empty() || !utf8_ok(name)) name = "quorvane-write";
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) nanos = 0;
  std::uint64_t n = g_write_counter.fetch_add(1);
  return dest.parent_path() / fmt::format("{}.{}.{}.{}.tmp", name, ::getpid(), nanos, n);
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes) {
  if (dest.empty() || !dest.has_filename() || dest == dest.root_path())
    return std::unexpected(std::string("dest has no parent dir"));
  const std::filesystem::path tmp = temp_path_for(dest);
  Fd f;
  f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (f.fd < 0) return std::unexpected(os_error(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(f.fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  if (::fdatasync(f.fd) != 0) return fail(errno);
  if (::close(f.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename durable; a failure here changes nothing already done
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  struct stat st {};
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(f.fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

std::expected<void, std::string> check_component(std::string_view name) {
  if (name.empty()) return std::unexpected(std::string("empty name"));
  if (name == "." || name == "..") return std::unexpected(fmt::format("invalid name: {}", name));
  if (name.find('/') != std::string_view::npos) return std::unexpected(fmt::format("name contains '/': {}", name));
  if (name.find('\0') != std::string_view::npos) return std::unexpected(std::string("name contains a NUL byte"));
  return {};
}

std::expected<void, std::string> check_relative_path(std::string_view path) {
  if (path.empty()) return std::unexpected(std::string("empty path"));
  if (path.front() == '/') return std::unexpected(fmt::format("absolute path not allowed: {}", path));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (auto r = check_component(path.substr(start, end - start)); !r)
      return std::unexpected(fmt::format("invalid path {}: {}", path, r.error()));
    start = end + 1;
  }
  return {};
}

std::expected<std::filesystem::path, std::string> private_fallback_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  std::filesystem::path base = (tmpdir && *tmpdir) ? tmpdir : "/tmp";
  std::filesystem::path dir = base / fmt::format("quorvane-{}", ::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), os_error(errno)));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", dir.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("{} is not a folder owned by this user", dir.string()));
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("chmod {}: {}", dir.string(), os_error(errno)));
  return dir;
}

}  // namespace fs
