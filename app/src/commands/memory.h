// Front-end commands of the memory's review queue and of user edits of engram pages. Each opens
// its own brain.db connection and closes it when it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "json/value.h"
#include "memory/recall.h"

namespace commands::memory {

// The pending proposals, oldest first; [] when brain.db does not exist.
std::expected<json::Value, std::string> list_proposed_updates();
// At most `limit` resolved proposals (0 means 20), latest resolution first.
std::expected<json::Value, std::string> list_resolved_proposed_updates(std::uint32_t limit);
// Accepts or rejects one proposal; the row after resolution.
std::expected<json::Value, std::string> resolve_proposed_update(const std::string& id, const std::string& verdict);
// Sets one front-matter field by hand; the page as it now reads.
std::expected<json::Value, std::string> user_edit_engram(const std::string& path, const std::string& field,
                                                         const std::string& value);

// Recall around the anchor date ("YYYY-MM-DD"; today in UTC when blank). A blank query is refused.
std::expected<::memory::recall::RecallResult, std::string> recall_memory(const std::string& query,
                                                                         const std::string& anchor_date);
// The working-memory briefing for the anchor date (today in UTC when blank).
std::string get_working_memory(const std::string& anchor_date);
// Today's date in UTC as "YYYY-MM-DD".
std::string utc_today_ymd();

}  // namespace commands::memory
