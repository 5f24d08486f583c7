/*
 * Decides which sentence hits lie in a query scope. scope_mask picks the test by the kind of scope
 * and returns one flag per hit, which the apply_query_scope template uses to move the kept hits
 * out. Person and topic scopes go through the canonical name in the database, and a date range
 * through the dates written in the meeting pages on disk.
 */
#include "memory/scope.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/rows.h"
#include "memory/storage.h"

namespace memory::hippocampus {

std::expected<std::optional<std::string>, std::string> canonical_name_for_slug(sqlite::Db& db, std::string_view kind,
                                                                               std::string_view slug) {
  // Both failure paths share this message form, so the kind and slug asked for are in the error
  // text.
  auto fail = [&](const sqlite::Error& e) {
    return std::unexpected(fmt::format("canonical_name_for_slug {}/{}: {}", kind, slug, e.text()));
  };
  auto st = db.prepare(kSelectCanonicalNameForPath);
  if (!st) return fail(st.error());
  auto name = load_canonical_name_for_path(*st, fmt::format("{}/{}.md", kind, slug));
  if (!name) {
    // A missing row is an answer, not a failure: the caller gets an empty optional and can tell it
    // from a database error.
    if (name.error().no_rows()) return std::optional<std::string>();
    return fail(name.error());
  }
  return std::optional<std::string>(std::move(*name));
}

std::expected<std::map<std::string, std::string>, std::string> load_meeting_dates(sqlite::Db& db) {
  auto st = db.prepare("SELECT DISTINCT meeting_id FROM sentence_index");
  if (!st) return std::unexpected("load_meeting_dates: prepare: " + st.error().text());
  std::vector<std::string> ids;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected("load_meeting_dates: query: " + row.error().text());
    if (!*row) break;
    // An id that cannot be read as text is passed over, while a failed step ends the whole load.
    if (auto id = st->text(0)) ids.push_back(std::move(*id));
  }
  std::map<std::string, std::string> dates;
  // No memory root, no ids, no meeting folder or an unreadable one gives an empty map, not an
  // error, so a date range then keeps no hit.
  auto root = storage::checked_memory_root();
  if (!root || ids.empty()) return dates;
  const auto folder = *root / "meeting";
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return dates;
  auto entries = fsutil::read_dir(folder);
  if (!entries) return dates;
  // Each page is read once; for every id, the first page in listing order that names it (as
  // `meeting_id: "<id>"`) and has a text date gives its date.
  std::set<std::string> wanted(ids.begin(), ids.end());
  for (const auto& path : *entries) {
    if (wanted.empty()) break;
    if (path.extension() != ".md") continue;
    auto text = fsutil::read_page_text(*root, path);
    if (!text) continue;
    // The front matter is parsed at most once a page, and only after some wanted id was found in
    // its text.
    std::optional<std::string> parsed_date;
    bool parsed = false;
    for (auto it = wanted.begin(); it != wanted.end();) {
      if (text->find(fmt::format("meeting_id: \"{}\"", *it)) == std::string::npos) {
        ++it;
        continue;
      }
      if (!parsed) {
        parsed = true;
        if (auto split = storage::parse_frontmatter_and_body(*text))
          if (auto fm = parse_frontmatter_yaml(split->first))
            if (const std::string* d = string_member(*fm, "date")) parsed_date = *d;
      }
      // The id stays wanted, so a later page that names it may still supply the date.
      if (!parsed_date) {
        ++it;
        continue;
      }
      dates[*it] = *parsed_date;
      // erase returns the next iterator; advancing the erased one would be undefined.
      it = wanted.erase(it);
    }
  }
  return dates;
}

std::expected<std::vector<bool>, std::string> scope_mask(const std::vector<ScopedHit>& hits,
                                                         const types::QueryScope& scope, sqlite::Db& db) {
  // Starts with nothing kept, so a person or topic without a canonical name matches no hit.
  std::vector<bool> keep(hits.size(), false);
  if (std::holds_alternative<types::ScopeAll>(scope)) {
    std::fill(keep.begin(), keep.end(), true);
  } else if (const auto* m = std::get_if<types::ScopeMeeting>(&scope)) {
    for (std::size_t i = 0; i < hits.size(); ++i) keep[i] = hits[i].meeting_id == m->id;
  } else if (std::holds_alternative<types::ScopePerson>(scope) || std::holds_alternative<types::ScopeTopic>(scope)) {
    const auto* person = std::get_if<types::ScopePerson>(&scope);
    const std::string& slug = person ? person->id : std::get<types::ScopeTopic>(scope).id;
    auto name = canonical_name_for_slug(db, person ? "person" : "topic", slug);
    if (!name) return std::unexpected(name.error());
    if (*name)
      for (std::size_t i = 0; i < hits.size(); ++i)
        keep[i] = std::find(hits[i].entity_refs.begin(), hits[i].entity_refs.end(), **name) != hits[i].entity_refs.end();
  } else {
    const auto& range = std::get<types::ScopeDateRange>(scope);
    auto dates = load_meeting_dates(db);
    if (!dates) return std::unexpected(dates.error());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      auto d = dates->find(hits[i].meeting_id);
      // Compared as text with both ends included, which follows the calendar only for forms like
      // 2024-03-05. A meeting without a known date is out of range.
      keep[i] = d != dates->end() && range.from <= d->second && d->second <= range.to;
    }
  }
  return keep;
}

}  // namespace memory::hippocampus
