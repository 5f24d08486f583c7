// The live-note records: the `live_note` block of a meeting's front matter (its jots and their
// anchors to transcript turns), one line of the jot log, and a meeting folder's voice marks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/record.h"

namespace types {

struct LiveNoteJot {
  std::uint64_t t_ms = 0;
  std::string text;
  bool operator==(const LiveNoteJot&) const = default;
};

struct LiveNoteAnchor {
  std::uint64_t jot_idx = 0;
  std::optional<std::uint64_t> turn_idx;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
  bool loose = false;
  std::optional<std::string> label_override;
  bool operator==(const LiveNoteAnchor&) const = default;
};

struct LiveNoteMeta {
  std::vector<LiveNoteJot> jots;
  std::vector<LiveNoteAnchor> anchors;
  bool ink_visible = true;  // the one flag of these records that is true when absent
  std::optional<std::uint32_t> anchor_version;
  bool operator==(const LiveNoteMeta&) const = default;
};

// One line of live_note_jots.jsonl: a new jot, or with `edit_of` a new text for that jot.
struct JotLogRecord {
  std::uint64_t t_ms = 0;
  std::string text;
  std::optional<std::uint64_t> edit_of;
  bool operator==(const JotLogRecord&) const = default;
};

// voice-marks.json.
struct VoiceMarks {
  std::vector<std::uint32_t> marks_ms;
};

std::string write_live_note_meta(const LiveNoteMeta& v);
std::string write_live_note_jot(const LiveNoteJot& v);
std::string write_live_note_anchor(const LiveNoteAnchor& v);

// The whole text must hold one value; anything but white space after it is an error.
std::expected<LiveNoteJot, json::Error> read_live_note_jot(std::string_view json_text);
std::expected<JotLogRecord, json::Error> read_jot_log_record(std::string_view line);
std::expected<VoiceMarks, json::Error> read_voice_marks(std::string_view json_text);
// {"marks_ms":[...]} with no white space and a final line feed.
std::string write_voice_marks(const std::vector<std::uint32_t>& marks_ms);

}  // namespace types

namespace yaml {
// The block-style YAML of the `live_note` block, ending with a line break, as it stands before
// it is indented under "live_note:" in meta.md.
std::string live_note_meta_to_string(const types::LiveNoteMeta& v);
}  // namespace yaml

template <>
struct json::Record<types::LiveNoteJot> {
  static constexpr std::string_view name = "LiveNoteJot";
  static constexpr auto fields =
      std::tuple{json::required("t_ms", &types::LiveNoteJot::t_ms), json::required("text", &types::LiveNoteJot::text)};
};

template <>
struct json::Record<types::LiveNoteAnchor> {
  static constexpr std::string_view name = "LiveNoteAnchor";
  static constexpr auto fields = std::tuple{
      json::required("jot_idx", &types::LiveNoteAnchor::jot_idx),
      json::optional("turn_idx", &types::LiveNoteAnchor::turn_idx).omit_if_none(),
      json::optional("span", &types::LiveNoteAnchor::span).omit_if_none(),
      json::defaulted("loose", &types::LiveNoteAnchor::loose).omit_if([](const bool& loose) { return !loose; }),
      json::optional("label_override", &types::LiveNoteAnchor::label_override).omit_if_none(),
  };
};

template <>
struct json::Record<types::LiveNoteMeta> {
  static constexpr std::string_view name = "LiveNoteMeta";
  static constexpr auto fields = std::tuple{
      json::defaulted("jots", &types::LiveNoteMeta::jots),
      json::defaulted("anchors", &types::LiveNoteMeta::anchors),
      json::defaulted("ink_visible", &types::LiveNoteMeta::ink_visible),
      json::optional("anchor_version", &types::LiveNoteMeta::anchor_version).omit_if_none(),
  };
};

template <>
struct json::Record<types::JotLogRecord> {
  static constexpr std::string_view name = "JotLogRecord";
  static constexpr auto fields = std::tuple{
      json::required("t_ms", &types::JotLogRecord::t_ms),
      json::required("text", &types::JotLogRecord::text),
      json::defaulted("edit_of", &types::JotLogRecord::edit_of)
          .omit_if([](const std::optional<std::uint64_t>& e) { return !e; }),
  };
};

template <>
struct json::Record<types::VoiceMarks> {
  static constexpr std::string_view name = "VoiceMarks";
  static constexpr auto fields = std::tuple{json::defaulted("marks_ms", &types::VoiceMarks::marks_ms)};
};
