/*
 * Puts a thin layer over the memory store and brain.db: each command calls the store, passes its
 * error on as a string and turns its result into JSON or text. The proposal commands go through
 * open_for, which prepares the connection before the query. The last part keeps the sentence index
 * in step with the pages: brain_db_needs_rebuild decides, spawn_brain_db_catch_up starts a thread,
 * and run_brain_db_catch_up does the work under a lock shared by the whole process.
 */
#include "commands/ask/memory.h"


#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/library/maintenance.h"
#include "json/record.h"
#include "log/log.h"
#include "memory/fsutil.h"
#include "memory/brain_schema.h"
#include "memory/hippocampus.h"
#include "memory/proposals.h"
#include "memory/queue_link.h"
#include "pipeline/pipeline_queue.h"
#include "memory/resolve.h"
#include "memory/storage.h"
#include "text/text.h"

namespace commands::memory {
namespace {

namespace h = ::memory::hippocampus;
namespace st = ::memory::storage;

// The error_code overload reports a failed lookup through ec, so asking about the file does not
// throw for it.
bool brain_db_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Opens brain.db for the proposal commands: WAL first, then (for the lists) the schema script and
// the resolved_at migration, whose failures surface in the query that follows.
std::expected<sqlite::Db, std::string> open_for(std::string_view op, const std::filesystem::path& path, bool schema) {
  auto db = st::open_brain_db(path);
  if (!db) return std::unexpected(fmt::format("{}: open brain.db: {}", op, db.error().text()));
  if (auto w = h::enable_wal(*db); !w) return std::unexpected(fmt::format("{}: WAL: {}", op, w.error().text()));
  // With schema false only the script is left out; the migration after it runs for every caller.
  if (schema) (void)h::apply_schema(*db);
  (void)h::migrate_resolved_at_column(*db);
  // The return type has another error type than db, so the connection is moved out of db into a
  // new expected.
  return std::move(*db);
}

json::Value rows_json(const std::vector<::memory::types::ProposedUpdateRow>& rows) {
  json::Value a = json::Value::array();
  for (const auto& r : rows) a.push(h::to_front_end_json(r));
  return a;
}

}  // namespace

std::expected<json::Value, std::string> list_proposed_updates() {
  const auto path = st::brain_db_path();
  // Without a database there is nothing to list, so this is an empty result and not an error.
  // resolve_proposed_update differs: it was given an id, and a missing database means that the
  // verdict cannot be stored.
  if (!brain_db_exists(path)) return json::Value::array();
  auto db = open_for("list_proposed_updates", path, true);
  if (!db) return std::unexpected(db.error());
  auto rows = h::list_pending_proposed_updates(*db);
  if (!rows) return std::unexpected(rows.error());
  return rows_json(*rows);
}

std::expected<json::Value, std::string> list_resolved_proposed_updates(std::uint32_t limit) {
  const auto path = st::brain_db_path();
  if (!brain_db_exists(path)) return json::Value::array();
  auto db = open_for("list_resolved_proposed_updates", path, true);
  if (!db) return std::unexpected(db.error());
  auto rows = h::list_resolved_proposed_updates(*db, limit == 0 ? 20 : limit);
  if (!rows) return std::unexpected(rows.error());
  return rows_json(*rows);
}

std::expected<json::Value, std::string> resolve_proposed_update(const std::string& id, const std::string& verdict) {
  const auto path = st::brain_db_path();
  if (!brain_db_exists(path))
    return std::unexpected(fmt::format("resolve_proposed_update: brain.db not found; cannot resolve proposal {}", id));
  auto db = open_for("resolve_proposed_update", path, false);
  if (!db) return std::unexpected(db.error());
  // The row comes back from the same call that stores the verdict, so the front end gets the
  // resolved state without a second query.
  auto row = h::resolve_proposed_update_impl(*db, id, verdict);
  if (!row) return std::unexpected(row.error());
  return h::to_front_end_json(*row);
}

std::expected<json::Value, std::string> user_edit_engram(const std::string& path, const std::string& field,
                                                         const std::string& value, const h::HippocampusFs& store) {
  auto e = store.user_edit_engram_impl(path, field, value);
  if (!e) return std::unexpected(e.error());
  return json::to_value(*e);
}

// Flooring the system clock to whole days gives the UTC date, not the local one: at
// 2024-05-01T23:30Z the result is "2024-05-01", even where the local calendar already shows May 2.
std::string utc_today_ymd() {
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

namespace {
// Trimming only decides whether the anchor is blank. "   " becomes today, while any other text is
// passed on exactly as given, without a check of its format.
std::string anchor_or_today(const std::string& anchor) {
  return text::trim(anchor).empty() ? utc_today_ymd() : anchor;
}
}  // namespace

std::expected<::memory::recall::RecallResult, std::string> recall_memory(const std::string& query,
                                                                         const std::string& anchor_date) {
  if (text::trim(query).empty()) return std::unexpected(std::string("recall_memory: query must not be empty"));
  return ::memory::with_message(::memory::recall::recall(query, anchor_or_today(anchor_date)));
}

std::string get_working_memory(const std::string& anchor_date) {
  return ::memory::recall::build_working_memory(st::memory_root(), anchor_or_today(anchor_date));
}


namespace {

constexpr std::string_view kMemoryTarget = "quorvane::commands::memory";

// Works for any element type that has a json::to_value overload; an empty vector gives [] and not
// null.
template <class T>
json::Value list_json(const std::vector<T>& items) {
  json::Value a = json::Value::array();
  for (const auto& i : items) a.push(json::to_value(i));
  return a;
}

// The table name goes into the SQL text because a name cannot be bound as a parameter, so callers
// pass fixed names. A missing table or a failed query counts as 0, and the test for a positive
// value keeps a negative number from wrapping in the unsigned cast.
std::uint64_t count_rows(sqlite::Db& db, std::string_view table) {
  auto st = db.prepare(fmt::format("SELECT COUNT(*) FROM {}", table));
  if (!st) return 0;
  auto n = sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.int64(0); });
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

// The newest "  PASS  ", "  FAIL  " or "  WARN_BRAINDB  " line of log.md: its time and result.
std::pair<json::Value, json::Value> last_encoding(const std::filesystem::path& root) {
  auto text = ::memory::fsutil::read_page_text(root, root / "log.md");
  if (!text) return {json::Value(), json::Value()};
  // The views point into the buffer of text, which therefore has to stay alive and unchanged until
  // the pieces are copied into strings at the return.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  // Splits at newlines and drops a trailing carriage return. A last line without a newline is
  // still kept, and a final newline adds no empty line.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // The log is read as oldest first, so the first match from the end is the newest result. Other
  // lines, such as a START entry, are passed over.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto line = *it;
    if (line.find("  PASS  ") == std::string_view::npos && line.find("  FAIL  ") == std::string_view::npos &&
        line.find("  WARN_BRAINDB  ") == std::string_view::npos)
      continue;
    std::vector<std::string_view> pieces;
    std::string_view r = line;
    // Cuts at double spaces, at most three times, so that the message stays whole:
    // "2024-05-01T10:00:00Z  m1  PASS  3 pages" gives the time, "m1", "PASS" and "3 pages". The
    // first piece is returned as the time and the third as the result.
    while (pieces.size() < 3) {
      const auto sep = r.find("  ");
      if (sep == std::string_view::npos) break;
      pieces.push_back(r.substr(0, sep));
      r.remove_prefix(sep + 2);
    }
    pieces.push_back(r);
    json::Value result;
    if (pieces.size() >= 3) {
      // With a fourth piece the third ends at its separator; a three-piece line keeps its rest.
      result = json::Value(std::string(pieces[2]));
    }
    return {json::Value(std::string(pieces[0])), result};
  }
  return {json::Value(), json::Value()};
}

// The local static gives the process one mutex, created on first use even when several threads
// arrive together.
std::mutex& catch_up_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

// Every part falls back on its own, so one unreadable folder or table leaves the other numbers
// intact. The keys are set in the order in which the JSON text shows them, and a test compares
// that text.
json::Value memory_status(const h::HippocampusFs& fs) {
  auto count = [&](::memory::types::EngramKind k) -> std::uint32_t {
    auto l = fs.list_engrams(k);
    return l ? static_cast<std::uint32_t>(l->size()) : 0;
  };
  json::Value o = json::Value::object();
  o.set("person_count", count(::memory::types::EngramKind::Person));
  o.set("topic_count", count(::memory::types::EngramKind::Topic));
  o.set("meeting_count", count(::memory::types::EngramKind::Meeting));
  auto [ts, result] = last_encoding(st::memory_root());
  o.set("last_encoding_ts", std::move(ts));
  o.set("last_encode_result", std::move(result));
  const auto path = st::brain_db_path();
  std::uint64_t sentences = 0, nodes = 0, entities = 0;
  // Kept apart from the counts, so a database that exists but cannot be opened shows as present
  // with zero rows.
  const bool present = brain_db_exists(path);
  if (present) {
    if (auto db = st::open_brain_db(path)) {
      sentences = count_rows(*db, "sentence_index");
      nodes = count_rows(*db, "raptor_nodes");
      entities = count_rows(*db, "entity_index");
    }
  }
  o.set("sentence_rows", sentences);
  o.set("raptor_rows", nodes);
  o.set("entity_rows", entities);
  o.set("brain_db_present", present);
  return o;
}

std::expected<json::Value, std::string> memory_lint(const h::HippocampusFs& fs) {
  auto issues = fs.lint();
  if (!issues) return std::unexpected(issues.error());
  // The index is regenerated only from a store without issues. If that fails, the failure is
  // logged and the empty list is still returned, because the lint itself succeeded.
  if (issues->empty())
    if (auto r = fs.rebuild_index(); !r)
      logging::warn(kMemoryTarget, "memory_lint: lint passed but rebuild_index failed", {{"error", r.error()}});
  return list_json(*issues);
}

std::expected<json::Value, std::string> get_engram(const std::string& path, const h::HippocampusFs& store) {
  auto e = store.read_engram(path);
  if (!e) return std::unexpected(e.error());
  return json::to_value(*e);
}

std::expected<json::Value, std::string> list_engrams(::memory::types::EngramKind kind, const h::HippocampusFs& store) {
  auto l = store.list_engrams(kind);
  if (!l) return std::unexpected(l.error());
  return list_json(*l);
}

std::expected<json::Value, std::string> engram_history(const std::string& path, const h::HippocampusFs& store) {
  auto l = store.history(path);
  if (!l) return std::unexpected(l.error());
  return list_json(*l);
}

std::expected<json::Value, std::string> read_engram_at(const std::string& path, const ::memory::types::CommitRef& commit,
                                                       const h::HippocampusFs& store) {
  auto e = store.read_engram_at(path, commit);
  if (!e) return std::unexpected(e.error());
  return json::to_value(*e);
}

std::expected<json::Value, std::string> query_memory(const std::string& q, const ::memory::types::QueryScope& scope) {
  auto hits = h::HippocampusFs{}.query_impl(q, scope);
  if (!hits) return std::unexpected(std::move(hits.error().message));
  return list_json(*hits);
}

std::expected<json::Value, std::string> rebuild_brain_db(const h::HippocampusFs& store) {
  auto r = store.rebuild_brain_db();
  if (!r) return std::unexpected(std::move(r.error().message));
  return json::to_value(*r);
}

std::expected<json::Value, std::string> rebuild_brain_db_with_pending(const std::shared_ptr<h::HippocampusHandle>& handle) {
  const auto link = h::queue_link(handle);
  // The outcome of each encoding is dropped on purpose: one meeting that fails must not keep the
  // others, or the rebuild after them, from running.
  for (const std::string& id : commands::maintenance::meetings_to_encode()) (void)pipeline_queue::encode_now(*link, id);
  return rebuild_brain_db(handle->store());
}

std::expected<json::Value, std::string> force_reencode_meeting(h::HippocampusHandle& handle,
                                                               const std::string& meeting_id) {
  auto r = h::force_reencode_meeting(handle, meeting_id);
  if (!r) return std::unexpected(std::move(r.error().message));
  return json::to_value(*r);
}

bool brain_db_needs_rebuild() {
  const auto root = st::memory_root();
  bool has_pages = false;
  // One entry in any of the folders is enough, whatever its name. A folder that is missing or
  // cannot be opened sets ec and counts as empty.
  for (std::string_view folder : {"person", "topic", "meeting"}) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root / folder, ec);
    if (!ec && it != std::filesystem::directory_iterator()) {
      has_pages = true;
      break;
    }
  }
  // A store without pages has no sentences either; without this return it would look behind on
  // every check.
  if (!has_pages) return false;
  const auto path = st::brain_db_path();
  if (!brain_db_exists(path)) return true;
  auto db = st::open_brain_db(path);
  // From here on, whatever prevents the count is answered with a rebuild, just as a count of zero
  // is.
  if (!db) return true;
  auto st = db->prepare("SELECT COUNT(*) FROM sentence_index");
  if (!st) return true;
  auto n = sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.int64(0); });
  return !n || *n == 0;
}

