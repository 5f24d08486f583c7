// Front-end commands of the memory's review queue and of user edits of engram pages. Each opens
// its own brain.db connection and closes it when it returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "json/value.h"
#include "memory/encode.h"
#include "memory/hippocampus.h"
#include "memory/recall.h"
#include "types/memory_types.h"

namespace commands::memory {

// The pending proposals, oldest first; [] when brain.db does not exist.
std::expected<json::Value, std::string> list_proposed_updates();
// At most `limit` resolved proposals (0 means 20), latest resolution first.
std::expected<json::Value, std::string> list_resolved_proposed_updates(std::uint32_t limit);
// Accepts or rejects one proposal; the row after resolution.
std::expected<json::Value, std::string> resolve_proposed_update(const std::string& id, const std::string& verdict);
// Sets one front-matter field by hand; the page as it now reads.
std::expected<json::Value, std::string> user_edit_engram(const std::string& path, const std::string& field,
                                                         const std::string& value,
                                                         const ::memory::hippocampus::HippocampusFs& store = {});

// The store's page counts, the newest encoding result of log.md and brain.db's row counts;
// never fails (what cannot be read counts as 0 or null).
// The store is the one the managed memory handle holds.
json::Value memory_status(const ::memory::hippocampus::HippocampusFs& store = {});
// The lint's issues; a clean lint regenerates index.md.
std::expected<json::Value, std::string> memory_lint(const ::memory::hippocampus::HippocampusFs& store = {});
std::expected<json::Value, std::string> get_engram(const std::string& path,
                                                   const ::memory::hippocampus::HippocampusFs& store = {});
std::expected<json::Value, std::string> list_engrams(::memory::types::EngramKind kind,
                                                     const ::memory::hippocampus::HippocampusFs& store = {});
std::expected<json::Value, std::string> engram_history(const std::string& path,
                                                       const ::memory::hippocampus::HippocampusFs& store = {});
std::expected<json::Value, std::string> read_engram_at(const std::string& path, const ::memory::types::CommitRef& commit,
                                                       const ::memory::hippocampus::HippocampusFs& store = {});
std::expected<json::Value, std::string> query_memory(const std::string& q, const ::memory::types::QueryScope& scope);
std::expected<json::Value, std::string> rebuild_brain_db(const ::memory::hippocampus::HippocampusFs& store = {});
// The command: the finished meetings the memory has not taken in yet (a process without the
// memory, such as a one-shot import, only marks them) are encoded first, one at a time, so the
// rebuild reads every meeting the library holds; then rebuild_brain_db.
std::expected<json::Value, std::string> rebuild_brain_db_with_pending(
    const std::shared_ptr<::memory::hippocampus::HippocampusHandle>& handle);

// Deletes the meeting's pages and encodes it again with the idempotency check off; the
// EncodeResult as JSON.
std::expected<json::Value, std::string> force_reencode_meeting(::memory::hippocampus::HippocampusHandle& handle,
                                                               const std::string& meeting_id);

// Whether the store has pages while brain.db is missing, unreadable or without sentences.
bool brain_db_needs_rebuild();
// Starts the detached catch-up rebuild when brain_db_needs_rebuild(). `pipeline_busy` tells
// whether the processing queue has a running job (the catch-up then skips).
void spawn_brain_db_catch_up(std::function<bool()> pipeline_busy);
// The catch-up's body, on the calling thread (the detached thread runs this).
void run_brain_db_catch_up(const std::function<bool()>& pipeline_busy);

// Recall around the anchor date ("YYYY-MM-DD"; today in UTC when blank). A blank query is refused.
std::expected<::memory::recall::RecallResult, std::string> recall_memory(const std::string& query,
                                                                         const std::string& anchor_date);
// The working-memory briefing for the anchor date (today in UTC when blank).
std::string get_working_memory(const std::string& anchor_date);
// Today's date in UTC as "YYYY-MM-DD".
std::string utc_today_ymd();

}  // namespace commands::memory
