// The reply rows built from meeting records (list rows, graph cards, the meeting detail, contact
// candidates, account devices) and the request records of the transcript-replace and
// speaker-rename commands with their mode enumerations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "json/value.h"
#include "types/meeting_meta.h"

namespace types {

// A list row carries the whole metadata record nested under `meta`, so a change to MeetingMeta's
// JSON changes this row too.
struct MeetingListEntry {
  MeetingMeta meta;
  std::optional<std::string> summary_excerpt;
  bool transcript_available = false;
};

// A flat row with no nested MeetingMeta: its fields are copies that whoever builds the card must
// fill. It is an aggregate that can be built by position, so reordering members silently shifts
// values between neighbours of the same type.
struct MeetingCard {
  std::string meeting_id;
  std::string title;
  std::string start_date;
  std::vector<std::string> cluster_ids;
  std::vector<std::string> cluster_labels;
  std::vector<std::string> cluster_colors;
  std::vector<std::string> attendees;
  std::uint64_t duration_seconds = 0;
  std::optional<std::string> summary_excerpt;
  MeetingStatus status = MeetingStatus::local;
};

// The four optional texts are independent of each other. One that is not set is still written, as
// null, so a reader of the JSON finds the same keys for each meeting.
struct MeetingDetail {
  MeetingMeta meta;
  std::optional<std::string> transcript_markdown;
  std::optional<std::string> summary_markdown;
  std::optional<std::string> audio_path;
  std::optional<std::string> pipeline_error;
  std::vector<std::uint32_t> voice_marks;
  // The meeting's to-do rows, each as the to-do commands write it.
  std::vector<json::Value> todos;
};

struct SpeakerMeetingMatch {
  std::string meeting_id;
  std::string speaker_label;
  std::string date;
  std::string match_source;
};

// A recorder known locally or bound to the cloud account; camelCase keys.
struct AccountDeviceRow {
  // Members use snake_case here; the camelCase keys exist only in the json::Record table below, so
  // renaming a member leaves the JSON unchanged.
  std::string serial;
  std::string name;
  std::string model;
  bool bound_to_me = false;
  bool connected = false;
  bool bindable = false;
  // Written as null when not set, under the key `ownerMasked`.
  std::optional<std::string> owner_masked;
};

// The JSON spelling of these three enumerations comes from the json::Enum tables below, not from
// the enumerator names. A new enumerator needs an entry there as well.
enum class ReplaceTarget { transcript, summary };
enum class ReplaceScope { one, all };
enum class RenameMode { bulk, single };

// Read from JSON through its json::Record table. The table checks each field by itself and does
// not relate `mode` to the two line numbers, so a bulk request that carries a line_index still
// reads successfully.
struct RenameRequest {
  std::string meeting_id;
  std::string from;
  std::string to;
  // This default serves only records built in C++: JSON input has to name the mode, because the
  // table lists it as required.
  RenameMode mode = RenameMode::bulk;
  std::optional<std::uint64_t> line_index;
  std::optional<std::uint64_t> line_count;
};

// Here `scope` and `target` both have C++ defaults, but only `target` may be left out of the JSON.
// A request without `scope` is refused instead of being taken as `one`.
struct ReplaceTextRequest {
  std::string meeting_id;
  std::string from;
  std::string to;
  ReplaceScope scope = ReplaceScope::one;
  // Null reads as not set, and a negative number is an error rather than a wrapped large value.
  // The record does not tie this index to the scope.
  std::optional<std::uint64_t> occurrence_index;
  ReplaceTarget target = ReplaceTarget::transcript;
};

std::string write_meeting_list_entry(const MeetingListEntry& v);
std::string write_meeting_card(const MeetingCard& v);
std::string write_meeting_detail(const MeetingDetail& v);
std::string write_speaker_meeting_match(const SpeakerMeetingMatch& v);
std::string write_account_device(const AccountDeviceRow& v);

}  // namespace types

// json::Record ties a struct to its JSON form: each entry pairs a key with a member pointer, and
// the tuple's order is the order in which the keys are written. These specialisations must be
// visible before a row is converted.
template <>
struct json::Record<types::MeetingListEntry> {
  using R = types::MeetingListEntry;
  static constexpr std::string_view name = "MeetingListEntry";
  // `required` and `optional` differ for an empty value: an unset optional is written as null,
  // while a required bool such as transcript_available is written as true or false.
  static constexpr auto fields = std::tuple{json::required("meta", &R::meta),
                                            json::optional("summary_excerpt", &R::summary_excerpt),
                                            json::required("transcript_available", &R::transcript_available)};
};

