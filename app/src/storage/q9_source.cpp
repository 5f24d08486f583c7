#include "storage/q9_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "q9lib/client.h"
#include "q9lib/names.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace storage::q9_source {

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kQ9SourceTarget = "quorvane::storage::q9_source";
constexpr std::string_view kLegacyPrefix = "/q9demo/";

std::string q9_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// The cache folder's one lock: a store, a touch, an eviction and a cache read never overlap, so
// an eviction cannot pull a file from under a read that has just found it.
std::mutex& cache_lock() {
  static std::mutex m;
  return m;
}
// Journal writes and the replay's sweep: the sweep never takes a pair that is still being written
// for an orphan.
std::mutex& journal_lock() {
  static std::mutex m;
  return m;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string_view as_text(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The whole regular file at `path`, never through a symbolic link: none when there is nothing
// there to serve (missing, a link, a folder), else the bytes or the read error.
std::optional<std::expected<Bytes, std::string>> read_regular(const fsys::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return std::nullopt;
    return std::expected<Bytes, std::string>(std::unexpected(q9_os_error(errno)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  Bytes out(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() + 65536);
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return std::expected<Bytes, std::string>(std::unexpected(q9_os_error(e)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return std::expected<Bytes, std::string>(std::move(out));
}

bool is_in_flight(const fsys::path& p) {
  // A download on its way into the cache (the client's ".q9part", then ".q9fetch") and an atomic
  // write's temporary: not cache content, and never removed from under their writers.
  const std::string name = p.filename().string();
  return name.ends_with(".q9part") || name.ends_with(".q9fetch") || name.ends_with(".tmp");
}

std::expected<void, std::string> touch_unlocked(const fsys::path& path) {
  // The time is set directly rather than by rewriting the first byte, so an empty file (an empty
  // device file is a real one) gets its time too.
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(q9_os_error(errno));
  return {};
}

std::expected<void, std::string> evict_unlocked() {
  const std::uint64_t budget = static_cast<std::uint64_t>(user_config::load().q9_cache_max_mb) << 20;
  fsys::path dir = cache_path_for("__sentinel__").parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  (void)fsys::status(dir, ec);
  if (ec) return {};
  struct Record {
    fsys::path path;
    std::uint64_t size;
    timespec mtime;
  };
  std::vector<Record> records;
  std::uint64_t total = 0;
  fsys::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // gone since the listing (a finished download)
      return std::unexpected(q9_os_error(errno));
    }
    // Only regular files are cache entries: a link or a folder someone put here is left alone.
    if (!S_ISREG(st.st_mode) || is_in_flight(it->path())) continue;
    records.push_back({it->path(), static_cast<std::uint64_t>(st.st_size), st.st_mtim});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  if (ec) return std::unexpected(ec.message());
  if (total <= budget) return {};
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  const std::uint64_t need = total - budget;
  std::uint64_t released = 0;
  for (const auto& r : records) {
    if (released >= need) break;
    if (::unlink(r.path.c_str()) == 0) released += r.size;
  }
  logging::info(kQ9SourceTarget, "q9_source: LRU eviction completed", {{"released", released}, {"need", need}});
  return {};
}

std::expected<void, std::string> cache_store_unlocked(const std::string& name, std::span<const std::uint8_t> bytes) {
  const fsys::path path = cache_path_for(name);
  if (auto d = fs::create_private_dirs(path.parent_path()); !d) return std::unexpected(d.error());
  if (auto w = fs::atomic_write(path, as_text(bytes), fs::FileMode::private_file); !w) return std::unexpected(w.error());
  if (auto t = touch_unlocked(path); !t) return t;
  return evict_unlocked();
}

void drop_cached(const std::string& name) {
  std::lock_guard lk(cache_lock());
  if (::unlink(cache_path_for(name).c_str()) == 0)
    logging::info(kQ9SourceTarget, "q9_source: dropped cached copy the device did not take", {{"remote", name}});
}

// The journal's base names: nanoseconds since the epoch, 20 digits, so that names sort in
// queuing order. Called under the journal lock; a name already taken moves one on.
std::string next_base_name(const fsys::path& dir) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::uint64_t n = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  for (;; ++n) {
    const std::string base = fmt::format("{:020}", n);
    std::error_code e1, e2;
    if (!fsys::exists(fsys::symlink_status(dir / (base + ".meta"), e1)) &&
        !fsys::exists(fsys::symlink_status(dir / (base + ".bytes"), e2)))
      return base;
  }
}

std::expected<void, Q9SourceError> journal_push(const std::string& name, std::span<const std::uint8_t> bytes) {
  const fsys::path dir = pending_dir();
  if (auto d = fs::create_private_dirs(dir); !d) return std::unexpected(Q9SourceError::cache(d.error()));
  std::lock_guard lk(journal_lock());
  const std::string base = next_base_name(dir);
  // Each file appears whole or not at all, and the ".meta" only once its ".bytes" is in place:
  // a ".meta" always names a complete entry.
  if (auto w = fs::atomic_write(dir / (base + ".bytes"), as_text(bytes)); !w) return std::unexpected(Q9SourceError::cache(w.error()));
  if (auto w = fs::atomic_write(dir / (base + ".meta"), name); !w) return std::unexpected(Q9SourceError::cache(w.error()));
  logging::info(kQ9SourceTarget, "q9_source: queued (offline) — will flush on next connect", {{"remote", name}});
  return {};
}

std::size_t count_metas(const fsys::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (fsys::directory_iterator it(dir, ec); !ec && it != fsys::directory_iterator(); it.increment(ec))
    if (it->path().extension() == ".meta") ++n;
  return n;
}

std::mutex& override_lock() {
  static std::mutex m;
  return m;
}
std::optional<types::DataSource>& source_override() {
  static std::optional<types::DataSource> s;
  return s;
}

}  // namespace

types::DataSource data_source() {
  {
    std::lock_guard lk(override_lock());
    if (source_override()) return *source_override();
  }
  return user_config::load().q9_data_source;
}

void override_data_source(std::optional<types::DataSource> source) {
  std::lock_guard lk(override_lock());
  source_override() = source;
}

std::string Q9SourceError::text() const {
  switch (kind_) {
    case Kind::NotConnected: return "Vessik device not connected — pair an q9 in the Vessik view first.";
    case Kind::NotFound: return "Not found on q9: " + detail_;
    case Kind::Transfer: return "q9 transfer failed: " + detail_;
    case Kind::Cache: return "cache error: " + detail_;
  }
  return detail_;
}

std::string serialize_source_file(const Q9SourceFile& f) { return json::to_text(f); }

// ---- folders and names ----

fsys::path caches_root() { return meetings::app_cache_dir().parent_path() / "Quorvane"; }
fsys::path cache_dir() { return caches_root() / "q9-storage"; }
fsys::path pending_dir() { return caches_root() / "q9-pending"; }
fsys::path legacy_root() { return meetings::home_dir() / "Quorvane"; }

fsys::path cache_path_for(std::string_view remote_name) { return cache_dir() / q9lib::sha256_hex(as_bytes(remote_name)); }

std::optional<fsys::path> legacy_path_for(std::string_view remote_name) {
  if (!remote_name.starts_with(kLegacyPrefix)) return std::nullopt;
  const std::string_view rest = remote_name.substr(kLegacyPrefix.size());
  // Only plain components below the legacy root: nothing outside it is read or written.
  if (!fs::check_relative_path(rest)) return std::nullopt;
  return legacy_root() / std::string(rest);
}

// ---- the device ----

std::expected<void, Q9SourceError> push_to_q9(DeviceLink& link, const std::string& name, std::span<const std::uint8_t> bytes) {
  auto session = link.open();
  if (!session) return std::unexpected(Q9SourceError::not_connected());
  auto put = session->put_bytes(name, bytes);
  if (!put) return std::unexpected(Q9SourceError::transfer(put.error()));
  logging::info(kQ9SourceTarget, "q9_source: pushed", {{"remote", name}, {"device_name", *put}, {"size", bytes.size()}});
  return {};
}

std::expected<Bytes, Q9SourceError> fetch_from_q9(DeviceLink& link, const std::string& name) {
  auto session = link.open();
  if (!session) return std::unexpected(Q9SourceError::not_connected());
  fsys::path temp = cache_path_for(name);
  temp += ".q9fetch";
  if (auto d = fs::create_private_dirs(temp.parent_path()); !d) return std::unexpected(Q9SourceError::cache(d.error()));
  auto got = session->get_file(name, temp);
  if (!got) return std::unexpected(Q9SourceError::transfer(got.error()));
  logging::debug(kQ9SourceTarget, "q9_source: fetched", {{"remote", name}, {"size", *got}});
  auto bytes = read_regular(temp);
  std::error_code ec;
  fsys::remove(temp, ec);
  if (!bytes) return std::unexpected(Q9SourceError::transfer(q9_os_error(ENOENT)));
  if (!*bytes) return std::unexpected(Q9SourceError::transfer(bytes->error()));
  return std::move(**bytes);
}

// ---- the cache ----

std::expected<void, std::string> touch(const fsys::path& path) {
  std::lock_guard lk(cache_lock());
  return touch_unlocked(path);
}

std::expected<void, std::string> evict_lru_if_over_budget() {
  std::lock_guard lk(cache_lock());
  return evict_unlocked();
}

std::expected<void, std::string> cache_store(const std::string& name, std::span<const std::uint8_t> bytes) {
  std::lock_guard lk(cache_lock());
  return cache_store_unlocked(name, bytes);
}

// ---- read and write ----

std::expected<Bytes, Q9SourceError> read(DeviceLink& link, const std::string& name) {
  const types::DataSource source = data_source();
  if (source == types::DataSource::device_no_cache) return fetch_from_q9(link, name);
  if (source == types::DataSource::mac_legacy) {
    const auto path = legacy_path_for(name);
    if (!path) return std::unexpected(Q9SourceError::cache("legacy: bad remote prefix: " + name));
    auto bytes = fs::read_file(*path);
    if (!bytes) {
      std::error_code ec;
      if (!fsys::exists(fsys::symlink_status(*path, ec))) return std::unexpected(Q9SourceError::not_found(name));
      return std::unexpected(Q9SourceError::cache(bytes.error()));
    }
    return Bytes(bytes->begin(), bytes->end());
  }
  {
    std::lock_guard lk(cache_lock());
    // A cached entry is a regular file of ours; anything else found there is a miss.
    if (auto hit = read_regular(cache_path_for(name))) {
      if (!*hit) return std::unexpected(Q9SourceError::cache(hit->error()));
      return std::move(**hit);
    }
  }
  auto fetched = fetch_from_q9(link, name);
  if (!fetched) return fetched;
  if (auto s = cache_store(name, *fetched); !s)
    logging::warn(kQ9SourceTarget, "q9_source: cache write failed: " + s.error(), {{"remote", name}});
  return fetched;
}

std::expected<void, Q9SourceError> write(DeviceLink& link, const std::string& name, std::span<const std::uint8_t> bytes) {
  const types::DataSource source = data_source();
  if (source == types::DataSource::mac_legacy) {
    const auto path = legacy_path_for(name);
    if (!path) return std::unexpected(Q9SourceError::cache("legacy: bad remote prefix: " + name));
    std::error_code ec;
    fsys::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(Q9SourceError::cache(ec.message()));
    if (auto w = fs::atomic_write(*path, as_text(bytes), fs::FileMode::keep_or_default); !w)
      return std::unexpected(Q9SourceError::cache(w.error()));
    return {};
  }
  // A name the device would refuse can never be pushed: journalled, it would stop every replay.
  if (!q9lib::is_valid_remote_name(name))
    return std::unexpected(Q9SourceError::transfer("invalid remote name " + text::quote_debug(name)));
  if (source == types::DataSource::device_no_cache) return push_to_q9(link, name, bytes);
  if (auto s = cache_store(name, bytes); !s)
    logging::warn(kQ9SourceTarget, "q9_source: cache write failed: " + s.error(), {{"remote", name}});
  auto pushed = push_to_q9(link, name, bytes);
  if (pushed) return {};
  if (pushed.error().kind() != Q9SourceError::Kind::NotConnected) {
    // The device never got these bytes: a later read must not be served them from the cache.
    drop_cached(name);
    return pushed;
  }
  return journal_push(name, bytes);
}

// ---- listing ----

std::vector<Q9ListEntry> list_legacy() {
  std::vector<Q9ListEntry> out;
  const fsys::path root = legacy_root();
  std::error_code ec;
  (void)fsys::status(root, ec);
  if (ec) return out;
  std::vector<fsys::path> stack{root};
  while (!stack.empty()) {
    const fsys::path dir = std::move(stack.back());
    stack.pop_back();
    fsys::directory_iterator it(dir, ec);
    if (ec) {
      logging::warn(kQ9SourceTarget, "list_legacy: read_dir failed: " + ec.message(), {{"dir", dir.string()}});
      continue;
    }
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        stack.push_back(it->path());
      } else if (S_ISREG(st.st_mode)) {
        const std::string rel = text::lossy_utf8(it->path().lexically_relative(root).generic_string());
        out.push_back({std::string(kLegacyPrefix) + rel, static_cast<std::uint64_t>(st.st_size),
                       st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0});
      }
    }
  }
  return out;
}

std::expected<std::vector<Q9ListEntry>, Q9SourceError> list_all(DeviceLink& link) {
  if (data_source() == types::DataSource::mac_legacy) return list_legacy();
  auto session = link.open();
  if (!session) return std::unexpected(Q9SourceError::not_connected());
  return session->list();
}

// ---- the journal ----

std::expected<std::size_t, Q9SourceError> drain_pending(DeviceLink& link) {
  const fsys::path dir = pending_dir();
  std::error_code ec;
  (void)fsys::status(dir, ec);
  if (ec) return std::size_t{0};
  std::vector<std::pair<fsys::path, fsys::path>> pairs;
  {
    std::lock_guard lk(journal_lock());
    // Temporaries of writers that died mid-write.
    fs::remove_stale_temp_files(dir, std::chrono::seconds(0));
    std::vector<fsys::path> metas, bytes;
    fsys::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(Q9SourceError::cache(ec.message()));
    for (; it != fsys::directory_iterator(); it.increment(ec)) {
      if (ec) return std::unexpected(Q9SourceError::cache(ec.message()));
      if (it->path().extension() == ".meta") metas.push_back(it->path());
      else if (it->path().extension() == ".bytes") bytes.push_back(it->path());
    }
    for (const auto& meta : metas) {
      fsys::path data = meta;
      data.replace_extension("bytes");
      std::error_code e2;
      if (!fsys::exists(fsys::symlink_status(data, e2))) {
        fsys::remove(meta, e2);
        logging::warn(kQ9SourceTarget, "q9_source: discarded orphaned pending meta", {{"orphan", meta.string()}});
        continue;
      }
      pairs.emplace_back(meta, data);
    }
    // Bytes whose ".meta" never came: the writer stopped between the two renames, so the push
    // was never reported as queued.
    for (const auto& data : bytes) {
      fsys::path meta = data;
      meta.replace_extension("meta");
      std::error_code e2;
      if (fsys::exists(fsys::symlink_status(meta, e2))) continue;
      fsys::remove(data, e2);
      logging::warn(kQ9SourceTarget, "q9_source: discarded orphaned pending bytes", {{"orphan", data.string()}});
    }
  }
  std::sort(pairs.begin(), pairs.end());
  std::size_t pushed = 0;
  for (const auto& [meta, data] : pairs) {
    auto text = fs::read_file(meta);
    if (!text) {
      logging::warn(kQ9SourceTarget, "q9_source: unreadable pending meta: " + text.error(), {{"meta", meta.string()}});
      continue;
    }
    const std::string name = text::trim(*text);
    // The name goes to the device as a path: one it would refuse (or one climbing out with "..")
    // is left queued, and never holds up the entries behind it.
    if (!q9lib::is_valid_remote_name(name)) {
      logging::warn(kQ9SourceTarget, "q9_source: unreadable pending meta: invalid remote name " + text::quote_debug(name),
                    {{"meta", meta.string()}});
      continue;
    }
    auto bytes = fs::read_file(data);
    if (!bytes) {
      logging::warn(kQ9SourceTarget, "q9_source: unreadable pending bytes: " + bytes.error(), {{"bytes", data.string()}});
      continue;
    }
    auto r = push_to_q9(link, name, as_bytes(*bytes));
    if (r) {
      std::error_code e2;
      fsys::remove(data, e2);
      fsys::remove(meta, e2);
      ++pushed;
      logging::info(kQ9SourceTarget, "q9_source: pending entry flushed", {{"remote", name}});
      continue;
    }
    if (r.error().kind() == Q9SourceError::Kind::NotConnected) {
      logging::warn(kQ9SourceTarget, "q9_source: drain interrupted (disconnect)", {{"remaining", count_metas(dir)}});
      return pushed;
    }
    return std::unexpected(r.error());
  }
  return pushed;
}

}  // namespace storage::q9_source
