// The on-disk queue of usage events not yet accepted by the ingestion endpoint:
// analytics-queue.jsonl in the configuration folder, one compact queued event per line, oldest
// first, every line ending in "\n". Only the analytics service touches it, one operation at a
// time; every change rewrites the whole file atomically, so it holds the old or the new content.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "analytics/event.h"

namespace analytics::queue {

using event::QueuedEvent;

inline constexpr std::uint64_t kMaxBytes = 524288;

// The file's lines holding more than white space, unchanged ("\r" before "\n" removed); an
// unreadable file (missing, a folder, no permission, not UTF-8) has none.
std::vector<std::string> read_lines(const std::filesystem::path& path);
// Creates the folder when missing and replaces the file's content (the project's atomic write).
std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content);

class AnalyticsQueue {
 public:
  explicit AnalyticsQueue(std::filesystem::path path, std::uint64_t max_bytes = kMaxBytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}

  // Adds the event as the last line and drops the oldest lines while the lines with their line
  // feeds exceed the cap. A line that alone exceeds the cap is refused and the file left as it was,
  // so the file and every upload stay bounded.
  std::expected<void, std::string> append(const QueuedEvent& event);
  // Every line that reads as one queued event, in file order; others are skipped.
  std::vector<QueuedEvent> read_valid_events() const;
  // Empties an existing file (length 0); a missing one is left missing.
  std::expected<void, std::string> clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::uint64_t max_bytes_;
};

}  // namespace analytics::queue
