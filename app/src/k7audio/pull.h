// The pull from a recorder that fills a preview cache file, as the k7audio requests waiting on it
// see it, and the interface through which the recorder sync daemon offers such pulls.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace k7audio {

// One pull, shared by the task that writes the cache file and every request waiting for bytes.
// The writer publishes a count only after the bytes are in the file, so a reader that sees the
// count can read them. The bytes go to `part_path()` while the pull runs; a complete pull renames
// that file to `cache_path()`, so a file under the final name is always a whole recording.
class PreviewPull {
 public:
  PreviewPull(std::uint64_t total_bytes, std::filesystem::path cache_path);

  std::uint64_t total_bytes() const { return total_bytes_; }
  const std::filesystem::path& cache_path() const { return cache_path_; }
  // "<cache path>.part".
  std::filesystem::path part_path() const;

  std::uint64_t bytes_written() const { return bytes_written_.load(std::memory_order_acquire); }
  bool done() const { return done_.load(std::memory_order_acquire); }
  std::optional<std::string> error() const;

  // Writer side. Each wakes every waiter.
  void publish(std::uint64_t bytes_written);
  void complete(std::uint64_t bytes_written);
  void fail(std::string error);

  // Waiter side, without a thread: `ready` runs once the pull holds byte `end` or has ended: at
  // once on the caller's thread when that is so already, else on the writer's thread that made
  // it so. A waiter that gave up meanwhile must ignore the call.
  void park(std::uint64_t end, std::function<void()> ready);
  std::size_t parked() const;

  // Bytes start..end (inclusive) of what was pulled, from the partial file while the pull runs
  // and from the cache file once it has been renamed.
  std::expected<std::vector<std::uint8_t>, std::string> read(std::uint64_t start, std::uint64_t end) const;

 private:
  struct Waiter {
    std::uint64_t end;
    std::function<void()> ready;
  };
  void wake();

  const std::uint64_t total_bytes_;
  const std::filesystem::path cache_path_;
  std::atomic<std::uint64_t> bytes_written_{0};
  std::atomic<bool> done_{false};
  mutable std::mutex mu_;
  std::optional<std::string> error_;
  std::vector<Waiter> waiters_;
};

// What the recorder sync daemon provides to the scheme, registered with the shell as managed state
// of this type. Without it no recorder can be reached and every request that needs a pull is
// answered with the pull error below.
class RecorderPreview {
 public:
  virtual ~RecorderPreview() = default;
  // The file's length as the device registry knows it; 0 when unknown.
  virtual std::uint64_t file_size(std::string_view serial, std::string_view file_name) = 0;
  // The pull of this file: the one already running (or finished) for it, or one started now that
  // writes `cache_path`. Requests for one file share one pull. The error when no pull can be
  // started for it (a recorder or file the daemon does not know).
  virtual std::expected<std::shared_ptr<PreviewPull>, std::string> pull(std::string_view serial,
                                                                        std::string_view file_name,
                                                                        std::uint64_t total_bytes,
                                                                        const std::filesystem::path& cache_path) = 0;
};

// The pull error of a request while no recorder sync is running.
std::string no_recorder_sync_error(std::string_view serial);

// Runs callbacks at their deadlines on one thread of its own, so that a request waiting for bytes
// holds no worker while it waits.
class Deadlines {
 public:
  static Deadlines& process();
  void at(std::chrono::steady_clock::time_point when, std::function<void()> fire);

 private:
  Deadlines() = default;
  void run();
  std::mutex mu_;
  std::condition_variable changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> queue_;
  bool started_ = false;
};

}  // namespace k7audio
