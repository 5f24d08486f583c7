// Merging a model's engram update into a stored page. Structural fields follow fixed rules, the
// body gains or replaces this meeting's section, and every other field that would change becomes
// a proposed update for the user; fields the user locked or confirmed are never changed here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

struct MergeResult {
  std::size_t proposals = 0;  // rows stored in proposed_updates
  std::string text;           // the page to write
  bool skipped = false;       // the update could not be merged: `text` is the stored page unchanged
};

// `db` may be null (no brain.db): changed content fields are then dropped with a warning.
MergeResult diff_and_propose(const types::EngramUpdate& update, std::string_view existing_text,
                             std::string_view meeting_id, std::string_view meeting_title, std::string_view meeting_date,
                             std::string_view transcript, sqlite::Db* db);

// The body with this meeting's section ("## <date> — <title>", its marker line, an empty line,
// the content) replacing the section that names the meeting, or appended.
std::string upsert_meeting_section(std::string_view existing_body, std::string_view meeting_id,
                                   std::string_view meeting_date, std::string_view meeting_title,
                                   std::string_view new_text);

// The valid dated facts of a value (origin "existing" or "incoming"), a warning per entry dropped.
std::vector<types::ImportantDate> read_important_dates(const json::Value* value, std::string_view origin,
                                                       std::string_view path, std::vector<std::string>& warnings);
// Stored facts, then new incoming ones (same date and label, trimmed and lower-cased, is one
// fact), sorted by date.
std::vector<types::ImportantDate> merge_important_dates(const json::Value* incoming, const json::Value* stored,
                                                        std::string_view path, std::vector<std::string>& warnings);

// The text under the line "## <heading>" up to the next "## " line, trimmed; empty without one.
std::string extract_section(std::string_view body, std::string_view heading);

}  // namespace memory::hippocampus
