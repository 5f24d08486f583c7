#include "k7audio/pull.h"

#include <fmt/format.h>

namespace k7audio {

PreviewPull::PreviewPull(std::uint64_t total_bytes, std::filesystem::path cache_path)
    : total_bytes_(total_bytes), cache_path_(std::move(cache_path)) {}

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

std::uint64_t PreviewPull::generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

void PreviewPull::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return generation_ != seen; });
}

void PreviewPull::wake() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
  }
  changed_.notify_all();
}

std::string no_recorder_sync_error(std::string_view serial) {
  return fmt::format("k7 preview-pull: recorder sync is not running, no transport for '{}'", serial);
}

}  // namespace k7audio
