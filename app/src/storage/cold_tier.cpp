#include "storage/cold_tier.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "storage/audit.h"
#include "storage/meetings.h"
#include "storage/zip_io.h"
#include "text/civil_time.h"
#include "text/text.h"

namespace storage::cold_tier {

std::expected<ArchiveManifest, json::Error> read_manifest(std::string_view bytes) {
  return json::from_text<ArchiveManifest>(bytes);
}

std::string write_manifest(const ArchiveManifest& manifest) { return json::to_pretty(manifest); }

const ArchiveManifestEntry* find_meeting(const ArchiveManifest& manifest, std::string_view id) {
  for (const auto& e : manifest.archived_meetings)
    if (e.id == id) return &e;
  return nullptr;
}

}  // namespace storage::cold_tier

// ---- tiers and archiving ----

namespace storage::cold_tier {
namespace {

namespace fsys = std::filesystem;

constexpr std::string_view kColdTierTarget = "quorvane::storage::cold_tier";
constexpr std::uint64_t kDay = 86400;
constexpr std::uint64_t kHotAge = 30 * kDay;
constexpr std::uint64_t kHotAccess = 7 * kDay;
constexpr std::uint64_t kColdAge = 180 * kDay;
constexpr std::uint64_t kColdAccess = 90 * kDay;

// Digits with one optional leading "+", as an unsigned number that fits `max`.
std::optional<std::uint64_t> parse_unsigned(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<std::string_view> split_dash(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto dash = s.find('-');
    parts.push_back(s.substr(0, dash));
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return parts;
}

// The start of the meeting's day in seconds; an invalid or pre-1970 date counts as the epoch.
__int128 day_start(std::string_view date) {
  const auto parts = split_dash(date);
  if (parts.size() < 3) return 0;
  const auto y = parse_unsigned(parts[0], UINT64_MAX);
  const auto m = parse_unsigned(parts[1], UINT64_MAX);
  const auto d = parse_unsigned(parts[2], UINT64_MAX);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return 0;
  // Any 64-bit year: the count is wide enough for it.
  const __int128 days =
      civil::days_from_civil<__int128>(static_cast<__int128>(*y), static_cast<unsigned>(*m), static_cast<unsigned>(*d));
  if (days < 0) return 0;
  return days * static_cast<__int128>(kDay);
}

std::uint64_t seconds_since_epoch(std::chrono::system_clock::time_point t) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

bool is_dir_no_follow(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(fsys::symlink_status(p, ec));
}
bool cold_exists_no_follow(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(p, ec));
}

// A file bound for an archive, with what it looked like when it was chosen.
struct PendingFile {
  std::string name;
  fsys::path source;
  bool stored = false;
  std::uint64_t size = 0;
  fsys::file_time_type mtime;
};

bool stem_is_audio(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return (dot == std::string_view::npos ? file_name : file_name.substr(0, dot)) == "audio";
}

// Walks a meeting folder without entering links to folders, so the walk cannot leave the folder
// or loop. Names keep their bytes, so a name that is not UTF-8 is archived rather than lost.
// The meeting's own audio (`audio.<ext>` at the top of its folder) may be a link to the imported
// recording and is archived with the target's bytes; any other link to a file could lead
// anywhere outside the library and is left out.
std::expected<void, std::string> collect_meeting_files(const fsys::path& folder, const std::string& prefix,
                                                       std::vector<PendingFile>& out, std::uint64_t& total,
                                                       bool top = true) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return {};
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fsys::path path = it->path();
    const std::string name = prefix + "/" + path.filename().string();
    std::error_code sec;
    const auto own = fsys::symlink_status(path, sec);
    if (sec) continue;
    if (fsys::is_directory(own)) {
      if (auto r = collect_meeting_files(path, name, out, total, false); !r) return r;
      continue;
    }
    if (fsys::is_symlink(own)) {
      const auto target = fsys::status(path, sec);
      if (sec || !fsys::exists(target)) {
        logging::warn(kColdTierTarget, fmt::format("cold_tier: broken symlink skipped: {}", path.string()));
        continue;
      }
      if (fsys::is_directory(target)) {
        logging::warn(kColdTierTarget, "cold_tier: link to a folder not followed", {{"path", path.string()}});
        continue;
      }
      if (!top || !stem_is_audio(path.filename().string())) {
        logging::warn(kColdTierTarget, "cold_tier: link to a file not followed", {{"path", path.string()}});
        continue;
      }
    }
    if (!fsys::is_regular_file(path, sec)) continue;
    const auto size = fsys::file_size(path, sec);
    if (sec) return std::unexpected(fmt::format("{}: {}", path.string(), sec.message()));
    const auto mtime = fsys::last_write_time(path, sec);
    if (sec) return std::unexpected(fmt::format("{}: {}", path.string(), sec.message()));
    total += size;
    out.push_back({name, path, stem_is_audio(path.filename().string()), size, mtime});
  }
  return {};
}

