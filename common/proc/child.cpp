// The handles of a started child: Child (its pipes, read and written as it runs) and Process.
#include "proc/proc.h"
#include "proc/proc_internal.h"
#include "proc/lookup.h"
#include "proc/procfs.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

namespace proc {
using namespace detail;

// ---- Child ----

struct Child::State {
  pid_t pid = -1;
  std::string program;
  // At least 1, set by spawn: with 0, take_line would cut an empty line out of an empty buffer.
  std::size_t max_output = 0;
  Fd in, out, err;
  Fd wake_read, wake_write;  // tells the stderr drainer to stop
  std::string out_buf;
  bool out_eof = false;
  bool cutting = false;  // dropping the rest of a line that was cut at max_output
  // The raw wait status, set once the child is reaped. While it is empty the pid may still be
  // signalled; afterwards it must not be.
  std::optional<int> status;
  // Guards err_buf, which the drainer thread and the callers both change. The stdout fields have
  // no lock, so calls that read or write one Child must not overlap.
  std::mutex err_mu;
  std::string err_buf;
  std::thread drainer;

  // The child is killed and reaped before the drainer is joined, and the join must come before the
  // members go: the drainer uses them, and destroying a joinable thread ends the program.
  ~State() {
    in.reset();
    if (pid > 0 && !status) {
      kill_group(pid);
      status = reap(pid);
    }
    if (drainer.joinable()) {
      // Stderr may never reach EOF if a process outside the child's group still holds it open, so
      // the drainer is woken through its own pipe.
      char byte = 1;
      while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      drainer.join();
    }
  }

