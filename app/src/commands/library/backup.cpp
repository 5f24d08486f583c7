/*
 * Runs the store's backup operations and puts the command's name before their error texts. The two
 * that take a ZIP path go through three steps in order: the path text is checked, the path is
 * looked up, and only then is the store called.
 */
#include "commands/library/backup.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "fs/fs.h"

namespace commands::backup {
namespace {

// Follows symbolic links and accepts a directory too; it tells only that the path resolves, not
// that it is a readable ZIP.
bool can_stat(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

template <class T>
std::expected<T, std::string> worded(std::string_view command, std::expected<T, std::string> r) {
  if (!r) return std::unexpected(fmt::format("{} failed: {}", command, r.error()));
  return r;
}

}  // namespace

std::expected<storage::backup::BackupResult, std::string> create_backup(std::optional<bool> include_audio) {
  return worded("create_backup", storage::backup::create_backup(include_audio.value_or(true)));
}

std::expected<storage::backup::BackupSizeEstimate, std::string> estimate_backup_size() {
  return worded("estimate_backup_size", storage::backup::estimate_backup_size());
}

std::expected<storage::backup::BackupManifestSummary, std::string> parse_backup_manifest(const std::string& zip_path) {
  // Must come before the lookup: c_str() ends at the first NUL, so stat would judge a shorter
  // path.
  if (auto ok = fs::check_path_text(zip_path); !ok) return std::unexpected(fmt::format("parse_backup_manifest failed: {}", ok.error()));
  if (!can_stat(zip_path)) return std::unexpected(fmt::format("file not found: {}", zip_path));
  return worded("parse_backup_manifest", storage::backup::parse_backup_manifest(zip_path));
}

std::expected<storage::backup::RestoreResult, std::string> restore_backup(const std::string& zip_path) {
  if (auto ok = fs::check_path_text(zip_path); !ok) return std::unexpected(fmt::format("restore_backup failed: {}", ok.error()));
  if (!can_stat(zip_path)) return std::unexpected(fmt::format("backup file not found: {}", zip_path));
  return worded("restore_backup", storage::backup::restore_backup(zip_path));
}

}  // namespace commands::backup
