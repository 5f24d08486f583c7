// The K7 recorder's commands: devices, files, sync, pairing, skimlets, previews and firmware; the
// bodies stay in the recorder areas (k7, k7audio, firmware_check), so this group is declarations only.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 28 commands to the table.
void register_recorder(shell::CommandTable& t);

}  // namespace commands
