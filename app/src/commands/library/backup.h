// Bodies of the backup commands: each runs its store operation and words a failure as
// "<command> failed: <error>"; restore and manifest reading first check that the file is there.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"

#include "storage/backup.h"

namespace commands::backup {

// An absent flag means audio is included.
std::expected<storage::backup::BackupResult, std::string> create_backup(std::optional<bool> include_audio);
std::expected<storage::backup::BackupSizeEstimate, std::string> estimate_backup_size();
// "file not found: <path>" when the path cannot be looked up.
std::expected<storage::backup::BackupManifestSummary, std::string> parse_backup_manifest(const std::string& zip_path);
// "backup file not found: <path>" when the path cannot be looked up.
std::expected<storage::backup::RestoreResult, std::string> restore_backup(const std::string& zip_path);

}  // namespace commands::backup

namespace commands::backup {

// The reply of archive_eligible: the meetings classified cold and the bytes archiving them takes.
struct ArchiveEligible {
  std::vector<std::string> meeting_ids;
  std::uint64_t estimated_bytes = 0;
};

}  // namespace commands::backup

template <>
struct json::Record<commands::backup::ArchiveEligible> {
  using T = commands::backup::ArchiveEligible;
  static constexpr std::string_view name = "ArchiveEligible";
  static constexpr auto fields = std::tuple{
      json::required("meeting_ids", &T::meeting_ids),
      json::required("estimated_bytes", &T::estimated_bytes),
  };
};
