#include "migrations/tovrin_root_migration.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "log/log.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "storage/zip_io.h"

namespace tovrin_root_migration {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kTovrinRootMigrationTarget = "quorvane::tovrin_root_migration";

// `path` with the leading `prefix` removed, compared by whole components; none when it is not
// below (or equal to) the prefix.
std::optional<fsys::path> strip_prefix(const fsys::path& path, const fsys::path& prefix) {
  auto p = path.begin();
  for (auto q = prefix.begin(); q != prefix.end(); ++q, ++p)
    if (p == path.end() || *p != *q) return std::nullopt;
  fsys::path rest;
  for (; p != path.end(); ++p) rest /= *p;
  return rest;
}

}  // namespace

void run_tovrin_root_migration() {
  if (std::getenv("QUORVANE_MEETING_ROOT") != nullptr || std::getenv("QUORVANE_DATA_ROOT") != nullptr) return;
  const fsys::path home = storage::meetings::home_dir();
  if (home.empty() || home == ".") return;  // no home folder is known
  const fsys::path legacy = home / "Quorvane";
  const fsys::path current = home / "Tovrin";

  std::error_code ec;
  const auto legacy_status = fsys::symlink_status(legacy, ec);
  if (!ec && fsys::is_directory(legacy_status)) {
    std::error_code tec;
    const auto current_status = fsys::symlink_status(current, tec);
    if (!tec && fsys::exists(current_status)) {
      // The app keeps its memory, whisper notes and dossiers under the legacy name on purpose
      // (`~/Quorvane/memory`, …), so a legacy folder without a library of its own is not a second
      // data folder: only one that still holds meetings is worth a warning.
      std::error_code mec;
      if (fsys::is_directory(legacy / "meetings", mec))
        logging::warn(kTovrinRootMigrationTarget, "REQ-691: both data folders exist; leaving them untouched",
                      {{"legacy", legacy.string()}, {"new_root", current.string()}});
      else
        logging::debug(kTovrinRootMigrationTarget, "REQ-691: the legacy folder holds no meetings; nothing to move",
                       {{"legacy", legacy.string()}, {"new_root", current.string()}});
    } else if (std::error_code rec; fsys::rename(legacy, current, rec), rec) {
      logging::warn(kTovrinRootMigrationTarget, "REQ-691: could not rename the data folder; continuing on the legacy name",
                    {{"error", rec.message()}});
    } else {
      std::error_code lec;
      fsys::create_directory_symlink(current, legacy, lec);
      if (lec) logging::warn(kTovrinRootMigrationTarget, "REQ-691: could not leave the compatibility symlink", {{"error", lec.message()}});
      logging::info(kTovrinRootMigrationTarget, "REQ-691: data folder renamed", {{"from", legacy.string()}, {"to", current.string()}});
    }
  }

  if (!fsys::is_symlink(fsys::symlink_status(legacy, ec))) return;
  // Nothing to rewrite: no lock, no write (the common case).
  if (const auto c = storage::user_config::load(); !c.meeting_root || !strip_prefix(fsys::path(*c.meeting_root), legacy))
    return;
  std::string old_value, new_value;
  auto saved = storage::user_config::modify([&](types::UserConfig& config) {
    if (!config.meeting_root || config.meeting_root->empty()) return false;
    const auto rest = strip_prefix(fsys::path(*config.meeting_root), legacy);
    if (!rest) return false;
    old_value = *config.meeting_root;
    new_value = storage::zip_io::lossy_utf8((rest->empty() ? current : current / *rest).string());
    config.meeting_root = new_value;
    return true;
  });
  if (!saved) {
    logging::warn(kTovrinRootMigrationTarget, "REQ-691: could not rewrite meeting_root", {{"error", saved.error()}});
    return;
  }
  if (new_value.empty()) return;
  logging::info(kTovrinRootMigrationTarget, "REQ-691: rewrote configured meeting_root onto the new prefix",
                {{"from", old_value}, {"to", new_value}});
}

}  // namespace tovrin_root_migration
