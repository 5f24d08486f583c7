// The asking commands: asking and rewriting, the memory store and recall, dossiers and connection
// tests.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 21 commands to the table.
void register_ask(shell::CommandTable& t);

}  // namespace commands