// An exclusive lock on one monthly archive, across threads and processes (flock on a file of its
// own: every acquisition opens the file anew, so two in one process exclude each other too).
class ArchiveLock {
 public:
  static std::expected<ArchiveLock, std::string> take(const fsys::path& zip) {
    fsys::path lock_path = zip;
    lock_path += ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kPrivateFileMode);
    if (fd < 0) return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(errno)));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(fmt::format("lock {}: {}", lock_path.string(), std::strerror(err)));
    }
    return ArchiveLock(fd);
  }
  ArchiveLock(ArchiveLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ArchiveLock& operator=(ArchiveLock&&) = delete;
  ~ArchiveLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  explicit ArchiveLock(int fd) : fd_(fd) {}
  int fd_;
};

// Opens `rel` below the folder `dirfd` one component at a time without following a link; the
// last component's parent is returned with the leaf name.
struct Parent {
  int fd = -1;
  std::string leaf;
  ~Parent() {
    if (fd >= 0) ::close(fd);
  }
};
bool open_parent_no_follow(int dirfd, std::string_view rel, Parent& out) {
  int cur = ::dup(dirfd);
  if (cur < 0) return false;
  for (;;) {
    const auto slash = rel.find('/');
    if (slash == std::string_view::npos) break;
    const std::string part(rel.substr(0, slash));
    const int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    if (next < 0) return false;
    cur = next;
    rel.remove_prefix(slash + 1);
  }
  out.fd = cur;
  out.leaf = std::string(rel);
  return true;
}

// Removes what was archived, then the links and folders left empty. Files that appeared after
// the walk stay where they are. The folder is opened without following links and must still be
// the one that was archived; every file is removed relative to it, so a folder swapped for a link
// meanwhile takes nothing outside the library with it.
std::expected<void, std::string> delete_archived(const fsys::path& folder, const struct stat& chosen,
                                                 const std::string& prefix, const std::vector<PendingFile>& archived) {
  const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) return std::unexpected(fmt::format("open {}: {}", folder.string(), std::strerror(errno)));
  struct stat now {};
  if (::fstat(dirfd, &now) != 0 || now.st_dev != chosen.st_dev || now.st_ino != chosen.st_ino) {
    ::close(dirfd);
    return std::unexpected(fmt::format("{} was replaced while it was archived", folder.string()));
  }
  for (const auto& f : archived) {
    Parent parent;
    if (!open_parent_no_follow(dirfd, std::string_view(f.name).substr(prefix.size() + 1), parent)) continue;
    ::unlinkat(parent.fd, parent.leaf.c_str(), 0);
  }
  ::close(dirfd);
  std::error_code ec;
  std::function<void(const fsys::path&)> prune = [&](const fsys::path& dir) {
    std::error_code iec;
    std::vector<fsys::path> children;
    for (fsys::directory_iterator it(dir, iec), end; !iec && it != end; it.increment(iec)) children.push_back(it->path());
    for (const auto& c : children) {
      std::error_code sec;
      const auto own = fsys::symlink_status(c, sec);
      if (fsys::is_symlink(own)) fsys::remove(c, sec);
      else if (fsys::is_directory(own)) prune(c);
    }
    fsys::remove(dir, iec);  // only succeeds when empty
  };
  prune(folder);
  if (cold_exists_no_follow(folder))
    logging::warn(kColdTierTarget, "cold_tier: files added while archiving were left in place", {{"path", folder.string()}});
  return {};
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

}  // namespace

