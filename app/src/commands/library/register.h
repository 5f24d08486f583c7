// The meeting library's commands: meetings, import, reprocessing, viewed marks, maintenance, backups
// and cold-tier archives, the demo pack, transcript replace, to-dos and the profile name, the
// dictionary, the processing queue, the active corpus, PDF export and audio editing.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 47 commands to the table.
void register_library(shell::CommandTable& t);

}  // namespace commands
