// The first reading stage of one `mordane ask` output line: the event's `type` tag taken out, the
// other members (or elements) held as JSON values for the kind's own fields; and the meeting
// references of a `selection` event.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/record.h"
#include "json/value.h"

namespace types {

enum class AskEventKind { selection, token, coverage, follow_ups, done, error };

struct AskTagged {
  AskEventKind kind = AskEventKind::done;
  std::vector<std::pair<std::string, json::Value>> members;  // object form, in order
  std::vector<json::Value> elements;                         // array form, after the tag
};

struct AskMeetingRef {
  std::string id;
  std::string title;
  std::string date;
  bool operator==(const AskMeetingRef&) const = default;
};

// The reader stands at the object's `{` (or the array's `[`) and is left after the closing
// bracket; errors carry the reader's position.
std::expected<AskTagged, json::Error> take_tag_from_object(json::TextReader& r);
std::expected<AskTagged, json::Error> take_tag_from_array(json::TextReader& r);

// The held value of `meetings`.
std::expected<std::vector<AskMeetingRef>, json::Error> read_ask_meeting_refs(const json::Value& v);

}  // namespace types

template <>
struct json::Enum<types::AskEventKind> {
  using K = types::AskEventKind;
  static constexpr std::array entries{
      json::EnumEntry<K>{"selection", K::selection}, json::EnumEntry<K>{"token", K::token},
      json::EnumEntry<K>{"coverage", K::coverage},   json::EnumEntry<K>{"follow_ups", K::follow_ups},
      json::EnumEntry<K>{"done", K::done},           json::EnumEntry<K>{"error", K::error},
  };
};

template <>
struct json::Record<types::AskMeetingRef> {
  using R = types::AskMeetingRef;
  static constexpr std::string_view name = "AskMeetingRef";
  static constexpr auto fields =
      std::tuple{json::required("id", &R::id), json::required("title", &R::title), json::required("date", &R::date)};
};
