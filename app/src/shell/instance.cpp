/*
 * Takes the lock that keeps a home to one app, and finds the process that holds it. take() opens
 * the file, checks it and locks it; running_app() starts from the lock's holder and accepts it
 * only if its executable is ours.
 */
#include "shell/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/procfs.h"

namespace shell::instance {

int second_launch_signal() { return SIGUSR1; }

std::expected<Held, std::variant<Busy, std::string>> take(const std::filesystem::path& config_dir) {
  if (auto made = fs::create_private_dirs(config_dir); !made) return std::unexpected(made.error());
  const std::filesystem::path path = config_dir / kLockFileName;
  proc::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, fs::kPrivateFileMode));
  if (!fd) return std::unexpected(fmt::format("open {}: {}", path.string(), std::strerror(errno)));
  struct stat st {};
  // fstat looks at the open descriptor, not the path, so the file checked is the very one locked
  // below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
    return std::unexpected(fmt::format("{} is not a regular file of this user", path.string()));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    // The holder is looked up after the lock was refused, so it can have ended by then.
    if (errno == EWOULDBLOCK) return std::unexpected(Busy{proc::flock_holder(fd.get())});
    return std::unexpected(fmt::format("lock {}: {}", path.string(), std::strerror(errno)));
  }
  return Held{std::move(fd)};
}

bool is_our_program(const std::filesystem::path& exe) {
  if (exe.empty()) return false;
  if (exe.filename() == "quorvane") return true;
  const auto self = proc::exe_of(::getpid());
  return !self.empty() && exe == self;
}

std::optional<pid_t> running_app(const std::filesystem::path& config_dir) {
  const auto pid = proc::flock_holder(config_dir / kLockFileName);
  // Holding the lock is not enough, since another program could lock the file.
  if (!pid || !is_our_program(proc::exe_of(*pid))) return std::nullopt;
  return pid;
}

}  // namespace shell::instance
