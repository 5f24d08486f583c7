// Starting children: the list of live ones, their environment and program, and the spawn itself.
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

extern char** environ;

namespace proc {
namespace detail {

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

}  // namespace detail

using namespace detail;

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

}  // namespace proc
