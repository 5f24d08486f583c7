// The engram store: person, topic and meeting pages (Markdown with YAML front matter) in three
// folders under the memory root, with SCHEMA.md, index.md and log.md beside them, all under git.
// HippocampusFs holds no state: every operation recomputes its paths from the memory root, so the
// store follows QUORVANE_MEMORY_ROOT without a restart. brain.db is derived from these files.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "memory/memory_error.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

using types::CommitRef;
using types::Engram;
using types::EngramKind;
using types::EngramSummary;
using types::LintIssue;

inline constexpr EngramKind kAllKinds[] = {EngramKind::Person, EngramKind::Topic, EngramKind::Meeting};

// "person", "topic", "meeting".
std::string_view folder_name(EngramKind kind);

// The front-matter fields every page of the kind carries, in the order the lint reports them.
const std::vector<std::string_view>& required_fields(EngramKind kind);

// The fixed texts written once at initialisation.
extern const std::string_view SCHEMA_MD;         // 55 lines, 1366 bytes
extern const std::string_view INDEX_PLACEHOLDER;  // "# Memory Index\n\n*(no engrams yet)*\n"
extern const std::string_view LOG_HEADER;         // "# Encoding Log\n\n"

// An Engram from a page's text; the kind comes from the path's folder prefix.
std::expected<Engram, std::string> parse_engram(std::string_view rel_path, std::string_view text);

// The generated index.md text for the pages under the root.
std::expected<std::string, std::string> build_index_md(const std::filesystem::path& root);

// A legacy people-book page that must not become a person page: a generic label, unreadable
// front matter, or a member_count that is missing, not a whole number, or 0.
bool people_page_is_skippable(std::string_view text, std::string_view stem);

struct EncodeResult;  // encode.h

class HippocampusFs {
 public:
  // Encodes one processed meeting (encode.cpp); only encode_with_lock calls it.
  MemoryResult<EncodeResult> encode_meeting_impl(std::string_view meeting_id, bool force) const;
  std::expected<Engram, std::string> read_engram(std::string_view rel_path) const;
  std::expected<std::vector<EngramSummary>, std::string> list_engrams(EngramKind kind) const;
  std::expected<void, std::string> rebuild_index() const;
  std::expected<Engram, std::string> read_engram_at(std::string_view rel_path, const CommitRef& commit) const;
  // Creates the root and the bookkeeping files when missing, commits them, then migrates the
  // legacy people books. Idempotent.
  std::expected<void, std::string> init() const;
  std::expected<std::vector<LintIssue>, std::string> lint() const;
  std::expected<std::vector<CommitRef>, std::string> history(std::string_view rel_path) const;
  // Sets one front-matter field to a text value by the user's hand, locks it against later
  // encodings (human_locked_fields) and commits "edit(<path>): <field> — user edit".
  std::expected<Engram, std::string> user_edit_engram_impl(std::string_view rel_path, std::string_view field,
                                                           std::string_view value) const;

  // brain.db (brain_index.cpp). Replaces one meeting's sentence rows with fresh chunks of its
  // transcript, then refreshes entity_index; the old rows stay when anything fails.
  MemoryResult<void> index_meeting_in_brain_db(std::string_view meeting_id, std::string_view transcript,
                                               double duration_seconds) const;
  // Removes one meeting's sentence rows (full text and vectors) and its meeting-page rows; the
  // summary tree is left to the next rebuild.
  MemoryResult<void> forget_meeting_in_brain_db(std::string_view meeting_id) const;
  // Recreates the derived tables from the meeting pages and their transcripts. The review queue
  // (proposed_updates) is kept, and the old index stays until the new one is complete.
  // Without an embedder the schema is made and nothing is cleared (no failure).
  MemoryResult<types::RebuildReport> rebuild_brain_db() const;
  // At most 10 sentences for the question inside the scope: the summary tree, else full text.
  MemoryResult<std::vector<types::QueryHit>> query_impl(std::string_view query, const types::QueryScope& scope) const;
};

// Runs the WAL pragma and the schema script on the connection, ignoring a failure of either.
sqlite::Db& apply_brain_db_schema(sqlite::Db& db);

}  // namespace memory::hippocampus
