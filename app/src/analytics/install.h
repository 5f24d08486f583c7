// The anonymous install id and the consent default of the first run, chosen by region: off in
// the EU and EEA and wherever the region is unknown, on elsewhere. Later runs change neither.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "types/user_config.h"

namespace analytics::region {

// The user's locale as the system gives it: LC_ALL, then LC_MESSAGES, then LANG (the first set
// and not empty), with its ".charset" and "@modifier" cut off; none when all are unset.
std::optional<std::string> system_locale();
// The region of the system locale; none when it names none ("C", "POSIX", "en", garbage).
std::optional<std::string> detect_mac_region();
// The first segment after the language that is two ASCII letters, upper-cased; text after "@"
// is ignored, segments split at "_" and "-".
std::optional<std::string> parse_region_from_locale(std::string_view locale);
// True for no region and for the 27 EU states, Iceland, Liechtenstein and Norway.
bool is_eu_or_unknown(const std::optional<std::string>& region);

}  // namespace analytics::region

namespace analytics::install {

// On a configuration without an install id (an empty one counts as an id): a new id, and consent
// from the region. True when it changed the configuration. A consent the user set before the
// first start came with an id (storage::user_config::update_analytics_enabled gives one).
bool resolve_first_run(types::UserConfig& config, const std::optional<std::string>& region);
// Resolves the first run on user.json as it is, under the settings lock, and saves when that
// changed it (a failed save is logged and the values serve this run only); returns the
// configuration.
types::UserConfig ensure_first_run_resolved();

}  // namespace analytics::install
