// proc::run: one child run to its end, its input fed and its output collected within its time limit.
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

namespace {

// Feeds the child its input and collects its output, both pipes polled together so that a child
// that fills one while we wait on the other never blocks, until the pipes close or time runs
// out (`r.timed_out`). A poll that fails leaves the pipes open: the caller ends the child.
void pump_pipes(Spawned& sp, std::string_view pending, const Options& options,
                std::optional<steady::time_point> deadline, SigpipeBlock& sigpipe, Result& r) {
  std::vector<char> buf(chunk_size);

  auto drain = [&](Fd& fd, std::string& into) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0)
      append_capped(into, buf.data(), static_cast<std::size_t>(n), options.max_output);  // the rest is discarded
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      fd.reset();
  };

  while (sp.out || sp.err) {
    if (deadline && steady::now() >= *deadline) {
      r.timed_out = true;
      break;
    }
    pollfd fds[3];
    Fd* owners[3];
    nfds_t n = 0;
    if (sp.in) fds[n] = {sp.in.get(), POLLOUT, 0}, owners[n++] = &sp.in;
    if (sp.out) fds[n] = {sp.out.get(), POLLIN, 0}, owners[n++] = &sp.out;
    if (sp.err) fds[n] = {sp.err.get(), POLLIN, 0}, owners[n++] = &sp.err;
    int rc = ::poll(fds, n, remaining_ms(deadline));
    if (rc < 0) {
      if (errno == EINTR) continue;
      r.timed_out = false;
      break;  // cannot watch the pipes any more: the caller ends the child
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      Fd& fd = *owners[i];
      if (&fd == &sp.in) {
        ssize_t w = ::write(fd.get(), pending.data(), std::min<std::size_t>(pending.size(), chunk_size));
        if (w > 0) {
          pending.remove_prefix(static_cast<std::size_t>(w));
          if (pending.empty()) fd.reset();
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          if (errno == EPIPE) sigpipe.saw_epipe();
          fd.reset();  // the child does not read its input: that is its business
        }
      } else {
        drain(fd, &fd == &sp.out ? r.out : r.err);
      }
    }
  }
}

// Once the pipes have closed: waits for the child's exit (it closed them itself, a moment before
// it can be reaped) until the deadline, watching `exit_fd` where there is one. Whether it was
// reaped, its status in `status`; `r.timed_out` when time ran out first.
bool wait_for_exit(pid_t pid, std::optional<steady::time_point> deadline, Fd& exit_fd, int& status, Result& r) {
  bool reaped = false;
  // The pipes are closed; the child may still be running (it closed them itself).
  while (!reaped) {
    pid_t w = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (w == pid) {
      forget(pid);
      reaped = true;
    } else if (w < 0 && errno == ECHILD) {
      // end_children took it: its status is kept for us.
      if (auto taken = taken_status(pid)) status = *taken;
      reaped = true;
    } else if (w < 0 && errno != EINTR) {
      break;
    } else if (deadline) {
      if (steady::now() >= *deadline) {
        r.timed_out = true;
        break;
      }
      if (exit_fd) {
        pollfd p{exit_fd.get(), POLLIN, 0};
        if (::poll(&p, 1, remaining_ms(deadline)) >= 0 || errno == EINTR) continue;
        exit_fd.reset();  // cannot watch it: look again in a moment, as without one
      }
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(5),
                                                                      std::chrono::milliseconds(remaining_ms(deadline))));
    }
  }
  return reaped;
}

}  // namespace

std::expected<Result, StartError> run(const std::filesystem::path& program, const std::vector<std::string>& args,
                                      const Options& options) {
  auto sp = start(program, args, options, options.stdin_data.has_value());
  if (!sp) return std::unexpected(sp.error());
  ReapGuard guard{sp->pid};
  std::optional<steady::time_point> deadline;
  if (options.timeout) deadline = steady::now() + *options.timeout;
  // With a time limit, the wait for the exit after the pipes have closed (the child closes them
  // on its way out, a moment before it can be reaped) is a poll of this descriptor, which becomes
  // readable at the exit; opened now, while the child is surely ours and unreaped.
  Fd exit_fd(deadline ? static_cast<int>(::syscall(SYS_pidfd_open, sp->pid, 0)) : -1);

  Result r;
  std::string_view pending = options.stdin_data ? std::string_view(*options.stdin_data) : std::string_view();
  if (pending.empty()) sp->in.reset();
  SigpipeBlock sigpipe;
  pump_pipes(*sp, pending, options, deadline, sigpipe, r);
  sp->in.reset();

  int status = 0;
  bool reaped = false;
  if (!r.timed_out && (sp->out || sp->err)) {
    // poll failed: end the child rather than leave it
    kill_group(sp->pid);
  } else if (!r.timed_out) {
    reaped = wait_for_exit(sp->pid, deadline, exit_fd, status, r);
  }
  if (!reaped) {
    kill_group(sp->pid);
    sp->out.reset();
    sp->err.reset();
    status = reap(sp->pid);
  }
  guard.pid = 0;
  decode(status, r);
  return r;
}

}  // namespace proc
