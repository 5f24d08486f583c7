// Labels of whisper notes: one small page per label in the label index folder, the notes' own
// `labels` lists, and the keyword rule that decides which notes a label's prompt matches.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::labels {

// What a label page holds.
struct LabelIndexRecord {
  std::string id;
  std::string name;
  std::string color;
  std::string prompt;
};

struct LabelSummary {
  std::string id;
  std::string name;
  std::string color;
  std::string prompt;
  std::uint64_t whisper_count = 0;
};

struct LabelPreviewSample {
  std::string id;
  std::string preview;
};

struct LabelMatchPreview {
  std::uint64_t count = 0;
  std::uint64_t total = 0;
  std::vector<LabelPreviewSample> sample;
};

inline constexpr std::string_view kDefaultColor = "#7B9DB8";

// <parent of QUORVANE_MEETING_ROOT>/index/labels when that variable names a path with a parent,
// else <home>/Quorvane/index/labels. Computed on every call.
std::filesystem::path label_index_dir();
std::filesystem::path label_index_path(std::string_view id);
// "lbl_" and the name's slug ("label" when the slug is empty).
std::string label_id_for(std::string_view name);

std::expected<LabelIndexRecord, std::string> parse_label_index(const std::filesystem::path& path);
std::string render_label_index(const LabelIndexRecord& record);
std::map<std::string, std::uint64_t> count_whispers_per_label(const std::vector<std::string>& ids);
// Whether a note's transcript and to-dos hold one of the keywords (a plural also hits by its stem).
bool note_matches(const std::vector<std::string>& keywords, std::string_view haystack);

std::vector<LabelSummary> list_labels_impl();
std::expected<LabelSummary, std::string> create_label_impl(std::string name, std::string prompt, std::string color,
                                                           bool apply_to_all);
std::expected<LabelSummary, std::string> rename_label(std::string label_id, std::string name);
std::expected<void, std::string> update_label_prompt(std::string label_id, std::string prompt);
std::expected<void, std::string> delete_label_impl(std::string label_id);
std::expected<void, std::string> assign_whisper_label(std::string whisper_id, std::string label_id);
std::expected<void, std::string> unassign_whisper_label(std::string whisper_id, std::string label_id);
LabelMatchPreview preview_label_matches_impl(std::string prompt);

}  // namespace commands::labels

template <>
struct json::Record<commands::labels::LabelSummary> {
  using R = commands::labels::LabelSummary;
  static constexpr std::string_view name = "LabelSummary";
  static constexpr auto fields = std::tuple{json::required("id", &R::id), json::required("name", &R::name),
                                            json::required("color", &R::color), json::required("prompt", &R::prompt),
                                            json::required("whisper_count", &R::whisper_count)};
};

template <>
struct json::Record<commands::labels::LabelPreviewSample> {
  using R = commands::labels::LabelPreviewSample;
  static constexpr std::string_view name = "LabelPreviewSample";
  static constexpr auto fields = std::tuple{json::required("id", &R::id), json::required("preview", &R::preview)};
};

template <>
struct json::Record<commands::labels::LabelMatchPreview> {
  using R = commands::labels::LabelMatchPreview;
  static constexpr std::string_view name = "LabelMatchPreview";
  static constexpr auto fields = std::tuple{json::required("count", &R::count), json::required("total", &R::total),
                                            json::required("sample", &R::sample)};
};
