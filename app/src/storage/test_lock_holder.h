// Another process holding a settings lock file: a forked child that takes the exclusive flock,
// names itself in the file as a saving process does, and holds it until it is killed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

namespace storage::testing {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_path) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      char pid[16];
      const int n = std::snprintf(pid, sizeof pid, "%d\n", static_cast<int>(::getpid()));
      (void)!::ftruncate(fd, 0);
      (void)!::pwrite(fd, pid, static_cast<std::size_t>(n), 0);
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    }
    char x;
    holding_ = pid_ > 0 && ::read(ready[0], &x, 1) == 1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { kill(); }

  bool holding() const { return holding_; }
  pid_t pid() const { return pid_; }
  // Killed while it holds the lock, as a crash would end it; reaped.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool holding_ = false;
};

}  // namespace storage::testing
