// Which Burstcell endpoint the app's side jobs talk to: the user's file, a signed remote copy the
// app keeps fresh, or the default shipped beside the executable. The files give the URL; the key
// comes only from the user's file or the keychain item "quorvane-runpod", never from a shipped
// or downloaded file.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace commands::burstcell {

// An environment setting, or `fallback` when it is unset or empty.
std::string setting(const char* name, std::string_view fallback);

struct BurstcellEndpoint {
  std::string url;      // base URL, no trailing "/openai/v1", "/openai" or "/"
  std::string api_key;  // never logged
};

// The base URL of the default region's endpoint in an endpoints object, or none.
std::optional<std::string> endpoint_url(const json::Value& endpoints);

// One endpoints file: its URL and the key (its own "api_key" when `own_key`, else none, then the
// keychain when `keychain` is set). None when the file, its URL or a key is missing.
std::optional<BurstcellEndpoint> load_config_file(const std::filesystem::path& path, bool keychain);

// The first complete layer: user file, remote cache, resource default.
std::expected<BurstcellEndpoint, std::string> resolve_config();

// The body of a URL (8 s to connect, 20 s in all), or an error text. Raising `cancel` ends it.
std::expected<std::string, std::string> fetch_url(const std::string& url, const std::atomic<bool>* cancel = nullptr);

// Downloads the remote configuration and its signature from each base in turn and installs the
// first one that verifies and has a URL: true; false when none did.
std::expected<bool, std::string> refresh_burstcell_remote_config(const std::atomic<bool>* cancel = nullptr);
// The command: the refresh's result, false on an error.
bool refresh_remote_config_command();
// At launch, on a thread of background() (burstcell_remote.h): the refresh and its outcome in
// the log.
void spawn_launch_refresh();

std::filesystem::path user_file();          // <config>/burstcell-endpoints.json
std::filesystem::path remote_cache_file();  // <config>/burstcell-endpoints.remote.json

}  // namespace commands::burstcell
