/*
 * Checks the calendar readers and writers on literal JSON, without starting the sidecar. The cases
 * sit in tables that pair an input with the outcome wanted, and many inputs are one valid event
 * with a single fragment swapped by the with helper. After the tables, a few inputs are read again
 * to check the values themselves, the written text and the position in an error.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <cmath>
#include <string>

#include "commands/mail_calendar/calendar.h"

namespace {

namespace cal = commands::calendar;

using json::testing::outcome;

// The want is "ok" or the reader's message without its position, which outcome leaves off.
struct Case {
  std::string text;
  std::string want;
};

using json::testing::with;

// Holds the required fields and leaves out notes and location. The cases below replace pieces of
// this exact text, so a change of spelling or spacing here has to be made in them too.
const std::string kEvent =
    R"({"id":"e1","calendar_id":"c","calendar_name":"Work","calendar_color":"#ff0000","title":"T",)"
    R"("start":"2025-03-04T09:30:00+01:00","end":"2025-03-04T10:00:00+01:00","all_day":false,"attendees":[]})";


TEST(CalendarRecords, ReadersAndWriters) {
  // Unknown keys are skipped, while names are case-sensitive, repeated keys are refused and null
  // does not stand for an empty list. A record may also come as an array of its values in field
  // order; the optional fields keep their places there as null, so eleven values pass and ten
  // fail.
  const Case events[] = {
      {"[]", "ok"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[" + kEvent + "]", "ok"},
      {"[" + kEvent + "," + kEvent + ",]", "trailing comma"},
      {"[" + with(kEvent, R"("attendees":[])", R"("url":{"a":1},"attendees":[])") + "]", "ok"},
      {"[" + with(kEvent, R"(,"attendees":[])", "") + "]", "missing field `attendees`"},
      {"[" + with(kEvent, R"("attendees":[])", R"("attendees":null)") + "]", "invalid type: null, expected a sequence"},
      {"[" + with(kEvent, R"("attendees":[])", R"("attendees":[{"name":"A"}])") + "]", "missing field `email`"},
      {"[" + with(kEvent, R"("attendees":[])", R"("attendees":[{"name":"","email":""}])") + "]", "ok"},
      {"[" + with(kEvent, R"("all_day":false)", R"("all_day":1)") + "]", "invalid type: integer `1`, expected a boolean"},
      {"[" + with(kEvent, R"("all_day":false)", R"("all_day":"true")") + "]",
       "invalid type: string \"true\", expected a boolean"},
      {"[" + with(kEvent, R"("title")", R"("Title")") + "]", "missing field `title`"},
      {"[" + with(kEvent, R"("title":"T")", R"("id":"again","title":"T")") + "]", "duplicate field `id`"},
      {R"([["i","c","n","#1","t",null,null,"s","e",true,[["A","a@b"]]]])", "ok"},
      {R"([["i","c","n","#1","t",null,null,"s","e",true]])",
       "invalid length 10, expected struct CalendarEvent with 11 elements"},
  };
  for (const auto& c : events) EXPECT_EQ(outcome(cal::read_events(c.text)), c.want) << c.text;

  // The first event lacks notes and the second has it as null; both must read as unset and so be
  // written alike.
  auto two = cal::read_events("[" + kEvent + "," + with(kEvent, R"("id":"e1")", R"("id":"e2","notes":null)") + "]");
  ASSERT_TRUE(two);
  EXPECT_FALSE(two->at(1).notes);
  // Differs from kEvent by the two null fields, which the writer puts in their declared place
  // after the title.
  const std::string first =
      R"({"id":"e1","calendar_id":"c","calendar_name":"Work","calendar_color":"#ff0000","title":"T","notes":null,)"
      R"("location":null,"start":"2025-03-04T09:30:00+01:00","end":"2025-03-04T10:00:00+01:00","all_day":false,"attendees":[]})";
  EXPECT_EQ(cal::write_events(*two), "[" + first + "," + with(first, R"("id":"e1")", R"("id":"e2")") + "]");

  const Case calendars[] = {
      {R"([{"id":"c","title":"Work","color":"#1","source_type":"iCloud","x":null}])", "ok"},
      {R"([{"id":"c","title":"Work","color":"#1"}])", "missing field `source_type`"},
      {R"([["c","Work","#1"]])", "invalid length 3, expected struct CalendarSource with 4 elements"},
  };
  for (const auto& c : calendars) EXPECT_EQ(outcome(cal::read_calendars(c.text)), c.want) << c.text;
  // The first row carries an extra key, x, that must be gone from the written text; keep that row
  // first, as it is picked by index.
  EXPECT_EQ(cal::write_calendars(*cal::read_calendars(calendars[0].text)),
            R"([{"id":"c","title":"Work","color":"#1","source_type":"iCloud"}])");

  // An empty status passes because the reader checks the type and not the word; a second closing
  // brace after the value is refused.
  const Case statuses[] = {
      {R"({"status":""})", "ok"}, {"{}", "missing field `status`"}, {R"({"status":"authorized"} })", "trailing characters"}};
  for (const auto& c : statuses) EXPECT_EQ(outcome(cal::read_permission_status(c.text)), c.want) << c.text;
  EXPECT_EQ(cal::write_permission_status({"denied"}), R"({"status":"denied"})");
}

// One event of the sidecar's output on its own: outside input, so the reader keeps its nesting
// limit and its exact messages, and a bad field fails only that event.
TEST(CalendarRecords, OneEventFromTheSidecar) {
  // Two hundred nested arrays go under a key the record doesn't know, so the nesting limit has to
  // hold for skipped values too.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // The control character case uses an ordinary literal to put the real byte 1 into the text,
  // while the surrogate case uses a raw one so that the escape reaches the parser undecoded.
  const Case cases[] = {
      {kEvent, "ok"},
      {with(kEvent, R"("title":"T")", R"("title":"T","notes":null,"location":"Room 1")"), "ok"},
      {with(kEvent, R"("attendees":[])", R"("extra":)" + deep + R"(,"attendees":[])"), "recursion limit exceeded"},
      {with(kEvent, R"("attendees":[])", R"("attendees":[{"name":"A","email":"a@b","email":"c"}])"),
       "duplicate field `email`"},
      {with(kEvent, R"("attendees":[])", R"("attendees":[1])"), "invalid type: integer `1`, expected struct CalendarAttendee"},
      {with(kEvent, R"("title":"T")", "\"title\":\"\x01\""), "control character (\\u0000-\\u001F) found while parsing a string"},
      {with(kEvent, R"("title":"T")", R"("title":"\ud800")"), "lone leading surrogate in hex escape"},
      {"\"event\"", "invalid type: string \"event\", expected struct CalendarEvent"},
      {kEvent + "]", "trailing characters"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(cal::read_event(c.text)), c.want) << c.text;
  // Rows 1 and 2 of the table are read again by index, so new rows belong after them.
  auto e = cal::read_event(cases[1].text);
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->notes);
  // An unset location would compare unequal to the text, so this needs no check of its own for
  // presence.
  EXPECT_EQ(e->location, "Room 1");
  auto nested = cal::read_event(cases[2].text);
  // The first 35 characters run up to the space after the line number; the column that follows is
  // left open.
  EXPECT_EQ(nested.error().text().substr(0, 35), "recursion limit exceeded at line 1 ");
}

}  // namespace
