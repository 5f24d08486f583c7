// One layer for child processes: each way to start, wait for or end one keeps the one registry of live children.
#include "proc/proc.h"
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

extern char** environ;

namespace proc {
namespace {

using steady = std::chrono::steady_clock;
constexpr std::size_t chunk_size = 64 * 1024;

// What launch reports once end_children has begun.
constexpr int kShuttingDown = -1;

std::string os_error(int err) { return err == kShuttingDown ? std::string("the app is shutting down") : std::strerror(err); }

// "<what>: <reason>", from the errno (or kShuttingDown) that was given.
StartError start_error(StartError::Kind kind, const std::string& program, int err, std::string_view what) {
  std::string reason = os_error(err);
  std::string text = fmt::format("{}: {}", what, reason);
  return {.kind = kind,
          .program = program,
          .error = err == kShuttingDown ? 0 : err,
          .reason = std::move(reason),
          .text = std::move(text)};
}

// "spawn <program>: <reason>", from the errno (or kShuttingDown) that launch or a pipe gave.
StartError spawn_error(const std::string& program, int err) {
  return start_error(err == kShuttingDown ? StartError::Kind::ShuttingDown : StartError::Kind::Refused, program, err,
                     "spawn " + program);
}

// The children started here and not yet reaped, so that the app can end them when it exits.
struct Listed {
  const Call* call = nullptr;  // the call it ends with, if any
  bool recorded = false;       // has a file in the jobs folder
};
struct Registry {
  std::mutex mu;
  std::unordered_map<pid_t, Listed> live;
  std::unordered_map<pid_t, int> reaped_here;  // statuses end_children took from owners' children
  bool closing = false;
  std::string jobs_dir;  // record_jobs_in; empty: none
};
Registry& registry() {
  static auto* r = new Registry();  // never destroyed: children may be reaped during exit
  return *r;
}

// "<pid> <start time>" of this process, for the job records; called with the registry locked.
const std::string& own_identity() {
  static pid_t of = 0;  // a process forked from this one has its own
  static std::string id;
  if (of != ::getpid()) {
    of = ::getpid();
    id = fmt::format("{} {}", of, start_time(of).value_or(0));
  }
  return id;
}

std::string job_record_path(const std::string& dir, pid_t pid) { return fmt::format("{}/{}", dir, pid); }

// Records a job that dies with us; called with the registry locked, before anyone can reap it.
// A record that cannot be written only leaves that job to its parent-death signal.
bool record_job(Registry& r, pid_t pid) {
  if (r.jobs_dir.empty()) return false;
  const auto start = start_time(pid);
  if (!start) return false;  // already ended
  const std::string text = fmt::format("{} {} {}\n", pid, *start, own_identity());
  Fd fd(::open(job_record_path(r.jobs_dir, pid).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  return ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Takes a child off the list, and its record with it; called with the registry locked.
void unlist(Registry& r, std::unordered_map<pid_t, Listed>::iterator it) {
  if (it->second.recorded && !r.jobs_dir.empty()) ::unlink(job_record_path(r.jobs_dir, it->first).c_str());
  r.live.erase(it);
}

// An owner reaped its child.
void forget(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.live.find(pid); it != r.live.end()) unlist(r, it);
}

// The status end_children took for a child its owner had not reaped yet.
std::optional<int> taken_status(pid_t pid) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.reaped_here.find(pid);
  if (it == r.reaped_here.end()) return std::nullopt;
  return it->second;
}

// A signal to a child that has not been reaped (after that its pid may belong to someone else),
// and to its process group when `group`.
void signal_child(pid_t pid, int sig, bool group) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (r.reaped_here.contains(pid)) return;
  if (group) ::kill(-pid, sig);
  ::kill(pid, sig);
}

// Our descriptors stay above 0..2, so that dup2 onto the child's standard streams always makes a
// fresh descriptor (one without close-on-exec), even when this process has closed its own stdin.
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

struct PipeEnds {
  Fd read, write;
};

std::expected<PipeEnds, int> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno);
  PipeEnds ends{Fd(above_stdio(p[0])), Fd(above_stdio(p[1]))};
  if (!ends.read || !ends.write) return std::unexpected(EMFILE);
  return ends;
}

