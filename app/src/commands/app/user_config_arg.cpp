/*
 * Takes the settings record out of a command's payload: looks up the key, picks the reader by the
 * value's JSON form and turns either failure into one error text.
 */
#include "commands/app/user_config_arg.h"

#include <fmt/format.h>

#include "json/record.h"
#include "storage/user_config.h"

namespace ipc {

std::expected<types::UserConfig, std::string> command_arg_user_config(const json::Value& payload,
                                                                      std::string_view command, std::string_view key) {
  const json::Value* v = payload.find(key);
  // Only an absent key ends here; a key present with null goes on to the reader.
  if (v == nullptr) return std::unexpected(fmt::format("command {} missing required key {}", command, key));
  auto cfg = v->is_array() ? storage::user_config::visit_user_config_seq(*v) : json::from_value<types::UserConfig>(*v);
  if (!cfg) return std::unexpected(fmt::format("invalid args `{}` for command `{}`: {}", key, command, cfg.error().text()));
  return std::move(*cfg);
}

}  // namespace ipc
