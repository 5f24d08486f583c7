/*
 * Keeps the queued events in a file that is read whole and written whole. Appending reads the
 * present lines, adds one, drops old ones from the front and replaces the file. No lock is taken
 * here, so two overlapping appends could lose an event.
 */
#include "analytics/queue.h"

#include <fmt/format.h>

#include <deque>
#include <system_error>

#include "fs/fs.h"
#include "text/text.h"

namespace analytics::queue {

std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::vector<std::string> out;
  auto bytes = fs::read_file_bounded(path, 16u << 20);  // far past the cap: a file this big is not ours
  // One invalid byte anywhere makes the whole file count as having no lines, and the next append
  // then writes its event alone.
  if (!bytes || !text::valid_utf8(*bytes)) return out;
  std::string_view rest(*bytes);
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A last line without a line feed is still taken: "a\nb" gives "a" and "b".
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text::trim(line).empty()) out.emplace_back(line);
  }
  return out;
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content) {
  const auto parent = path.parent_path();
  if (parent.empty()) return std::unexpected(std::string("analytics queue path has no parent dir"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", parent.string(), ec.message()));
  return fs::atomic_write(path, content);
}

std::expected<void, std::string> AnalyticsQueue::append(const QueuedEvent& event) {
  std::string line = event::write_queued_event(event);
  // The added one is the line feed: with a cap of 100, a line of 99 bytes fits and one of 100 is
  // refused.
  if (line.size() + 1 > max_bytes_)
    return std::unexpected(fmt::format("analytics queue: an event line of {} bytes exceeds the cap of {} bytes",
                                       line.size(), max_bytes_));
  std::deque<std::string> lines;
  std::uint64_t total = 0;
  for (auto& l : read_lines(path_)) {
    total += l.size() + 1;
    lines.push_back(std::move(l));
  }
  total += line.size() + 1;
  lines.push_back(std::move(line));
  // With a cap of 100, lines costing 40 and 50 plus a new one of 30 make 120; dropping the oldest
  // leaves 80. The new line is never dropped, as it fits alone.
  while (lines.size() >= 2 && total > max_bytes_) {
    total -= lines.front().size() + 1;
    lines.pop_front();
  }
  std::string content;
  content.reserve(total);
  for (const auto& l : lines) {
    content += l;
    content += '\n';
  }
  return write_atomic(path_, content);
}

std::vector<QueuedEvent> AnalyticsQueue::read_valid_events() const {
  std::vector<QueuedEvent> out;
  for (const auto& line : read_lines(path_))
    if (auto e = event::read_queued_event(line)) out.push_back(std::move(*e));
  return out;
}

std::expected<void, std::string> AnalyticsQueue::clear() {
  // The entry itself is examined without following a symbolic link, so a link whose target is gone
  // still counts as present.
  std::error_code ec;
  (void)std::filesystem::symlink_status(path_, ec);
  if (ec) return {};  // missing or not examinable: nothing to empty, nothing created
  return write_atomic(path_, "");
}

}  // namespace analytics::queue
