// The settings record taken from a command's invoke payload.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/value.h"
#include "types/user_config.h"

namespace ipc {

// Reads the argument `key` of `command` from the payload as a UserConfig (object or array form).
// Errors are the shell's: "command <command> missing required key <key>" and
// "invalid args `<key>` for command `<command>`: <reader error>".
std::expected<types::UserConfig, std::string> command_arg_user_config(const json::Value& payload,
                                                                      std::string_view command = "set_user_config",
                                                                      std::string_view key = "config");

}  // namespace ipc
