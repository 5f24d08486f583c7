// The plugin commands the front end is granted beyond the dialog, opener, file-system, updater
// and process stand-ins: application information, events and paths answer as the platform does;
// a command that needs a window, a menu bar, a tray or an image on screen answers that it is not
// available without a window. Used by the plugin stand-ins only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "shell/app.h"

namespace shell::plugin_args {

// A key of the call's JSON arguments; none when missing (or the payload is raw bytes).
const json::Value* arg(const InvokeMessage& m, std::string_view key);
// A text argument, or the shell's missing-key or invalid-type text.
std::expected<std::string, std::string> text_arg(const InvokeMessage& m, std::string_view key);
// An unsigned integer argument ("u32", "u64" name the expected type), or the shell's texts.
std::expected<std::uint64_t, std::string> uint_arg(const InvokeMessage& m, std::string_view key, std::string_view type);

}  // namespace shell::plugin_args

namespace shell::windowless {

// Answers `m` when the command is one of these; false (nothing sent) otherwise.
bool run(std::string_view plugin, std::string_view name, InvokeMessage& m, const AppHandle& app,
         const PluginOptions& options);

// "plugin:<p>|<c> is not available without a window".
std::string not_available(std::string_view key);

}  // namespace shell::windowless
