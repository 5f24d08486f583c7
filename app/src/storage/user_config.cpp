#include "storage/user_config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "fs/change_watch.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "json/record.h"
#include "log/log.h"
#include "proc/proc.h"
#include "runtime/turn.h"
#include "storage/file_lock.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace storage::user_config {
namespace {

constexpr std::string_view kUserConfigTarget = "quorvane::storage::user_config";
constexpr std::string_view kLockName = "user.json.lock";

// Which file a kept copy was read from: an atomic rename makes a new inode, an edit in place a new
// change time (which, unlike the size and modification time, no edit can keep or set back).
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  nlink_t links = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp stamp_of(const struct stat& st) {
  return Stamp{true, st.st_dev, st.st_ino, st.st_size,
               static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec, st.st_nlink};
}

Stamp stamp_path(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return stamp_of(st);
}

struct Kept {
  std::filesystem::path path;
  Stamp stamp;
  types::UserConfig config;
  bool from_file = false;  // read from (or written to) the file, not defaults
  // `config` as the get_user_config reply writes it, once a read has wanted it.
  std::shared_ptr<const std::string> reply_json;
};

std::mutex g_cache_lock;
std::optional<Kept> g_cache;
// Tells, under g_cache_lock, whether the file is still the one the kept copy was checked against,
// so most loads need not look at the file at all.
fs::ChangeWatch g_watch;
// When the last look (at the watch, or at the file) that found the kept copy current began; none
// once the copy or the watch's confirmation was replaced. Under g_cache_lock.
std::optional<runtime::turn::Clock::time_point> g_looked_at;

// True when the kept copy is of `path` and still the file's. Called with g_cache_lock held.
bool kept_is_current(const std::filesystem::path& path) {
  if (!g_cache || g_cache->path.native() != path.native()) return false;
  // The watch sees the names on the way to the file, not the file's other names: a file with
  // another link is looked at every time.
  if (g_cache->stamp.links <= 1) {
    // A read in a turn of the main thread (many settings reads in a row, one per call) needs no
    // look of its own once one began after the turn did: every call of the turn was made before
    // that look, so whatever changed before the call had been reported to it.
    const auto turn = runtime::turn::began();
    if (turn && g_looked_at && *g_looked_at >= *turn) return true;
    const auto look = runtime::turn::Clock::now();
    if (g_watch.unchanged(path)) {
      g_looked_at = look;
      return true;
    }
  }
  g_looked_at.reset();
  const auto look = runtime::turn::Clock::now();
  g_watch.arm(path);  // before the look, so a change after it is reported
  if (g_cache->stamp != stamp_path(path)) return false;
  g_watch.confirm();
  if (g_cache->stamp.links <= 1) g_looked_at = look;
  return true;
}

// config_path() is built from the environment (and, without HOME, the password database) each
// time; every settings read needs it, so the last one is kept while the variables it came from
// stay as they were.
struct KeptPath {
  std::optional<std::string> user_home, home;
  std::shared_ptr<const std::filesystem::path> path;
};
std::mutex g_path_lock;
std::optional<KeptPath> g_path;

std::shared_ptr<const std::filesystem::path> current_config_path() {
  const char* user_home = std::getenv("QUORVANE_USER_HOME");
  const char* home = std::getenv("HOME");
  auto same = [](const std::optional<std::string>& kept, const char* now) { return now ? kept && *kept == now : !kept; };
  {
    std::lock_guard lock(g_path_lock);
    if (g_path && same(g_path->user_home, user_home) && same(g_path->home, home)) return g_path->path;
  }
  auto path = std::make_shared<const std::filesystem::path>(config_path());
  std::lock_guard lock(g_path_lock);
  g_path = KeptPath{user_home ? std::optional<std::string>(user_home) : std::nullopt,
                    home ? std::optional<std::string>(home) : std::nullopt, path};
  return path;
}

enum class Found { absent, unreadable, unparsable, parsed };

struct OnDisk {
  Found found = Found::absent;
  Stamp stamp;
  types::UserConfig config;  // normalised; the defaults unless parsed
};

// Whether the kept copy was checked against this very state of the file: the read that kept it
// has told of a file that does not read or parse already.
bool kept_has_seen(const std::filesystem::path& path, const Stamp& stamp) {
  std::lock_guard lock(g_cache_lock);
  return g_cache && g_cache->path == path && g_cache->stamp == stamp;
}

// Reads the file through one descriptor, so the stamp is that of the bytes read. With
// `quiet_if_seen` (a save's own read) a broken file the kept copy has seen as it is now is not
// warned of again: one warning per read of the settings.
OnDisk read_disk(const std::filesystem::path& path, bool quiet_if_seen = false) {
  OnDisk out;
  out.config = types::UserConfig::default_();
  if (!(out.stamp = stamp_path(path)).exists) {
    normalize(out.config);
    return out;
  }
  auto unreadable = [&](std::string error) {
    if (!quiet_if_seen || !kept_has_seen(path, out.stamp))
      logging::warn(kUserConfigTarget, "user.json unreadable; falling back to defaults", {{"path", path.string()}, {"error", error}});
    out.found = Found::unreadable;
    normalize(out.config);
    return out;
  };
  proc::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unreadable(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(std::strerror(errno));
  out.stamp = stamp_of(st);
  auto text = fs::read_descriptor(fd.get(), SIZE_MAX);
  if (!text) return unreadable(text.error());
  if (auto parsed = types::deserialize_user_config_json(*text); !parsed) {
    if (!quiet_if_seen || !kept_has_seen(path, out.stamp))
      logging::warn(kUserConfigTarget, "user.json failed to parse; falling back to defaults",
                    {{"path", path.string()}, {"error", parsed.error().text()}});
    out.found = Found::unparsable;
  } else {
    out.config = std::move(*parsed);
    out.found = Found::parsed;
  }
  normalize(out.config);
  return out;
}

// Keeps what was read. A file that became unreadable or unparsable while this process held
// settings read from it (a hand edit gone wrong) does not throw them away: the last settings read
// stay in use, and the next save writes them back (keeping the broken file aside).
types::UserConfig keep(const std::filesystem::path& path, const OnDisk& disk) {
  std::lock_guard lock(g_cache_lock);
  const bool broken = disk.found == Found::unreadable || disk.found == Found::unparsable;
  if (broken && g_cache && g_cache->path == path && g_cache->from_file) {
    if (g_cache->stamp != disk.stamp)
      logging::warn(kUserConfigTarget, "user.json: the settings last read stay in use", {{"path", path.string()}});
    g_cache->stamp = disk.stamp;
    g_watch.forget();
    g_looked_at.reset();
    return g_cache->config;
  }
  g_cache = Kept{path, disk.stamp, disk.config, disk.found == Found::parsed, nullptr};
  g_watch.forget();
  g_looked_at.reset();
  return disk.config;
}

std::string time_for_file_name() {
  std::string t = meetings::iso8601_now();  // YYYY-MM-DDTHH:MM:SSZ
  for (char& c : t)
    if (c == ':') c = '-';
  return t;
}

// Keeps a user.json that does not parse as user.json.corrupt-<time>, so a save never destroys
// settings the user may still want to recover by hand.
void keep_unparsable(const std::filesystem::path& path) {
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
  const auto path = current_config_path();
  {
    std::lock_guard lock(g_cache_lock);
    if (kept_is_current(*path)) return g_cache->config;
  }
  return keep(*path, read_disk(*path));
}

std::string load_reply_json() {
  const auto path = current_config_path();
  {
    std::lock_guard lock(g_cache_lock);
    if (kept_is_current(*path)) {
      if (!g_cache->reply_json)
        g_cache->reply_json = std::make_shared<const std::string>(types::serialize_user_config_compact(g_cache->config));
      return *g_cache->reply_json;
    }
  }
  return types::serialize_user_config_compact(keep(*path, read_disk(*path)));
}

namespace {
std::expected<types::UserConfig, std::string> modify_file(const std::function<bool(types::UserConfig&)>& change,
                                                          bool over_broken_file) {
  const std::filesystem::path path = config_path();
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty()) return std::unexpected(fmt::format("user.json has no parent dir: {}", path.string()));
  if (auto made = fs::create_private_dirs(dir); !made)
    return std::unexpected(fmt::format("create config dir {}: {}", dir.string(), made.error()));
  std::lock_guard update(UPDATE_LOCK);
  auto file_lock = FileLock::take(dir / kLockName, settings_lock_wait());
  if (!file_lock) return std::unexpected(file_lock.error());
  const OnDisk disk = read_disk(path, true);
  types::UserConfig config = keep(path, disk);
  if (!change(config)) return config;
  // A value the app fills in by itself (an id, a default) is never worth the user's own file: over
  // a file that does not read or parse, the change serves this run only and the file stays as it is.
  if (!over_broken_file && (disk.found == Found::unparsable || disk.found == Found::unreadable))
    return std::unexpected(fmt::format("user.json does not parse; left as it is: {}", path.string()));
  types::UserConfig stored = config;
  normalize(stored);
  std::string bytes = types::serialize_user_config_pretty(stored);
  if (disk.found == Found::unparsable) keep_unparsable(path);
  if (auto w = fs::atomic_write(path, bytes); !w) return std::unexpected(fmt::format("write user.json: {}", w.error()));
  // Still under the lock: no other save can have replaced the file since the rename.
  {
    std::lock_guard lock(g_cache_lock);
    g_cache = Kept{path, stamp_path(path), std::move(stored), true, nullptr};
    g_watch.forget();
    g_looked_at.reset();
  }
  return config;
}
}  // namespace

std::expected<types::UserConfig, std::string> modify(const std::function<bool(types::UserConfig&)>& change) {
  return modify_file(change, true);
}

std::expected<types::UserConfig, std::string> fill_in(const std::function<bool(types::UserConfig&)>& change) {
  return modify_file(change, false);
}

std::expected<void, std::string> save(const types::UserConfig& config) {
  auto r = modify([&](types::UserConfig& c) {
    c = config;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void set_lock_wait_for_testing(std::chrono::milliseconds wait) { set_settings_lock_wait_for_testing(wait); }

std::string new_install_id() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

namespace {

template <class F>
std::expected<types::UserConfig, std::string> update(F&& set) {
  return modify([&](types::UserConfig& c) {
    set(c);
    return true;
  });
}
}  // namespace

std::expected<types::UserConfig, std::string> update_meeting_root(std::string path) {
  return update([&](types::UserConfig& c) { c.meeting_root = std::move(path); });
}
std::expected<types::UserConfig, std::string> update_analytics_enabled(bool enabled) {
  return update([&](types::UserConfig& c) {
    c.analytics_enabled = enabled;
    // A choice made before the first start is the user's: with the install id in place, the first
    // start's region default never replaces it.
    if (!c.analytics_install_id) c.analytics_install_id = new_install_id();
  });
}
std::expected<types::UserConfig, std::string> update_name(std::string name) {
  return update([&](types::UserConfig& c) { c.name = std::move(name); });
}
std::expected<types::UserConfig, std::string> regenerate_analytics_install_id() {
  return update([](types::UserConfig& c) { c.analytics_install_id = new_install_id(); });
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
  {
    std::lock_guard lock(g_path_lock);
    g_path.reset();
  }
  std::lock_guard lock(g_cache_lock);
  g_cache.reset();
  g_watch.forget();
  g_looked_at.reset();
}

}  // namespace storage::user_config
