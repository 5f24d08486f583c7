// The supervisor's own parts, for daemon_supervisor.cpp and its tests: the daemon slots and the
// speech daemon to keep warm, the files it keeps, one daemon process and its spawn, the orphan
// guard, and the supervisor itself (the app uses the one global() holds, through the functions of
// daemon_supervisor.h).
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pipeline/daemon_supervisor.h"
#include "runtime/clock.h"
#include "types/user_config.h"

namespace daemon_supervisor {

// ---- the record of the daemons this app started ----

// <home>/Library/Caches/quorvane/daemon-pids.json
std::filesystem::path pid_file_path();

// Writes the compact record atomically, creating the folder; the supervisor ignores a failure,
// so this only reports whether it worked.
bool write_pid_file(const std::filesystem::path& path, const DaemonPids& pids);

// A path as text, with invalid UTF-8 sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// ---- the daemons ----

enum class Slot { rastik, benquil, whisper };
inline constexpr std::array<Slot, 3> kSlots{Slot::rastik, Slot::benquil, Slot::whisper};
std::string_view label_of(Slot slot);       // "rastik", "benquil", "whisper-cli"
std::string_view executable_of(Slot slot);  // "rastik", "benquil", "ostrel"
std::string_view fd_variable_of(Slot slot); // QUORVANE_RASTIK_DAEMON_FDS, ..._BENQUIL_..., ..._WHISPER_...

enum class AsrPrewarmTarget { Parakeet, Whisper, None };
std::string_view target_name(AsrPrewarmTarget target);

// The speech daemon to keep warm for these settings.
AsrPrewarmTarget asr_prewarm_target(const types::UserConfig& config);
// ... for the stored settings.
AsrPrewarmTarget asr_prewarm_target();

// Folders and files under the home folder.
struct Paths {
  std::filesystem::path home;
  std::filesystem::path log_dir() const { return home / "Library" / "Logs" / "quorvane"; }
  std::filesystem::path log_file() const { return log_dir() / "daemon.log"; }
  std::filesystem::path cache_dir() const { return home / "Library" / "Caches" / "quorvane"; }
  std::filesystem::path pid_file() const { return cache_dir() / "daemon-pids.json"; }
  std::filesystem::path prewarm_dir() const {
    return home / "Library" / "Application Support" / "app.quorvane.desktop" / "prewarm";
  }
  std::filesystem::path warmup_audio() const { return prewarm_dir() / "silence-1s.wav"; }
};

// One second of 16 kHz mono 16-bit silence as a canonical WAV file (32044 bytes).
std::string silence_wav();

// "<YYYY-MM-DDTHH:MM:SSZ> <message>"; a time before the epoch counts as the epoch.
std::string daemon_log_line(std::chrono::system_clock::time_point at, std::string_view message);
// Appends one line (file created with mode 0666 before the umask); errors are ignored.
void append_daemon_log(const std::filesystem::path& log, std::string_view message,
                       std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

// Durations as log lines show them: "10s", "12.5s", "250ms", "1.5µs", "0ns".
std::string short_duration(std::chrono::nanoseconds d);

// 5 s × 2^min(n, 6), at most 300 s.
std::chrono::seconds backoff_for(std::uint32_t quick_deaths);

// One daemon process in server mode: its stdin and stdout pipes, duplicates of the app's ends
// for children, and its readiness. Releasing the handle does not stop the process.
class DaemonHandle {
 public:
  struct State;
  explicit DaemonHandle(std::unique_ptr<State> state);
  ~DaemonHandle();
  DaemonHandle(const DaemonHandle&) = delete;
  DaemonHandle& operator=(const DaemonHandle&) = delete;

  pid_t pid() const;
  bool is_alive();  // a non-blocking wait says the child still runs
  // SIGKILL to the daemon's process group, then up to `wait` for the exit; a daemon not gone by
  // then is reaped by a background thread, so no killed daemon stays a zombie.
  void kill_and_reap(std::chrono::milliseconds wait = std::chrono::seconds(2));
  DaemonReadiness readiness() const;
  void set_readiness(DaemonReadiness r);
  // The duplicates handed to children: read end of the daemon's stdout, write end of its stdin.
  int child_read_fd() const;
  int child_write_fd() const;

  // How a ready wait ended.
  struct ReadyOutcome {
    enum class Kind { ready, error, eof, timeout, stopped } kind;
    std::string message;  // the daemon's error text ("unknown" without one)
  };
  // Reads lines until a ready or error status, end of input, `limit` on `clock`, or a stop.
  // Every non-empty trimmed line goes to `on_line`.
  ReadyOutcome wait_ready(runtime::Clock& clock, std::chrono::nanoseconds limit, std::stop_token stop,
                          const std::function<void(const std::string&)>& on_line);

  std::unique_ptr<State> s_;
};

// Starts the executable with "--server --warmup-audio <wav>" (benquil also "--model-dir <dir>"
// when QUORVANE_BENQUIL_MODEL_DIR names an existing folder), standard error appended to the log.
std::expected<HandlePtr, std::string> spawn_daemon(const std::filesystem::path& exe, const std::filesystem::path& warmup,
                                                   const std::filesystem::path& log, Slot slot,
                                                   std::chrono::system_clock::time_point at);

// The kill guard for a pid recorded by an earlier launch: SIGKILL only for 1 < pid <= INT_MAX,
// not our own pid, alive, and running the recorded executable. Logs why it refused.
void kill_verified_orphan(std::uint64_t pid, std::string_view recorded_path, std::string_view label,
                          const std::filesystem::path& log);
// The executable of a live pid as /proc shows it, " (deleted)" left off; none when unreadable.
std::optional<std::string> live_exe_path(pid_t pid);
// The orphan pass: the guard for each recorded daemon, then the file is deleted.
void clear_orphans(const std::filesystem::path& pid_file, const std::filesystem::path& log);

// ---- the supervisor ----

struct Settings {
  runtime::Clock* clock = &runtime::real_clock();
  std::filesystem::path home = home_dir();
  std::function<std::filesystem::path(std::string_view name)> resolve = resolve_sidecar_path;
  std::function<AsrPrewarmTarget()> target = [] { return asr_prewarm_target(); };
  std::chrono::nanoseconds initial_ready_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds respawn_ready_limit = std::chrono::seconds(180);
  std::chrono::nanoseconds whisper_ready_limit = std::chrono::seconds(300);
  std::chrono::nanoseconds watchdog_period = std::chrono::seconds(5);
};

class Supervisor {
 public:
  explicit Supervisor(Settings settings = {});
  // Stops the watchdog and the background waits, then kills this supervisor's daemons (tests).
  // The app's own supervisor is never destroyed: at exit its daemons end with every other child
  // of the app (proc::end_children); the next launch's orphan pass is there for a crash.
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // The launch: orphan pass, silence file, spawns, pid file, initial ready waits (blocking the
  // caller up to the limit per daemon), then the watchdog. Once per supervisor.
  void run_daemons();
  // One reconcile pass on a new thread, at once (after a pass in progress).
  void retarget_now();
  // One reconcile pass on this thread.
  void reconcile();
  // Ends the watchdog ("daemon: watchdog detected shutdown — exiting") and the background waits.
  void shutdown();

  DaemonFdLease get_daemon_fd_env_vars();
  PipelineDaemonStatus pipeline_daemon_status() const;
  // Kills the recorded benquil (guarded) so the watchdog restarts it on freshly downloaded models.
  void retire_benquil_for_local_models();

  const Paths& paths() const { return paths_; }
  std::optional<pid_t> pid_in(Slot slot) const;

 private:
  struct Backoff {
    std::chrono::steady_clock::time_point next_allowed, last_spawn;
    std::uint32_t quick_deaths = 0;
  };
  struct Exes {
    std::filesystem::path rastik, benquil, ostrel;
    const std::filesystem::path& of(Slot s) const;
  };
  Exes resolve_exes() const;
  void log(std::string_view message) const;
  void reconcile_with(const Exes& exes);
  void check_and_respawn(Slot slot, const std::filesystem::path& exe, bool background_wait);
  void stop_if_running(Slot slot);
  void write_pids(const Exes& exes);
  void start_whisper_ready_wait();
  void start_background(std::function<void(std::stop_token)> fn);
  void watchdog(std::stop_token stop, Exes exes);
  HandlePtr& slot_ref(Slot slot) { return slots_[static_cast<std::size_t>(slot)]; }

  Settings settings_;
  Paths paths_;
  runtime::Clock& clock_;

  mutable std::mutex state_mu_;  // the three slots, held only to read or swap them
  std::array<HandlePtr, 3> slots_;
  std::mutex reconcile_mu_;      // one reconcile pass at a time
  std::mutex backoff_mu_;
  std::map<Slot, Backoff> backoff_;

  std::mutex threads_mu_;
  std::stop_source stop_;
  struct Background {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::list<Background> background_;
  std::jthread watchdog_;
  std::atomic<bool> started_{false};
};

Supervisor& global();

}  // namespace daemon_supervisor
