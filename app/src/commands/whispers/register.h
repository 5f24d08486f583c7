// The whisper notes' commands: whisper notes and their labels.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 14 commands to the table.
void register_whispers(shell::CommandTable& t);

}  // namespace commands
