// The processing queue: one running slot and a first-in-first-out list of waiting meeting ids.
// For each job it starts the processing sidecar `mordane` and follows the meeting's status in
// meta.md once a second until a hand-off or final status, then frees the slot and starts the next
// job. On the way it hands the meeting to ink placement (live notes), to the memory encoder and to
// usage analytics. Those areas, and the sidecar's starter, sit above the queue: the launch
// registers them here as hooks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/record.h"
#include "pipeline/daemon_supervisor.h"
#include "proc/proc.h"
#include "runtime/clock.h"
#include "runtime/pool.h"
#include "types/meeting_meta.h"

namespace pipeline_queue {

// Status reads allowed to a job's watchers; each read follows a 1 s sleep.
inline constexpr std::uint64_t MAX_RUNTIME_S = 3600;
inline constexpr std::chrono::seconds POLL_INTERVAL{1};
inline constexpr std::chrono::milliseconds START_RETRY_DELAY{50};

struct PipelineQueueSnapshot {
  std::optional<std::string> running;
  std::vector<std::string> pending;  // front first
  bool operator==(const PipelineQueueSnapshot&) const = default;
};

// {"running": id or null, "pending": [...]}
std::string write_snapshot(const PipelineQueueSnapshot& s);

// ---- what the queue needs of other areas ----

// A started sidecar run. Destroying it kills the child (with its process group) and reaps it
// when it is still running, so no run outlives the job's time budget.
class Job {
 public:
  virtual ~Job() = default;
  // True once the child has exited (it is then reaped). Never blocks.
  virtual bool finished() = 0;
};
using JobPtr = std::unique_ptr<Job>;

// The memory store's side of the encode trigger; the store's link to its handle implements it.
struct EncodeResult {
  bool was_no_op = false;
  std::vector<std::string> files_written;
  std::uint64_t llm_tokens = 0;
};
class MemoryHandle {
 public:
  virtual ~MemoryHandle() = default;
  virtual void log_encode_attempt_started(const std::string& meeting_id) = 0;
  // Encodes while holding the meeting's entry in the store's per-meeting lock map.
  virtual std::expected<EncodeResult, std::string> encode_with_lock(const std::string& meeting_id) = 0;
};

// The usage analytics service as the queue uses it, registered at launch: the launch's link to
// the service builds the `transcription_completed` props from the meeting record and hands the
// event over.
class AnalyticsHandle {
 public:
  virtual ~AnalyticsHandle() = default;
  virtual bool enabled() const = 0;
  // Hands over `transcription_completed` for the meeting whose record this is; never blocks.
  virtual void track_transcription_completed(const types::MeetingMeta& meta) = 0;
};

// How a job's run starts: the meeting library's starter of `mordane --meeting-id <id>` (detached,
// in a session of its own, output to the meeting's log), registered at launch.
using Starter = std::function<std::expected<JobPtr, std::string>(const std::string& meeting_id)>;
// A started child as a job: polled and reaped by `finished`, killed with its group and reaped
// when the job is dropped while it still runs.
// `lease` holds the warm speech daemons' pipes the child was given, until it is gone.
JobPtr child_job(proc::Child child, daemon_supervisor::DaemonFdLease lease = {});
// The status in meta.md of the first meeting folder named exactly `meeting_id`; none when there
// is no such folder or its meta.md cannot be read.
std::optional<types::MeetingStatus> meeting_status(const std::string& meeting_id);

// Encodes run in at most this many lanes at once, from a queue of at most this many meetings: a
// start that finds a large library without its pages encodes it a few meetings at a time, with
// the threads and memory of those few. A meeting already waiting is not queued twice; one turned
// away by a full queue is encoded at a later launch (its page is still missing then).
inline constexpr std::size_t kEncodeLanes = 2;
inline constexpr std::size_t kEncodeQueueCapacity = 10'000;

struct Services {
  // Unset until the launch registers it (set_starter); a job then fails to start.
  Starter start;
  std::function<std::optional<types::MeetingStatus>(const std::string& meeting_id)> status = meeting_status;
  // Live notes' placing_ink stage; unset until live notes provide it (the task then logs a failure).
  std::function<std::expected<void, std::string>(const std::string& meeting_id)> run_placing_ink;
  runtime::Clock* clock = &runtime::real_clock();
  runtime::WorkerPool* tasks = nullptr;  // watchers and hand-off tasks; default runtime::async_pool()
};

class Queue {
 public:
  explicit Queue(Services services = {});
  // Stops the watchers and waits for every task of this queue; runs still going are killed.
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void enqueue(std::string_view meeting_id);
  // A run that an earlier launch started and that still works (found at launch): watched as the
  // runs this launch starts are, so its meeting is encoded when it completes. It takes the running
  // slot when that is free; otherwise it is watched beside the slot's run.
  void adopt(std::string_view meeting_id, JobPtr job);
  void drain_next();
  void clear_running(std::string_view meeting_id);
  bool is_busy() const;
  // Meetings waiting for an encode or being encoded.
  bool encodes_pending();
  // At shutdown: the encodes under way go on to their end, none starts after them; each meeting
  // still waiting, and each one whose encode is asked for from here on, is marked for the next
  // launch's encode (REENCODE_MARK).
  void close_encodes();
  PipelineQueueSnapshot snapshot() const;

