// What the running process holds about its library beside the stored files: the corpus it shows,
// and the hidden stages imports build their meeting folders in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

#include "types/user_config.h"  // ActiveCorpus

namespace storage::meetings {

// The corpus this process shows, "real" until set_active_corpus switches it; meeting_root
// follows it. It is held here and not in user.json, whose loading always resets the stored
// choice to "real": the demo corpus lasts until it is switched back or the process ends.
types::ActiveCorpus active_corpus();
void set_active_corpus(types::ActiveCorpus corpus);

// An import builds its meeting folder under "<prefix><pid>-<id>" in the meetings root and renames
// it into place when done; a name starting with "." keeps it out of every listing meanwhile.
inline constexpr std::string_view kImportStagePrefix = ".quorvane-import-";
std::filesystem::path import_stage_path(const std::filesystem::path& root, std::string_view id);
// Removes the stages of imports whose process is gone (killed mid-import); returns how many.
// Stages of a process still running are left to it.
std::size_t remove_abandoned_import_stages();

}  // namespace storage::meetings
