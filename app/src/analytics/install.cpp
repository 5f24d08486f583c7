/*
 * Gives a configuration without an install id a new id and a consent default drawn from the locale
 * in the environment. The region is worked out first and then handed to a step that runs inside
 * the storage module's fill_in. A present id is the mark that this has been done, so id and
 * consent are set together or both left alone.
 */
#include "analytics/install.h"


#include <algorithm>
#include <array>
#include <cstdlib>

#include "log/log.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace analytics::region {
namespace {

// Compared byte for byte, so entries must stay two upper-case letters; the array size changes with
// the list.
constexpr std::array<std::string_view, 30> kEuEea = {
    "AT", "BE", "BG", "HR", "CY", "CZ", "DK", "EE", "FI", "FR", "DE", "GR", "HU", "IE", "IT",
    "LV", "LT", "LU", "MT", "NL", "PL", "PT", "RO", "SK", "SI", "ES", "SE", "IS", "LI", "NO",
};

// Plain range checks keep the result independent of the C locale and accept negative char values.
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::optional<std::string> system_locale() {
  // The first non-empty variable decides even when it names no region: LC_ALL=C with LANG=de_DE
  // gives "C", hence an unknown region.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string_view s(v);
    // find gives npos when the mark is absent, and substr then keeps everything.
    // "de_DE.UTF-8@euro" becomes "de_DE.UTF-8", then "de_DE".
    s = s.substr(0, s.find('@'));
    s = s.substr(0, s.find('.'));
    if (!text::valid_utf8(s)) return std::nullopt;
    return std::string(s);
  }
  return std::nullopt;
}

std::optional<std::string> detect_mac_region() {
  auto locale = system_locale();
  if (!locale) return std::nullopt;
  const std::string trimmed = text::trim(*locale);
  if (trimmed.empty()) return std::nullopt;
  return parse_region_from_locale(trimmed);
}

std::optional<std::string> parse_region_from_locale(std::string_view locale) {
  locale = locale.substr(0, locale.find('@'));
  if (locale.find_first_of("_-") == std::string_view::npos) return std::nullopt;
  bool first = true;
  while (true) {
    const auto cut = locale.find_first_of("_-");
    const std::string_view seg = locale.substr(0, cut);
    // The first segment is the language and may itself have two letters, so it is passed over. In
    // "zh_Hant_TW", "zh" is skipped, "Hant" is too long and "TW" is returned; "es-419" gives none.
    if (!first && seg.size() == 2 && ascii_letter(seg[0]) && ascii_letter(seg[1]))
      return std::string{upper(seg[0]), upper(seg[1])};
    first = false;
    if (cut == std::string_view::npos) return std::nullopt;
    locale.remove_prefix(cut + 1);
  }
}

bool is_eu_or_unknown(const std::optional<std::string>& region) {
  if (!region) return true;
  std::string r = *region;
  std::ranges::transform(r, r.begin(), upper);
  return std::ranges::find(kEuEea, r) != kEuEea.end();
}

}  // namespace analytics::region

namespace analytics::install {
bool resolve_first_run(types::UserConfig& config, const std::optional<std::string>& region) {
  if (config.analytics_install_id) return false;
  config.analytics_install_id = storage::user_config::new_install_id();
  config.analytics_enabled = !region::is_eu_or_unknown(region);
  return true;
}

types::UserConfig ensure_first_run_resolved() {
  const auto region = region::detect_mac_region();
  // Copied out of the callback so that the values outlive a failed save; still empty afterwards if
  // the callback never ran.
  std::optional<types::UserConfig> resolved;
  // Under the settings lock, on the file as it is: a consent chosen before the first start came
  // with an install id (set_analytics_enabled gives one), so it is never replaced here.
  auto saved = storage::user_config::fill_in([&](types::UserConfig& config) {
    const bool changed = resolve_first_run(config, region);
    resolved = config;
    return changed;
  });
  if (!saved) {
    if (!resolved) {  // the file was never reached: resolve what a load gives
      resolved = storage::user_config::load();
      resolve_first_run(*resolved, region);
    }
    logging::warn("quorvane::analytics::install", "REQ-332: failed to persist analytics install id / consent default",
                  {{"error", saved.error()}});
    return *resolved;  // the values serve this run only
  }
  return *saved;
}

}  // namespace analytics::install
