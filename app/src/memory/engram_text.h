// Helpers over engram text that several memory operations share: the entity_index refresh of
// brain.db from the person and topic pages, meeting markers in page bodies, front-matter
// stripping, the text form of a JSON value in proposals and the error texts of resolving them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"
#include "sqlite/sqlite.h"

namespace memory::hippocampus {

// One entity_index row (INSERT OR REPLACE) per person and topic page of the memory root that has
// a text `name`; answers the number written.
std::expected<std::size_t, std::string> upsert_entity_index(sqlite::Db& db);

// The meeting id of a "<!-- meeting: ID -->" line (trimmed, possibly empty), else none.
std::optional<std::string> parse_meeting_marker(std::string_view line);
// The text with its leading white space (Unicode white space included) removed.
std::string trim_start(std::string_view text);
// The text without its leading front-matter block and leading white space.
std::string strip_frontmatter(std::string_view text);
// null: empty; a string: itself; anything else: its compact JSON.
std::string json_value_to_text(const json::Value& v);

// Error texts of resolving proposals.
std::string resolve_rejected_error(std::string_view sqlite_error);
std::string resolve_accepted_error(std::string_view sqlite_error);
std::string accept_git_commit_error(std::string_view error);
std::string accept_git_commit_retire_error(std::string_view error);
std::string accept_write_error(std::string_view path, std::string_view io_error);

}  // namespace memory::hippocampus
