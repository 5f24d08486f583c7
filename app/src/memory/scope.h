// Narrowing memory-query hits to the scope the caller asked for: all, one meeting, one person or
// topic (by the canonical name its page tags sentences with), or a range of meeting dates.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

// The fields of a sentence hit that the scope looks at.
struct ScopedHit {
  std::string meeting_id;
  std::vector<std::string> entity_refs;
};

template <class Hit>
concept HasScopeFields = requires(const Hit& h) {
  { h.meeting_id } -> std::convertible_to<std::string>;
  h.entity_refs;
};

// "kind/slug.md" looked up in entity_index; none without a row.
std::expected<std::optional<std::string>, std::string> canonical_name_for_slug(sqlite::Db& db, std::string_view kind,
                                                                               std::string_view slug);
// Meeting id -> the `date` of its page under <memory root>/meeting, for the indexed meetings.
// The meeting pages are read once, however many meetings are indexed.
std::expected<std::map<std::string, std::string>, std::string> load_meeting_dates(sqlite::Db& db);

// Which of the hits lie in the scope, as flags in hit order.
std::expected<std::vector<bool>, std::string> scope_mask(const std::vector<ScopedHit>& hits,
                                                         const types::QueryScope& scope, sqlite::Db& db);

// The hits in scope, in their order.
template <HasScopeFields Hit>
std::expected<std::vector<Hit>, std::string> apply_query_scope(std::vector<Hit> hits, const types::QueryScope& scope,
                                                               sqlite::Db& db) {
  std::vector<ScopedHit> view;
  view.reserve(hits.size());
  for (const auto& h : hits) view.push_back({h.meeting_id, h.entity_refs});
  auto mask = scope_mask(view, scope, db);
  if (!mask) return std::unexpected(mask.error());
  std::vector<Hit> out;
  for (std::size_t i = 0; i < hits.size(); ++i)
    if ((*mask)[i]) out.push_back(std::move(hits[i]));
  return out;
}

}  // namespace memory::hippocampus
