// The calendar sidecar's stand-in, run as the calendar commands run it: its four subcommands over
// a folder of iCalendar files, its refusals, and each fault its switches make.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "standin_run.h"

namespace {

namespace fsys = std::filesystem;
using standins::testing::put;
using standins::testing::Ran;
using standins::testing::TempDir;

// Work: folded and escaped lines, a quoted parameter holding a colon, a floating time, an all-day
// event without an end, an event with no end time. Home: no name or colour of its own.
const char* kWork =
    "BEGIN:VCALENDAR\r\n"
    "X-WR-CALNAME:Work\\, mostly\r\n"
    "X-APPLE-CALENDAR-COLOR:#FF2968\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:w1\r\n"
    "SUMMARY:Planning for the\r\n"
    "  launch\r\n"
    "DESCRIPTION:Agenda:\\nbudget\\; venue\r\n"
    "DTSTART:20250304T093000Z\r\n"
    "DTEND:20250304T100000Z\r\n"
    "ATTENDEE;CN=\"Lee: Ann\";ROLE=REQ-PARTICIPANT:MAILTO:ann@example.com\r\n"
    "ATTENDEE:mailto:bo@example.com\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:w2\r\n"
    "SUMMARY:Offsite\r\n"
    "LOCATION:Porto\r\n"
    "DTSTART;VALUE=DATE:20250310\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\n"
    "UID:w3\r\n"
    "SUMMARY:Floating\r\n"
    "DTSTART:20250305T080000\r\n"
    "END:VEVENT\r\n"
    "END:VCALENDAR\r\n";
const char* kHome =
    "BEGIN:VCALENDAR\n"
    "BEGIN:VEVENT\n"
    "UID:h1\n"
    "SUMMARY:Dentist\n"
    "DTSTART:20250305T150000Z\n"
    "DTEND:20250305T153000Z\n"
    "END:VEVENT\n"
    "END:VCALENDAR\n";

class Almanor : public ::testing::Test {
 protected:
  TempDir home;
  fsys::path calendars = home.path() / "cal";

