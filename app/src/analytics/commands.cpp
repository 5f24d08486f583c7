/*
 * Checks what the front end asks for and passes it on: a launch event to the running service,
 * consent to the stored configuration and then the service, a new install id to the configuration
 * alone.
 */
#include "analytics/commands.h"

#include <fmt/format.h>

#include "storage/user_config.h"

namespace analytics::commands {

std::expected<void, std::string> analytics_track(const AnalyticsHandle& handle, const std::string& name,
                                                 const json::Value& props) {
  if (name != "app_launched")
    return std::unexpected(
        fmt::format("analytics_track: unsupported event name '{}' — Wave 1 only accepts 'app_launched'", name));
  auto read = json::value_to_app_launched_props(props);
  if (!read) return std::unexpected(fmt::format("analytics_track: invalid props for '{}': {}", name, read.error().message));
  const std::pair<std::string_view, const std::string*> texts[] = {
      {"app_version", &read->app_version}, {"os_version", &read->os_version},
      {"mac_model", &read->mac_model},     {"locale", &read->locale}};
  // size() counts bytes, so text outside ASCII reaches the limit with fewer characters. Exactly
  // 256 bytes still pass.
  for (const auto& [key, value] : texts)
    if (value->size() > kMaxTextProp)
      return std::unexpected(fmt::format("analytics_track: invalid props for '{}': `{}` is longer than {} bytes", name,
                                         key, kMaxTextProp));
  // Success means the event was valid. Without consent the service drops it, and the caller gets
  // no error.
  handle.track(std::move(*read));
  return {};
}

std::expected<void, std::string> set_analytics_enabled(const AnalyticsHandle& handle, bool enabled) {
  // A failed save returns before the service is told, so it keeps following the consent that is
  // still stored.
  if (auto saved = storage::user_config::update_analytics_enabled(enabled); !saved)
    return std::unexpected(saved.error());
  handle.set_enabled(enabled);
  return {};
}

std::expected<std::string, std::string> reset_analytics_install_id() {
  auto saved = storage::user_config::regenerate_analytics_install_id();
  if (!saved) return std::unexpected(saved.error());
  return saved->analytics_install_id.value_or("");
}

bool get_analytics_enabled() { return storage::user_config::load().analytics_enabled; }

}  // namespace analytics::commands
