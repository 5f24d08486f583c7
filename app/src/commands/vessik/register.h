// The Vessik Q9's commands: the device link, capture, pushes and its content-addressed store.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 30 commands to the table.
void register_vessik(shell::CommandTable& t);

}  // namespace commands
