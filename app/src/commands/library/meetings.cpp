/*
 * Reads and sets the watch folder and the meetings root, and passes archiving on to the cold tier.
 * Both setters put the path through the same folder check before storing anything. The watch
 * folder then lives in a global guarded by a mutex, while the meetings root is written to the user
 * config. Failures are returned as text.
 */
#include "commands/library/meetings.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::meetings {

namespace {
std::mutex g_watch_mu;
std::optional<std::string> g_watch_folder;

// A folder the user names: a path text that may be used, an existing folder, one that can be
// listed.
std::expected<void, std::string> check_listable_folder(const std::string& path) {
  std::error_code ec;
  // Unfit path text never reaches the file system: it gets a default file_status, for which
  // exists() is false, and so the "does not exist" error.
  const auto st = fs::check_path_text(path) ? std::filesystem::status(path, ec) : std::filesystem::file_status{};
  if (ec || !std::filesystem::exists(st)) return std::unexpected(fmt::format("Path does not exist: {}", path));
  if (!std::filesystem::is_directory(st)) return std::unexpected(fmt::format("Path is not a directory: {}", path));
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    // Saved at once, since later library calls may overwrite errno.
    int err = errno;
    return std::unexpected(fmt::format("Cannot read directory {}: {} (os error {})", path, std::strerror(err), err));
  }
  ::closedir(d);
  return {};
}

}  // namespace

std::optional<std::string> get_watch_folder() {
  std::lock_guard lock(g_watch_mu);
  return g_watch_folder;
}

std::expected<void, std::string> set_watch_folder(std::string path) {
  // Checked before locking, so slow disk access does not hold up get_watch_folder; a refused path
  // leaves the old folder set.
  if (auto ok = check_listable_folder(path); !ok) return ok;
  std::lock_guard lock(g_watch_mu);
  g_watch_folder = std::move(path);
  return {};
}

std::string get_meeting_root() { return text::lossy_utf8(storage::meetings::meeting_root().string()); }

std::expected<void, std::string> set_meeting_root(std::string_view path_text) {
  // Trimmed first, so a path of blanks alone is refused as empty.
  const std::string path = text::trim(path_text);
  if (path.empty()) return std::unexpected(std::string("meeting_root path must be non-empty"));
  if (auto ok = check_listable_folder(path); !ok) return ok;
  if (auto r = storage::user_config::update_meeting_root(path); !r) return std::unexpected(r.error());
  return {};
}

std::expected<storage::cold_tier::ArchiveOutcome, std::string> archive_meeting(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("archive_meeting: id must not be empty"));
  auto r = storage::cold_tier::archive_meeting(id);
  if (!r) return std::unexpected(fmt::format("archive_meeting({}): {}", id, r.error()));
  return r;
}

}  // namespace commands::meetings
