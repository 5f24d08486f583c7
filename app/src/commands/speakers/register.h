// The speakers' commands: speaker lists, renaming, clips, voiceprints and contacts.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 28 commands to the table.
void register_speakers(shell::CommandTable& t);

}  // namespace commands
