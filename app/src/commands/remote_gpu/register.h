// The remote GPU's commands: Burstcell's state, location, warmth and configuration.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 6 commands to the table.
void register_remote_gpu(shell::CommandTable& t);

}  // namespace commands