fsys::path archive_dir() { return audit::data_root() / "archive"; }

fsys::path archive_zip_path(std::uint32_t year, std::uint32_t month) {
  return archive_dir() / fmt::format("{:04}-{:02}.zip", year, month);
}

fsys::path access_log_path() {
  const char* root = std::getenv("QUORVANE_DATA_ROOT");
  if (root != nullptr && text::valid_utf8(root)) return fsys::path(root) / "access_log.json";
  return meetings::home_dir() / "Library" / "Application Support" / "Quorvane" / "access_log.json";
}

std::map<std::string, std::uint64_t> read_access_log() {
  auto bytes = fs::read_file(access_log_path());
  if (!bytes) return {};
  auto log = json::from_text<std::map<std::string, std::uint64_t>>(*bytes);
  if (!log) return {};
  return std::move(*log);
}

std::expected<StorageTier, std::string> classify_meeting(std::string_view id, std::chrono::system_clock::time_point now) {
  if (auto ok = meetings::check_meeting_id(id); !ok) return std::unexpected(ok.error());
  const fsys::path folder = meetings::meeting_root() / std::string(id);
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting directory not found: {}", folder.string()));
  std::string date = "1970-01-01";
  if (auto meta = meetings::read_meta(folder)) date = meta->date;
  const __int128 n = seconds_since_epoch(now);
  const __int128 age = std::max<__int128>(0, n - day_start(date));
  const auto log = read_access_log();
  const auto hit = log.find(std::string(id));
  std::optional<__int128> since_access;
  if (hit != log.end()) since_access = std::max<__int128>(0, n - static_cast<__int128>(hit->second));
  if (age < kHotAge || (since_access && *since_access < kHotAccess)) return StorageTier::hot;
  if (age >= kColdAge && (!since_access || *since_access >= kColdAccess)) return StorageTier::cold;
  return StorageTier::warm;
}

std::uint64_t dir_size(const fsys::path& folder) {
  std::uint64_t total = 0;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fsys::path p = it->path();
    if (is_dir_no_follow(p)) {
      total += dir_size(p);
      continue;
    }
    std::error_code sec;
    if (fsys::is_directory(p, sec)) continue;  // a link to a folder is not entered
    const auto size = fsys::file_size(p, sec);
    if (!sec) total += size;
  }
  return total;
}

TierSummary tier_summary() {
  const auto now = std::chrono::system_clock::now();
  TierSummary s;
  for (const auto& m : meetings::list_meeting_dirs()) {
    if (!text::valid_utf8(m.id)) continue;
    auto tier = classify_meeting(m.id, now);
    if (!tier) continue;
    const std::uint64_t size = dir_size(m.path);
    switch (*tier) {
      case StorageTier::hot: ++s.hot_count; s.hot_bytes += size; break;
      case StorageTier::warm: ++s.warm_count; s.warm_bytes += size; break;
      case StorageTier::cold: ++s.cold_count; s.cold_eligible_bytes += size; break;
    }
  }
  std::error_code ec;
  fsys::directory_iterator it(archive_dir(), ec), end;
  if (ec) return s;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".zip") continue;
    if (auto m = read_zip_manifest(it->path())) s.archived_count += static_cast<std::uint32_t>(m->archived_meetings.size());
    std::error_code sec;
    const auto size = fsys::file_size(it->path(), sec);
    if (!sec) s.archive_bytes += size;
  }
  return s;
}

std::vector<std::string> archive_eligible_ids(std::chrono::system_clock::time_point now) {
  std::vector<std::string> ids;
  for (const auto& m : meetings::list_meeting_dirs()) {
    if (!text::valid_utf8(m.id)) continue;
    if (auto tier = classify_meeting(m.id, now); tier && *tier == StorageTier::cold) ids.push_back(m.id);
  }
  return ids;
}

