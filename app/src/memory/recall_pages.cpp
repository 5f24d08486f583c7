#include "memory/recall_pages.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>

#include <fmt/format.h>

#include "fs/change_watch.h"
#include "memory/brain_schema.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/recall.h"
#include "memory/storage.h"
#include "sqlite/sqlite.h"

namespace memory::recall_pages {

PageFacts read_page(const std::filesystem::path& root, const std::filesystem::path& file) {
  PageFacts f;
  auto text = fsutil::read_page_text(root, file);
  if (!text) return f;
  auto split = storage::parse_frontmatter_and_body(*text);
  if (!split) return f;
  auto fm = hippocampus::parse_frontmatter_yaml(split->first);
  if (!fm || !fm->is_object()) return f;
  f.usable = true;
  f.whole = std::move(*text);
  if (const std::string* v = hippocampus::string_member(*fm, "meeting_id")) f.meeting_id = *v;
  if (const std::string* v = hippocampus::string_member(*fm, "date")) f.date = *v;
  if (const std::string* v = hippocampus::string_member(*fm, "last_seen")) f.last_seen = *v;
  if (const json::Value* c = fm->find("confirmed_fields"); c && c->is_object() && !c->as_object().empty()) f.confirmed = true;
  if (const json::Value* src = fm->find("source_meetings"); src && src->is_array()) {
    f.has_sources = true;
    for (const auto& m : src->as_array())
      if (m.is_string()) f.sources.push_back(m.as_string());
  }
  return f;
}

namespace {

// One row per page file. `ident` is the file's identity when its row was read (device, inode,
// size, modification and change times to the nanosecond), empty when it must be read again at
// the next full look: a link (what it points at changes without it changing), or a file changed
// less than a second before it was read (file times advance in clock ticks, so a second write of
// the same size within one tick could leave the same identity). `day` is the working memory's
// day of the page: its `last_seen`, else its `date`, as a day number (0 when neither reads).
constexpr std::string_view kPagesTable =
    "CREATE TABLE IF NOT EXISTS engram_pages (\n"
    "  folder INTEGER NOT NULL,\n"
    "  name TEXT NOT NULL,\n"
    "  ident TEXT NOT NULL,\n"
    "  usable INTEGER NOT NULL,\n"
    "  meeting_id TEXT,\n"
    "  date TEXT,\n"
    "  confirmed INTEGER NOT NULL,\n"
    "  day INTEGER NOT NULL,\n"
    "  bytes INTEGER NOT NULL,\n"
    "  PRIMARY KEY (folder, name)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS engram_pages_recent ON engram_pages (day DESC, folder, name) WHERE usable = 1;\n"
    "CREATE INDEX IF NOT EXISTS engram_pages_meeting ON engram_pages (meeting_id) WHERE folder = 0 AND usable = 1;\n"
    "CREATE INDEX IF NOT EXISTS engram_pages_date ON engram_pages (date) WHERE folder = 0 AND usable = 1;\n"
    // The memory root the rows describe: the store follows QUORVANE_MEMORY_ROOT without a
    // restart, and a table of another root's pages is looked at afresh.
    "CREATE TABLE IF NOT EXISTS engram_pages_root (root TEXT NOT NULL);\n";

constexpr std::size_t kPageFolderCount = std::size(kFolders);
constexpr std::int64_t kPageSettledNs = 1'000'000'000;

std::int64_t page_ns(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The identity to keep for a looked-at entry: none for a link or anything not a regular file.
std::string page_identity_text(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {};
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (page_ns(now) - std::max(page_ns(st.st_mtim), page_ns(st.st_ctim)) <= kPageSettledNs) return {};
  return fmt::format("{}:{}:{}:{}:{}", st.st_dev, st.st_ino, st.st_size, page_ns(st.st_mtim), page_ns(st.st_ctim));
}

bool is_page_name(std::string_view name) { return name.size() >= 4 && name.ends_with(".md"); }

struct PageRow {
  std::size_t folder = 0;
  std::string name, ident;
  PageFacts facts;
};

// A page read now, with the identity taken before it was read (a write in between shows as a
// new identity at the next full look, or in the watch).
PageRow read_page_row(const std::filesystem::path& root, std::size_t folder, const std::string& name, std::string ident) {
  PageRow r{folder, name, std::move(ident), read_page(root, root / kFolders[folder] / name)};
  r.facts.whole.shrink_to_fit();
  return r;
}

std::int64_t page_day(const PageFacts& f) {
  const std::optional<std::string>& d = f.last_seen ? f.last_seen : f.date;
  return d ? recall::parse_ymd(*d).value_or(0) : 0;
}

std::string pages_error(std::string_view what, const sqlite::Error& e) { return fmt::format("recall_pages: {}: {}", what, e.text()); }

// Writes the rows read and removes the rows of the pages gone, in one transaction.
// `root_text`, when given, is recorded as the root the rows now describe.
std::expected<void, std::string> store_page_rows(sqlite::Db& db, const std::vector<PageRow>& put,
                                       const std::vector<std::pair<std::size_t, std::string>>& gone,
                                       const std::string& root_text = {}) {
  if (put.empty() && gone.empty() && root_text.empty()) return {};
  std::lock_guard writer(hippocampus::brain_db_write_lock());
  auto tx = sqlite::Transaction::begin_immediate(db);
  if (!tx) return std::unexpected(pages_error("begin", tx.error()));
  auto ins = db.prepare(
      "INSERT OR REPLACE INTO engram_pages (folder, name, ident, usable, meeting_id, date, confirmed, day, bytes) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
  if (!ins) return std::unexpected(pages_error("prepare", ins.error()));
  for (const PageRow& r : put) {
    ins->reset();
    const PageFacts& f = r.facts;
    if (auto b = ins->bind_all(static_cast<std::int64_t>(r.folder), r.name, r.ident, f.usable, f.meeting_id, f.date,
                               f.confirmed, page_day(f), static_cast<std::int64_t>(f.whole.size()));
        !b)
      return std::unexpected(pages_error("bind", b.error()));
    if (auto s = ins->run(); !s) return std::unexpected(pages_error("insert", s.error()));
  }
  if (!root_text.empty()) {
    if (auto d = db.exec("DELETE FROM engram_pages_root"); !d) return std::unexpected(pages_error("root", d.error()));
    if (auto i = db.execute("INSERT INTO engram_pages_root (root) VALUES (?1)", root_text); !i)
      return std::unexpected(pages_error("root", i.error()));
  }
  auto del = db.prepare("DELETE FROM engram_pages WHERE folder = ?1 AND name = ?2");
  if (!del) return std::unexpected(pages_error("prepare", del.error()));
  for (const auto& [folder, name] : gone) {
    del->reset();
    if (auto b = del->bind_all(static_cast<std::int64_t>(folder), name); !b) return std::unexpected(pages_error("bind", b.error()));
    if (auto s = del->run(); !s) return std::unexpected(pages_error("delete", s.error()));
  }
  if (auto c = tx->commit(); !c) return std::unexpected(pages_error("commit", c.error()));
  return {};
}

// What this process knows of one root's table: the watch on its folders, the brain.db file the
// table was brought up to date in, and the pages that are links (read again at every look).
struct PagesRootState {
  fs::FolderWatch watch;
  bool current = false;
  std::string db_file;  // device and inode of brain.db when `current` was set
  std::set<std::pair<std::size_t, std::string>> links;
};

std::mutex g_pages_mu;
std::map<std::string, std::unique_ptr<PagesRootState>>& pages_states() {
  static std::map<std::string, std::unique_ptr<PagesRootState>> m;
  return m;
}

std::string pages_db_identity(sqlite::Db& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  struct stat st {};
  if (!name || !*name || ::stat(name, &st) != 0) return {};
  return fmt::format("{}:{}:{}", name, st.st_dev, st.st_ino);
}

// Every entry of every folder, compared with the rows by identity.
std::expected<void, std::string> pages_full_look(sqlite::Db& db, const std::filesystem::path& root, PagesRootState& s) {
  s.links.clear();
  {
    std::lock_guard writer(hippocampus::brain_db_write_lock());
    if (auto t = db.exec(kPagesTable); !t) return std::unexpected(pages_error("create table", t.error()));
  }
  std::vector<PageRow> put;
  std::vector<std::pair<std::size_t, std::string>> gone;
  auto known = db.prepare("SELECT name, ident FROM engram_pages WHERE folder = ?1");
  if (!known) return std::unexpected(pages_error("prepare", known.error()));
  for (std::size_t folder = 0; folder < kPageFolderCount; ++folder) {
    std::unordered_map<std::string, std::string> rows;
    known->reset();
    if (auto b = known->bind_all(static_cast<std::int64_t>(folder)); !b) return std::unexpected(pages_error("bind", b.error()));
    for (;;) {
      auto row = known->step();
      if (!row) return std::unexpected(pages_error("query", row.error()));
      if (!*row) break;
      auto name = known->text(0);
      auto ident = known->text(1);
      if (name && ident) rows.emplace(std::move(*name), std::move(*ident));
    }
    const std::filesystem::path dir = root / kFolders[folder];
    struct stat dst {};
    // Only a folder is listed (a link to one included, as the walk it replaces did).
    std::unique_ptr<DIR, int (*)(DIR*)> d(::stat(dir.c_str(), &dst) == 0 && S_ISDIR(dst.st_mode) ? ::opendir(dir.c_str()) : nullptr,
                                          &::closedir);
    if (d) {
      const int fd = ::dirfd(d.get());
      while (const dirent* e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (!is_page_name(name)) continue;
        struct stat st {};
        std::string ident;
        if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          if (S_ISLNK(st.st_mode)) s.links.emplace(folder, name);
          ident = page_identity_text(st);
        }
        auto it = rows.find(name);
        const bool same = it != rows.end() && !ident.empty() && it->second == ident;
        if (it != rows.end()) rows.erase(it);
        if (!same) put.push_back(read_page_row(root, folder, name, std::move(ident)));
      }
    }
    for (auto& [name, ident] : rows) gone.emplace_back(folder, name);
  }
  return store_page_rows(db, put, gone, root.string());
}

// The entries the watch named, and the links.
std::expected<void, std::string> pages_look_at(sqlite::Db& db, const std::filesystem::path& root, PagesRootState& s,
                                         const std::vector<std::pair<std::size_t, std::string>>& entries) {
  std::set<std::pair<std::size_t, std::string>> names(s.links.begin(), s.links.end());
  for (const auto& e : entries)
    if (e.first < kPageFolderCount && is_page_name(e.second)) names.insert(e);
  std::vector<PageRow> put;
  std::vector<std::pair<std::size_t, std::string>> gone;
  for (const auto& [folder, name] : names) {
    const std::filesystem::path file = root / kFolders[folder] / name;
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      s.links.erase({folder, name});
      gone.emplace_back(folder, name);
      continue;
    }
    if (S_ISLNK(st.st_mode)) s.links.emplace(folder, name);
    else s.links.erase({folder, name});
    put.push_back(read_page_row(root, folder, name, page_identity_text(st)));
  }
  return store_page_rows(db, put, gone);
}

}  // namespace

std::expected<void, std::string> sync(sqlite::Db& db, const std::filesystem::path& root) {
  std::lock_guard lock(g_pages_mu);
  // A few roots are watched at a time (each watch holds an inotify instance, of which a user has
  // few); a root forgotten is looked at afresh when it comes back.
  constexpr std::size_t kMaxRoots = 4;
  if (auto& all = pages_states(); all.size() >= kMaxRoots && !all.count(root.string())) all.clear();
  auto& slot = pages_states()[root.string()];
  if (!slot) slot = std::make_unique<PagesRootState>();
  PagesRootState& s = *slot;
  const std::string db_file = pages_db_identity(db);
  // The root the rows describe (none before the first look).
  std::optional<std::string> rows_root;
  if (auto st = db.prepare("SELECT root FROM engram_pages_root LIMIT 1"); st)
    if (auto row = st->step(); row && *row)
      if (auto t = st->text(0)) rows_root = std::move(*t);
  std::expected<void, std::string> r;
  if (!s.current || s.db_file != db_file || db_file.empty() || rows_root != root.string()) {
    // The watch first: a page changed while the folders are being looked at is reported too.
    (void)s.watch.arm(root, {kFolders[0], kFolders[1], kFolders[2]});
    (void)s.watch.take();
    r = pages_full_look(db, root, s);
  } else if (auto changes = s.watch.take(); changes.everything) {
    r = pages_full_look(db, root, s);
  } else {
    r = pages_look_at(db, root, s, changes.entries);
  }
  s.current = r.has_value();
  s.db_file = db_file;
  return r;
}

std::expected<std::vector<RecentPage>, std::string> recent_pages(sqlite::Db& db, const std::filesystem::path& root,
                                                                 std::optional<std::int64_t> min_day, std::uint64_t total,
                                                                 std::uint64_t budget) {
  auto st = db.prepare(min_day ? "SELECT folder, name, bytes FROM engram_pages WHERE usable = 1 AND day >= ?1 "
                                 "ORDER BY day DESC, folder, name"
                               : "SELECT folder, name, bytes FROM engram_pages WHERE usable = 1 ORDER BY day DESC, folder, name");
  if (!st) return std::unexpected(pages_error("prepare", st.error()));
  if (min_day)
    if (auto b = st->bind_all(*min_day); !b) return std::unexpected(pages_error("bind", b.error()));
  std::vector<RecentPage> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(pages_error("query", row.error()));
    if (!*row) break;
    auto folder = st->int64(0);
    auto name = st->text(1);
    auto bytes = st->int64(2);
    if (!folder || !name || !bytes || *folder < 0 || static_cast<std::size_t>(*folder) >= kPageFolderCount || *bytes < 0) continue;
    const auto n = static_cast<std::uint64_t>(*bytes);
    if (total + n > budget) break;
    total += n;
    out.push_back(RecentPage{root / kFolders[*folder] / *name, n});
  }
  return out;
}

