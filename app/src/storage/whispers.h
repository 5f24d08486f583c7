// The whisper notes store: short voice notes kept apart from the meetings, one folder per whisper
// holding a front-matter-only meta.md and the audio.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"

namespace storage::whispers {

enum class WhisperStatus { importing, transcribing, ready, failed };

std::string_view status_name(WhisperStatus s);

// The record of a whisper's meta.md.
struct WhisperMeta {
  std::string whisper_id{};
  std::string date{};
  std::string start_time{};
  std::uint32_t duration_seconds = 0;
  std::string source = "tovrin_k7";
  WhisperStatus status = WhisperStatus::importing;
  std::optional<std::string> transcript{};
  std::optional<std::string> combined_into{};
  std::vector<std::string> todos{};
  std::vector<std::string> labels{};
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

// Trimmed; over PREVIEW_MAX_BYTES it is cut at the last character boundary at or below that byte
// and "…" appended.
std::string transcript_preview_str(std::string_view text);

WhisperSummary meta_to_summary(const WhisperMeta& meta);
WhisperRecord meta_to_whisper(WhisperMeta meta, const std::filesystem::path& folder);

}  // namespace storage::whispers

template <>
struct json::Enum<storage::whispers::WhisperStatus> {
  using E = storage::whispers::WhisperStatus;
  static constexpr std::array entries{json::EnumEntry<E>{"importing", E::importing}, json::EnumEntry<E>{"transcribing", E::transcribing},
                                      json::EnumEntry<E>{"ready", E::ready}, json::EnumEntry<E>{"failed", E::failed}};
};

template <>
struct json::Record<storage::whispers::WhisperSummary> {
  using T = storage::whispers::WhisperSummary;
  static constexpr std::string_view name = "WhisperSummary";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::id), json::required("date", &T::date), json::required("start_time", &T::start_time),
      json::required("duration_seconds", &T::duration_seconds), json::required("status", &T::status),
      json::optional("transcript_preview", &T::transcript_preview), json::required("todo_count", &T::todo_count),
      json::optional("combined_into", &T::combined_into).omit_if_none(), json::required("labels", &T::labels)};
};

template <>
struct json::Record<storage::whispers::WhisperRecord> {
  using T = storage::whispers::WhisperRecord;
  static constexpr std::string_view name = "Whisper";
  static constexpr auto fields = std::tuple{
      json::required("id", &T::whisper_id), json::required("date", &T::date), json::required("start_time", &T::start_time),
      json::required("duration_seconds", &T::duration_seconds), json::required("status", &T::status),
      json::required("source", &T::source), json::optional("transcript", &T::transcript), json::required("todos", &T::todos),
      json::required("audio_path", &T::audio_path), json::required("labels", &T::labels)};
};
