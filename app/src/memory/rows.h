// Single-row queries of brain.db that the memory store shares, each on a statement its caller
// prepared: bind ?1…, step to the first row, map it, reset. No row fails with the no-rows error
// (sqlite::Error::no_rows), which callers turn into "nothing" where they need it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

inline constexpr std::string_view kSelectProposalStatus =
    "SELECT status FROM proposed_updates WHERE evidence_key = ?1 LIMIT 1";
inline constexpr std::string_view kCountResolvedAtColumns =
    "SELECT COUNT(*) FROM pragma_table_info('proposed_updates') WHERE name='resolved_at'";
inline constexpr std::string_view kProposedUpdateColumns =
    "id, engram_path, display_name, field, was, now, why_meeting_id, why_meeting_title, why_ts_start, why_ts_end, "
    "why_quote, confidence, created_at, status, sensitive, evidence_key, resolved_at";
inline constexpr std::string_view kSelectProposedUpdateById =
    "SELECT id, engram_path, display_name, field, was, now, why_meeting_id, why_meeting_title, why_ts_start, "
    "why_ts_end, why_quote, confidence, created_at, status, sensitive, evidence_key, resolved_at FROM "
    "proposed_updates WHERE id=?1";
inline constexpr std::string_view kSelectCanonicalNameForPath =
    "SELECT canonical_name FROM entity_index WHERE engram_path = ?1";

// The 17 columns of the current row, in column order, with the column rules of sqlite.h.
sqlite::Result<types::ProposedUpdateRow> read_proposed_update_row(const sqlite::Statement& st);

sqlite::Result<std::string> load_proposal_status(sqlite::Statement& st, std::string_view evidence_key);
sqlite::Result<std::int64_t> count_resolved_at_columns(sqlite::Statement& st);
sqlite::Result<types::ProposedUpdateRow> load_proposed_update_row(sqlite::Statement& st, std::string_view id);
sqlite::Result<std::string> load_canonical_name_for_path(sqlite::Statement& st, std::string_view engram_path);

}  // namespace memory::hippocampus
