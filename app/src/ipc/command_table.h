// Every front-end command: name, sync or async, and the arguments in parameter order with their
// camelCase keys and kinds, each declared on its line in its group's commands/<group>/register.cpp
// and given its body there with `.with(...)`. Each wrapper is generated from its line; a line
// without a body takes its arguments exactly as declared and answers "not_implemented: <name>".
#pragma once

#include <memory>
#include <vector>

#include "shell/dispatch.h"

namespace ipc {

// The 272 commands, built anew on each call (start-up calls it once).
std::vector<std::unique_ptr<shell::Command>> command_table();

}  // namespace ipc
