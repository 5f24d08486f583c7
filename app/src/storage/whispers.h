// The whisper notes store: short voice notes kept apart from the meetings, one folder per whisper
// holding a front-matter-only meta.md and the audio.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storage::whispers {

enum class WhisperStatus { importing, transcribing, ready, failed };

std::string_view status_name(WhisperStatus s);

// The record of a whisper's meta.md.
struct WhisperMeta {
  std::string whisper_id;
  std::string date;
  std::string start_time;
  std::uint32_t duration_seconds = 0;
  std::string source = "tovrin_k7";
  WhisperStatus status = WhisperStatus::importing;
  std::optional<std::string> transcript;
  std::optional<std::string> combined_into;
  std::vector<std::string> todos;
  std::vector<std::string> labels;
  bool operator==(const WhisperMeta&) const = default;
};

// One row of the whisper list.
struct WhisperSummary {
  std::string id;
  std::string date;
  std::string start_time;
  std::uint32_t duration_seconds = 0;
  WhisperStatus status = WhisperStatus::importing;
  std::optional<std::string> transcript_preview;
  std::size_t todo_count = 0;
  std::vector<std::string> labels;
  std::optional<std::string> combined_into;
  bool operator==(const WhisperSummary&) const = default;
};

// The full record of one whisper.
struct WhisperRecord {
  std::string whisper_id;
  std::string date;
  std::string start_time;
  std::uint32_t duration_seconds = 0;
  std::string source;
  WhisperStatus status = WhisperStatus::importing;
  std::optional<std::string> transcript;
  std::vector<std::string> todos;
  std::vector<std::string> labels;
  std::string audio_path;
  bool operator==(const WhisperRecord&) const = default;
};

// The longest transcript preview, in bytes, before the ellipsis.
inline constexpr std::size_t PREVIEW_MAX_BYTES = 240;

// QUORVANE_WHISPER_ROOT when set, else <home>/Quorvane/whispers (always the legacy-named folder).
std::filesystem::path whisper_root();

// The folders under the whisper root that hold a regular meta.md (links followed), in directory
// order. An unreadable root gives an empty list.
std::vector<std::filesystem::path> list_whisper_dirs();

// Reads <folder>/meta.md. Errors: "meta.md not found: {path}", "open {path}: {error}",
// "{path}: frontmatter never closed", "{path}: yaml parse: {message}".
std::expected<WhisperMeta, std::string> read_meta(const std::filesystem::path& folder);

// The text of meta.md in its fixed line layout.
std::string render_meta(const WhisperMeta& meta);

// Writes <folder>/meta.md atomically; the folder must exist. Error: "write_meta {folder}: {error}".
std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const WhisperMeta& meta);

WhisperSummary meta_to_summary(const WhisperMeta& meta);
WhisperRecord meta_to_whisper(WhisperMeta meta, const std::filesystem::path& folder);

}  // namespace storage::whispers