std::uint64_t archive_eligible_bytes() {
  std::uint64_t total = 0;
  const fsys::path root = meetings::meeting_root();
  for (const auto& id : archive_eligible_ids(std::chrono::system_clock::now())) total += dir_size(root / id);
  return total;
}

std::expected<ArchiveManifest, std::string> read_zip_manifest(const fsys::path& zip_path) {
  auto archive = zip_io::open_read(zip_path, "open zip");
  if (!archive) return std::unexpected(archive.error());
  const zip_int64_t idx = zip_name_locate(archive->get(), std::string(MANIFEST_ENTRY).c_str(), ZIP_FL_ENC_RAW);
  if (idx < 0) return std::unexpected(fmt::format("ZIP missing {}: {}", MANIFEST_ENTRY, zip_path.string()));
  auto bytes = zip_io::read_entry_whole(archive->get(), static_cast<zip_uint64_t>(idx));
  if (!bytes) return std::unexpected(fmt::format("ZIP missing {}: {}", MANIFEST_ENTRY, zip_path.string()));
  auto m = read_manifest(*bytes);
  if (!m) return std::unexpected(fmt::format("manifest parse: {}", m.error().text()));
  return std::move(*m);
}

std::expected<ArchiveOutcome, std::string> archive_meeting(std::string_view id_view) {
  if (auto ok = meetings::check_meeting_id(id_view); !ok) return std::unexpected(ok.error());
  const std::string id(id_view);
  const fsys::path folder = meetings::meeting_root() / id;
  std::error_code ec;
  if (fsys::is_symlink(fsys::symlink_status(folder, ec)))
    return std::unexpected(fmt::format("meetings/{} is a symbolic link: refusing to archive and delete it", id));
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meetings/{} not found", id));
  // The folder as it is now; it is deleted only if it is still this folder, reached without links.
  struct stat chosen {};
  if (::lstat(folder.c_str(), &chosen) != 0) return std::unexpected(fmt::format("meetings/{} not found", id));
  auto meta = meetings::read_meta(folder);
  if (!meta) return std::unexpected(fmt::format("meetings/{}/meta.md unreadable: {}", id, meta.error()));
  const auto parts = split_dash(meta->date);
  std::optional<std::uint64_t> year, month;
  if (parts.size() >= 2) {
    year = parse_unsigned(parts[0], UINT32_MAX);
    month = parse_unsigned(parts[1], UINT32_MAX);
  }
  if (!year || !month || *month < 1 || *month > 12)
    return std::unexpected(fmt::format("meetings/{} date field {} is not YYYY-MM-DD", id, debug_quoted(meta->date)));

  const fsys::path dir = archive_dir();
  if (auto made = fs::create_private_dirs(dir); !made) return std::unexpected(made.error());
  const fsys::path zip_path = archive_zip_path(static_cast<std::uint32_t>(*year), static_cast<std::uint32_t>(*month));
  // Named as every writer names its temporary file, so the start-up sweep knows it when a run is cut off.
  const fsys::path tmp_path = fs::temp_path_for(zip_path);

  auto lock = ArchiveLock::take(zip_path);
  if (!lock) return std::unexpected(lock.error());

  // What the archive holds now. Its manifest must read: rewriting an archive whose list is lost
  // would hide every meeting already in it.
  zip_io::Archive previous;
  ArchiveManifest manifest;
  std::vector<std::pair<zip_uint64_t, std::string>> carried;
  const std::string prefix = "meeting_" + id;
  if (fsys::is_regular_file(zip_path, ec)) {
    auto opened = zip_io::open_read(zip_path, "open zip");
    if (!opened) return std::unexpected(opened.error());
    previous = std::move(*opened);
    auto listed = read_zip_manifest(zip_path);
    if (!listed)
      return std::unexpected(fmt::format("refusing to rewrite {}: its manifest cannot be read ({})", zip_path.string(), listed.error()));
    manifest = std::move(*listed);
    // A meeting the archive lists already (warmed up and perhaps edited since) stays as it is in
    // both places: the archive keeps its first copy and the live folder is not touched.
    if (const auto* row = find_meeting(manifest, id))
      return ArchiveOutcome{id, zip_io::lossy_utf8(zip_path.string()), row->bytes, true};
    const zip_int64_t count = zip_get_num_entries(previous.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      auto name = zip_io::entry_name(previous.get(), static_cast<zip_uint64_t>(i));
      if (!name) return std::unexpected(fmt::format("reopen zip: {}", name.error()));
      // Entries of this meeting that no manifest row lists are stale: the live folder replaces them.
      if (*name == MANIFEST_ENTRY || name->starts_with(prefix + "/")) continue;
      carried.emplace_back(static_cast<zip_uint64_t>(i), std::move(*name));
    }
  }

  std::vector<PendingFile> files;
  std::uint64_t total = 0;
  if (auto r = collect_meeting_files(folder, prefix, files, total); !r) return std::unexpected(r.error());

  std::string title = id;
  if (auto again = meetings::read_meta(folder)) title = again->title;
  manifest.archived_meetings.push_back({id, title, meetings::iso8601_now(), total});
  const std::string manifest_text = write_manifest(manifest);

  auto fail = [&](std::string e) -> std::expected<ArchiveOutcome, std::string> {
    std::error_code rec;
    fsys::remove(tmp_path, rec);
    return std::unexpected(std::move(e));
  };
  {
    auto out = zip_io::create(tmp_path);
    if (!out) return fail(fmt::format("create {}: {}", tmp_path.string(), out.error()));
    for (const auto& [idx, name] : carried)
      if (auto r = zip_io::add_from(out->get(), previous.get(), idx, name); !r) return fail(fmt::format("by_name {}: {}", name, r.error()));
    for (const auto& f : files)
      if (auto r = zip_io::add_file(out->get(), f.name, f.source, f.stored ? zip_io::Method::Store : zip_io::Method::Deflate, 0); !r)
        return fail(fmt::format("add {}: {}", f.name, r.error()));
    if (auto r = zip_io::add_bytes(out->get(), MANIFEST_ENTRY, manifest_text, zip_io::Method::Deflate, 0); !r)
      return fail(fmt::format("manifest serialize: {}", r.error()));
    if (auto r = zip_io::commit(*out); !r) return fail(fmt::format("zip finish: {}", r.error()));
  }
  previous.reset();
  // An archive holds whole meetings: only the user may read it.
  if (::chmod(tmp_path.c_str(), fs::kPrivateFileMode) != 0) return fail(fmt::format("chmod {}: {}", tmp_path.string(), std::strerror(errno)));

  // Read the new archive back whole before anything live is touched: every entry present, every
  // CRC right, the new files as large as when they were chosen, and none of them changed since.
  {
    auto check = zip_io::open_read(tmp_path, "open zip");
    if (!check) return fail(fmt::format("verify {}: {}", tmp_path.string(), check.error()));
    const auto expected_count = carried.size() + files.size() + 1;
    if (static_cast<std::size_t>(zip_get_num_entries(check->get(), 0)) != expected_count)
      return fail(fmt::format("verify {}: wrong number of entries", tmp_path.string()));
    for (zip_int64_t i = 0; i < static_cast<zip_int64_t>(expected_count); ++i)
      if (auto r = zip_io::read_entry(check->get(), static_cast<zip_uint64_t>(i), [](std::string_view) { return true; }); !r)
        return fail(fmt::format("verify {}: entry {}: {}", tmp_path.string(), i, r.error()));
    for (const auto& f : files) {
      zip_stat_t st;
      zip_stat_init(&st);
      std::error_code sec;
      const auto size_now = fsys::file_size(f.source, sec);
      const auto mtime_now = fsys::last_write_time(f.source, sec);
      if (zip_stat(check->get(), f.name.c_str(), ZIP_FL_ENC_RAW, &st) != 0 || st.size != f.size || sec ||
          size_now != f.size || mtime_now != f.mtime)
        return fail(fmt::format("verify {}: {} changed while it was archived", tmp_path.string(), f.source.string()));
    }
    auto listed = read_zip_manifest(tmp_path);
    if (!listed || *listed != manifest) return fail(fmt::format("verify {}: manifest does not read back", tmp_path.string()));
  }
  if (auto r = zip_io::sync_path(tmp_path, false); !r) return fail(fmt::format("flush zip writer: {}", r.error()));
  if (::rename(tmp_path.c_str(), zip_path.c_str()) != 0)
    return fail(fmt::format("rename {}: {}", zip_path.string(), std::strerror(errno)));
  (void)zip_io::sync_path(dir, true);

  if (auto r = delete_archived(folder, chosen, prefix, files); !r)
    return std::unexpected(fmt::format("meetings/{} archived in {} but not deleted: {}", id, zip_path.string(), r.error()));
  return ArchiveOutcome{id, zip_io::lossy_utf8(zip_path.string()), total, false};
}

