// The events of one asking run as `mordane ask` prints them (one JSON object per line) and as the
// front end receives them on the call's event channel: one form for both directions, so a line
// read and written again comes out canonical. Also the command's own reply.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/error.h"
#include "json/record.h"
#include "types/ask.h"

namespace commands::ask_meeting {

using types::AskMeetingRef;

enum class AskMeetingMode { narrow, sectioned };
enum class AskMeetingErrorKind { bad_args, missing_meeting, missing_cluster, empty_scope, catalog_empty, llm_error, internal };

struct Selection {
  std::vector<AskMeetingRef> meetings;
  AskMeetingMode mode = AskMeetingMode::narrow;
  std::string reasoning;
  bool operator==(const Selection&) const = default;
};
struct Token {
  std::string text;
  bool operator==(const Token&) const = default;
};
struct Coverage {
  std::string text;
  bool operator==(const Coverage&) const = default;
};
struct FollowUps {
  std::vector<std::string> questions;
  bool operator==(const FollowUps&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  AskMeetingErrorKind kind = AskMeetingErrorKind::internal;
  bool operator==(const Error&) const = default;
};

// Alternatives in the order of types::AskEventKind.
using AskMeetingEvent = std::variant<Selection, Token, Coverage, FollowUps, Done, Error>;

struct AskMeetingResult {
  bool ok = false;
};

// Exact, case-sensitive name matchers; any other name gives the "unknown variant" message.
std::expected<AskMeetingMode, std::string> ask_mode_variant_from_bytes(std::string_view name);
std::expected<AskMeetingErrorKind, std::string> ask_error_kind_variant_from_bytes(std::string_view name);
std::expected<AskMeetingErrorKind, std::string> ask_error_kind_variant_from_name(const std::string& name);

}  // namespace commands::ask_meeting

namespace json {
// One trimmed, non-empty line of `mordane ask` output as one event. Faults of the JSON text carry
// their position; faults in building the variant's fields do not.
std::expected<commands::ask_meeting::AskMeetingEvent, Error> read_ask_meeting_event_slice(std::string_view line);
}  // namespace json

namespace ipc {
// The compact JSON of one event: "type" first, then the variant's fields in order.
std::string response_body_ask_meeting_event(const commands::ask_meeting::AskMeetingEvent& event);
// {"ok":true} or {"ok":false}: the reply of `ask_meeting`.
std::string response_body_ok_flag(bool ok);
}  // namespace ipc

namespace commands::ask_meeting::detail {

inline constexpr std::array<std::string_view, 2> kModeNames{"narrow", "sectioned"};
inline constexpr std::array<std::string_view, 7> kKindNames{"bad_args",      "missing_meeting", "missing_cluster", "empty_scope",
                                                            "catalog_empty", "llm_error",       "internal"};

// A value named by a string, or by a map whose single key is the name and whose value is null or
// an empty map; written as the name. Only read from held values, so errors carry no position.
template <class E, const auto& Names>
struct UnitEnumCodec {
  static bool match(std::string_view text, E& out) {
    for (std::size_t i = 0; i < Names.size(); ++i)
      if (Names[i] == text) {
        out = static_cast<E>(i);
        return true;
      }
    return false;
  }
  static std::string unknown(std::string_view text) { return json::message::unknown_variant(text, Names.data(), Names.size()); }

  static bool read(json::ValueSource& s, E& out) {
    std::string scratch;
    std::string_view text;
    switch (s.peek()) {
      case json::Tok::String:
        if (!s.read_string_view(text, scratch)) return false;
        return match(text, out) || s.fail(unknown(text));
      case json::Tok::Object: {
        const std::string single = json::message::invalid_value(json::describe::map, "map with a single key");
        if (s.object_size() != 1) return s.fail(single);
        bool more;
        std::string_view key;
        if (!s.begin_object() || !s.next_key(more, key)) return false;
        if (!match(key, out)) return s.fail(unknown(key));
        if (s.peek() == json::Tok::Null) return s.read_null() && s.next_key(more, key);
        if (s.peek() == json::Tok::Object && s.object_size() == 0) return s.skip_value() && s.next_key(more, key);
        return s.invalid_type(json::describe::unit);
      }
      default: return s.not_an_enum();
    }
  }
  template <class Sink>
  static void write(Sink& w, E v) {
    w.string(Names[static_cast<std::size_t>(v)]);
  }
};

}  // namespace commands::ask_meeting::detail

template <>
struct json::Codec<commands::ask_meeting::AskMeetingMode>
    : commands::ask_meeting::detail::UnitEnumCodec<commands::ask_meeting::AskMeetingMode,
                                                   commands::ask_meeting::detail::kModeNames> {};
template <>
struct json::Codec<commands::ask_meeting::AskMeetingErrorKind>
    : commands::ask_meeting::detail::UnitEnumCodec<commands::ask_meeting::AskMeetingErrorKind,
                                                   commands::ask_meeting::detail::kKindNames> {};

// The variants' fields; the array form's length error names the variant.
template <>
struct json::Record<commands::ask_meeting::Selection> {
  using R = commands::ask_meeting::Selection;
  static constexpr std::string_view name = "variant AskMeetingEvent::Selection";
  static constexpr auto fields = std::tuple{json::required("meetings", &R::meetings), json::required("mode", &R::mode),
                                            json::required("reasoning", &R::reasoning)};
};
template <>
struct json::Record<commands::ask_meeting::Token> {
  using R = commands::ask_meeting::Token;
  static constexpr std::string_view name = "variant AskMeetingEvent::Token";
  static constexpr auto fields = std::tuple{json::required("text", &R::text)};
};
template <>
struct json::Record<commands::ask_meeting::Coverage> {
  using R = commands::ask_meeting::Coverage;
  static constexpr std::string_view name = "variant AskMeetingEvent::Coverage";
  static constexpr auto fields = std::tuple{json::required("text", &R::text)};
};
template <>
struct json::Record<commands::ask_meeting::FollowUps> {
  using R = commands::ask_meeting::FollowUps;
  static constexpr std::string_view name = "variant AskMeetingEvent::FollowUps";
  static constexpr auto fields = std::tuple{json::required("questions", &R::questions)};
};
template <>
struct json::Record<commands::ask_meeting::Error> {
  using R = commands::ask_meeting::Error;
  static constexpr std::string_view name = "variant AskMeetingEvent::Error";
  static constexpr auto fields = std::tuple{json::required("message", &R::message), json::required("kind", &R::kind)};
};

template <>
struct json::Record<commands::ask_meeting::AskMeetingResult> {
  using R = commands::ask_meeting::AskMeetingResult;
  static constexpr std::string_view name = "AskMeetingResult";
  static constexpr auto fields = std::tuple{json::required("ok", &R::ok)};
};
