/*
 * Turns one line of asking output into a typed event, and an event back into compact JSON. Reading
 * has two stages: the tag is taken from an object or array while the rest is held as a JSON value,
 * then the variant chosen by the tag is built from that value. Faults found in the first stage
 * carry a position in the line, those of the second do not. Writing puts the tag first and the
 * variant's own fields after it.
 */
#include "records/ask_meeting.h"

#include <utility>

#include "json/writer.h"

namespace commands::ask_meeting {

namespace {

template <class E, const auto& Names>
std::expected<E, std::string> from_name(std::string_view name) {
  // A miss leaves this starting value untouched, and it is not handed out: the caller gets the
  // message listing the accepted names instead.
  E out{};
  if (detail::UnitEnumCodec<E, Names>::match(name, out)) return out;
  return std::unexpected(detail::UnitEnumCodec<E, Names>::unknown(name));
}

}  // namespace

std::expected<AskMeetingMode, std::string> ask_mode_variant_from_bytes(std::string_view name) {
  return from_name<AskMeetingMode, detail::kModeNames>(name);
}
std::expected<AskMeetingErrorKind, std::string> ask_error_kind_variant_from_bytes(std::string_view name) {
  return from_name<AskMeetingErrorKind, detail::kKindNames>(name);
}
std::expected<AskMeetingErrorKind, std::string> ask_error_kind_variant_from_name(const std::string& name) {
  return ask_error_kind_variant_from_bytes(name);
}

}  // namespace commands::ask_meeting

namespace json {

namespace {

using commands::ask_meeting::AskMeetingEvent;

template <class V>
std::expected<AskMeetingEvent, Error> build(const Value& held) {
  auto r = from_value<V>(held);
  if (!r) return std::unexpected(std::move(r.error()));
  // Token and Coverage have the same single field, so the alternative is named by type rather than
  // left to conversion.
  return AskMeetingEvent(std::in_place_type<V>, std::move(*r));
}

// The variant's fields from what the first stage held back: the other members of the object, or
// the elements after the tag.
std::expected<AskMeetingEvent, Error> build_variant(types::AskTagged&& tagged, bool from_array) {
  // Only the container that the first stage filled is used: for ["token","hi"] that is the array
  // ["hi"], without the tag.
  const Value held = from_array ? Value(std::move(tagged.elements)) : Value(std::move(tagged.members));
  using K = types::AskEventKind;
  namespace am = commands::ask_meeting;
  switch (tagged.kind) {
    case K::selection: return build<am::Selection>(held);
    case K::token: return build<am::Token>(held);
    case K::coverage: return build<am::Coverage>(held);
    case K::follow_ups: return build<am::FollowUps>(held);
    // In array form the tag must stand alone: ["done",1] holds one element after the tag and is
    // refused as length 2, the tag being counted in.
    case K::done:
      // No fields: whatever the object holds besides the tag is dropped.
      if (from_array && !held.as_array().empty())
        return std::unexpected(Error{message::invalid_length(held.as_array().size() + 1, message::fewer_elements)});
      return am::Done{};
    case K::error: return build<am::Error>(held);
  }
  return am::Done{};
}

}  // namespace

std::expected<AskMeetingEvent, Error> read_ask_meeting_event_slice(std::string_view line) {
  TextReader r(line);
  std::expected<types::AskTagged, Error> tagged;
  bool from_array = false;
  switch (r.peek()) {
    case Tok::Object: tagged = types::take_tag_from_object(r); break;
    case Tok::Array:
      from_array = true;
      tagged = types::take_tag_from_array(r);
      break;
    case Tok::String:
    case Tok::Number:
    case Tok::True:
    case Tok::False:
    case Tok::Null:
      r.invalid_type("internally tagged enum AskMeetingEvent");
      return std::unexpected(r.take_error());
    case Tok::Invalid: {
      // Nothing left, or no value at all: the reader's own syntax error with its position.
      Value ignored;
      r.parse_value(ignored);
      return std::unexpected(r.take_error());
    }
  }
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  // Must come before the fields are built, so that a second value on the line is reported as
  // trailing characters with its position.
  if (!r.finish()) return std::unexpected(r.take_error());
  return build_variant(std::move(*tagged), from_array);
}

}  // namespace json

namespace ipc {

std::string response_body_ask_meeting_event(const commands::ask_meeting::AskMeetingEvent& event) {
  json::Writer w(false);
  w.begin_object();
  w.key("type");
  // The variant's index is used as the tag's number, so both lists must keep the same order: Token
  // has index 1 and is written as "token".
  w.string(json::enum_name(static_cast<types::AskEventKind>(event.index())));
  std::visit(
      [&](const auto& v) {
        using V = std::remove_cvref_t<decltype(v)>;
        // Done has no field description, so the call has to be dropped at compile time for it; the
        // object then holds the tag alone.
        if constexpr (!std::is_same_v<V, commands::ask_meeting::Done>) json::Codec<V>::write_members(w, v);
      },
      event);
  w.end_object();
  return w.take();
}

std::string response_body_ok_flag(bool ok) { return json::to_text(commands::ask_meeting::AskMeetingResult{ok}); }

}  // namespace ipc
