/*
 * Answers the front end's requests about proposed memory updates, hand edits and recall. The list
 * and resolve commands share one path: check that brain.db exists, open it through open_for, call
 * the hippocampus layer, and turn the rows into JSON. No connection is kept between calls; it
 * belongs to the command that opened it. Editing and recall pass their arguments on without
 * opening the database here, and recall fills in today's date when no anchor is given. Failures
 * come back as text inside std::expected.
 */
#include "commands/memory.h"

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "json/record.h"
#include "memory/brain_schema.h"
#include "memory/hippocampus.h"
#include "memory/proposals.h"
#include "memory/resolve.h"
#include "memory/storage.h"
#include "text/text.h"

namespace commands::memory {
namespace {

namespace h = ::memory::hippocampus;
namespace st = ::memory::storage;

// Takes the error code form so that nothing is thrown; a path that can't be looked up counts as
// absent. Callers ask before opening, so listing doesn't create the file.
bool brain_db_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::status(p, ec));
}

// Opens brain.db for the proposal commands: WAL first, then (for the lists) the schema script and
// the resolved_at migration, whose failures surface in the query that follows.
std::expected<sqlite::Db, std::string> open_for(std::string_view op, const std::filesystem::path& path, bool schema) {
  auto db = st::open_brain_db(path);
  // The command's name leads the message, as in "list_proposed_updates: open brain.db: ...", so
  // the reader can tell which command failed.
  if (!db) return std::unexpected(fmt::format("{}: open brain.db: {}", op, db.error().text()));
  if (auto w = h::enable_wal(*db); !w) return std::unexpected(fmt::format("{}: WAL: {}", op, w.error().text()));
  // Resolving passes false and skips the script, but the migration below still runs for it.
  if (schema) (void)h::apply_schema(*db);
  (void)h::migrate_resolved_at_column(*db);
  // Moves the connection out to the caller, which then owns it and closes it by leaving its own
  // scope.
  return std::move(*db);
}

// Keeps the order of the query; no rows give [] and not null.
json::Value rows_json(const std::vector<::memory::types::ProposedUpdateRow>& rows) {
  json::Value a = json::Value::array();
  for (const auto& r : rows) a.push(h::to_front_end_json(r));
  return a;
}

}  // namespace

std::expected<json::Value, std::string> list_proposed_updates() {
  const auto path = st::brain_db_path();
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
  // A limit of 0 becomes 20, while 1 stays 1; larger values are passed on uncapped.
  auto rows = h::list_resolved_proposed_updates(*db, limit == 0 ? 20 : limit);
  if (!rows) return std::unexpected(rows.error());
  return rows_json(*rows);
}

std::expected<json::Value, std::string> resolve_proposed_update(const std::string& id, const std::string& verdict) {
  const auto path = st::brain_db_path();
  // An error here, unlike the empty list of the commands above: without a database no proposal can
  // match the id.
  if (!brain_db_exists(path))
    return std::unexpected(fmt::format("resolve_proposed_update: brain.db not found; cannot resolve proposal {}", id));
  auto db = open_for("resolve_proposed_update", path, false);
  if (!db) return std::unexpected(db.error());
  // The verdict and the row's state are checked inside this call, and its error texts go out
  // unchanged.
  auto row = h::resolve_proposed_update_impl(*db, id, verdict);
  if (!row) return std::unexpected(row.error());
  return h::to_front_end_json(*row);
}

std::expected<json::Value, std::string> user_edit_engram(const std::string& path, const std::string& field,
                                                         const std::string& value) {
  // Nothing is checked at this level; a refusal of the path or field comes from the call.
  auto e = h::HippocampusFs{}.user_edit_engram_impl(path, field, value);
  if (!e) return std::unexpected(e.error());
  return json::to_value(*e);
}

std::string utc_today_ymd() {
  // system_clock counts from the Unix epoch in UTC, so flooring to days gives the UTC date: 23:30
  // on 1 May at UTC-5 is already 2 May here.
  const std::chrono::year_month_day d{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                     static_cast<unsigned>(d.day()));
}

namespace {
// An anchor of spaces counts as blank. Any other text is returned as given, neither trimmed nor
// checked as a date.
std::string anchor_or_today(const std::string& anchor) {
  return text::trim(anchor).empty() ? utc_today_ymd() : anchor;
}
}  // namespace

std::expected<::memory::recall::RecallResult, std::string> recall_memory(const std::string& query,
                                                                         const std::string& anchor_date) {
  // Trimming serves only the test for blankness; recall gets the query with its spaces.
  if (text::trim(query).empty()) return std::unexpected(std::string("recall_memory: query must not be empty"));
  return ::memory::recall::recall(query, anchor_or_today(anchor_date));
}

std::string get_working_memory(const std::string& anchor_date) {
  return ::memory::recall::build_working_memory(st::memory_root(), anchor_or_today(anchor_date));
}

}  // namespace commands::memory
