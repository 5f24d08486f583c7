/*
 * Decides whether a path from the front end may be used, by asking shell::path_inside about a list
 * of allowed folders. check uses the app's own folders, check_readable the whole home folder.
 */
#include "commands/base/file_scope.h"

#include "shell/files.h"
#include "storage/meetings.h"
#include "storage/user_config.h"

namespace commands::file_scope {

// Built anew on each call, so the list follows the folders the storage helpers currently report.
std::vector<std::filesystem::path> roots() {
  const std::filesystem::path home = storage::meetings::home_dir();
  return {storage::user_config::config_dir(), storage::meetings::user_data_root(),
          storage::meetings::app_cache_dir(), home / "Library" / "Logs" / "Quorvane"};
}

std::expected<void, std::string> check(std::string_view path) {
  if (shell::path_inside(std::filesystem::path(path), roots())) return {};
  return std::unexpected("path outside the app's folders: " + std::string(path));
}

std::expected<void, std::string> check_readable(std::string_view path) {
  if (shell::path_inside(std::filesystem::path(path), {storage::meetings::home_dir()})) return {};
  return std::unexpected("path outside the home folder: " + std::string(path));
}

}  // namespace commands::file_scope
