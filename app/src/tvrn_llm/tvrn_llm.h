// The on-device language-model engine: the `lumaris` sidecar serving the model over HTTP on the
// loopback interface. The app keeps it alive, proves it answers, and tells other processes where
// it listens (the URL file, and QUORVANE_TVRN4B_URL through UserConfig::llm_env); the processing
// sidecar sends the inference requests itself.
//
// Every operation blocks (a start may wait up to the readiness budget, 180 s): call them from
// blocking threads only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/enums.h"
#include "types/reply_records.h"
#include "types/user_config.h"

namespace runtime {
class Clock;
}

namespace tvrn_llm {

using TvrnEngineState = types::TvrnEngineState;

// "idle", "loading", "ready", "model_missing", "failed".
std::string_view serialize_engine_state(TvrnEngineState s);

TvrnEngineState state();
void set_state(TvrnEngineState s);
// The published port (0: no engine URL is published) and the consecutive failures.
std::uint16_t published_port();
std::uint32_t failure_count();

// Under the lifecycle lock: the bring-up.
TvrnEngineState ensure_started();
// Under the lifecycle lock: a ready engine is probed (a failed probe restarts it); otherwise the
// bring-up.
TvrnEngineState ensure_healthy();
// After a failed inference: probes the engine; when it is down, demotes it (port and URL file
// cleared, the old sidecar killed, state idle) and returns true.
bool note_inference_failure(std::string_view detail);
// Failure counter to 0, then state idle. Not under the lifecycle lock.
void reset_failures();
// Clears the port and the URL file, then kills and reaps the sidecar in the slot, if any. The
// state is left to the caller.
void stop();
// Ends sidecars an earlier run of this app left behind (see Settings); the number ended.
std::size_t reap_orphaned_sidecars();
// For jobs that start `mordane` for language-model work: when the on-device engine is the
// configured backend, ensure_healthy; a state other than ready is logged. None otherwise.
std::optional<TvrnEngineState> preflight(const types::UserConfig& config);

// The health probe: GET /health on 127.0.0.1:<port>, 3-second limits; passes on status 200 with
// a reply (head or body) holding "status" in double quotes.
bool probe_health(std::uint16_t port);

std::filesystem::path model_dir();       // <app support>/models/tvrn4b
std::filesystem::path model_path();      // <model dir>/tvrn4b-q4_k_m.gguf
// A model set the engine can serve: the real model (2,641,695,008 <= size < 2,775,912,769) or,
// when none is installed, the stand-in set of the app's resources.
bool model_present();
bool model_current();                    // size == 2,708,803,904 (the real model only)
bool real_model_present();               // 2,641,695,008 <= size < 2,775,912,769

// What the engine serves, or would serve at its next start: the real model ("tvrn4b"), the
// stand-in set ("standin", with its manifest), or nothing (with why, when the stand-in set is
// damaged).
struct ServedModel {
  enum class Kind { real, standin, none } kind = Kind::none;
  std::filesystem::path path;  // the model file, or the stand-in manifest
  std::string served_by;       // the stand-in's server
  std::string damage;          // none: why the stand-in set cannot serve (empty when it is absent)
};
ServedModel served_model();
// "tvrn4b", "standin", or none.
std::optional<std::string> served_model_id();
std::filesystem::path engine_log_path(); // <home>/Library/Logs/quorvane/lumaris.log
std::filesystem::path engine_url_file(); // <app support>/tvrn4b-url
// <home>/Library/Caches/quorvane/lumaris.pid: the engine this app started, for the reaper.
std::filesystem::path engine_pid_file();

void publish_engine_url(std::uint16_t port);
void clear_engine_url();
// At most 200 characters whole; longer: the first 200 and "…".
std::string truncate_detail(std::string_view detail);

inline constexpr std::uint64_t kModelMinBytes = 2'641'695'008ull;
inline constexpr std::uint64_t kModelMaxBytes = 2'775'912'769ull;  // exclusive
inline constexpr std::uint64_t kModelCurrentBytes = 2'708'803'904ull;
inline constexpr std::uint64_t kLogMaxBytes = 8'388'608ull;

// What the engine code reads from its surroundings; the defaults are the real ones. Tests
// replace parts with configure() (and restore with configure(Settings{})).
struct Settings {
  std::function<std::filesystem::path()> model_path;     // default tvrn_llm::model_path
  std::function<std::filesystem::path()> log_path;       // default engine_log_path
  std::function<std::filesystem::path()> url_file;       // default engine_url_file
  std::function<std::filesystem::path()> pid_file;       // default engine_pid_file
  // The executable's folder/../Resources/tvrn4b/chat_template.jinja; none when the executable's
  // path or its folder cannot be had.
  std::function<std::optional<std::filesystem::path>()> chat_template;
  // The stand-in set's manifest (default <resources>/models/tvrn4b/standin-manifest.json).
  std::function<std::optional<std::filesystem::path>()> standin_manifest;
  // daemon_supervisor::resolve_sidecar_path("lumaris")
  std::function<std::filesystem::path()> sidecar;
  runtime::Clock* clock = nullptr;  // the real clock
  std::chrono::milliseconds ready_budget{180'000};
  std::chrono::milliseconds poll_interval{500};
  std::chrono::milliseconds probe_timeout{3'000};
  // The `ps -axo pid=,ppid=,comm=` listing, or the error running it.
  std::function<std::expected<std::string, std::string>()> list_processes;
  // The executable a running pid runs (/proc/<pid>/exe), none when it cannot be read.
  std::function<std::optional<std::filesystem::path>(pid_t)> exe_of;
  // Ends a pid (the `kill` tool with the default signal; its errors ignored).
  std::function<void(pid_t)> kill_pid;
};
void configure(Settings settings);

// `tvrn4b_engine_status`: answered at once (a bring-up in progress reads loading, url null).
types::TvrnEngineStatus engine_status();
// `tvrn4b_retry_engine`: reset_failures then ensure_started on the blocking pool; "retry join
// error: …" when that task cannot be joined.
std::expected<TvrnEngineState, std::string> retry_engine();

// The launch bring-up thread's body: reap, ensure_started, "tvrn4b: launch bring-up finished";
// then, when the model is present but not current, the background model upgrade.
TvrnEngineState launch_bring_up();
// The download the launch thread runs for an outdated model (set by the app at start-up; none:
// no upgrade). Its error is logged; the previous model keeps serving.
void set_model_upgrade(std::function<std::expected<void, std::string>()> upgrade);
// Starts launch_bring_up on its own thread (once).
void start_launch_thread();
// At application exit: a readiness wait in progress gives up, the launch thread is joined, then
// stop(). Later bring-ups fail at once.
void shutdown();

// The reaper's rule on one `ps` line: the pid of an orphaned engine (parent pid 1, command
// holding "lumaris", pid a signed 32-bit decimal), else none.
std::optional<pid_t> orphan_pid_of_line(std::string_view line);

}  // namespace tvrn_llm
