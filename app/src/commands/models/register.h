// The model commands: downloads, listings, provisioning and the local engine's status.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 16 commands to the table.
void register_models(shell::CommandTable& t);

}  // namespace commands
