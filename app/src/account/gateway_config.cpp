/*
 * Builds a small JSON endpoint document around the session token and puts it in the configuration
 * folder, or deletes it again. Both operations find the file through the same path function, so
 * what one writes the other removes, and both report failure as text that names the file.
 */
#include "account/gateway_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "fs/fs.h"
#include "json/value.h"
#include "json/writer.h"
#include "storage/user_config.h"

namespace account::gateway_config {
namespace {
constexpr std::string_view kName = "burstcell-endpoints.account.json";
}

std::filesystem::path layer_path() { return storage::user_config::config_dir() / kName; }

std::expected<void, std::string> write_gateway_layer(std::string_view token) {
  const char* url = std::getenv("QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL");
  // An unset and an empty variable count alike; returning here leaves an earlier layer file as it
  // was.
  if (url == nullptr || *url == '\0')
    return std::unexpected("write burstcell-endpoints.account.json: QUORVANE_BURSTCELL_ACCOUNT_GATEWAY_URL is not set");
  json::Object region{{"url", json::Value(std::string(url))}, {"label", json::Value(std::string("Burstcell gateway (account)"))}};
  json::Object root{{"default_region", json::Value(std::string("us"))},
                    {"endpoints", json::Value(json::Object{{"us", json::Value(std::move(region))}})},
                    {"api_key", json::Value(std::string(token))}};
  const std::string text = json::write_pretty(json::Value(std::move(root)));
  const auto path = layer_path();
  // A bare file name has no parent, which would hand create_private_dirs an empty path.
  if (!path.has_parent_path()) return std::unexpected("write burstcell-endpoints.account.json: dest has no parent dir");
  if (auto made = fs::create_private_dirs(path.parent_path()); !made)
    return std::unexpected("write burstcell-endpoints.account.json: " + made.error());
  // A uniquely named temporary file, private from creation and removed on any failure.
  if (auto w = fs::atomic_write(path, text, fs::FileMode::private_file); !w)
    return std::unexpected("write burstcell-endpoints.account.json: " + w.error());
  return {};
}

std::expected<void, std::string> clear_gateway_layer() {
  std::error_code ec;
  // With the error_code overload a missing file is no error, so clearing twice succeeds.
  std::filesystem::remove(layer_path(), ec);
  if (ec) return std::unexpected("remove burstcell-endpoints.account.json: " + ec.message());
  return {};
}

}  // namespace account::gateway_config
