// The speech daemons kept warm: the diarizer `benquil` always, and one speech-to-text daemon
// (`rastik`, or the Whisper daemon `ostrel` under the label "whisper-cli") chosen from the user's
// language. The supervisor starts them in server mode at launch, waits for their ready lines,
// checks them every 5 s, respawns dead ones with a per-daemon back-off, switches the speech daemon
// when the language settings change, lends ready daemons' pipes to processing children one child
// at a time, and clears away daemons an earlier launch left running (through daemon-pids.json,
// killing only a pid whose executable is the one recorded). Everything it does goes to daemon.log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace daemon_supervisor {

// ---- the record of the daemons this app started ----

struct DaemonPids {
  std::uint32_t rastik_pid = 0;
  std::uint32_t benquil_pid = 0;
  std::uint32_t whisper_pid = 0;
  std::string rastik_path;
  std::string benquil_path;
  std::string whisper_path;

  friend bool operator==(const DaemonPids&, const DaemonPids&) = default;
};

// QUORVANE_USER_HOME when set to valid UTF-8, else HOME the same way, else a private per-user
// folder (never a shared world-writable one). An empty value counts as unset: it would put the
// log and pid files in whatever folder the app was started from.
std::filesystem::path home_dir();

// The record in the file, or none when the file is missing, unreadable or not a valid record.
std::optional<DaemonPids> read_pid_file(const std::filesystem::path& path);

// ---- the daemons ----

enum class DaemonReadiness : std::uint8_t { loading = 0, ready = 1, down = 2 };

// True for "zh", "ja", "zh-hans" and "zh-hant", after trimming and lowering ASCII letters.
bool is_cjk_language(std::string_view code);

// The daemon's executable: an absolute override in QUORVANE_<NAME>_CLI, else `name` next to the
// running executable. Never a bare name (that would run whatever the working folder holds); the
// path may not exist, and the spawn then says so.
std::filesystem::path resolve_sidecar_path(std::string_view name);

// One daemon process in server mode (daemon_supervisor_internal.h).
class DaemonHandle;
using HandlePtr = std::shared_ptr<DaemonHandle>;

// ---- what children and the front end get ----

// Per slot, "<read fd>,<write fd>" of a ready daemon.
struct DaemonFdEnvVars {
  std::optional<std::string> rastik, benquil, whisper;
};

// The pipes of the ready daemons, lent to one child: while a lease holds a daemon, a child
// started meanwhile gets nothing for it, so two clients never interleave on one pipe. Keep it
// until that child has ended.
class DaemonFdLease {
 public:
  DaemonFdLease() = default;
  DaemonFdLease(DaemonFdLease&&) noexcept = default;
  DaemonFdLease& operator=(DaemonFdLease&& o) noexcept;
  ~DaemonFdLease();
  const DaemonFdEnvVars& vars() const { return vars_; }
  // (variable, value) for each daemon lent, for the child's environment.
  std::vector<std::pair<std::string, std::string>> env() const;
  // The descriptors the child must inherit.
  std::vector<int> fds() const;
  bool empty() const { return held_.empty(); }

 private:
  friend class Supervisor;
  void release();
  DaemonFdEnvVars vars_;
  std::vector<HandlePtr> held_;
};

struct PipelineDaemonStatus {
  DaemonReadiness asr = DaemonReadiness::down;       // rastik
  DaemonReadiness diarizer = DaemonReadiness::down;  // benquil
  DaemonReadiness asr_alt = DaemonReadiness::down;   // whisper-cli
  bool operator==(const PipelineDaemonStatus&) const = default;
};

// What the app's supervisor (created on first use, never destroyed) does.
void run_daemons();
void retarget_now();
// The ready speech daemons' pipes for a `mordane` child: (name, value) pairs in the order
// QUORVANE_RASTIK_DAEMON_FDS, QUORVANE_BENQUIL_DAEMON_FDS, QUORVANE_WHISPER_DAEMON_FDS, absent
// daemons left out. The lease lends the descriptors to one child: keep it until the child ends
// and pass its fds() to the spawn.
DaemonFdLease get_daemon_fd_env_vars();
PipelineDaemonStatus pipeline_daemon_status();
void retire_benquil_for_local_models();
void shutdown();

}  // namespace daemon_supervisor

template <>
struct json::Record<daemon_supervisor::DaemonPids> {
  using T = daemon_supervisor::DaemonPids;
  static constexpr std::string_view name = "DaemonPids";
  static constexpr auto fields = std::tuple{
      required("rastik_pid", &T::rastik_pid),     required("benquil_pid", &T::benquil_pid),
      defaulted("whisper_pid", &T::whisper_pid),  defaulted("rastik_path", &T::rastik_path),
      defaulted("benquil_path", &T::benquil_path), defaulted("whisper_path", &T::whisper_path),
  };
};

template <>
struct json::Enum<daemon_supervisor::DaemonReadiness> {
  using E = daemon_supervisor::DaemonReadiness;
  static constexpr std::array entries{EnumEntry<E>{"loading", E::loading}, EnumEntry<E>{"ready", E::ready},
                                      EnumEntry<E>{"down", E::down}};
};

template <>
struct json::Record<daemon_supervisor::PipelineDaemonStatus> {
  using T = daemon_supervisor::PipelineDaemonStatus;
  static constexpr std::string_view name = "PipelineDaemonStatus";
  static constexpr auto fields = std::tuple{
      required("asr", &T::asr),
      required("diarizer", &T::diarizer),
      required("asr_alt", &T::asr_alt),
  };
};