  void SetUp() override {
    put(calendars / "work.ics", kWork);
    put(calendars / "home.ics", kHome);
    put(calendars / "notes.txt", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");  // not a calendar file
  }

  Ran run(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.insert(env.begin(), {{"HOME", home.path().string()}, {"QUORVANE_CALENDAR_DIR", calendars.string()}});
    return standins::testing::run(ALMANOR_BINARY, args, env, std::nullopt,
                                  {"XDG_DATA_HOME", "ALMANOR_STANDIN_EXIT", "ALMANOR_STANDIN_SIGNAL", "ALMANOR_STANDIN_STDOUT"});
  }
  // The answer's document, which ends with a line feed.
  json::Value answer(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    const Ran r = run(args, std::move(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("\n")) << r.out;
    auto v = json::parse(r.out);
    EXPECT_TRUE(v) << r.out;
    return v ? *v : json::Value();
  }
  // Each event as "id start end all_day".
  std::vector<std::string> events(const std::string& from, const std::string& to, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"list-events", "--from", from, "--to", to};
    args.insert(args.end(), more.begin(), more.end());
    std::vector<std::string> out;
    const json::Value all = answer(args);
    for (const auto& e : all.as_array())
      out.push_back(e.find("id")->as_string() + " " + e.find("start")->as_string() + " " + e.find("end")->as_string() +
                    (e.find("all_day")->as_bool() ? " all-day" : ""));
    return out;
  }
};

TEST_F(Almanor, ListsTheFoldersCalendarsByFileName) {
  EXPECT_EQ(json::write(answer({"list-calendars"})),
            R"([{"id":"home","title":"home","color":"#1badf8","source_type":"local"},)"
            R"({"id":"work","title":"Work, mostly","color":"#FF2968","source_type":"local"}])");
}

TEST_F(Almanor, ReadsEventsWithTheirFieldsInTheCallersOrder) {
  const auto all = answer({"list-events", "--from", "2025-03-04T00:00:00Z", "--to", "2025-03-05T00:00:00Z"});
  ASSERT_EQ(all.as_array().size(), 1u);
  EXPECT_EQ(json::write(all.as_array()[0]),
            R"({"id":"w1","calendar_id":"work","calendar_name":"Work, mostly","calendar_color":"#FF2968",)"
            R"("title":"Planning for the launch","notes":"Agenda:\nbudget; venue","location":null,)"
            R"("start":"2025-03-04T09:30:00+00:00","end":"2025-03-04T10:00:00+00:00","all_day":false,)"
            R"("attendees":[{"name":"Lee: Ann","email":"ann@example.com"},{"name":"","email":"bo@example.com"}]})");
}

// An event is in the range when it starts before its end and ends at or after its start; an
// all-day event lasts its day, a time without an end is an instant, a time without a zone is
// UTC, and the bounds take offsets and fractions.
TEST_F(Almanor, PicksTheEventsThatMeetTheRange) {
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
       {"h1 2025-03-05T15:00:00+00:00 2025-03-05T15:30:00+00:00", "w1 2025-03-04T09:30:00+00:00 2025-03-04T10:00:00+00:00",
        "w2 2025-03-10T00:00:00+00:00 2025-03-11T00:00:00+00:00 all-day",
        "w3 2025-03-05T08:00:00+00:00 2025-03-05T08:00:00+00:00"}},
      // The end is inside the range; a start at the range's end is not.
      {"2025-03-04T10:00:00Z", "2025-03-05T08:00:00Z", {"w1 2025-03-04T09:30:00+00:00 2025-03-04T10:00:00+00:00"}},
      {"2025-03-04T10:00:01Z", "2025-03-05T08:00:01Z", {"w3 2025-03-05T08:00:00+00:00 2025-03-05T08:00:00+00:00"}},
      // 16:00 at +01:00 is 15:00 UTC: the dentist's start; fractions are passed over.
      {"2025-03-05T16:00:00.250+01:00", "2025-03-05T16:10:00-00:00", {"h1 2025-03-05T15:00:00+00:00 2025-03-05T15:30:00+00:00"}},
      {"2025-03-10T00:00:00z", "2025-03-10T00:30:00Z", {"w2 2025-03-10T00:00:00+00:00 2025-03-11T00:00:00+00:00 all-day"}},
      // Later on the all-day event's own day, it is still going on.
      {"2025-03-10T15:00:00Z", "2025-03-10T16:00:00Z", {"w2 2025-03-10T00:00:00+00:00 2025-03-11T00:00:00+00:00 all-day"}},
      {"2025-03-12T00:00:00Z", "2025-04-01T00:00:00Z", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(events(c.from, c.to), c.ids) << c.from << " .. " << c.to;
  // The calendar filter keeps only the calendars named; a name of none matches nothing.
  EXPECT_EQ(events("2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z", {"--calendar-ids", "home,nosuch"}),
            std::vector<std::string>{"h1 2025-03-05T15:00:00+00:00 2025-03-05T15:30:00+00:00"});
  EXPECT_EQ(events("2025-03-05T00:00:00Z", "2025-03-06T00:00:00Z", {"--calendar-ids", "nosuch"}), std::vector<std::string>{});
}

// The folder: QUORVANE_CALENDAR_DIR, else the data folder's, else the home's; a missing folder
// holds no calendars.
TEST_F(Almanor, FindsItsFolderAndTakesAMissingOneAsEmpty) {
  const auto data = home.path() / "data";
  put(data / "quorvane" / "calendars" / "data.ics", kHome);
  put(home.path() / ".local" / "share" / "quorvane" / "calendars" / "local.ics", kHome);
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    const char* ids;
  };
  const Case cases[] = {
      {{}, R"(["home","work"])"},
      {{{"QUORVANE_CALENDAR_DIR", ""}, {"XDG_DATA_HOME", data.string()}}, R"(["data"])"},
      {{{"QUORVANE_CALENDAR_DIR", ""}}, R"(["local"])"},
      {{{"QUORVANE_CALENDAR_DIR", (home.path() / "none").string()}}, "[]"},
  };
  for (const auto& c : cases) {
    json::Array ids;
    const json::Value calendars_found = answer({"list-calendars"}, c.env);
    for (const auto& cal : calendars_found.as_array()) ids.push_back(*cal.find("id"));
    EXPECT_EQ(json::write(json::Value(std::move(ids))), c.ids) << testing::PrintToString(c.env);
  }
  EXPECT_EQ(json::write(answer({"list-events", "--from", "2025-01-01T00:00:00Z", "--to", "2026-01-01T00:00:00Z"},
                               {{"QUORVANE_CALENDAR_DIR", (home.path() / "none").string()}})),
            "[]");
}

// Permission is not determined until it is requested, then remembered in the folder (made when
// missing).
TEST_F(Almanor, RemembersAGrantedPermission) {
  const std::vector<std::pair<std::string, std::string>> fresh = {{"QUORVANE_CALENDAR_DIR", (home.path() / "new").string()}};
  EXPECT_EQ(json::write(answer({"check-permission"}, fresh)), R"({"status":"notDetermined"})");
  EXPECT_FALSE(fsys::exists(home.path() / "new"));
  EXPECT_EQ(json::write(answer({"request-permission"}, fresh)), R"({"status":"authorized"})");
  EXPECT_TRUE(fsys::exists(home.path() / "new" / ".granted"));
  EXPECT_EQ(json::write(answer({"check-permission"}, fresh)), R"({"status":"authorized"})");
  EXPECT_EQ(json::write(answer({"request-permission"}, fresh)), R"({"status":"authorized"})");
}

TEST_F(Almanor, RefusesWhatItCannotAnswer) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // the start of standard error
  };
  const Case cases[] = {
      {{}, "almanor: a subcommand is needed"},
      {{"list-calendars", "extra"}, "almanor: list-calendars takes no arguments"},
      {{"check-permission", "--from", "2025-03-01T00:00:00Z"}, "almanor: check-permission takes no arguments"},
      {{"list-events", "--from", "2025-03-01T00:00:00Z"}, "almanor: list-events needs --from and --to as RFC 3339 times"},
      {{"list-events", "--from", "yesterday", "--to", "2025-03-01T00:00:00Z"}, "almanor: list-events needs --from and --to"},
      {{"list-events", "--from", "2025-03-01T00:00:00", "--to", "2025-03-02T00:00:00Z"}, "almanor: list-events needs --from and --to"},
      {{"list-events", "x", "--from", "2025-03-01T00:00:00Z", "--to", "2025-03-02T00:00:00Z"}, "almanor: list-events needs --from"},
      {{"list-events", "--from"}, "almanor: option --from needs a value"},
      {{"sync"}, "almanor: unknown subcommand: sync"},
      {{"list-calendars", "--all"}, "almanor: unknown option: --all"},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(c.error)) << testing::PrintToString(c.args) << ": " << r.err;
  }
}

