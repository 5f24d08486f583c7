// The analytics runtime: `AnalyticsHandle`, through which any thread records an event without
// waiting, and one service thread that appends each event to the queue file and uploads the
// whole queue as one batch.
//
// Consent comes first everywhere: with it off `track` drops the event before the channel, and
// the service asks the shared flag (and the settings file, which another process may have changed)
// again before every append and every upload attempt, so events already waiting when the user said
// no are dropped, never sent. Withdrawal empties the queue
// through a flag of its own rather than a channel message, so a full channel cannot lose it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "analytics/event.h"
#include "analytics/queue.h"
#include "analytics/sender.h"

namespace analytics {

// The milliseconds since the Unix epoch of the system clock; 0 before the epoch.
std::uint64_t now_ms();

class AnalyticsHandle {
 public:
  static constexpr std::size_t kCapacity = 256;

  // Starts the service on the queue at `queue_path`; `sender` decides where batches go. With
  // `stored_consent`, the consent it gives must also hold for anything to be queued or sent.
  static AnalyticsHandle spawn(std::filesystem::path queue_path, bool enabled, std::string install_id,
                               sender::Sender sender, std::function<bool()> stored_consent = {});
  // The same with the sender of the endpoint settings and the consent of the settings file; with
  // no endpoint set it says so once and sends nothing.
  static AnalyticsHandle spawn(std::filesystem::path queue_path, bool enabled, std::string install_id);

  // Never waits, never fails: dropped when consent is off or the channel is full.
  void track(event::AnalyticsEvent event) const;
  bool enabled() const;
  // After user.json holds the new value: the flag, and on withdrawal the queue's emptying.
  void set_enabled(bool enabled) const;

  // Waits until the channel is empty and the service is between messages (tests, shut-down);
  // false at the time limit.
  bool wait_idle(std::chrono::milliseconds limit) const;
  // Events waiting in the channel.
  std::size_t pending() const;

  // For a process about to exit: takes no more events, lets the service handle (and upload)
  // what is waiting, and waits at most `limit` for its thread to end; true when it has ended.
  bool close_and_wait(std::chrono::milliseconds limit) const;

  struct Shared;

 private:
  explicit AnalyticsHandle(std::shared_ptr<Shared> shared, std::shared_ptr<void> life)
      : shared_(std::move(shared)), life_(std::move(life)) {}
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<void> life_;  // the last handle gone ends the service
};

// The process-wide slot, set once at start-up.
bool set_global_handle(const AnalyticsHandle& handle);

}  // namespace analytics