void set_nonblocking(const Fd& fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The additions of set_child_env, in the order set.
std::mutex g_child_env_mu;
std::vector<std::pair<std::string, std::string>>& child_env_additions() {
  static auto* additions = new std::vector<std::pair<std::string, std::string>>();
  return *additions;
}

bool is_key(const std::string& kv, std::string_view key) {
  return kv.size() > key.size() && kv.starts_with(key) && kv[key.size()] == '=';
}

std::vector<std::string> child_environment(const Options& o) {
  std::vector<std::string> env;
  if (!o.clear_env)
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  auto remove = [&](std::string_view key) { std::erase_if(env, [&](const std::string& kv) { return is_key(kv, key); }); };
  if (!o.clear_env) {
    std::lock_guard lock(g_child_env_mu);
    for (const auto& [key, value] : child_env_additions()) {
      remove(key);
      env.push_back(key + "=" + value);
    }
  }
  for (const auto& key : o.unset_env) remove(key);
  for (const auto& [key, value] : o.env) {
    remove(key);
    env.push_back(key + "=" + value);
  }
  return env;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view key) {
  for (const auto& kv : env)
    if (is_key(kv, key)) return kv.substr(key.size() + 1);
  return std::nullopt;
}

bool is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Absolute PATH entries only: an empty or relative entry would make the current folder decide
// which program runs.
std::vector<std::filesystem::path> absolute_path_entries(std::string_view path_var) {
  std::vector<std::filesystem::path> dirs;
  while (true) {
    auto colon = path_var.find(':');
    auto entry = path_var.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') dirs.emplace_back(entry);
    if (colon == std::string_view::npos) break;
    path_var.remove_prefix(colon + 1);
  }
  return dirs;
}

// A name without '/' is looked up in the PATH the child will have (as execvp would, but without
// relative entries); without any PATH, the system's default folders.
std::expected<std::string, int> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return std::unexpected(ENOENT);
  if (program.find('/') != std::string::npos) return program;
  auto path_var = env_value(env, "PATH").value_or("/usr/bin:/bin");
  int err = ENOENT;
  for (const auto& dir : absolute_path_entries(path_var)) {
    auto candidate = dir / program;
    if (is_executable_file(candidate)) return candidate.string();
    if (::access(candidate.c_str(), F_OK) == 0) err = EACCES;
  }
  return std::unexpected(err);
}

void kill_group(pid_t pid) {
  // The child leads its own process group, so this reaches whatever it started too.
  signal_child(pid, SIGKILL, true);
}

// Waits for the child's exit without a limit. A child that end_children reaped gives the status
// taken there.
int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return taken_status(pid).value_or(0);
  }
  forget(pid);
  return status;
}

// waitpid without blocking, asked again while a signal interrupts it.
pid_t wait_nohang(pid_t pid, int& status) {
  pid_t w;
  do {
    w = ::waitpid(pid, &status, WNOHANG);
  } while (w < 0 && errno == EINTR);
  return w;
}

// waitpid without blocking: the status once the child has ended (it is reaped then), none while
// it runs.
std::optional<int> reap_if_done(pid_t pid) {
  int status = 0;
  const pid_t w = wait_nohang(pid, status);
  if (w == pid) {
    forget(pid);
    return status;
  }
  if (w < 0 && errno == ECHILD) return taken_status(pid);
  return std::nullopt;
}

