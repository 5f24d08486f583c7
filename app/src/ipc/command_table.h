// The one declaration of every front-end command: name, sync or async, and the arguments in
// parameter order with their camelCase keys and kinds. Each wrapper is generated from its line.
// A command whose area is not built yet takes its arguments exactly as declared and answers
// "not_implemented: <name>"; the area gives it its body with `.with(...)` on its line.
#pragma once

#include <memory>
#include <vector>

#include "shell/dispatch.h"

namespace ipc {

// The 272 commands, built anew on each call (start-up calls it once).
std::vector<std::unique_ptr<shell::Command>> command_table();

}  // namespace ipc
