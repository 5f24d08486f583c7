// Forgiving readers of the JSON the memory gets back or keeps, and small tests used when walking
// engram files and meetings: what cannot be read is skipped or defaulted, never an error.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.h"
#include "types/meeting_meta.h"
#include "types/memory_types.h"

namespace memory::readers {

// One entry of a meeting's "clusters" list: a bare text (the id) or an object with "id" and
// optional "name" (else the id) and "color" (else "#888888"). None without a non-empty id.
std::optional<types::ClusterMeta> read_cluster_ref(const json::Value& entry);
std::vector<types::ClusterMeta> read_cluster_refs(const json::Value& list);

// A citation needs a "meeting_id" text; times are taken when numbers; side is always "theirs".
std::optional<types::RecallCitation> read_recall_citation(const json::Value& v);
// A theme needs "headline" and "body" texts; unreadable citations are left out.
std::optional<types::RecallTheme> read_recall_theme(const json::Value& v);
std::vector<types::RecallTheme> read_recall_themes(const json::Value& list);

// Whether lines[index] starts a dated entry of an engram body: a "## " or "### " heading whose
// rest begins "YYYY-MM-DD — ", or any such heading followed by a meeting marker line.
bool is_dated_entry_heading(const std::vector<std::string>& lines, std::size_t index);

// A directory entry whose extension is exactly "md".
bool is_markdown_file(const std::filesystem::path& path);

// The contact-confidence estimate's sort key of one meeting: ("<date>T<start_time>", its
// record), or none (logged at debug) when the meeting's meta.md cannot be read or the id is no
// plain folder name.
std::optional<std::pair<std::string, ::types::MeetingMeta>> contact_confidence_meeting_key(
    const std::filesystem::path& meetings_root, std::string_view meeting_id);

}  // namespace memory::readers