// The faults come before any subcommand is read: an exit with the standard error given, a
// signal, or a file's bytes as they are in place of the answer.
TEST_F(Almanor, FaultsOnRequest) {
  const Ran exited = run({"list-calendars"}, {{"ALMANOR_STANDIN_EXIT", "3"}, {"ALMANOR_STANDIN_STDERR", "  no access \n"}});
  EXPECT_EQ(exited.exit_code, 3);
  EXPECT_EQ(exited.out, "");
  EXPECT_EQ(exited.err, "  no access \n");

  const Ran killed = run({"check-permission"}, {{"ALMANOR_STANDIN_SIGNAL", std::to_string(SIGKILL)}});
  EXPECT_EQ(killed.exit_code, -1);
  EXPECT_EQ(killed.signal, SIGKILL);
  EXPECT_EQ(killed.out, "");

  const std::string bytes = std::string("[\xff\0]", 4);
  put(home.path() / "out.bin", bytes);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"list-calendars"}, std::vector<std::string>{}}) {
    const Ran printed = run(args, {{"ALMANOR_STANDIN_STDOUT", (home.path() / "out.bin").string()}});
    EXPECT_EQ(printed.exit_code, 0);
    EXPECT_EQ(printed.out, bytes);
  }
  // Nor does the permission a request would grant get granted meanwhile.
  run({"request-permission"}, {{"ALMANOR_STANDIN_EXIT", "1"}});
  EXPECT_FALSE(fsys::exists(calendars / ".granted"));
}

}  // namespace
