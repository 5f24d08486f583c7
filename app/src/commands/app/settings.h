// Bodies of the settings commands.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "json/value.h"
#include "shell/json_text.h"
#include "types/user_config.h"

namespace commands {

// The stored settings, in the compact form of the get_user_config reply.
shell::JsonText get_user_config();

// Saves the settings; when the save succeeds and the spoken language or the CJK engine changed,
// the speech-recognition daemon is retargeted. The reply is null on success.
std::expected<json::Value, std::string> set_user_config(const types::UserConfig& config);

// How a changed language reaches the speech daemons; set by start-up once the supervisor runs.
void set_retarget_hook(std::function<void()> hook);

}  // namespace commands
