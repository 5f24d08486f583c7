// What the child-process layer's own files share (proc.cpp starts children, run.cpp runs one to
// its end, child.cpp holds the handles, ending.cpp ends them at exit, lookup.cpp finds programs);
// nothing outside common/proc includes it.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "proc/proc.h"

namespace proc::detail {

using steady = std::chrono::steady_clock;
constexpr std::size_t chunk_size = 64 * 1024;

// What launch reports once end_children has begun.
constexpr int kShuttingDown = -1;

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

struct PipeEnds {
  Fd read, write;
};


// The list of live children and what is done to them (proc.cpp).
Registry& registry();
void unlist(Registry& r, std::unordered_map<pid_t, Listed>::iterator it);
void forget(pid_t pid);
std::optional<int> taken_status(pid_t pid);
void signal_child(pid_t pid, int sig, bool group);
void kill_group(pid_t pid);
int reap(pid_t pid);
pid_t wait_nohang(pid_t pid, int& status);
std::optional<int> reap_if_done(pid_t pid);

// Starting (proc.cpp).
std::string os_error(int err);
StartError spawn_error(const std::string& program, int err);
std::expected<PipeEnds, int> make_pipe();
bool is_executable_file(const std::filesystem::path& p);
std::vector<std::filesystem::path> absolute_path_entries(std::string_view path_var);
std::expected<pid_t, int> launch(const std::string& prog, const std::vector<std::string>& args, const Options& o,
                                 int in_fd, int out_fd, int err_fd);

// Output and status (proc.cpp).
void append_capped(std::string& to, const char* data, std::size_t n, std::size_t cap);
int remaining_ms(std::optional<steady::time_point> deadline);
void decode(int status, Result& r);
int shell_style_code(int status);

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


struct Spawned {
  pid_t pid = -1;
  Fd in, out, err;  // our ends; `in` is empty when the child's stdin is /dev/null
};

std::expected<Spawned, StartError> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const Options& o, bool pipe_stdin);

}  // namespace proc::detail