// Kills and reaps a child on every way out of a scope that did not reap it itself.
struct ReapGuard {
  pid_t pid;
  ~ReapGuard() {
    if (pid > 0) {
      kill_group(pid);
      reap(pid);
    }
  }
};

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end this whole process.
// The signal is blocked in this thread while we write and a pending one is consumed afterwards,
// leaving the process's signal dispositions alone.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  void saw_epipe() { pending_ = true; }
  ~SigpipeBlock() {
    if (pending_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
  bool pending_ = false;
};

// Only descriptors of ours above the standard streams can be handed on.
bool keep_fds_open(const Options& o) {
  return std::ranges::all_of(o.keep_fds, [](int fd) { return fd > 2 && ::fcntl(fd, F_GETFD) >= 0; });
}

// The one thread that forks every child with a parent-death signal. The kernel sends that signal
// when the thread that forked the child ends, not the process: forked from a worker thread that
// ends before its child (a pool that shrinks, a thread of one task), the child would be killed
// with it. This thread lives as long as the process, so the signal comes when the process ends.
class Forker {
 public:
  // This process's forker; a process forked from this one (which has not its threads) gets its own.
  static Forker& get() {
    static std::mutex mu;
    static Forker* f = nullptr;  // never destroyed: its thread runs until the process ends
    std::lock_guard lock(mu);
    if (f == nullptr || f->owner_ != ::getpid()) f = new Forker();
    return *f;
  }
  // Runs `fork_it` on the forking thread and returns what it gave; on the caller's thread when
  // that thread could not be started.
  std::expected<pid_t, int> run(const std::function<std::expected<pid_t, int>()>& fork_it) {
    if (!started_) return fork_it();
    Request request{&fork_it};
    std::unique_lock lock(mu_);
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&] { return request.result.has_value(); });
    return *request.result;
  }

 private:
  struct Request {
    const std::function<std::expected<pid_t, int>()>* fork_it;
    std::optional<std::expected<pid_t, int>> result{};
  };
  Forker() : owner_(::getpid()) {
    try {
      std::thread([this] { serve(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      started_ = false;
    }
  }
  [[noreturn]] void serve() {
    // Signals meant for the process (a stop request waited for elsewhere) never land here.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return !queue_.empty(); });
      Request* request = queue_.front();
      queue_.pop_front();
      lock.unlock();
      auto result = (*request->fork_it)();
      lock.lock();
      request->result = result;
      done_.notify_all();
    }
  }
  const pid_t owner_;
  bool started_ = false;
  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<Request*> queue_;
};

// What the child of launch_forked reads, all prepared before it starts.
struct ForkedChild {
  const char* path;
  char* const* argv;
  char* const* envp;
  const int* keep;
  std::size_t keep_count;
  const int* survivors;  // sorted: the kept descriptors and the report pipe's end
  std::size_t survivor_count;
  int fds[3];
  int report;
  pid_t parent;
  const char* cwd;
  int deathsig;
  bool session;
};

// The child shares the parent's memory until its exec (the parent's thread waits meanwhile), so
// it only reads what was prepared and calls the kernel directly: no allocation, no library state,
// nothing a sanitizer's hooks would touch.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void forked_child_fails(int report) {
  const int err = errno;
  (void)::syscall(SYS_write, report, &err, sizeof err);
  ::syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

__attribute__((no_sanitize("address", "undefined"))) int forked_child(void* arg) {
  const ForkedChild& c = *static_cast<const ForkedChild*>(arg);
  if (c.session ? ::syscall(SYS_setsid) < 0 : ::syscall(SYS_setpgid, 0, 0) != 0) forked_child_fails(c.report);
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, c.deathsig, 0, 0, 0) != 0) forked_child_fails(c.report);
  if (::syscall(SYS_getppid) != c.parent) ::syscall(SYS_exit_group, 127);  // the parent is already gone
  // The standard streams first, through numbers above every kept one so none is clobbered.
  int fds[3];
  for (int i = 0; i < 3; ++i) {
    const long moved = ::syscall(SYS_fcntl, c.fds[i], F_DUPFD_CLOEXEC, 1024);
    if (moved < 0) forked_child_fails(c.report);
    fds[i] = static_cast<int>(moved);
  }
  for (int i = 0; i < 3; ++i)
    if (::syscall(SYS_dup3, fds[i], i, 0) < 0) forked_child_fails(c.report);
  for (std::size_t k = 0; k < c.keep_count; ++k) {
    const long flags = ::syscall(SYS_fcntl, c.keep[k], F_GETFD);
    if (flags >= 0) (void)::syscall(SYS_fcntl, c.keep[k], F_SETFD, flags & ~static_cast<long>(FD_CLOEXEC));
  }
  // Everything else above the standard streams goes; the report pipe ends at the exec.
  unsigned next = 3;
  for (std::size_t k = 0; k < c.survivor_count; ++k) {
    const auto fd = static_cast<unsigned>(c.survivors[k]);
    if (fd > next) (void)::syscall(SYS_close_range, next, fd - 1, 0u);
    next = fd + 1;
  }
  (void)::syscall(SYS_close_range, next, ~0u, 0u);
  if (c.cwd && ::syscall(SYS_chdir, c.cwd) != 0) forked_child_fails(c.report);
  // Every signal to its default action (the kernel's own record of an action: handler, flags,
  // restorer, mask), then none blocked.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
  } dfl{};
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) (void)::syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  const unsigned long none = 0;
  (void)::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
  ::syscall(SYS_execve, c.path, c.argv, c.envp);
  forked_child_fails(c.report);
}

