// The review queue of proposed engram changes: rows of brain.db's proposed_updates. The memory
// proposes, it never overwrites: a pass that wants to change a front-matter field of an existing
// page stores a row here for the user to accept or reject.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/value.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

using types::ProposedUpdateRow;

// SHA-256 of path, NUL, field, NUL, quote, as 64 lower-case hexadecimal digits.
std::string evidence_key_for(std::string_view engram_path, std::string_view field, std::string_view why_quote);

// Every window of three consecutive characters (code points), each once.
std::unordered_set<std::string> trigrams_proposal(std::string_view text);

struct ProposalInput {
  std::string engram_path{};
  std::string display_name{};
  std::string field{};
  std::optional<std::string> was{};
  std::string now{};
  std::optional<double> why_ts_start{};
  std::optional<double> why_ts_end{};
  double confidence = 0.7;
  std::string why_meeting_id{};
  std::string why_meeting_title{};
  std::string why_quote{};
  bool sensitive = false;
  // The text the quote must come from; blank turns the grounding check off.
  std::string source_text{};
};

// A pending row, or the refusal of a blank quote, a "broken_citation:" value or a quote over 40
// bytes that shares fewer than 30 % of its trigrams with the source text.
std::expected<ProposedUpdateRow, std::string> new_validated(const ProposalInput& in);

// True when stored, false when a row with the same evidence key exists (pending, accepted, or
// rejected: a tombstone).
std::expected<bool, std::string> insert_proposed_update(sqlite::Db& db, const ProposedUpdateRow& row);

std::expected<std::vector<ProposedUpdateRow>, std::string> list_pending_proposed_updates(sqlite::Db& db);
std::expected<std::vector<ProposedUpdateRow>, std::string> list_resolved_proposed_updates(sqlite::Db& db,
                                                                                         std::uint32_t limit);
// Adds resolved_at to a table made before it existed.
std::expected<void, std::string> migrate_resolved_at_column(sqlite::Db& db);

// The row as the front end reads it (camelCase keys, evidence under "why", no evidence key).
json::Value to_front_end_json(const ProposedUpdateRow& row);

}  // namespace memory::hippocampus
