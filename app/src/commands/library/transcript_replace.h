// Find and replace in a meeting's transcript or summary and in a whisper's transcript: literal,
// case-insensitive, whole words only (CJK text counts as always bounded), one shared matcher.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"
#include "types/meeting_rows.h"

namespace commands::transcript_replace {

using Match = std::pair<std::size_t, std::size_t>;  // byte offsets, end exclusive

// The longest phrase `replace_transcript_text` looks for: a word or a name, never a page.
inline constexpr std::size_t kMaxPhraseChars = 4096;

// Takes time linear in the haystack and the needle together.

std::vector<Match> find_matches(std::string_view haystack, std::string_view needle);
// The new text and how many were replaced; "one" replaces only match number `index`.
std::pair<std::string, std::uint64_t> replace_occurrences(std::string_view text, std::string_view needle,
                                                          std::string_view replacement, bool one, std::uint64_t index);
// The text of the first "# " heading, trimmed; none when there is none or it is empty.
std::optional<std::string> summary_title(std::string_view summary);
// Rewrites the `title:` line of meta.md's front matter (never a line of the body).
std::expected<void, std::string> sync_meta_title(const std::filesystem::path& folder, std::string_view title);

std::expected<std::uint64_t, std::string> replace_transcript_text(const types::ReplaceTextRequest& req);

// Ids from outside: empty, ".", or holding "/", ".." or NUL name no folder.
bool bad_id_for_whisper(std::string_view id);
// The text as a JSON string, for error texts.
std::string quoted_text(std::string_view s);

struct TranscriptReplaceResult {
  std::uint64_t transcript = 0;
};

}  // namespace commands::transcript_replace

namespace commands::whispers {
struct WhisperReplaceResult {
  std::uint64_t replaced = 0;
};
std::expected<std::uint64_t, std::string> replace_whisper_transcript(std::string_view whisper_id, std::string_view from,
                                                                     std::string_view to, std::string_view scope,
                                                                     std::optional<std::uint64_t> occurrence_index);
}  // namespace commands::whispers

template <>
struct json::Record<commands::transcript_replace::TranscriptReplaceResult> {
  using R = commands::transcript_replace::TranscriptReplaceResult;
  static constexpr std::string_view name = "TranscriptReplaceResult";
  static constexpr auto fields = std::tuple{json::required("transcript", &R::transcript)};
};
template <>
struct json::Record<commands::whispers::WhisperReplaceResult> {
  using R = commands::whispers::WhisperReplaceResult;
  static constexpr std::string_view name = "WhisperReplaceResult";
  static constexpr auto fields = std::tuple{json::required("replaced", &R::replaced)};
};
