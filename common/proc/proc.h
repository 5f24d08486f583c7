// Child processes, never through a shell: run to completion with a time limit, or keep a
// server-mode child with pipes.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proc {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();  // not retried on EINTR: on Linux the descriptor is gone either way
  int release() { return std::exchange(fd_, -1); }  // the caller owns it now

 private:
  int fd_ = -1;
};

struct Options {
  std::vector<std::pair<std::string, std::string>> env{};  // set/replace in the child
  std::vector<std::string> unset_env{};                  // removed from the child
  bool clear_env = false;                                // start from an empty environment
  std::optional<std::filesystem::path> cwd{};
  std::optional<std::string> stdin_data{};               // written then closed; none = /dev/null
  std::optional<std::chrono::milliseconds> timeout{};    // then SIGKILL of the group, and reap
  std::size_t max_output = 64 << 20;                     // per stream; more is discarded
  bool new_session = false;  // the child leads a new session (leaves our group and terminal)
  // Descriptors of ours the child inherits at the same numbers (close-on-exec cleared in the
  // child only); every other descriptor above 2 is closed in the child.
  std::vector<int> keep_fds{};
  // Standard output and error both appended to this file (created 0600 when missing) instead of
  // pipes; the child's output then reads as ended at once.
  std::optional<std::filesystem::path> output_file{};
  // The signal the child gets when this process ends, however it ends (PR_SET_PDEATHSIG, set in
  // the child before exec; a parent already gone by then ends the child at once), so no child of
  // a piece of work outlives the app. Such children are forked by one thread of proc's own that
  // lives as long as the process, so the signal follows the process, not the thread that asked.
  // 0: the child may outlive us (the warm speech daemons, which the next launch finds through
  // their pid file).
  int parent_death_signal = SIGKILL;
  // A run whose caller waits for its answer: started while a CallScope is open on this thread, it
  // is that call's, and ends when the call is cancelled (Call).
  bool ends_with_call = false;
};

// One call's children: those started with Options::ends_with_call while a CallScope of the call
// is open on the starting thread. When the caller goes away (its connection closes on Ctrl-C),
// cancel() sends SIGTERM to each one's process group, and nothing more of the call starts
// ("spawn <prog>: Operation canceled").
class Call {
 public:
  Call() = default;
  ~Call();  // its children run on as any other child
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  void cancel();
  bool cancelled() const;

 private:
  std::atomic<bool> cancelled_{false};  // set under the children's list lock
};
// While it is alive, the children this thread starts with ends_with_call are `call`'s (none: as
// before it). Scopes nest.
class CallScope {
 public:
  explicit CallScope(std::shared_ptr<Call> call);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  // The call of the innermost scope open on this thread, or null.
  static Call* current();

 private:
  std::shared_ptr<Call> call_;
  Call* outer_;
};

// Every child started here is on one list until it is reaped. At shut-down the app ends them:
// SIGTERM to each child's process group, up to `grace` for them to exit, then SIGKILL, then each
// is reaped (by its owner, or here; an owner that waits later gets the status taken here).
// From the first call on, nothing new is started ("spawn <prog>: the app is shutting down").
// Returns how many children were ended.
struct EndedChildren {
  std::size_t terminated = 0;  // exited within the grace period
  std::size_t killed = 0;      // needed SIGKILL
};
EndedChildren end_children(std::chrono::milliseconds grace = std::chrono::seconds(2));
// The number of children started here and not yet reaped.
std::size_t live_children();
// Whether end_children has begun: a child that ends from here on was most likely ended by it.
bool shutting_down();

// Where the children that die with this process (parent_death_signal) are recorded while they
// run, one file each named by the child's pid, holding its pid and start time and this process's
// (proc::start_time), so that a later process can end one that outlived its parent all the same
// (end_orphaned_jobs): a program that cleared its parent-death signal, or one that the signal
// cannot reach. Set once at start-up, before the first child; unset: nothing is recorded.
void record_jobs_in(std::filesystem::path dir);

// Ends the jobs recorded in `dir` whose recording process has gone (no process of its pid and
// start time runs any more): SIGKILL to each job that still runs as the recorded process (same
// pid, same start time, so a pid given to another program since is never touched) and to its
// process group, or to its group alone when the job has gone and the group it led lives on (what
// it started that its signal did not reach); then waits, at most `wait`, until each has gone.
// The records of ended and vanished jobs are removed; those of live recorders stay. Returns the
// pids of the jobs (or groups) it ended.
std::vector<pid_t> end_orphaned_jobs(const std::filesystem::path& dir,
                                     std::chrono::milliseconds wait = std::chrono::seconds(2));

