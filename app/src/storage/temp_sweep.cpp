/*
 * Adds up what one sweep after another removed and returns the sum. The meeting and whisper
 * folders are listed afresh on each call, and each is swept separately from its root.
 */
#include "storage/temp_sweep.h"

#include "fs/fs.h"
#include "log/log.h"
#include "storage/backup.h"
#include "storage/cold_tier.h"
#include "storage/library_state.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "storage/whispers.h"

namespace storage::temp_sweep {

std::size_t remove_stale_temp_files(std::chrono::seconds min_age) {
  std::size_t removed = fs::remove_stale_temp_files(user_config::config_dir(), min_age);
  removed += fs::remove_stale_temp_files(backup::backups_dir(), min_age);
  removed += fs::remove_stale_temp_files(cold_tier::archive_dir(), min_age);
  removed += fs::remove_stale_temp_files(meetings::meeting_root(), min_age);
  for (const auto& m : meetings::list_meeting_dirs()) removed += fs::remove_stale_temp_files(m.path, min_age);
  // A recorder's whisper note is pulled into the whispers root before it gets its folder.
  removed += fs::remove_stale_temp_files(whispers::whisper_root(), min_age);
  for (const auto& w : whispers::list_whisper_dirs()) removed += fs::remove_stale_temp_files(w, min_age);
  // Takes no age, so a caller's min_age has no bearing on which stages go.
  removed += meetings::remove_abandoned_import_stages();
  // Logged only when something went, so an ordinary start adds no line.
  if (removed > 0) logging::info("quorvane::storage::temp_sweep", "startup: stale temporary files removed", {{"count", removed}});
  return removed;
}

}  // namespace storage::temp_sweep
