/*
 * Replaces files through a temporary file and a rename, reads files up to a size limit, removes
 * temporary files left by dead processes and checks names before they become paths. The writer and
 * the sweeps share one name format: temp_path_for puts the process id into the name and
 * parse_temp_name takes it out again to see whether that process still runs. New files that are
 * not private get their mode from user_umask(), which relies on use_private_umask() having saved
 * the user's mask before it tightened the process's own. That saved mask and the write counter are
 * the state shared between calls, both atomic.
 */
#include "fs/fs.h"
#include "fs/umask.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "proc/proc.h"

namespace fs {
namespace {

// Keeps names apart when two threads of one process read the same nanosecond; the process id keeps
// processes apart.
std::atomic<std::uint64_t> g_write_counter{0};

// For ENOENT this gives "No such file or directory (os error 2)".
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The lead byte sets the length of each sequence: C3 A9 gives n = 2 and passes, while C3 as the
// last byte fails because i + n runs past the end. An empty string passes, so temp_name_of tests
// for it separately.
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

// The name part of `dest`'s temporary names.
std::string temp_name_of(const std::filesystem::path& dest) {
  // Writer and sweep both take the name from here, so files written under the substitute name are
  // found again too.
  std::string name = dest.filename().string();
  return name.empty() || !utf8_ok(name) ? std::string("quorvane-write") : name;
}

}  // namespace

std::filesystem::path temp_path_for(const std::filesystem::path& dest) {
  const std::string name = temp_name_of(dest);
  auto since = std::chrono::system_clock::now().time_since_epoch();
  long long nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  // A clock set before 1970 would put a minus sign into the name; parse_temp_name would stop there
  // and take the counter for the process id.
  if (nanos < 0) nanos = 0;
  std::uint64_t n = g_write_counter.fetch_add(1);
  // In the same folder as `dest`, because a rename cannot cross file systems.
  return dest.parent_path() / fmt::format("{}.{}.{}.{}.tmp", name, ::getpid(), nanos, n);
}

std::expected<NewTempFile, int> create_temp_file(const std::filesystem::path& dest) {
  NewTempFile t{-1, temp_path_for(dest)};
  // O_EXCL makes the open fail if the name exists in any form, a link included, so nothing already
  // there is written to.
  t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (t.fd < 0) return std::unexpected(errno);
  // The umask may have taken bits away; the file is private, and its writer may open it again.
  if (::fchmod(t.fd, kPrivateFileMode) != 0) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(t.fd);
    ::unlink(t.path.c_str());
    return std::unexpected(err);
  }
  return t;
}

namespace {
// -1 until use_private_umask() has run; a real mask is never negative.
std::atomic<int> g_user_umask{-1};

// The current umask without changing it (reading it with umask() would change it for a moment
// under other threads).
mode_t current_umask() {
  std::FILE* f = std::fopen("/proc/self/status", "re");
  // The answer when /proc cannot be read or has no such line.
  mode_t mask = 022;
  if (f == nullptr) return mask;
  char line[256];
  while (std::fgets(line, sizeof line, f)) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) {
      mask = static_cast<mode_t>(value);
      break;
    }
  }
  std::fclose(f);
  return mask;
}
// The user's umask as the app hands it to its children: they inherit the app's private umask, so
// the user's own travels beside it. None when absent or not a mode.
std::optional<mode_t> inherited_user_umask() {
  const char* text = std::getenv(kUserUmaskEnv);
  // At most four octal digits, so the value below stays within 07777 and cannot overflow. "0022"
  // gives 18, which is 022; "1000" gives 512 and is refused as above 0777.
  if (text == nullptr || *text == '\0' || std::strlen(text) > 4) return std::nullopt;
  unsigned value = 0;
  for (const char* c = text; *c; ++c) {
    if (*c < '0' || *c > '7') return std::nullopt;
    value = value * 8 + static_cast<unsigned>(*c - '0');
  }
  if (value > 0777) return std::nullopt;
  return static_cast<mode_t>(value);
}
}  // namespace

void use_private_umask() {
  // umask() returns the mask it replaces. In a process started by the app that is already the
  // private one, so the value from the environment goes first; a second call in one process keeps
  // the user's mask for the same reason.
  const mode_t before = ::umask(077);
  const mode_t user = inherited_user_umask().value_or(before);
  g_user_umask.store(static_cast<int>(user));
  // Before any thread starts, so the environment is changed while nobody reads it.
  ::setenv(kUserUmaskEnv, fmt::format("{:04o}", static_cast<unsigned>(user)).c_str(), 1);
}

