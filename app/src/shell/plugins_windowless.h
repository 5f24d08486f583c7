// The plugin commands the front end is granted beyond the dialog, opener, file-system, updater
// and process stand-ins: application information, events and paths answer as the platform does;
// a command that needs a window, a menu bar, a tray or an image on screen answers that it is not
// available without a window. Used by the plugin stand-ins only.
#pragma once

#include <string_view>

#include "shell/app.h"

namespace shell::windowless {

// Answers `m` when the command is one of these; false (nothing sent) otherwise.
bool run(std::string_view plugin, std::string_view name, InvokeMessage& m, const AppHandle& app,
         const PluginOptions& options);

// "plugin:<p>|<c> is not available without a window".
std::string not_available(std::string_view key);

}  // namespace shell::windowless
