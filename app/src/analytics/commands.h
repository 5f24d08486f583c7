// The front end's hold on usage analytics: record "app_launched", switch consent, replace the
// install id, read the consent back.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "analytics/service.h"
#include "json/value.h"

namespace analytics::commands {

// Text props longer than this are refused, so no line of the queue or upload grows unbounded.
inline constexpr std::size_t kMaxTextProp = 256;

// Only "app_launched", with exactly its five props; checked before consent is looked at.
std::expected<void, std::string> analytics_track(const AnalyticsHandle& handle, const std::string& name,
                                                 const json::Value& props);
// user.json first; only once it is saved the flag follows and, on withdrawal, the queue empties.
std::expected<void, std::string> set_analytics_enabled(const AnalyticsHandle& handle, bool enabled);
// A new id in user.json; the running service keeps the id it started with.
std::expected<std::string, std::string> reset_analytics_install_id();
bool get_analytics_enabled();

}  // namespace analytics::commands