// Takes the saved mask first, then the one handed down in the environment, and asks the kernel
// only when neither exists.
mode_t user_umask() {
  const int saved = g_user_umask.load();
  if (saved >= 0) return static_cast<mode_t>(saved);
  if (auto inherited = inherited_user_umask()) return *inherited;
  return current_umask();
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes,
                                              FileMode mode) {
  // Refuses an empty path, one ending in a slash and the root itself, since none of them names a
  // file to replace.
  if (dest.empty() || !dest.has_filename() || dest == dest.root_path())
    return std::unexpected(std::string("dest has no parent dir"));
  std::optional<mode_t> exact;
  if (mode == FileMode::private_file) {
    exact = kPrivateFileMode;
  } else if (struct stat st {}; ::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // Drops the file type and keeps the permission bits: 0100644 becomes 0644.
    exact = st.st_mode & 07777;
  } else {
    // With a user mask of 022 this gives 0644, with 077 it gives 0600.
    exact = 0666 & ~user_umask();  // the user's umask, not the process's private one
  }
  auto created = create_temp_file(dest);
  if (!created) return std::unexpected(os_error(created.error()));
  const std::filesystem::path& tmp = created->path;
  proc::Fd f(created->fd);
  // The error code arrives by value, so it is taken from errno before close and unlink can change
  // it.
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(f.release());
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  };
  // The exact mode is set on the descriptor before any byte.
  if (*exact != kPrivateFileMode && ::fchmod(f.get(), *exact) != 0) return fail(errno);
  if (!write_all(f.get(), bytes)) return fail(errno);
  // The bytes must reach the device before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (::fdatasync(f.get()) != 0) return fail(errno);
  // The descriptor is given up even when close fails, so this path only removes the file; going
  // through fail() would close a second time.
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
  // A bare file name has an empty parent, which means the current folder.
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);  // makes the rename durable; a failure here changes nothing already done
    ::close(dfd);
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  return read_file_bounded(path, SIZE_MAX);
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A write may take fewer bytes than asked, so the loop moves on by what was taken. Empty input
    // succeeds without any write.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::expected<std::string, std::string> read_descriptor(int fd, std::size_t max_bytes) {
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(errno));
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly `max_bytes` is accepted. The check follows a whole read, so up to one buffer may
    // already have been taken from the descriptor when it refuses.
    if (out.size() > max_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
  }
}

namespace {

// The rest of read_file_bounded and read_regular_file, from the open descriptor and its status.
std::expected<std::string, std::string> read_open_file(const proc::Fd& f, const struct stat& st,
                                                       const std::filesystem::path& path, std::size_t max_bytes) {
  auto too_big = [&] { return std::unexpected(fmt::format("{} is larger than {} bytes", path.string(), max_bytes)); };
  std::string out;
  // The size only allows an early refusal and one allocation. Files under /proc report 0 and still
  // have content, so the loop below reads to the end whatever the size says.
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_big();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(f.get(), buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    if (r == 0) break;
    out.append(buf, static_cast<std::size_t>(r));
    if (out.size() > max_bytes) return too_big();  // a file that grows while it is read
  }
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  proc::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(os_error(errno));
  struct stat st {};
  // Without a status only the early size check is lost; the limit still holds while reading.
  if (::fstat(f.get(), &st) != 0) st.st_size = 0;
  return read_open_file(f, st, path, max_bytes);
}

std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Opened without waiting, so that a FIFO is refused at once rather than blocking for a writer.
  proc::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!f) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), os_error(errno)));
  struct stat st {};
  // Asked of the open descriptor and not of the path, so the file checked is the file read.
  if (::fstat(f.get(), &st) != 0) return std::unexpected(fmt::format("cannot open {}: {}", path.string(), os_error(errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
  // O_NONBLOCK was needed only for the open; the reads go back to ordinary blocking mode.
  const int flags = ::fcntl(f.get(), F_GETFL);
  if (flags >= 0) ::fcntl(f.get(), F_SETFL, flags & ~O_NONBLOCK);
  return read_open_file(f, st, path, max_bytes);
}

std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Walks up to the first folder that exists, collecting the missing ones deepest first. For
  // /a/b/c with only /a present the list is /a/b/c, /a/b, and the loop after it runs backwards to
  // make /a/b first.
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    // The root is its own parent, so the walk would never end without this.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->filename().empty()) continue;  // "a/b/": the last element names the same folder
    // EEXIST is accepted because another process may have made the folder since the walk.
    if (::mkdir(it->c_str(), kPrivateDirMode) != 0 && errno != EEXIST)
      return std::unexpected(fmt::format("create {}: {}", it->string(), os_error(errno)));
  }
  struct stat st {};
  // Catches what the steps above let through, such as a file standing where the folder should be,
  // or an empty path.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(fmt::format("create {}: {}", dir.string(), os_error(ENOTDIR)));
  return {};
}