// The fork path, for what posix_spawn cannot set (the parent-death signal). The child is cloned
// sharing this process's memory and runs until its exec while this thread waits (as posix_spawn
// does it): copying the page tables of the whole app for every child, and tearing them down
// again at the exec, would cost more the more the app holds. An exec failure comes back through
// a close-on-exec pipe.
std::expected<pid_t, int> launch_forked(const std::string& path, const std::vector<char*>& argv,
                                        const std::vector<char*>& envp, const Options& o, int in_fd, int out_fd,
                                        int err_fd) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  std::vector<int> survivors = o.keep_fds;
  survivors.push_back(report[1]);
  std::ranges::sort(survivors);
  const ForkedChild child{path.c_str(),      argv.data(),      envp.data(),         o.keep_fds.data(),
                          o.keep_fds.size(), survivors.data(), survivors.size(),    {in_fd, out_fd, err_fd},
                          report[1],         ::getpid(),       o.cwd ? o.cwd->c_str() : nullptr,
                          o.parent_death_signal, o.new_session};
  constexpr std::size_t kStack = 256 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(err);
  }
  // No handler of ours may run in the child before it has set every signal to its default.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(forked_child, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ForkedChild*>(&child));
  const int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return std::unexpected(clone_err);
  }
  ::close(report[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof err) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(err);
  }
  return pid;
}

// The child's standard streams, the descriptors it keeps and its folder, as spawn actions.
void add_stream_actions(posix_spawn_file_actions_t& actions, const Options& o, int in_fd, int out_fd, int err_fd) {
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Everything above the standard streams is closed in the child, even descriptors some library
  // opened without close-on-exec, except the ones handed on: those keep their numbers (a dup2
  // onto itself clears close-on-exec in the child only).
  int first_closed = 3;
  if (!o.keep_fds.empty()) {
    const int highest = std::ranges::max(o.keep_fds);
    for (int fd = 3; fd <= highest; ++fd) {
      if (std::ranges::find(o.keep_fds, fd) != o.keep_fds.end())
        posix_spawn_file_actions_adddup2(&actions, fd, fd);
      else
        posix_spawn_file_actions_addclose(&actions, fd);
    }
    first_closed = highest + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&actions, o.cwd->c_str());
}

