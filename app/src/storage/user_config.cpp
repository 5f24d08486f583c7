#include "storage/user_config.h"

#include <uuid/uuid.h>

#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/record.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace storage::user_config {
namespace {

constexpr std::string_view kUserConfigTarget = "quorvane::storage::user_config";

std::mutex g_cache_lock;
std::optional<types::UserConfig> g_cache;
// The user.json that last failed to parse; the next save keeps it aside instead of overwriting it.
std::optional<std::filesystem::path> g_unparsable;

std::string time_for_file_name() {
  std::string t = meetings::iso8601_now();  // YYYY-MM-DDTHH:MM:SSZ
  for (char& c : t)
    if (c == ':') c = '-';
  return t;
}

// Keeps a user.json that does not parse as user.json.corrupt-<time>, so a save never destroys
// settings the user may still want to recover by hand.
void keep_unparsable(const std::filesystem::path& path) {
  std::optional<std::filesystem::path> marked;
  {
    std::lock_guard lock(g_cache_lock);
    marked.swap(g_unparsable);
  }
  if (!marked || *marked != path) return;
  auto text = fs::read_file(path);
  if (!text || types::deserialize_user_config_json(*text)) return;  // gone, or fixed meanwhile
  std::filesystem::path aside = path;
  aside += ".corrupt-" + time_for_file_name();
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec)
    logging::warn(kUserConfigTarget, "user.json: could not keep the unparsable file aside",
                  {{"path", path.string()}, {"error", ec.message()}});
  else
    logging::warn(kUserConfigTarget, "user.json: unparsable file kept aside", {{"path", aside.string()}});
}

template <class F>
std::expected<types::UserConfig, std::string> update(F&& set) {
  std::lock_guard lock(UPDATE_LOCK);
  types::UserConfig cfg = load();
  set(cfg);
  if (auto r = save(cfg); !r) return std::unexpected(r.error());
  return cfg;
}

}  // namespace

std::filesystem::path config_dir() {
  std::filesystem::path home;
  if (const char* h = std::getenv("QUORVANE_USER_HOME"); h && text::valid_utf8(h))
    home = h;
  else
    home = meetings::home_dir();
  return home / "Library" / "Application Support" / "Quorvane";
}

std::filesystem::path config_path() { return config_dir() / "user.json"; }

void normalize(types::UserConfig& c) {
  using types::BurstcellBackend;
  c.active_corpus = types::ActiveCorpus::real;
  c.debug_show_galaxy = false;
  c.debug_byok_enabled = false;
  c.workload_backends.clear();
  c.q9_data_source = types::DataSource::device;
  switch (c.burstcell_backend) {
    case BurstcellBackend::openai:
    case BurstcellBackend::claude:
    case BurstcellBackend::gemini:
      c.burstcell_backend = BurstcellBackend::tvrn4b;
      c.ai_engine_configured = true;
      break;
    case BurstcellBackend::runpod:
      if (!c.ai_engine_configured) {
        c.burstcell_backend = BurstcellBackend::tvrn4b;
        c.ai_engine_configured = true;
      }
      break;
    case BurstcellBackend::tvrn4b:
      c.ai_engine_configured = true;
      break;
    case BurstcellBackend::spark:
    case BurstcellBackend::self_hosted:
      break;
  }
}

types::UserConfig load() {
  {
    std::lock_guard lock(g_cache_lock);
    if (g_cache) return *g_cache;
  }
  const std::filesystem::path path = config_path();
  types::UserConfig cfg = types::UserConfig::default_();
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) {
    auto text = fs::read_file(path);
    if (!text) {
      logging::warn(kUserConfigTarget, "user.json unreadable; falling back to defaults",
                    {{"path", path.string()}, {"error", text.error()}});
    } else if (auto parsed = types::deserialize_user_config_json(*text); !parsed) {
      logging::warn(kUserConfigTarget, "user.json failed to parse; falling back to defaults",
                    {{"path", path.string()}, {"error", parsed.error().text()}});
      std::lock_guard lock(g_cache_lock);
      g_unparsable = path;
    } else {
      cfg = std::move(*parsed);
    }
  }
  normalize(cfg);
  std::lock_guard lock(g_cache_lock);
  g_cache = cfg;
  return cfg;
}

std::expected<void, std::string> save(const types::UserConfig& config) {
  types::UserConfig copy = config;
  normalize(copy);
  const std::filesystem::path path = config_path();
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(fmt::format("user.json has no parent dir: {}", path.string()));
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected(fmt::format("create config dir {}: {}", dir.string(), made.error()));
  std::string bytes = types::serialize_user_config_pretty(copy);
  keep_unparsable(path);
  if (auto w = fs::atomic_write(path, bytes); !w) return std::unexpected(fmt::format("write user.json: {}", w.error()));
  std::lock_guard lock(g_cache_lock);
  g_cache = std::move(copy);
  return {};
}

std::expected<types::UserConfig, std::string> update_meeting_root(std::string path) {
  return update([&](types::UserConfig& c) { c.meeting_root = std::move(path); });
}
std::expected<types::UserConfig, std::string> update_analytics_enabled(bool enabled) {
  return update([&](types::UserConfig& c) { c.analytics_enabled = enabled; });
}
std::expected<types::UserConfig, std::string> update_name(std::string name) {
  return update([&](types::UserConfig& c) { c.name = std::move(name); });
}
std::expected<types::UserConfig, std::string> regenerate_analytics_install_id() {
  return update([](types::UserConfig& c) {
    uuid_t id;
    uuid_generate_random(id);
    char text[37];
    uuid_unparse_lower(id, text);
    c.analytics_install_id = std::string(text);
  });
}
std::expected<types::UserConfig, std::string> update_active_corpus(types::ActiveCorpus corpus) {
  return update([&](types::UserConfig& c) { c.active_corpus = corpus; });
}
std::expected<types::UserConfig, std::string> update_calendar_enabled(bool enabled) {
  return update([&](types::UserConfig& c) { c.calendar_enabled = enabled; });
}

std::expected<types::UserConfig, json::Error> visit_user_config_seq(const json::Value& array) {
  if (!array.is_array())
    return std::unexpected(json::Error{json::message::invalid_type(json::describe::of(array), "struct UserConfig")});
  return json::from_value<types::UserConfig>(array);
}

void reset_cache_for_testing() {
  std::lock_guard lock(g_cache_lock);
  g_cache.reset();
  g_unparsable.reset();
}

}  // namespace storage::user_config