  // Write-once handles, set at start-up; false when one was already set.
  bool set_memory_handle(std::shared_ptr<MemoryHandle> handle);
  bool set_analytics_handle(std::shared_ptr<AnalyticsHandle> handle);
  // The launch installs the meeting-run starter here when the queue's services did not bring it.
  bool set_starter(Starter start);
  // Live notes install their placing_ink stage here when the queue's services did not bring it.
  bool set_ink_placement(std::function<std::expected<void, std::string>(const std::string&)> run);
  // A process that ends once its command has answered (a one-shot invoke) waits for the runs it
  // starts: from here on each run's watcher holds back the exit (runtime::running_work) until the
  // run has ended, its record in the meeting folder has gone and its meeting was handed on.
  void hold_exit_for_runs();

  // The watcher of a started job, and the follow-up watcher after the local stages. Both run
  // in the caller's thread; drain_next spawns them as tasks.
  void watch_until_done(std::string meeting_id, JobPtr job);
  void watch_continuation(std::string meeting_id, std::uint64_t remaining_polls, JobPtr job);
  void fire_encode_trigger(std::string_view meeting_id);
  void emit_transcription_completed(std::string_view meeting_id);

 private:
  void spawn(std::function<void()> task);
  // What holds back the exit while the run of `meeting_id` is watched; none unless asked for.
  std::shared_ptr<void> exit_hold(const std::string& meeting_id) const;
  void spawn_ink_placement(const std::string& meeting_id);
  // The two watches of a run read a status the same way: the slot's, until the local stages are
  // done, and the continuation's, until the summary is. True when the status ends the watch.
  enum class Watch { slot, continuation };
  bool settle_on(const std::string& meeting_id, types::MeetingStatus status, Watch watch, bool ended, std::uint64_t polls,
                 std::uint64_t remaining, JobPtr& job);
  void run_encode_lane();
  void reap(const std::string& meeting_id, JobPtr job, std::uint64_t remaining_polls);
  bool sleep_poll();
  std::shared_ptr<MemoryHandle> memory() const;
  std::shared_ptr<AnalyticsHandle> analytics() const;

  Services services_;
  runtime::WorkerPool& tasks_;
  std::stop_source stop_;

  mutable std::mutex mu_;  // the queue lock
  std::optional<std::string> running_;
  std::deque<std::string> pending_;

  mutable std::mutex handles_mu_;
  std::shared_ptr<MemoryHandle> memory_;
  std::shared_ptr<AnalyticsHandle> analytics_;

  std::atomic<bool> hold_exit_{false};

  std::mutex tasks_mu_;
  std::condition_variable tasks_done_;
  std::size_t active_tasks_ = 0;

  std::mutex encode_mu_;
  std::deque<std::string> encodes_;                 // waiting, oldest first
  std::unordered_set<std::string> encode_waiting_;  // the same ids, for the check on arrival
  std::size_t encode_lanes_ = 0;                    // lanes at work
  bool encodes_closed_ = false;                     // close_encodes was called
};

// The process-wide queue (created on first use, never destroyed) and its operations.
Queue& global();
void enqueue(std::string_view meeting_id);
void adopt(std::string_view meeting_id, JobPtr job);
void drain_next();
void clear_running(std::string_view meeting_id);
bool is_busy();
bool encodes_pending();
void close_encodes();
PipelineQueueSnapshot snapshot();
void fire_encode_trigger(std::string_view meeting_id);
void emit_transcription_completed(std::string_view meeting_id);

// One encode as a lane runs it: the START entry, the encode under the meeting's lock, and the
// re-encode mark it answered taken away; the outcome is logged and returned.
std::expected<EncodeResult, std::string> encode_now(MemoryHandle& memory, const std::string& meeting_id);

// A meeting whose speaker names changed after the memory took it in (a bulk rename, a confirmed
// label) is marked with this file in its folder and encoded again in the background, as at its
// completion. A successful encode removes the mark it found; a mark left by a failure or a kill
// is taken up by the launch's reconcile of pending encodes.
inline constexpr std::string_view REENCODE_MARK = ".reencode-pending";
// Marks and encodes a finished meeting again; a meeting still processing is left to the encode
// at its completion, which reads the names as they are then.
void reencode_after_name_change(std::string_view meeting_id);

}  // namespace pipeline_queue

template <>
struct json::Record<pipeline_queue::PipelineQueueSnapshot> {
  using S = pipeline_queue::PipelineQueueSnapshot;
  static constexpr std::string_view name = "PipelineQueueSnapshot";
  static constexpr auto fields = std::tuple{
      json::optional("running", &S::running),
      json::required("pending", &S::pending),
  };
};
