// Progress of a long command (a model download, a recorder pull) as a person reads it on the
// command line: one line on stderr at most once a second, with the phase, the percent, the bytes
// so far of the total and the rate, and always the line of the last phase ("done").
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell::cli {

// The events that tell a transfer's progress.
std::span<const std::string_view> progress_event_names();

class ProgressLines {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProgressLines(std::FILE* out, std::function<Clock::time_point()> now = &Clock::now);

  // One event's payload (compact JSON); may be called from any thread.
  void on_event(std::string_view name, std::string_view payload_json);

  // The line for one payload, or none when it tells no progress (for tests and the stream).
  static std::optional<std::string> line_for(std::string_view payload_json, std::optional<double> bytes_per_second);

 private:
  std::FILE* out_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::optional<Clock::time_point> last_line_, first_at_;
  std::uint64_t first_bytes_ = 0;
  std::string last_phase_;
};

}  // namespace shell::cli
