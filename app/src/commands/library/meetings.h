// Bodies of the meeting-library commands.
#pragma once

#include <expected>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <string_view>

#include "shell/app.h"
#include "storage/cold_tier.h"
#include "types/meeting_rows.h"

namespace commands::meetings {

// "canonicalize <path>: <error>", for the folder acted on and for its root.
std::string canonicalize_target_error(const std::filesystem::path& path, const std::error_code& error);
std::string canonicalize_root_error(const std::filesystem::path& path, const std::error_code& error);

// Points the library at an existing, readable folder. Nothing is moved.
// The folder the front end watches for new recordings: held for this run only, never saved.
std::optional<std::string> get_watch_folder();
// Stores the path as given (not trimmed) once it names a readable folder.
std::expected<void, std::string> set_watch_folder(std::string path);
// The meetings root in use, as text.
std::string get_meeting_root();
std::expected<void, std::string> set_meeting_root(std::string_view path);

// Moves a meeting into its month's cold-tier archive. Errors: "archive_meeting: id must not be
// empty", "archive_meeting(<id>): <archiving error>".
std::expected<storage::cold_tier::ArchiveOutcome, std::string> archive_meeting(std::string_view id);

// Brings an archived meeting back; emits "quorvane://meeting-warmed" (the id) only when it
// restored something. Errors: "warmup_meeting: id must not be empty", "warmup_meeting(<id>): …".
std::expected<storage::cold_tier::WarmupOutcome, std::string> warmup_meeting(const shell::AppHandle& app, std::string_view id);
// Once per launch: "quorvane://archive-suggestion" with the cold meetings, when there are any.
void emit_archive_suggestion(const shell::AppHandle& app);

// The processing state in meta.md of the listed folder named exactly `id`; none when there is no
// such folder or its meta.md does not read. Logs nothing (the queue polls it every second).
std::optional<types::MeetingStatus> get_meeting_status(std::string_view id);

// One list row, or read_meta's error text.
std::expected<types::MeetingListEntry, std::string> summarize(const std::filesystem::path& folder);
// Newest first by "<date>T<start_time>", stable; folders that do not read are skipped (WARN).
std::vector<types::MeetingListEntry> list_meetings();
// The graph card of a processed, failed or complete meeting; none (skipped) otherwise.
std::optional<types::MeetingCard> meeting_card_for_dir(const std::filesystem::path& folder);
std::vector<types::MeetingCard> list_meetings_for_galaxy_impl();
// The meeting with its texts, audio, marks and to-dos; none when no listed folder has the id or
// its meta.md does not read.
std::optional<types::MeetingDetail> get_meeting(std::string_view id);

// The guarded removal of one meeting folder under `root`: the id is one plain name, the folder
// resolves inside the resolved root (never the root itself) and holds a meta.md.
std::expected<void, std::string> delete_meeting_dir(const std::filesystem::path& root, std::string_view id);
std::expected<void, std::string> delete_meeting(std::string_view id);

// The text cut at the greatest character boundary at or below `max_bytes`, with "…" appended
// when anything was cut.
std::string excerpt(std::string_view text, std::size_t max_bytes);

}  // namespace commands::meetings