// The child's signals (none blocked, every one at its default) and its own group or session.
void set_spawn_attributes(posix_spawnattr_t& attr, const Options& o) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (o.new_session) {
    flags |= POSIX_SPAWN_SETSID;  // a session leader also leads a new group with its own pid
  } else {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

// Starts the child with the given descriptors as its standard streams; the pid, or the errno.
std::expected<pid_t, int> launch(const std::string& prog, const std::vector<std::string>& args, const Options& o,
                                 int in_fd, int out_fd, int err_fd) {
  bool bad_text = has_nul(prog) || std::ranges::any_of(args, has_nul);
  for (const auto& [k, v] : o.env) bad_text |= k.empty() || k.find('=') != std::string::npos || has_nul(k) || has_nul(v);
  for (const auto& k : o.unset_env) bad_text |= has_nul(k);
  if (bad_text || !keep_fds_open(o)) return std::unexpected(EINVAL);

  auto env = child_environment(o);
  auto resolved = resolve_program(prog, env);
  if (!resolved) return std::unexpected(resolved.error());

  Fd null_in, null_out;
  auto null_for = [](Fd& holder, int flags) {
    holder = Fd(above_stdio(::open("/dev/null", flags | O_CLOEXEC)));
    return holder.get();
  };
  if (in_fd < 0 && null_for(null_in, O_RDONLY) < 0) return std::unexpected(errno);
  if ((out_fd < 0 || err_fd < 0) && null_for(null_out, O_WRONLY) < 0) return std::unexpected(errno);
  if (in_fd < 0) in_fd = null_in.get();
  if (out_fd < 0) out_fd = null_out.get();
  if (err_fd < 0) err_fd = null_out.get();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_stream_actions(actions, o, in_fd, out_fd, err_fd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  set_spawn_attributes(attr, o);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(prog.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& kv : env) envp.push_back(kv.data());
  envp.push_back(nullptr);

  // The child is on the list before anyone can wait for it, and none starts once the app is
  // ending its children.
  auto& children = registry();
  std::lock_guard listed(children.mu);
  if (children.closing) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(kShuttingDown);
  }
  const Call* call = o.ends_with_call ? CallScope::current() : nullptr;
  if (call != nullptr && call->cancelled()) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return std::unexpected(ECANCELED);
  }
  Listed entry{call};
  if (o.parent_death_signal != 0) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    auto forked = Forker::get().run([&] { return launch_forked(*resolved, argv, envp, o, in_fd, out_fd, err_fd); });
    if (forked) {
      entry.recorded = record_job(children, *forked);
      children.live[*forked] = entry;
    }
    return forked;
  }

  pid_t pid = -1;
  int rc = posix_spawn(&pid, resolved->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  children.live[pid] = entry;
  return pid;
}

struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;  // our ends; `in` is empty when the child's stdin is /dev/null
};

std::expected<Spawned, StartError> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const Options& o, bool pipe_stdin) {
  const std::string prog = program.string();
  auto fail = [&](int err) { return std::unexpected(spawn_error(prog, err)); };

  // Checked before our own pipes are made, which could take a closed descriptor's number.
  if (!keep_fds_open(o)) return fail(EINVAL);
  Spawned sp;
  Fd child_in;
  if (pipe_stdin) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    child_in = std::move(p->read);
    sp.in = std::move(p->write);
  }
  auto out = make_pipe();
  if (!out) return fail(out.error());
  auto err = make_pipe();
  if (!err) return fail(err.error());
  sp.out = std::move(out->read);
  sp.err = std::move(err->read);

  // Output into a file instead of pipes: the parent's pipes then read as ended at once.
  Fd log;
  if (o.output_file) {
    log = Fd(above_stdio(::open(o.output_file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)));
    if (!log) {
      const int err = errno;  // before anything else can change it
      return std::unexpected(start_error(StartError::Kind::OutputFile, prog, err, "open log " + o.output_file->string()));
    }
  }
  auto pid = launch(prog, args, o, child_in ? child_in.get() : -1, log ? log.get() : out->write.get(),
                    log ? log.get() : err->write.get());
  if (!pid) return fail(pid.error());
  sp.pid = *pid;

  if (sp.in) set_nonblocking(sp.in);
  set_nonblocking(sp.out);
  set_nonblocking(sp.err);
  return sp;  // the child's ends close here, so our reads see EOF when the child is done
}

void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap) {
  if (to.size() < cap) to.append(data, std::min(n, cap - to.size()));
}

int remaining_ms(std::optional<steady::time_point> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - steady::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void decode(int status, Result& r) {
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -1;
    r.signal = WTERMSIG(status);
    r.core_dumped = WCOREDUMP(status);
  }
}

int shell_style_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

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

// ---- Child ----

struct Child::State {
  pid_t pid = -1;
  std::string program;
  std::size_t max_output = 0;
  Fd in, out, err;
  Fd wake_read, wake_write;  // tells the stderr drainer to stop
  std::string out_buf;
  bool out_eof = false;
  bool cutting = false;  // dropping the rest of a line that was cut at max_output
  std::optional<int> status;
  std::mutex err_mu;
  std::string err_buf;
  std::thread drainer;

  ~State() {
    in.reset();
    if (pid > 0 && !status) {
      kill_group(pid);
      status = reap(pid);
    }
    if (drainer.joinable()) {
      char byte = 1;
      while (::write(wake_write.get(), &byte, 1) < 0 && errno == EINTR) {
      }
      drainer.join();
    }
  }

