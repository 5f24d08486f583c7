#include "k7audio/pull.h"

#include <thread>

#include <fmt/format.h>

#include "k7/preview.h"

namespace k7audio {

PreviewPull::PreviewPull(std::uint64_t total_bytes, std::filesystem::path cache_path)
    : total_bytes_(total_bytes), cache_path_(std::move(cache_path)) {}

std::filesystem::path PreviewPull::part_path() const {
  std::filesystem::path p = cache_path_;
  p += ".part";
  return p;
}

std::optional<std::string> PreviewPull::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

void PreviewPull::publish(std::uint64_t bytes_written) {
  bytes_written_.store(bytes_written, std::memory_order_release);
  wake();
}

void PreviewPull::complete(std::uint64_t bytes_written) {
  if (bytes_written_.load(std::memory_order_acquire) < bytes_written)
    bytes_written_.store(bytes_written, std::memory_order_release);
  done_.store(true, std::memory_order_release);
  wake();
}

void PreviewPull::fail(std::string error) {
  {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  done_.store(true, std::memory_order_release);
  wake();
}

void PreviewPull::park(std::uint64_t end, std::function<void()> ready) {
  {
    std::lock_guard lock(mu_);
    // Checked under the lock the writer's wake takes, so no wake-up can slip between the check
    // and the parking.
    if (!done() && bytes_written() <= end) {
      waiters_.push_back({end, std::move(ready)});
      return;
    }
  }
  ready();
}

std::size_t PreviewPull::parked() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void PreviewPull::wake() {
  std::vector<Waiter> due;
  {
    std::lock_guard lock(mu_);
    const bool ended = done();
    const std::uint64_t written = bytes_written();
    std::erase_if(waiters_, [&](Waiter& w) {
      if (!ended && written <= w.end) return false;
      due.push_back(std::move(w));
      return true;
    });
  }
  for (auto& w : due) w.ready();
}

std::expected<std::vector<std::uint8_t>, std::string> PreviewPull::read(std::uint64_t start,
                                                                        std::uint64_t end) const {
  // The partial file first: a complete pull renames it, and then the bytes are under the final
  // name (a rename between the two tries is caught by the second).
  auto bytes = k7::preview::read_range_from_cache(part_path().string(), start, end);
  if (bytes) return bytes;
  if (auto renamed = k7::preview::read_range_from_cache(cache_path_.string(), start, end)) return renamed;
  return bytes;
}

std::string no_recorder_sync_error(std::string_view serial) {
  return fmt::format("k7 preview-pull: recorder sync is not running, no transport for '{}'", serial);
}

Deadlines& Deadlines::process() {
  // Kept for the life of the process: its thread may still be waiting at exit.
  static Deadlines* d = new Deadlines();
  return *d;
}

void Deadlines::at(std::chrono::steady_clock::time_point when, std::function<void()> fire) {
  std::lock_guard lock(mu_);
  queue_.emplace(when, std::move(fire));
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  changed_.notify_all();
}

void Deadlines::run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = queue_.begin()->first;
    if (std::chrono::steady_clock::now() < first) {
      changed_.wait_until(lock, first);
      continue;
    }
    auto fire = std::move(queue_.begin()->second);
    queue_.erase(queue_.begin());
    lock.unlock();
    fire();
    lock.lock();
  }
}

}  // namespace k7audio
