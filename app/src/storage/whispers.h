// The whisper notes store: short voice notes kept apart from the meetings.
#pragma once

#include <filesystem>

namespace storage::whispers {

// QUORVANE_WHISPER_ROOT when set, else <home>/Quorvane/whispers (always the legacy-named folder).
std::filesystem::path whisper_root();

}  // namespace storage::whispers