// The app's own additions to every child's environment: set once at start-up (never setenv on a
// running process), merged by every spawn before Options::env. A later set of a key replaces it.
void set_child_env(std::string key, std::string value);
void unset_child_env(std::string_view key);  // removes an addition (tests)
// The value a child would get for `key` from the process environment and the additions; none
// when absent.
std::optional<std::string> child_env(std::string_view key);

// Why a child did not start, kept as it happened: which program, the system's errno, and the
// words callers show. `text` is "spawn <program>: <reason>", or "open log <path>: <reason>" when
// Options::output_file could not be opened; a caller that words the failure its own way reads
// `reason` (or `kind` and `error`) instead of cutting the text.
struct [[nodiscard]] StartError {
  enum class Kind {
    Refused,       // the system would not start it (an unknown program, no permission, no resources, ...)
    ShuttingDown,  // end_children has begun: nothing new starts
    OutputFile,    // Options::output_file could not be opened
  };
  Kind kind = Kind::Refused;
  std::string program;  // as the caller gave it
  int error = 0;        // the errno; 0 when the app is shutting down
  std::string reason;   // the system's words for `error`, or "the app is shutting down"
  std::string text;
};
// The text, where an error is streamed (test diagnostics).
std::ostream& operator<<(std::ostream& out, const StartError& e);

struct [[nodiscard]] Result {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;      // the signal that ended the child, or 0
  bool core_dumped = false;  // the signal wrote a core
  bool timed_out = false;
  std::string out, err;
  bool ok() const { return exit_code == 0 && signal == 0 && !timed_out; }  // exited 0, not killed
};

// Runs to completion. A program name without '/' is looked up in the child's PATH.
// Error only when the program cannot be started ("spawn <prog>: <os error>").
[[nodiscard]] std::expected<Result, StartError> run(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args, const Options& options = {});

// A running child with pipes, for server modes (one JSON object per line).
// stdin_data, when given, is written first and stdin stays open; Options::timeout does not apply
// (read_line takes its own). Standard error is drained in the background so the child never
// blocks on it; the most recent max_output bytes are kept.
class Child {
 public:
  [[nodiscard]] static std::expected<Child, StartError> spawn(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args,
                                                              const Options& options = {});
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills (the whole group) and reaps if still running

  pid_t pid() const;
  // Writes all of `bytes` to stdin, reading stdout meanwhile so neither side can block the other.
  [[nodiscard]] std::expected<void, std::string> write(std::string_view bytes);
  void close_stdin();
  // One line from stdout without its '\n' (a last line without one counts at EOF); none at EOF
  // or after the timeout. Lines longer than max_output are cut there.
  std::optional<std::string> read_line(std::optional<std::chrono::milliseconds> timeout = {});
  // Everything stdout gives from here until it ends, bytes as they come (no line is split off;
  // for replies that are not text); none when the timeout passes first, and what came by then
  // stays for the next read. At most max_output bytes are kept, the rest read and dropped.
  std::optional<std::string> read_to_end(std::optional<std::chrono::milliseconds> timeout = {});
  bool at_eof() const;  // stdout has ended and every line was read
  std::string drain_stderr();  // what standard error gave since the last call
  std::optional<int> try_wait();  // exit code (128+signal) if finished; never blocks
  int wait();                     // closes stdin, then waits: exit code, or 128+signal
  void kill(int sig = SIGKILL);   // signals the child itself

 private:
  struct State;
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

// A child whose standard streams are descriptors the caller owns (-1: /dev/null), for server
// modes whose pipes outlive any one reader. It leads its own process group. Dropping it does not
// stop the process; kill_group() then reap() (or try_wait()) do.
class Process {
 public:
  [[nodiscard]] static std::expected<Process, StartError> spawn(const std::filesystem::path& program,
                                                                const std::vector<std::string>& args,
                                                                const Options& options, int stdin_fd, int stdout_fd,
                                                                int stderr_fd);
  Process() = default;
  Process(Process&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  Process& operator=(Process&& o) noexcept {
    pid_ = std::exchange(o.pid_, -1);
    status_ = o.status_;
    return *this;
  }
  pid_t pid() const { return pid_; }
  std::optional<int> try_wait();  // exit code (128+signal) once finished; never blocks
  bool reaped() const { return status_.has_value(); }
  // SIGKILL to the child's whole group (what it started holds our pipes too); nothing once reaped.
  void kill_group();
  int reap();  // blocks until the child has exited

 private:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Finds a program: the environment override (if set), next to our own executable, in the build
// tree, then /usr/local/bin, then PATH (absolute entries only).
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view env_override = {});
std::filesystem::path self_exe();

}  // namespace proc
