/*
 * Reads a meeting's front matter into records, writes the full record as JSON and maps statuses to
 * and from their stored names. The text overload parses a yaml::Document and hands it to the
 * document overload, so both apply the same clamp.
 */
#include "types/meeting_meta.h"

#include <algorithm>

#include "yaml/record.h"

namespace types {

std::expected<MeetingMeta, json::Error> read_meeting_meta(std::string_view front_matter) {
  return read_meeting_meta(yaml::Document::parse(front_matter));
}

std::expected<MeetingMeta, json::Error> read_meeting_meta(const yaml::Document& front_matter) {
  auto meta = yaml::from_document<MeetingMeta>(front_matter);
  // Out-of-range values are pulled in, not refused: -5 becomes 0 and 250 becomes 100. An absent
  // progress stays absent.
  if (meta && meta->progress) *meta->progress = std::clamp(*meta->progress, 0, 100);
  return meta;
}

std::expected<MeetingClusters, json::Error> read_meeting_clusters(const yaml::Document& front_matter) {
  return yaml::from_document<MeetingClusters>(front_matter);
}

std::string write_meeting_meta(const MeetingMeta& v) { return json::to_text(v); }

std::string_view status_name(MeetingStatus s) { return json::enum_name(s); }

std::expected<MeetingStatus, std::string> parse_status(std::string_view text) {
  if (auto s = json::enum_parse<MeetingStatus>(text)) return *s;
  using Codec = json::Codec<MeetingStatus>;
  return std::unexpected(json::message::unknown_variant(text, Codec::names.data(), Codec::N));
}

bool is_resting(MeetingStatus s) {
  switch (s) {
    case MeetingStatus::local:
    case MeetingStatus::waiting_model:
    case MeetingStatus::processed:
    case MeetingStatus::failed:
    case MeetingStatus::complete: return true;
    // Any status not listed above counts as under way, including one added to the enum later.
    default: return false;
  }
}

}  // namespace types