std::expected<WarmupOutcome, std::string> warmup_meeting(std::string_view id_view) {
  if (auto ok = meetings::check_meeting_id(id_view); !ok) return std::unexpected(ok.error());
  const std::string id(id_view);
  const fsys::path root = meetings::meeting_root();
  const fsys::path dest = root / id;
  std::error_code ec;
  if (fsys::is_directory(dest, ec)) return WarmupOutcome{id, "", true};
  const fsys::path dir = archive_dir();
  fsys::directory_iterator it(dir, ec), end;
  if (ec) return std::unexpected(fmt::format("no archive/ directory at {}", dir.string()));
  std::optional<fsys::path> source;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() != ".zip") continue;
    auto m = read_zip_manifest(it->path());
    if (m && find_meeting(*m, id)) {
      source = it->path();
      break;
    }
  }
  if (!source) return std::unexpected(fmt::format("meeting {} not found in any archive ZIP", id));

  const std::string prefix = "meeting_" + id + "/";
  auto archive = zip_io::open_read(*source, "open zip");
  if (!archive) return std::unexpected(archive.error());
  std::vector<std::pair<zip_uint64_t, std::string>> entries;  // index and path below the folder
  bool any = false;
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto name = zip_io::entry_name(archive->get(), static_cast<zip_uint64_t>(i));
    if (!name || !name->starts_with(prefix)) continue;
    any = true;
    std::string rel = name->substr(prefix.size());
    // Only plain relative paths below the meeting folder, and never a link.
    if (rel.empty() || !fs::check_relative_path(rel) || zip_io::is_link(archive->get(), static_cast<zip_uint64_t>(i))) continue;
    entries.emplace_back(static_cast<zip_uint64_t>(i), std::move(rel));
  }
  if (!any) return std::unexpected(fmt::format("no entries for meeting_{} in {}", id, source->string()));

  // Extracted into a hidden folder beside the destination, which appears whole by one rename.
  const fsys::path staging = root / fmt::format(".{}.warmup-{}", id, ::getpid());
  auto fail = [&](std::string e) -> std::expected<WarmupOutcome, std::string> {
    std::error_code rec;
    fsys::remove_all(staging, rec);
    return std::unexpected(fmt::format("warmup extraction failed (no partial dir left): {}", e));
  };
  fsys::remove_all(staging, ec);
  fsys::create_directories(staging, ec);
  if (ec) return fail(fmt::format("create {}: {}", staging.string(), ec.message()));
  for (const auto& [idx, rel] : entries) {
    const fsys::path target = staging / rel;
    fsys::create_directories(target.parent_path(), ec);
    if (ec) return fail(fmt::format("create {}: {}", target.parent_path().string(), ec.message()));
    if (auto r = zip_io::extract_to_file(archive->get(), idx, target, {}, zip_io::declared_size(archive->get(), idx).value_or(UINT64_MAX)); !r) return fail(fmt::format("by_name {}{}: {}", prefix, rel, r.error()));
  }
  if (cold_exists_no_follow(dest)) return fail(fmt::format("{} appeared meanwhile", dest.string()));
  if (::rename(staging.c_str(), dest.c_str()) != 0) return fail(fmt::format("rename {}: {}", dest.string(), std::strerror(errno)));
  (void)zip_io::sync_path(root, true);
  return WarmupOutcome{id, zip_io::lossy_utf8(source->string()), false};
}

}  // namespace storage::cold_tier
