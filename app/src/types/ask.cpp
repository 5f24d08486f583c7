/*
 * Splits one event into its kind and its remaining values. The object form accepts `type` at any
 * position and keeps the other members in input order; the array form takes its first element as
 * the tag. An error stays in the reader until take_error hands it to the caller.
 */
#include "types/ask.h"

namespace types {

namespace {

constexpr std::string_view kTagKey = "type";

// The tag's value: a string naming one of the kinds.
bool read_kind(json::TextReader& r, AskEventKind& out) {
  if (r.peek() != json::Tok::String) return r.invalid_type("variant identifier");
  std::string text;
  if (!r.read_string(text)) return false;
  if (auto k = json::enum_parse<AskEventKind>(text)) {
    out = *k;
    return true;
  }
  using Codec = json::Codec<AskEventKind>;
  return r.fail(json::message::unknown_variant(text, Codec::names.data(), Codec::N));
}

}  // namespace

std::expected<AskTagged, json::Error> take_tag_from_object(json::TextReader& r) {
  AskTagged out;
  bool tagged = false;
  if (!r.begin_object()) return std::unexpected(r.take_error());
  bool more;
  std::string_view key;
  while (r.next_key(more, key) && more) {
    if (key == kTagKey) {
      // A second `type` is an error even if it repeats the first value.
      if (tagged) {
        r.fail(json::message::duplicate_field(kTagKey));
        break;
      }
      if (!r.object_colon() || !read_kind(r, out.kind)) break;
      tagged = true;
      continue;
    }
    // The key is only a view, so it is copied before parse_value moves the reader on.
    std::string name(key);
    json::Value v;
    if (!r.object_colon() || !r.parse_value(v)) break;
    out.members.emplace_back(std::move(name), std::move(v));
  }
  // The loop ends both at the closing brace and on an error. Checking for the error first keeps it
  // from being reported as a missing tag.
  if (r.failed()) return std::unexpected(r.take_error());
  if (!tagged) {
    r.fail(json::message::missing_field(kTagKey));
    return std::unexpected(r.take_error());
  }
  return out;
}

std::expected<AskTagged, json::Error> take_tag_from_array(json::TextReader& r) {
  AskTagged out;
  bool more;
  if (!r.begin_array() || !r.next_element(more)) return std::unexpected(r.take_error());
  // An empty array is reported as lacking its tag, like an object without `type`.
  if (!more) {
    r.fail(json::message::missing_field(kTagKey));
    return std::unexpected(r.take_error());
  }
  if (!read_kind(r, out.kind)) return std::unexpected(r.take_error());
  while (r.next_element(more) && more) {
    json::Value v;
    if (!r.parse_value(v)) break;
    out.elements.push_back(std::move(v));
  }
  if (r.failed()) return std::unexpected(r.take_error());
  return out;
}

std::expected<std::vector<AskMeetingRef>, json::Error> read_ask_meeting_refs(const json::Value& v) {
  return json::from_value<std::vector<AskMeetingRef>>(v);
}

}  // namespace types
