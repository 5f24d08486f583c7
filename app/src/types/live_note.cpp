/*
 * Turns the live-note records into JSON or YAML text and reads three of them back from JSON; the
 * keys and omissions come from the json::Record tables in the header. A failed read comes back as
 * a json::Error inside the std::expected.
 */
#include "types/live_note.h"

#include "yaml/record.h"

namespace types {

std::string write_live_note_meta(const LiveNoteMeta& v) { return json::to_text(v); }
std::string write_live_note_jot(const LiveNoteJot& v) { return json::to_text(v); }
std::string write_live_note_anchor(const LiveNoteAnchor& v) { return json::to_text(v); }

std::expected<LiveNoteJot, json::Error> read_live_note_jot(std::string_view json_text) {
  return json::from_text<LiveNoteJot>(json_text);
}

std::expected<JotLogRecord, json::Error> read_jot_log_record(std::string_view line) {
  return json::from_text<JotLogRecord>(line);
}

std::expected<VoiceMarks, json::Error> read_voice_marks(std::string_view json_text) {
  return json::from_text<VoiceMarks>(json_text);
}

std::string write_voice_marks(const std::vector<std::uint32_t>& marks_ms) {
  // The line feed is added after the JSON text; {1500, 62000} gives 25 characters plus this one.
  return json::to_text(VoiceMarks{marks_ms}) + "\n";
}

}  // namespace types

namespace yaml {

std::string live_note_meta_to_string(const types::LiveNoteMeta& v) { return to_yaml(v); }

}  // namespace yaml
