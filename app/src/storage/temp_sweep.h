// The temporary files a killed writer leaves behind (a save cut short between its write and its
// rename), removed at start-up.
#pragma once

#include <chrono>
#include <cstddef>

#include "fs/fs.h"

namespace storage::temp_sweep {

// Writers that stopped longer ago than this are not mid-write.
inline constexpr std::chrono::seconds kMinAge = fs::kStaleTempAge;

// Removes our own stale temporary files (fs::remove_stale_temp_files) from the configuration
// folder, the backups and archive folders, the meetings root and each meeting folder, the
// whispers root and each whisper folder, and the stages of imports that were killed
// (meetings::remove_abandoned_import_stages); returns how many went. Other files, and those of writers still running, are left alone.
std::size_t remove_stale_temp_files(std::chrono::seconds min_age = kMinAge);

}  // namespace storage::temp_sweep
