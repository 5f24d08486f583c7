// The endpoint layer of the account's remote GPU gateway: burstcell-endpoints.account.json in the
// configuration folder, carrying the session token as its key, readable by its owner only. Written
// at sign-in, removed when the session ends. The gateway's address is the setting
// QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL; with none set no layer is written.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace account::gateway_config {

std::filesystem::path layer_path();
std::expected<void, std::string> write_gateway_layer(std::string_view token);
std::expected<void, std::string> clear_gateway_layer();

}  // namespace account::gateway_config
