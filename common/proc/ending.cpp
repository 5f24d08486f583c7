// Ending children: all of them when the app exits, the jobs a crashed run left, and those of one call.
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

// ---- ending the children at exit ----

namespace {

// Still a child of ours, running or exited but not reaped: its pid (and group id) cannot have
// been given to anyone else.
bool is_our_child(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// True once the child has exited (or was reaped by its owner); it is not reaped here.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;  // ECHILD: its owner reaped it
  }
  return info.si_pid == pid;
}

// Waits until every child of `pids` has exited or `limit` has passed; those still running.
std::vector<pid_t> wait_exited(std::vector<pid_t> pids, std::chrono::milliseconds limit) {
  const auto deadline = steady::now() + limit;
  while (true) {
    std::erase_if(pids, has_exited);
    if (pids.empty() || steady::now() >= deadline) return pids;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

EndedChildren end_children(std::chrono::milliseconds grace) {
  auto& r = registry();
  std::vector<pid_t> targets;
  {
    std::lock_guard lock(r.mu);
    r.closing = true;
    // One its owner reaped without telling us is not ours to signal any more.
    for (auto it = r.live.begin(); it != r.live.end();) {
      auto next = std::next(it);
      if (!is_our_child(it->first)) unlist(r, it);
      it = next;
    }
    for (const auto& [pid, listed] : r.live) targets.push_back(pid);
  }
  EndedChildren ended;
  if (targets.empty()) return ended;
  for (pid_t pid : targets) signal_child(pid, SIGTERM, true);
  auto stubborn = wait_exited(targets, grace);
  ended.killed = stubborn.size();
  ended.terminated = targets.size() - stubborn.size();
  for (pid_t pid : stubborn) signal_child(pid, SIGKILL, true);
  // A child in an uninterruptible wait can take a moment to go even after SIGKILL; the app does
  // not hang on one that never does.
  (void)wait_exited(std::move(stubborn), std::chrono::seconds(5));

  std::lock_guard lock(r.mu);
  for (pid_t pid : targets) {
    if (!r.live.contains(pid)) continue;  // its owner reaped it
    // Until the leader is reaped its group id cannot be reused: what it started goes too.
    ::kill(-pid, SIGKILL);
    int status = 0;
    if (wait_nohang(pid, status) == pid) {
      r.reaped_here[pid] = status;
      unlist(r, r.live.find(pid));
    }
  }
  return ended;
}

std::size_t live_children() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.live.size();
}

bool shutting_down() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  return r.closing;
}

void record_jobs_in(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.jobs_dir = dir.string();
}

std::vector<pid_t> end_orphaned_jobs(const std::filesystem::path& dir, std::chrono::milliseconds wait) {
  struct Orphan {
    pid_t pid;
    std::optional<unsigned long long> start;  // none: the job has gone, its group lives on
    std::filesystem::path record;
  };
  std::vector<Orphan> orphans;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto record = it->path();
    std::error_code sec;
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(record, sec))) continue;
    char buf[128] = {};
    {
      Fd fd(::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
      if (!fd) continue;
      (void)!::read(fd.get(), buf, sizeof buf - 1);
    }
    long long pid = 0, owner = 0;
    unsigned long long start = 0, owner_start = 0;
    std::error_code rec;
    if (std::sscanf(buf, "%lld %llu %lld %llu", &pid, &start, &owner, &owner_start) != 4 || pid <= 1 || owner <= 0 ||
        pid > INT_MAX || owner > INT_MAX) {
      std::filesystem::remove(record, rec);  // not a record of ours
      continue;
    }
    // The process that recorded it still runs: it is that process's job, not an orphan.
    if (start_time(static_cast<pid_t>(owner)) == owner_start) continue;
    const auto job = static_cast<pid_t>(pid);
    const auto now = start_time(job);
    if (job != ::getpid() && now == start) {
      orphans.push_back({job, start, record});
    } else if (!now && !live_group_members(job).empty()) {
      // The job has gone but the group it led lives on: what it started that its parent-death
      // signal does not reach. While the group lives, its id cannot pass to another process.
      orphans.push_back({job, std::nullopt, record});
    } else {
      std::filesystem::remove(record, rec);  // gone, or its pid is another process's now
    }
  }
  std::vector<pid_t> ended;
  for (const Orphan& o : orphans) {
    // Checked once more just before the signal.
    if (o.start && start_time(o.pid) != o.start) continue;
    // Every child started here leads its own group: what it started goes with it.
    if (::getpgid(o.pid) == o.pid || !o.start) ::kill(-o.pid, SIGKILL);
    if (o.start) ::kill(o.pid, SIGKILL);
    ended.push_back(o.pid);
  }
  const auto deadline = steady::now() + wait;
  auto gone = [](const Orphan& o) {
    return (!o.start || start_time(o.pid) != o.start) && live_group_members(o.pid).empty();
  };
  for (const Orphan& o : orphans) {
    while (!gone(o) && steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::error_code rec;
    if (gone(o)) std::filesystem::remove(o.record, rec);
  }
  return ended;
}

// ---- the children of one call ----

namespace {
thread_local Call* t_call = nullptr;
}  // namespace

Call::~Call() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  for (auto& [pid, listed] : r.live)
    if (listed.call == this) listed.call = nullptr;
}

void Call::cancel() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  cancelled_ = true;
  for (const auto& [pid, listed] : r.live) {
    // One its owner reaped meanwhile is not ours to signal: its pid may be another's by now.
    if (listed.call != this || !is_our_child(pid)) continue;
    ::kill(-pid, SIGTERM);
    ::kill(pid, SIGTERM);
  }
}

bool Call::cancelled() const { return cancelled_.load(); }

CallScope::CallScope(std::shared_ptr<Call> call) : call_(std::move(call)), outer_(t_call) {
  if (call_) t_call = call_.get();
}
CallScope::~CallScope() { t_call = outer_; }
Call* CallScope::current() { return t_call; }

}  // namespace proc
