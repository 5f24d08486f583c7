// Live-note sessions: the registry of notes being recorded (`LiveNoteState`, one managed state of
// the app), each note's session record, and what the session commands do with them: start, pause,
// resume, status, switching the source, stop (join, write the jots, queue) and discard. A
// watchdog per capture restarts recording on the default input when a device goes away.
//
// Locks: the sessions lock admits waiters in arrival order and is held while a capture opens
// (at most 5 s) or closes (given up after 8 s), so commands queue behind a slow device; stop and
// discard hold it only to take their session out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "livenote/capture.h"
#include "runtime/fifo_mutex.h"
#include "runtime/mpsc.h"

namespace livenote::session {

enum class SessionState { Recording, Paused, Stopped };

struct LiveNoteStartReply {
  std::string meeting_id;
  std::uint64_t elapsed_ms = 0;
  SessionState state = SessionState::Recording;
  std::optional<std::string> device_id;
  std::string device_name;
  bool is_tovrin = false;
  json::Value json() const;  // meetingId, elapsedMs, state, deviceId, deviceName, isTovrin
};

struct LiveNoteStatusReply {
  SessionState state = SessionState::Stopped;
  std::uint64_t elapsed_ms = 0;
  std::string device_name;
  bool is_tovrin = false;
  std::optional<std::string> device_id;
  json::Value json() const;  // state, elapsedMs, deviceName, isTovrin, deviceId
};

struct Session {
  std::filesystem::path meeting_dir;
  std::filesystem::path jot_log_path;
  std::filesystem::path ffmpeg_path;
  std::vector<std::filesystem::path> segments;  // ended runs, in recording order, each once
  std::string device_name;
  std::optional<capture::CaptureHandle> capture;
  // The segment the running capture writes, until a segment stop lists it.
  std::optional<std::filesystem::path> running_segment;
  std::optional<std::string> device_id;
  std::optional<std::chrono::steady_clock::time_point> running_since;
  std::uint64_t elapsed_ms = 0;
  std::uint64_t next_segment_index = 1;
  bool is_tovrin = false;
  SessionState state = SessionState::Recording;
  // Capture threads a stop gave up waiting for: the join at stop waits for them first.
  std::vector<std::shared_ptr<capture::ThreadEnd>> unfinished;

  std::uint64_t elapsed_now() const;
  LiveNoteStartReply snapshot(const std::string& meeting_id) const;
};

// Rewrites meta.md's status, duration_seconds and duration_human lines (top level only).
std::expected<void, std::string> update_stub_meta_status(const std::filesystem::path& folder, std::string_view status,
                                                         std::uint64_t recorded_ms);

class LiveNoteState {
 public:
  // `enqueue` puts a finished note on the processing queue (default: pipeline_queue::enqueue).
  // `stop_timeout`: how long a segment stop waits for its capture (8 s; tests shorten it).
  explicit LiveNoteState(std::function<void(std::string_view)> enqueue = {},
                         std::chrono::milliseconds stop_timeout = kStopTimeout);
  ~LiveNoteState();

  std::expected<LiveNoteStartReply, std::string> start(const std::optional<std::string>& device_id,
                                                       const std::optional<std::string>& title);
  std::expected<void, std::string> pause(const std::string& meeting_id);
  std::expected<void, std::string> resume(const std::string& meeting_id);
  LiveNoteStatusReply status(const std::string& meeting_id);
  std::expected<LiveNoteStartReply, std::string> switch_source(const std::string& meeting_id,
                                                               const std::optional<std::string>& device_id);
  std::expected<void, std::string> stop(const std::string& meeting_id);
  std::expected<void, std::string> discard(const std::string& meeting_id);
  std::expected<void, std::string> commit_jot(const std::string& meeting_id, const std::string& text, std::uint64_t t_ms);
  std::expected<void, std::string> edit_jot(const std::string& meeting_id, std::uint64_t index, const std::string& text);

  // Puts a finished note on the processing queue.
  void enqueue(std::string_view meeting_id) const { enqueue_(meeting_id); }

  // The watchdog's work after a capture reported its device lost.
  void recover_from_interrupt(const std::string& meeting_id, const std::string& lost_device);

  // At quit: every running capture is stopped and its segment closed (the notes stay at
  // status recording, for the next launch's recovery), and every watchdog has ended.
  void shutdown();

  // For tests: the session's record as it stands, read under the lock.
  template <class F>
  auto with_session(const std::string& meeting_id, F&& f) {
    auto g = sessions_.lock();
    auto it = g->find(meeting_id);
    return f(it == g->end() ? nullptr : &it->second);
  }
  // Waits until no watchdog runs (tests; shutdown).
  bool wait_watchdogs_idle(std::chrono::milliseconds limit);

  static constexpr std::chrono::milliseconds kStopTimeout{8000};

 private:
  void spawn_capture_watchdog(const std::string& meeting_id, runtime::mpsc::Receiver<std::string> rx);
  std::expected<void, std::string> run_stop_finalize(const std::string& meeting_id, Session& s,
                                                     std::chrono::steady_clock::time_point entry);

  std::function<void(std::string_view)> enqueue_;
  std::chrono::milliseconds stop_timeout_;
  runtime::FifoGuarded<std::map<std::string, Session>> sessions_;
  struct Watchdogs;
  std::shared_ptr<Watchdogs> watchdogs_;
};

}  // namespace livenote::session