template <>
struct json::Record<types::MeetingCard> {
  using R = types::MeetingCard;
  static constexpr std::string_view name = "MeetingCard";
  // The status is written as its enumeration text, for example "speaker_label", and the lists as
  // arrays even when empty.
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id),         json::required("title", &R::title),
      json::required("start_date", &R::start_date),         json::required("cluster_ids", &R::cluster_ids),
      json::required("cluster_labels", &R::cluster_labels), json::required("cluster_colors", &R::cluster_colors),
      json::required("attendees", &R::attendees),           json::required("duration_seconds", &R::duration_seconds),
      json::optional("summary_excerpt", &R::summary_excerpt), json::required("status", &R::status),
  };
};

template <>
struct json::Record<types::MeetingDetail> {
  using R = types::MeetingDetail;
  static constexpr std::string_view name = "MeetingDetail";
  static constexpr auto fields = std::tuple{
      json::required("meta", &R::meta),
      json::optional("transcript_markdown", &R::transcript_markdown),
      json::optional("summary_markdown", &R::summary_markdown),
      json::optional("audio_path", &R::audio_path),
      json::optional("pipeline_error", &R::pipeline_error),
      json::required("voice_marks", &R::voice_marks),
      json::required("todos", &R::todos),
  };
};

template <>
struct json::Record<types::SpeakerMeetingMatch> {
  using R = types::SpeakerMeetingMatch;
  static constexpr std::string_view name = "SpeakerMeetingMatch";
  static constexpr auto fields =
      std::tuple{json::required("meeting_id", &R::meeting_id), json::required("speaker_label", &R::speaker_label),
                 json::required("date", &R::date), json::required("match_source", &R::match_source)};
};

template <>
struct json::Record<types::AccountDeviceRow> {
  using R = types::AccountDeviceRow;
  static constexpr std::string_view name = "AccountDeviceRow";
  // Unlike the other tables, several keys differ from their members: bound_to_me becomes
  // `boundToMe` and owner_masked becomes `ownerMasked`.
  static constexpr auto fields = std::tuple{
      json::required("serial", &R::serial),       json::required("name", &R::name),
      json::required("model", &R::model),         json::required("boundToMe", &R::bound_to_me),
      json::required("connected", &R::connected), json::required("bindable", &R::bindable),
      json::optional("ownerMasked", &R::owner_masked),
  };
};

template <>
struct json::Enum<types::ReplaceTarget> {
  // Matching is case-sensitive. The entries' order also shows in the error for an unknown text,
  // which lists the accepted names in this order.
  static constexpr std::array entries{json::EnumEntry<types::ReplaceTarget>{"transcript", types::ReplaceTarget::transcript},
                                      json::EnumEntry<types::ReplaceTarget>{"summary", types::ReplaceTarget::summary}};
};
template <>
struct json::Enum<types::ReplaceScope> {
  // "ALL" is therefore refused with "expected `one` or `all`".
  static constexpr std::array entries{json::EnumEntry<types::ReplaceScope>{"one", types::ReplaceScope::one},
                                      json::EnumEntry<types::ReplaceScope>{"all", types::ReplaceScope::all}};
};
template <>
struct json::Enum<types::RenameMode> {
  static constexpr std::array entries{json::EnumEntry<types::RenameMode>{"bulk", types::RenameMode::bulk},
                                      json::EnumEntry<types::RenameMode>{"single", types::RenameMode::single}};
};

template <>
struct json::Record<types::RenameRequest> {
  using R = types::RenameRequest;
  // This name appears in error texts: a string given in place of the object yields "expected
  // struct RenameRequest".
  static constexpr std::string_view name = "RenameRequest";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id), json::required("from", &R::from), json::required("to", &R::to),
      json::required("mode", &R::mode),             json::optional("line_index", &R::line_index),
      json::optional("line_count", &R::line_count),
  };
};

template <>
struct json::Record<types::ReplaceTextRequest> {
  using R = types::ReplaceTextRequest;
  static constexpr std::string_view name = "ReplaceTextRequest";
  // `target` is `defaulted`, so leaving it out keeps the member's initial value, transcript.
  // Changing the initialiser in the struct changes what such requests do.
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id),
      json::required("from", &R::from),
      json::required("to", &R::to),
      json::required("scope", &R::scope),
      json::optional("occurrence_index", &R::occurrence_index),
      json::defaulted("target", &R::target),
  };
};
