// Naming, journal and identifier functions of the memory store: the slug rule of page names, the
// meeting page's file name, the check every page path from outside passes, log.md entries,
// proposal ids and timestamps.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace memory::hippocampus {

// Full Unicode lower-casing (bytes that are not UTF-8 pass through unchanged).
std::string unicode_lower(std::string_view text);

// Lower-case ASCII letters and digits joined by single dashes; "untitled-" and the FNV-1a hash
// of the lower-cased text when nothing is left.
std::string slugify(std::string_view text);
// True when the text is a slug as slugify makes them.
bool is_slug(std::string_view text);
// "<date>-<slugify(title)>.md".
std::string engram_filename_for_meeting(std::string_view date, std::string_view title);

// A page path from outside (model output, stored proposal rows, command arguments): "person/" or
// "topic/" + slug + ".md", or "meeting/" + YYYY-MM-DD + "-" + slug + ".md". Everything else
// (index.md, .git/…, absolute paths, "..", NUL, other folders) is refused with a text naming it.
std::expected<void, std::string> check_page_path(std::string_view path);

// The meeting's folder under the meetings root, when it is a folder.
std::expected<std::filesystem::path, std::string> meeting_dir_for(std::string_view meeting_id);
// <memory root>/meeting/<date>-<slug of title>.md from the meeting's meta.md; none when the
// folder, the file, its front matter, or a text title and date are missing.
std::optional<std::filesystem::path> resolve_meeting_engram_path(std::string_view meeting_id);
// The same from a meeting's front matter already read (none without a text title and date).
std::optional<std::filesystem::path> meeting_engram_path(const json::Value& frontmatter);
// Stems of the person pages whose source_meetings list the meeting, ascending.
std::vector<std::string> person_slugs_for_meeting(std::string_view meeting_id);

// A sentence of the transcript naming the person (first 120 characters), else the transcript's
// first 80 characters; empty when either is blank.
std::string fallback_quote(std::string_view transcript, std::string_view name);

// A random version-4 UUID, lower-case with dashes.
std::string uuid_v4();
// Now in UTC as YYYY-MM-DDTHH:MM:SSZ.
std::string utc_now_iso8601();

// The double-quoted YAML escape (yaml::escape_double_quoted).
std::string escape_yaml_double_quoted(std::string_view text);
// The path with the root taken off its front, as text; the whole path when it is not under the
// root; "?" when that is not UTF-8.
std::string memory_relative_path(const std::filesystem::path& root, const std::filesystem::path& file);

// Appends the line to <root>/log.md, creating it (rw-rw-rw- before the umask) when missing.
std::expected<void, std::string> append_log_line(const std::filesystem::path& root, std::string_view line);
// Commits log.md alone when it changed since HEAD, so no entry is left out of the history once
// the work it reports is done; the rest of the tree stays as it is. The _locked form is for a
// caller already holding git::GIT_MUTEX.
std::expected<void, std::string> commit_log_lines(const std::filesystem::path& root, std::string_view message);
std::expected<void, std::string> commit_log_lines_locked(const std::filesystem::path& root, std::string_view message);
// The SHA-256 of the parts with a NUL byte between each two, in lower-case hex: the memory's
// content keys (a meeting's meta hash, a proposal's evidence key).
std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts);

// One log.md entry of an encoding, "<now>  <id>  <status>  <detail>" and a line feed; the detail's
// line breaks become blanks, or it would read as a second entry.
std::string log_entry(std::string_view meeting_id, std::string_view status, std::string_view detail);
// "<now>  <id>  START  encode dispatched"; failures are ignored.
void log_encode_attempt_started(std::string_view meeting_id);
// Appends "<now>  <id>  FAIL  <cause>" (failures ignored) and hands the cause back.
std::string log_encode_failure(const std::filesystem::path& root, std::string_view meeting_id, std::string cause);

}  // namespace memory::hippocampus