namespace {

// dest_name points into the text that was parsed and is valid only as long as that text; in the
// sweep that means until the next readdir.
struct TempName {
  std::string_view dest_name;  // the name of the file it was written for
  long pid = 0;                // its writer's
};

// What a temporary name "<name>.<pid>[.<n>[.<n>]].tmp" tells, or none.
std::optional<TempName> parse_temp_name(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  std::vector<std::string_view> numbers;
  // Takes numbers from the right, three at most. "a.7.42.1700.3.tmp" gives 3, 1700 and 42, so the
  // process id is 42 and the name stays "a.7".
  while (numbers.size() < 3) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) break;
    const std::string_view group = name.substr(dot + 1);
    // Twenty digits are enough for the largest 64-bit counter.
    if (group.empty() || group.size() > 20 ||
        group.find_first_not_of("0123456789") != std::string_view::npos)
      break;
    numbers.push_back(group);
    name = name.substr(0, dot);
  }
  if (numbers.empty() || name.empty()) return std::nullopt;
  const std::string_view pid_text = numbers.back();  // the first number after the name
  // Nine digits always fit a pid_t.
  if (pid_text.size() > 9) return std::nullopt;
  long pid = 0;
  for (char c : pid_text) pid = pid * 10 + (c - '0');
  // Zero must not get through: kill with pid 0 addresses the caller's whole process group.
  if (pid <= 0) return std::nullopt;
  return TempName{name, pid};
}

// Removes the stale temporary files in `dir` whose destination name `keep_for` accepts.
template <class Accept>
std::size_t remove_stale_temps_where(const std::filesystem::path& dir, std::chrono::seconds min_age, Accept keep_for) {
  DIR* d = ::opendir(dir.c_str());
  // A folder that is missing or cannot be opened counts as having nothing to remove.
  if (d == nullptr) return 0;
  std::size_t removed = 0;
  const auto now = std::chrono::system_clock::now();
  const uid_t me = ::getuid();
  while (struct dirent* e = ::readdir(d)) {
    const auto parsed = parse_temp_name(e->d_name);
    if (!parsed || !keep_for(parsed->dest_name)) continue;
    const long pid = parsed->pid;
    struct stat st {};
    // Looks at the entry itself, so a symbolic link fails the regular-file test below instead of
    // being judged by its target.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
    const auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    // A modification time in the future gives a negative age, so with a non-negative `min_age`
    // that file stays.
    if (now - modified < min_age) continue;
    // A writer that still runs may be slow, not dead: its file stays. (A pid reused since is
    // taken as running; the file then goes at a later start.)
    if (pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age) {
  return remove_stale_temps_where(dir, min_age, [](std::string_view) { return true; });
}

std::size_t remove_stale_temp_files_of(const std::filesystem::path& dest, std::chrono::seconds min_age) {
  const std::string own_name = temp_name_of(dest);
  std::filesystem::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  return remove_stale_temps_where(dir, min_age, [&](std::string_view name) { return name == own_name; });
}

std::expected<void, std::string> check_path_text(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(std::string("path contains a NUL byte"));
  return {};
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
  // The "<=" allows one more round after a trailing slash: for "a/" the second component is empty
  // and the path is refused, while "a" ends after one round.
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
  // A folder that is already there is accepted here and has to pass the checks below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(fmt::format("create {}: {}", dir.string(), os_error(errno)));
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a folder is refused as well.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", dir.string(), os_error(errno)));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("{} is not a folder owned by this user", dir.string()));
  // An existing folder of 0755 has 055 left under this mask and is narrowed to 0700; if that fails
  // the folder is not used.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return std::unexpected(fmt::format("chmod {}: {}", dir.string(), os_error(errno)));
  return dir;
}

}  // namespace fs
