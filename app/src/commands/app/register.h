// The app's own commands: system, menus, permissions, the hardware gate, settings and provider keys,
// the proxy, the daemon status, the cloud account and analytics.
#pragma once

#include "shell/dispatch.h"

namespace commands {

// Adds the group's 33 commands to the table.
void register_app(shell::CommandTable& t);

}  // namespace commands
