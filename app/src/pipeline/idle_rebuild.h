// The idle index rebuild: whoever needs the processing sidecar's aggregate index rebuilt drops a
// flag file; a scheduler ticking every 5 s runs `mordane aggregate --force` once the app has been
// idle long enough and the processing queue is free, clears the flag and tells the front end. The
// same scheduler launches the memory consolidation when it is due and forwards the speaker-label
// notices the contacts area leaves in a JSON-lines file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "json/value.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace storage::idle_rebuild {

inline constexpr std::chrono::seconds TICK{5};
inline constexpr std::uint64_t REBUILD_IDLE_S = 30;
inline constexpr std::uint64_t CONSOLIDATION_IDLE_S = 900;
// A stalled aggregate run is killed (and reaped) after this long; the flag stays for a retry.
inline constexpr std::chrono::minutes AGGREGATE_TIME_LIMIT{30};

// What the memory store offers for its consolidation pass; absent until the store provides it.
struct Consolidation {
  std::function<std::string()> utc_today_ymd;
  std::function<bool(const std::string& today)> is_due;
  std::function<std::expected<void, std::string>(const std::string& today)> run;
};

// The app as the rebuild sees it. Start-up fills it from the app handle and the other areas.
struct Host {
  // Emission of a front-end event to all windows.
  std::function<std::expected<void, std::string>(std::string_view event, const json::Value& payload)> emit;
  // pipeline_queue::is_busy; unset counts as idle.
  std::function<bool()> queue_busy;
  // pipeline_queue::encodes_pending: meetings waiting for, or in, an encode; unset counts as none.
  // The launch's consolidation catch-up waits for them, so a start that encodes a library
  // consolidates the whole of it once, not the first pages of it.
  std::function<bool()> encodes_pending;
  // The processing sidecar's executable, or none when it is not installed.
  std::function<std::optional<std::filesystem::path>()> find_mordane;
  std::optional<Consolidation> consolidation;
  runtime::Clock* clock = &runtime::real_clock();
  runtime::WorkerPool* tasks = nullptr;     // the start-up tasks; default runtime::async_pool()
  runtime::WorkerPool* blocking = nullptr;  // consolidation jobs; default runtime::blocking_pool()
  std::chrono::milliseconds aggregate_time_limit = AGGREGATE_TIME_LIMIT;
};

// QUORVANE_REBUILD_ROOT when set (valid UTF-8, taken as it is), else the parent of the meetings
// root, or the meetings root itself when it has none. Resolved again at every call.
std::filesystem::path rebuild_root();
// <rebuild root>/index/.rebuild_needed
std::filesystem::path rebuild_flag_path();
// <rebuild root>/contacts/.pending_events.jsonl and the files it passes through while forwarded.
std::filesystem::path pending_events_path();
std::filesystem::path draining_path();
std::filesystem::path merging_path();
std::filesystem::path rejected_events_path();

// Asks for a rebuild (writes the flag with the time of the request). Errors:
// "create index/ dir: {error}", "write .rebuild_needed: {error}".
std::expected<void, std::string> schedule_rebuild_flag();

// Runs `mordane aggregate --force` and waits for it (at most host.aggregate_time_limit).
// A missing sidecar, a failed start, a time-out and an unsuccessful exit are errors.
std::expected<void, std::string> run_aggregate_index(const Host& host);

// One rebuild: runs the sidecar; on success removes the flag and emits `memory_rebuilt`.
// Rebuilds are serialised; one that finds the flag gone when its turn comes does nothing.
void do_rebuild(const Host& host, const std::filesystem::path& flag);

// Launch-time checks: a rebuild at once when the flag exists, and the consolidation catch-up
// once the encodes in hand have ended. Both run as tasks; returns at once.
void on_app_start(const Host& host);

// Forwards each line of the pending-events file as a `speaker_label_pending` event.
void drain_pending_events(const Host& host);

// The 5 s loop; returns only when `stop` is requested.
void run_idle_scheduler(const Host& host, std::stop_token stop);

}  // namespace storage::idle_rebuild
