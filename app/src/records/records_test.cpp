/*
 * Checks the JSON forms of asking events, query scopes and device status against exact texts.
 * Small helpers turn each outcome, success or failure, into one string, so a table of input and
 * wanted text can cover both. Events go through the reader and then the writer, which shows that
 * different accepted spellings come out in one form. Scopes and device status are parsed to a JSON
 * value first and converted from it, so the conversion errors have no position.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "records/ask_meeting.h"
#include "records/scope_status.h"

namespace {

namespace am = commands::ask_meeting;

// "<canonical text>" when the line reads, else the reader's full error text (with position).
std::string round_trip(std::string_view line) {
  auto r = json::read_ask_meeting_event_slice(line);
  // The prefix keeps a failure apart from an event's text, which starts with a brace.
  if (!r) return "error: " + r.error().text();
  return ipc::response_body_ask_meeting_event(*r);
}

// Keys may arrive in any order and unknown ones are dropped, even when they belong to another
// variant, as "meetings" does in a token. The output follows the order of the field descriptions,
// so an error given as kind, message is written as message, kind. A mode may be a string,
// {"sectioned":null} or {"narrow":{}}, and is written as the plain name. A meeting may be an array
// in the order id, title, date.
TEST(AskMeetingEvent, ReadsAndWritesCanonically) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"done","extra":1,"text":"x"})", R"({"type":"done"})"},
      {R"({"text":"hi","type":"token"})", R"({"type":"token","text":"hi"})"},
      {R"({"type":"token","text":"hi","meetings":[],"zzz":{"a":[1]}})", R"({"type":"token","text":"hi"})"},
      {R"({"type":"coverage","text":""})", R"({"type":"coverage","text":""})"},
      {R"({"type":"follow_ups","questions":[]})", R"({"type":"follow_ups","questions":[]})"},
      {R"({"type":"selection","meetings":[],"mode":{"sectioned":null},"reasoning":"r"})",
       R"({"type":"selection","meetings":[],"mode":"sectioned","reasoning":"r"})"},
      {R"({"type":"selection","reasoning":"r","mode":{"narrow":{}},"meetings":[{"date":"2026-01-02","id":"m1","title":"T","x":0},["m2","U","2026-01-03"]]})",
       R"({"type":"selection","meetings":[{"id":"m1","title":"T","date":"2026-01-02"},{"id":"m2","title":"U","date":"2026-01-03"}],"mode":"narrow","reasoning":"r"})"},
      {R"({"type":"error","kind":"catalog_empty","message":"none"})", R"({"type":"error","message":"none","kind":"catalog_empty"})"},
      {R"(["token","hi"])", R"({"type":"token","text":"hi"})"},
      {R"(["done"])", R"({"type":"done"})"},
      {R"(["error","m","internal"])", R"({"type":"error","message":"m","kind":"internal"})"},
      {"  \t{\"type\":\"done\"}\r\n ", R"({"type":"done"})"},
      // Line feed, quote, backslash, a control byte, slash and non-ASCII letters.
      {R"({"type":"token","text":"a\nb\"c\\d\u0001/é€"})", "{\"type\":\"token\",\"text\":\"a\\nb\\\"c\\\\d\\u0001/é€\"}"},
  };
  // The input line is printed on a mismatch, since all cases share this one check.
  for (const auto& [line, want] : cases) EXPECT_EQ(round_trip(line), want) << line;
}

// The wording and the position are both part of what is checked. Columns count from 1 and point at
// the last character read: the 12 characters of {"text":"x"} have to be read to the closing brace
// before the tag is known to be missing, hence column 12. A repeated tag is caught at the end of
// its second key, column 21.
TEST(AskMeetingEvent, ErrorTexts) {
  const std::string tags = "expected one of `selection`, `token`, `coverage`, `follow_ups`, `done`, `error`";
  // Lists every kind in the order of the name table, so adding or moving a kind changes this text.
  // A list of only two names is worded differently, as in "expected `narrow` or `sectioned`".
  const std::string kinds =
      "expected one of `bad_args`, `missing_meeting`, `missing_cluster`, `empty_scope`, `catalog_empty`, `llm_error`, "
      "`internal`";
  // Names are matched with their case, so "Done" and "Internal" are refused. The length reported
  // for ["token"] is 0 because only the elements after the tag are counted. When several fields
  // are missing the first described one is named: {"type":"error"} reports `message`, not `kind`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Faults of the text and of the tag: with the position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {R"("done")", "invalid type: string \"done\", expected internally tagged enum AskMeetingEvent at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum AskMeetingEvent at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected internally tagged enum AskMeetingEvent at line 1 column 2"},
      {R"({"text":"x"})", "missing field `type` at line 1 column 12"},
      {R"({"type":"done","type":"done"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"Done"})", "unknown variant `Done`, " + tags + " at line 1 column 14"},
      {R"({"type":"followups"})", "unknown variant `followups`, " + tags + " at line 1 column 19"},
      {R"({"type":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {R"({"type":"done"}{"type":"done"})", "trailing characters at line 1 column 16"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({"type":"done")", "EOF while parsing an object at line 1 column 14"},
      // Faults in the variant's fields: bare messages.
      {R"(["token"])", "invalid length 0, expected struct variant AskMeetingEvent::Token with 1 element"},
      {R"({"type":"selection","reasoning":"r"})", "missing field `meetings`"},
      {R"({"type":"selection","meetings":[],"reasoning":"r"})", "missing field `mode`"},
      {R"({"type":"selection","meetings":[],"mode":"wide","reasoning":"r"})",
       "unknown variant `wide`, expected `narrow` or `sectioned`"},
      {R"({"type":"selection","meetings":[],"mode":3,"reasoning":"r"})", "invalid type: integer `3`, expected string or map"},
      {R"({"type":"selection","meetings":[],"mode":{},"reasoning":"r"})", "invalid value: map, expected map with a single key"},
      {R"({"type":"selection","meetings":[],"mode":{"narrow":1},"reasoning":"r"})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"selection","meetings":[{"id":"a","title":"b"}],"mode":"narrow","reasoning":"r"})", "missing field `date`"},
      {R"({"type":"selection","meetings":["a"],"mode":"narrow","reasoning":"r"})",
       "invalid type: string \"a\", expected struct AskMeetingRef"},
      {R"({"type":"follow_ups","questions":"q"})", "invalid type: string \"q\", expected a sequence"},
      {R"({"type":"token","text":null})", "invalid type: null, expected a string"},
      {R"({"type":"token","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"type":"error","message":"m","kind":"fatal"})", "unknown variant `fatal`, " + kinds},
      {R"({"type":"error","message":"m","kind":"Internal"})", "unknown variant `Internal`, " + kinds},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(round_trip(line), "error: " + want) << line;
}

TEST(AskMeetingEvent, DeepAndBrokenInputNeverCrashes) {
  // The nesting sits in a member that a token does not use, which shows that the depth limit also
  // holds for content that would be dropped.
  std::string deep = R"({"type":"token","text":"x","pad":)" + std::string(200, '[') + std::string(200, ']') + "}";
  // The text before the brackets is 33 characters long, so column 161 is the 128th of the 200
  // opening brackets.
  EXPECT_EQ(round_trip(deep), "error: recursion limit exceeded at line 1 column 161");
  // These are raw strings, so the reader sees the backslashes themselves: an escape JSON does not
  // have, half of a surrogate pair, a number too large for a double, and last a line that ends
  // inside the tag. Only the refusal is checked, not the wording.
  for (std::string_view bad : {R"({"type":"token","text":"\xff"})", R"({"type":"token","text":"\ud800"})",
                               R"({"type":"token","text":1e999999})", "{\"type\":\"tok"})
    EXPECT_FALSE(json::read_ask_meeting_event_slice(bad).has_value()) << bad;
}

TEST(AskMeetingEvent, NameMatchersAndOkFlag) {
  // Comparing the result directly with a value also fails when it holds an error, so no separate
  // check for success is needed.
  EXPECT_EQ(am::ask_mode_variant_from_bytes("sectioned"), am::AskMeetingMode::sectioned);
  EXPECT_EQ(am::ask_error_kind_variant_from_name("llm_error"), am::AskMeetingErrorKind::llm_error);
  // The first 27 characters are the message up to the closing backquote of the name; the list of
  // accepted names is left out here.
  EXPECT_EQ(am::ask_error_kind_variant_from_bytes("LLM_ERROR").error().substr(0, 27), "unknown variant `LLM_ERROR`");
  EXPECT_EQ(ipc::response_body_ok_flag(true), R"({"ok":true})");
  EXPECT_EQ(ipc::response_body_ok_flag(false), R"({"ok":false})");
}

// Reads a scope and names the alternative with its contents, or gives the bare error text.
std::string scope(std::string_view text) {
  auto v = json::parse(text);
  // A mistyped case shows up as a plain mismatch instead of reading a value that is not there.
  if (!v) return "bad test json";
  auto r = json::value_map_to_query_scope(*v);
  if (!r) return r.error().text();
  using namespace memory::types;
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::remove_cvref_t<decltype(s)>;
        // The alternatives have different members, so the choice is made at compile time and the
        // unused branches are not compiled for a given type. The last branch takes whatever is
        // left, so another alternative without from and to would not build until it gets its own.
        if constexpr (std::is_same_v<S, ScopeAll>) return "All";
        else if constexpr (std::is_same_v<S, ScopeMeeting>) return "Meeting " + s.id;
        else if constexpr (std::is_same_v<S, ScopePerson>) return "Person " + s.id;
        else if constexpr (std::is_same_v<S, ScopeTopic>) return "Topic " + s.id;
        else return "DateRange " + s.from + ".." + s.to;
      },
      *r);
}

// All is the only name accepted as a bare string or with null; the others need their contents, and
// a bare "Meeting" is refused for that reason. The map must have exactly one key, so {} and a map
// with two scopes give the same error. An empty id is accepted and prints as "Topic " with the
// space kept. DateRange takes an object but not an array, and ignores unknown keys in it.
TEST(QueryScope, Readings) {
  const std::string names = "expected one of `All`, `Meeting`, `Person`, `Topic`, `DateRange`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("All")", "All"},
      {R"({"All":null})", "All"},
      {R"({"All":1})", "invalid type: integer `1`, expected unit"},
      {R"("all")", "unknown variant `all`, " + names},
      {R"("Meeting")", "invalid type: unit variant, expected newtype variant"},
      {R"({"Meeting":"m-1"})", "Meeting m-1"},
      {R"({"Person":"p"})", "Person p"},
      {R"({"Topic":""})", "Topic "},
      {R"({"Topic":5})", "invalid type: integer `5`, expected a string"},
      {R"({"Meeting":"a","Person":"b"})", "invalid value: map, expected map with a single key"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"DateRange":{"from":"2026-01-01","to":"2026-02-01","x":1}})", "DateRange 2026-01-01..2026-02-01"},
      {R"({"DateRange":{"from":"2026-01-01"}})", "missing field `to`"},
      {R"({"DateRange":{}})", "missing field `from`"},
      {R"({"DateRange":{"from":1,"to":"c"}})", "invalid type: integer `1`, expected a string"},
      {R"({"DateRange":["a","b"]})", "invalid type: sequence, expected struct variant"},
      {R"("DateRange")", "invalid type: unit variant, expected struct variant"},
      {"7", "invalid type: integer `7`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(scope(text), want) << text;
}

TEST(DeviceStatusResp, Readings) {
  auto read = [](std::string_view text) -> std::string {
    auto r = json::value_to_device_status_resp(*json::parse(text));
    if (!r) return r.error().text();
    return r->ownership + "/" + r->owner.value_or("<none>");
  };
  // The object form may leave out the owner and carry unknown keys, but the array form must have
  // exactly two elements: one is too few even though the owner may be null, and three are too
  // many.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"ownership":"mine"})", "mine/<none>"},
      {R"({"ownership":"new","owner":null,"x":[1]})", "new/<none>"},
      {R"({"owner":"a***@b","ownership":"other"})", "other/a***@b"},
      {R"({"ownership":"mine","owner":3})", "invalid type: integer `3`, expected a string"},
      {R"({"owner":"x"})", "missing field `ownership`"},
      // A parsed value keeps the last of two equal keys, as the parser does everywhere.
      {R"({"ownership":"a","ownership":"b"})", "b/<none>"},
      {R"(["mine",null])", "mine/<none>"},
      {R"(["mine"])", "invalid length 1, expected struct DeviceStatusResp with 2 elements"},
      {R"(["mine",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"("mine")", "invalid type: string \"mine\", expected struct DeviceStatusResp"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(read(text), want) << text;
}

}  // namespace