  void drain_stderr_loop() {
    std::vector<char> buf(chunk_size);
    while (true) {
      pollfd fds[2] = {{err.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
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
    if (n > 0)
      out_buf.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      out_eof = true;
  }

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
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return closed(errno);
    }
    if (n == 2 && fds[1].revents) s_->fill_stdout();
    if (!fds[0].revents) continue;
    ssize_t w = ::write(s_->in.get(), bytes.data(), std::min(bytes.size(), chunk_size));
    if (w > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(w));
    } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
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

std::optional<std::string> Child::read_line(std::optional<std::chrono::milliseconds> timeout) {
  if (!s_) return std::nullopt;
  std::optional<steady::time_point> deadline;
  if (timeout) deadline = steady::now() + *timeout;
  while (true) {
    if (auto line = s_->take_line()) return line;
    if (s_->out_eof) {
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
      if (s_->out_buf.size() > s_->max_output) s_->out_buf.resize(s_->max_output);
      continue;
    }
    if (deadline && steady::now() >= *deadline) return std::nullopt;
  }
  s_->cutting = false;
  return std::exchange(s_->out_buf, {});
}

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
  return shell_style_code(*s_->status);
}

int Child::wait() {
  if (!s_) return -1;
  s_->in.reset();  // a child reading until EOF could otherwise wait for us forever
  if (!s_->status) s_->status = reap(s_->pid);
  return shell_style_code(*s_->status);
}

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
  auto pid = launch(program.string(), args, options, stdin_fd, stdout_fd, stderr_fd);
  if (!pid) return std::unexpected(spawn_error(program.string(), pid.error()));
  return Process(*pid);
}

std::optional<int> Process::try_wait() {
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

// ---- the app's child environment ----

void set_child_env(std::string key, std::string value) {
  std::lock_guard lock(g_child_env_mu);
  auto& additions = child_env_additions();
  std::erase_if(additions, [&](const auto& kv) { return kv.first == key; });
  additions.emplace_back(std::move(key), std::move(value));
}

void unset_child_env(std::string_view key) {
  std::lock_guard lock(g_child_env_mu);
  std::erase_if(child_env_additions(), [&](const auto& kv) { return kv.first == key; });
}

std::optional<std::string> child_env(std::string_view key) {
  {
    std::lock_guard lock(g_child_env_mu);
    for (const auto& [k, v] : child_env_additions())
      if (k == key) return v;
  }
  if (const char* v = std::getenv(std::string(key).c_str())) return std::string(v);
  return std::nullopt;
}

// ---- lookup ----

std::filesystem::path self_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

bool development_lookup() {
#if defined(QUORVANE_DEV_LOOKUP) && QUORVANE_DEV_LOOKUP
  return true;
#else
  return false;
#endif
}

std::vector<std::filesystem::path> program_candidates(std::string_view name, bool development) {
  std::vector<std::filesystem::path> candidates;
  if (auto self = self_exe(); !self.empty()) candidates.push_back(self.parent_path() / name);
#if defined(QUORVANE_BUILD_TREE)
  if (development) {
    const std::filesystem::path build = QUORVANE_BUILD_TREE;
    candidates.push_back(build / name);
    candidates.push_back(build / "app" / name);
    candidates.push_back(build / "sidecars" / name / name);
    candidates.push_back(build / "standins" / name);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(build / "standins", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec)) candidates.push_back(it->path() / name);
  }
#else
  (void)development;  // a build configured without development lookup knows no build tree
#endif
  candidates.push_back(std::filesystem::path("/usr/local/bin") / name);
  if (const char* path = std::getenv("PATH"))
    for (const auto& dir : absolute_path_entries(path)) candidates.push_back(dir / name);
  return candidates;
}

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view env_override) {
  if (!env_override.empty()) {
    // An explicit override wins as given, so a wrong one fails loudly at spawn instead of
    // quietly running some other copy.
    if (const char* v = std::getenv(std::string(env_override).c_str()); v && *v) return std::filesystem::path(v);
  }
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    if (is_executable_file(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  // A release build must never run a program out of a build tree.
  for (const auto& c : program_candidates(name, development_lookup()))
    if (is_executable_file(c)) return c;
  return std::nullopt;
}

}  // namespace proc
