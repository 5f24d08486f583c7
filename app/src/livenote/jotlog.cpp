/*
 * Stores jots as lines appended to one file and rebuilds the list from it. An append makes the
 * folder, opens or creates the file, ends an unfinished last line, writes the record with its line
 * feed and syncs before it reports success. An edit is a further record that carries the index of
 * its jot, so earlier lines are not rewritten. Replay reads the lines in order, adds new jots,
 * applies edits to those already read and skips what it cannot parse.
 */
#include "livenote/jotlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "fs/fs.h"
#include "fs/umask.h"
#include "log/log.h"
#include "text/text.h"

namespace livenote::jotlog {
namespace {

constexpr std::string_view kJotlogTarget = "quorvane::livenote::jotlog";

std::string jot_os_error(int e) { return std::strerror(e); }

// write may take fewer bytes than asked, so the loop goes on with the rest; a signal that
// interrupts it is no failure. On false, part of the bytes may already be in the file.
bool jot_write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the file is empty or its last byte is a line feed.
bool ends_with_lf(int fd) {
  struct stat st{};
  // A failed fstat also answers true, so no extra line feed is written on a guess.
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return true;
  char last = '\n';
  while (true) {
    ssize_t n = ::pread(fd, &last, 1, st.st_size - 1);
    if (n < 0 && errno == EINTR) continue;
    return n != 1 || last == '\n';
  }
}

// Returns 0 or the errno value. Where F_FULLFSYNC exists (macOS) it is used because fsync there
// does not make the drive empty its own cache.
int full_sync(int fd) {
  while (true) {
#ifdef F_FULLFSYNC
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#else
    if (::fsync(fd) == 0) return 0;
#endif
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::expected<void, std::string> append(const std::filesystem::path& log_path, const types::JotLogRecord& record) {
  const std::string shown = log_path.string();
  if (log_path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(log_path.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create jot log parent dir {}: {}", log_path.parent_path().string(), ec.message()));
  }
  // Compact JSON, keys t_ms, text, edit_of (left out when absent).
  std::string line = json::to_text(record);
  // O_EXCL tells a file made by this call from one that was there, so the mode is set on a new log
  // and an existing one keeps its own. O_RDWR is needed because ends_with_lf reads through the
  // same descriptor.
  int fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool created = fd >= 0;
  if (!created && errno == EEXIST) fd = ::open(log_path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("open jot log {}: {}", shown, jot_os_error(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The jots are the user's, as the meeting's other files: a new log gets 0666 less the user's umask.
  if (created && ::fchmod(fd, 0666 & ~fs::user_umask()) != 0)
    return std::unexpected(fmt::format("open jot log {}: {}", shown, jot_os_error(errno)));
  // A torn earlier line would otherwise swallow this record: end it first.
  if (!ends_with_lf(fd) && !jot_write_all(fd, "\n")) return std::unexpected(fmt::format("write jot log {}: {}", shown, jot_os_error(errno)));
  // If the write stops between the record and its line feed, the line is still complete JSON and
  // replay accepts it.
  if (!jot_write_all(fd, line) || !jot_write_all(fd, "\n"))
    return std::unexpected(fmt::format("write jot log {}: {}", shown, jot_os_error(errno)));
  if (int e = full_sync(fd)) return std::unexpected(fmt::format("fsync jot log {}: {}", shown, jot_os_error(e)));
  return {};
}

std::expected<void, std::string> append_edit(const std::filesystem::path& log_path, std::uint64_t jot_idx,
                                             std::uint64_t t_ms, std::string_view text) {
  return append(log_path, types::JotLogRecord{t_ms, std::string(text), jot_idx});
}

std::expected<Replay, std::string> replay(const std::filesystem::path& log_path) {
  Replay out;
  std::error_code ec;
  // A folder or other non-regular file also gives the empty list, and ec keeps the check from
  // throwing.
  if (!std::filesystem::is_regular_file(log_path, ec)) return out;
  auto bytes = fs::read_file(log_path);
  if (!bytes) return std::unexpected(fmt::format("read jot log {}: {}", log_path.string(), bytes.error()));
  const std::string content = text::lossy_utf8(*bytes);
  const bool ends_lf = !content.empty() && content.back() == '\n';

  std::vector<std::string_view> lines;
  std::string_view rest = content;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A carriage return is dropped just where a line feed followed it; an unfinished last line is
    // kept as it stands.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (text::trim(lines[i]).empty()) continue;
    auto rec = types::read_jot_log_record(lines[i]);
    if (!rec) {
      // Both conditions matter: a cut line that has since been ended by a line feed counts as
      // malformed, not torn, even when it is last.
      if (i + 1 == lines.size() && !ends_lf) {
        logging::warn(kJotlogTarget, "livenote::jotlog: dangling unparseable tail line skipped (torn write recovered)",
                      {{"error", rec.error().text()}});
        out.torn = true;
      } else {
        logging::error(kJotlogTarget, "livenote::jotlog: unexpected malformed non-tail line skipped",
                       {{"error", rec.error().text()}, {"line_no", std::to_string(i)}});
      }
      continue;
    }
    if (rec->edit_of) {
      // The index counts jots gathered so far, not lines: with two jots read, 0 and 1 are valid
      // and 2 is skipped. An edit replaces the text and leaves the jot's first t_ms.
      if (*rec->edit_of < out.jots.size()) {
        out.jots[*rec->edit_of].text = std::move(rec->text);
      } else {
        logging::error(kJotlogTarget, "livenote::jotlog: edit record targets a jot index that does not exist — skipped",
                       {{"edit_of", std::to_string(*rec->edit_of)},
                        {"jots_len", std::to_string(out.jots.size())},
                        {"line_no", std::to_string(i)}});
      }
      continue;
    }
    out.jots.push_back({rec->t_ms, std::move(rec->text)});
  }
  return out;
}

}  // namespace livenote::jotlog