  // Runs on its own thread, so a child that writes much to stderr does not block on a full pipe
  // while the caller is busy with stdout.
  void drain_stderr_loop() {
    std::vector<char> buf(chunk_size);
    while (true) {
      pollfd fds[2] = {{err.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Checked before stderr, so a stop request wins even while more output keeps coming.
      if (fds[1].revents) return;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(err.get(), buf.data(), buf.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return;
      if (n < 0) continue;
      std::lock_guard lock(err_mu);
      err_buf.append(buf.data(), static_cast<std::size_t>(n));
      if (err_buf.size() > max_output) err_buf.erase(0, err_buf.size() - max_output);  // keep the latest
    }
  }

  // Reads what stdout has now (nothing when it would block); notes EOF.
  void fill_stdout() {
    char buf[chunk_size];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    // A read that would block or was interrupted changes nothing; any other error counts as EOF,
    // so the reading loops end.
    if (n > 0)
      out_buf.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      out_eof = true;
  }

  // Works on the buffer alone; none means that more must be read first. With max_output 4,
  // "abcdef" gives "abcd" and sets cutting; when "g\nhi\n" follows, "g" and its newline are
  // dropped and "hi" is the next line.
  std::optional<std::string> take_line() {
    if (cutting) {
      auto nl = out_buf.find('\n');
      if (nl == std::string::npos) {
        out_buf.clear();
        return std::nullopt;
      }
      out_buf.erase(0, nl + 1);
      cutting = false;
    }
    auto nl = out_buf.find('\n');
    if (nl != std::string::npos) {
      // The newline is already here, so the excess of a long line goes with it in one step and
      // cutting stays off.
      std::string line = out_buf.substr(0, std::min(nl, max_output));
      out_buf.erase(0, nl + 1);
      return line;
    }
    if (out_buf.size() >= max_output) {
      std::string line = out_buf.substr(0, max_output);
      out_buf.clear();
      cutting = true;
      return line;
    }
    return std::nullopt;
  }
};

Child::Child(std::unique_ptr<State> state) : s_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

std::expected<Child, StartError> Child::spawn(const std::filesystem::path& program,
                                              const std::vector<std::string>& args, const Options& options) {
  // Made before the child starts, so a failure here leaves no process to clean up.
  auto wake = make_pipe();
  if (!wake) return std::unexpected(spawn_error(program.string(), wake.error()));
  auto sp = start(program, args, options, /*pipe_stdin=*/true);
  if (!sp) return std::unexpected(sp.error());

  auto s = std::make_unique<State>();
  s->pid = sp->pid;
  s->program = program.string();
  s->max_output = std::max<std::size_t>(options.max_output, 1);
  s->in = std::move(sp->in);
  s->out = std::move(sp->out);
  s->err = std::move(sp->err);
  s->wake_read = std::move(wake->read);
  s->wake_write = std::move(wake->write);
  try {
    // The raw pointer stays valid when the Child is moved: only the unique_ptr moves, and ~State
    // joins the thread before the State goes.
    s->drainer = std::thread([st = s.get()] { st->drain_stderr_loop(); });
  } catch (const std::system_error& e) {
    return std::unexpected(spawn_error(s->program, e.code().value()));  // ~State reaps
  }
  Child child(std::move(s));
  if (options.stdin_data && !options.stdin_data->empty()) {
    (void)child.write(*options.stdin_data);  // a child that exits at once shows as EOF to the reader
  }
  return child;
}

pid_t Child::pid() const { return s_ ? s_->pid : -1; }

std::expected<void, std::string> Child::write(std::string_view bytes) {
  auto closed = [&](int err) { return std::unexpected(fmt::format("write to {} stdin: {}", s_->program, os_error(err))); };
  if (!s_ || !s_->in) return closed(EBADF);
  SigpipeBlock sigpipe;
  while (!bytes.empty()) {
    pollfd fds[2] = {{s_->in.get(), POLLOUT, 0}, {s_->out.get(), POLLIN, 0}};
    // Keep reading stdout while we write, so a child answering as it reads cannot block us.
    nfds_t n = (!s_->out_eof && s_->out_buf.size() < s_->max_output) ? 2 : 1;
    // Once out_buf holds max_output bytes, stdout is left in the pipe, so the buffer exceeds that
    // limit by less than one chunk.
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return closed(errno);
    }
    if (n == 2 && fds[1].revents) s_->fill_stdout();
    if (!fds[0].revents) continue;
    // Stdin is non-blocking: the pipe takes what fits, and the rest waits for the next poll.
    ssize_t w = ::write(s_->in.get(), bytes.data(), std::min(bytes.size(), chunk_size));
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
      // Saved first, since the calls below may change errno.
      int err = errno;
      if (err == EPIPE) sigpipe.saw_epipe();
      s_->in.reset();
      return closed(err);
    }
  }
  return {};
}

void Child::close_stdin() {
  if (s_) s_->in.reset();
}

// None means time-out, a poll error or the end; at_eof tells the end apart. After a time-out the
// partial line stays buffered for the next call.
std::optional<std::string> Child::read_line(std::optional<std::chrono::milliseconds> timeout) {
  if (!s_) return std::nullopt;
  std::optional<steady::time_point> deadline;
  if (timeout) deadline = steady::now() + *timeout;
  while (true) {
    if (auto line = s_->take_line()) return line;
    if (s_->out_eof) {
      // A last line without a newline is still returned, but the tail of a cut line is not.
      if (s_->out_buf.empty() || s_->cutting) {
        s_->out_buf.clear();
        return std::nullopt;
      }
      return std::exchange(s_->out_buf, {});
    }
    // Looked at once more when the time is up, so that a zero wait takes what has come.
    pollfd fd{s_->out.get(), POLLIN, 0};
    int rc = ::poll(&fd, 1, remaining_ms(deadline));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc > 0) {
      s_->fill_stdout();
      continue;
    }
    if (deadline && steady::now() >= *deadline) return std::nullopt;
  }
}

std::optional<std::string> Child::read_to_end(std::optional<std::chrono::milliseconds> timeout) {
  if (!s_) return std::nullopt;
  std::optional<steady::time_point> deadline;
  if (timeout) deadline = steady::now() + *timeout;
  while (!s_->out_eof) {
    pollfd fd{s_->out.get(), POLLIN, 0};
    int rc = ::poll(&fd, 1, remaining_ms(deadline));
    if (rc < 0 && errno != EINTR) return std::nullopt;
    if (rc > 0) {
      s_->fill_stdout();
      // Keeps the first bytes, where stderr keeps the latest, and reads on so that the child can
      // finish writing.
      if (s_->out_buf.size() > s_->max_output) s_->out_buf.resize(s_->max_output);
      continue;
    }
    if (deadline && steady::now() >= *deadline) return std::nullopt;
  }
  // The buffer is handed over as it is, so no cut line is left to skip.
  s_->cutting = false;
  return std::exchange(s_->out_buf, {});
}

// Does not look at the pipe: the end is noticed only by an earlier read, and buffered bytes still
// count as unread.
bool Child::at_eof() const { return !s_ || (s_->out_eof && s_->out_buf.empty()); }

std::string Child::drain_stderr() {
  if (!s_) return {};
  std::lock_guard lock(s_->err_mu);
  return std::exchange(s_->err_buf, {});
}

std::optional<int> Child::try_wait() {
  if (!s_) return std::nullopt;
  if (!s_->status) {
    auto status = reap_if_done(s_->pid);
    if (!status) return std::nullopt;
    s_->status = *status;
  }
  // An exit with 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137.
  return shell_style_code(*s_->status);
}

// Does not read stdout: a child blocked on a full pipe would never exit, so large output must be
// read first.
int Child::wait() {
  if (!s_) return -1;
  s_->in.reset();  // a child reading until EOF could otherwise wait for us forever
  if (!s_->status) s_->status = reap(s_->pid);
  return shell_style_code(*s_->status);
}

// Reaches the child alone, not its group, and does not reap it.
void Child::kill(int sig) {
  // Once reaped, the pid may belong to someone else.
  if (s_ && !s_->status) signal_child(s_->pid, sig, false);
}

std::ostream& operator<<(std::ostream& out, const StartError& e) { return out << e.text; }

void Fd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- Process ----

std::expected<Process, StartError> Process::spawn(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args, const Options& options,
                                                  int stdin_fd, int stdout_fd, int stderr_fd) {
  // A negative descriptor becomes /dev/null; the others stay the caller's to close.
  auto pid = launch(program.string(), args, options, stdin_fd, stdout_fd, stderr_fd);
  if (!pid) return std::unexpected(spawn_error(program.string(), pid.error()));
  return Process(*pid);
}

std::optional<int> Process::try_wait() {
  // waitpid takes 0 or a negative pid as a set of children, so such a value must not reach it.
  if (pid_ <= 0) return std::nullopt;
  if (!status_) {
    auto status = reap_if_done(pid_);
    if (!status) return std::nullopt;
    status_ = *status;
  }
  return shell_style_code(*status_);
}

void Process::kill_group() {
  // Once reaped, the pid (and its group) may belong to someone else.
  if (pid_ > 0 && !status_) proc::kill_group(pid_);
}

int Process::reap() {
  if (pid_ <= 0) return -1;
  if (!status_) status_ = proc::reap(pid_);
  return shell_style_code(*status_);
}

}  // namespace proc
