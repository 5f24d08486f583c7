// The live notes' commands: sessions, jots, anchors, drafts, recovery and sources; the bodies are the
// live-note area's own.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 17 commands to the table.
void register_livenote(shell::CommandTable& t);

}  // namespace commands