std::expected<MeetingFacts, std::string> meeting_facts(sqlite::Db& db, const std::vector<std::string>& ids) {
  MeetingFacts out;
  for (std::size_t from = 0; from < ids.size(); from += sqlite::IN_LIST_BATCH) {
    const auto batch = std::span(ids).subspan(from, std::min(sqlite::IN_LIST_BATCH, ids.size() - from));
    // Through the meeting index: left to itself the planner walks every meeting page in name
    // order to spare the sort of the few rows asked for.
    auto st = db.prepare(
        "SELECT meeting_id, date, confirmed FROM engram_pages INDEXED BY engram_pages_meeting WHERE folder = 0 AND usable = 1 "
        "AND meeting_id IN (" + sqlite::numbered_placeholders(1, batch.size()) + ") ORDER BY name");
    if (!st) return std::unexpected(pages_error("prepare", st.error()));
    if (auto b = st->bind_each(1, batch); !b) return std::unexpected(pages_error("bind", b.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(pages_error("query", row.error()));
      if (!*row) break;
      auto id = st->text(0);
      auto date = st->optional_text(1);
      auto confirmed = st->int64(2);
      if (!id || !date || !confirmed) continue;
      if (*date) out.dates[*id] = **date;
      if (*confirmed) out.confirmed.insert(*id);
    }
  }
  return out;
}

std::expected<std::vector<std::pair<std::string, std::string>>, std::string> meeting_dates(
    sqlite::Db& db, std::optional<std::pair<std::string, std::string>> within) {
  auto st = db.prepare(
      within ? "SELECT date, meeting_id FROM engram_pages INDEXED BY engram_pages_date WHERE folder = 0 AND usable = 1 AND "
               "meeting_id IS NOT NULL AND date IS NOT NULL AND date BETWEEN ?1 AND ?2 ORDER BY name"
             : "SELECT date, meeting_id FROM engram_pages WHERE folder = 0 AND usable = 1 AND meeting_id IS NOT NULL AND date IS "
               "NOT NULL ORDER BY name");
  if (!st) return std::unexpected(pages_error("prepare", st.error()));
  if (within)
    if (auto b = st->bind_all(within->first, within->second); !b) return std::unexpected(pages_error("bind", b.error()));
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(pages_error("query", row.error()));
    if (!*row) break;
    auto date = st->text(0);
    auto id = st->text(1);
    if (date && id) out.emplace_back(std::move(*date), std::move(*id));
  }
  return out;
}

}  // namespace memory::recall_pages