void run_brain_db_catch_up(const std::function<bool()>& pipeline_busy) {
  // Takes the lock without waiting and holds it until the function returns, so a second catch-up
  // gives up instead of repeating the work. pipeline_busy is called under this lock and must not
  // start a catch-up on the same thread.
  std::unique_lock lock(catch_up_lock(), std::try_to_lock);
  if (!lock.owns_lock()) {
    logging::info(kMemoryTarget, "REQ-515: brain.db catch-up skipped (already running)");
    return;
  }
  // An empty function means that the queue is not busy; calling it would throw.
  if (pipeline_busy && pipeline_busy()) {
    logging::info(kMemoryTarget, "REQ-515: brain.db catch-up skipped (pipeline active)");
    return;
  }
  // Asked again under the lock, because an earlier catch-up may have filled the index since
  // spawn_brain_db_catch_up looked.
  if (!brain_db_needs_rebuild()) return;
  logging::info(kMemoryTarget, "REQ-515: brain.db catch-up starting (indexing was behind)");
  auto r = h::HippocampusFs{}.rebuild_brain_db();
  if (r)
    logging::info(kMemoryTarget, "REQ-515: brain.db catch-up complete", {{"report", json::to_text(*r)}});
  else
    logging::warn(kMemoryTarget, "REQ-515: brain.db catch-up failed", {{"error", r.error().message}});
}

void spawn_brain_db_catch_up(std::function<bool()> pipeline_busy) {
  // Checked on the calling thread first, so a launch with a current index starts no thread.
  if (!brain_db_needs_rebuild()) return;
  try {
    // The detached thread owns the callback, but nobody joins it, so whatever the callback refers
    // to has to outlive the catch-up. std::thread throws system_error when no thread can be
    // started.
    std::thread([busy = std::move(pipeline_busy)] { run_brain_db_catch_up(busy); }).detach();
  } catch (const std::system_error&) {
    // The index stays behind; the next launch tries the catch-up again.
    logging::warn(kMemoryTarget, "failed to spawn thread");
  }
}

}  // namespace commands::memory
