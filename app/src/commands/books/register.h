// The index books' commands: clusters, folders, page and people indexes.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 20 commands to the table.
void register_books(shell::CommandTable& t);

}  // namespace commands
