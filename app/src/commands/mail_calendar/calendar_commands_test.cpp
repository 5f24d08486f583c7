// The calendar commands through the dispatcher, against the calendar sidecar's stand-in reading
// iCalendar files from a temporary folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "commands/mail_calendar/calendar.h"
#include "testing/commands/test_library.h"

namespace {

using commands::testing::put;
namespace fsys = std::filesystem;

const char* kWork = R"(BEGIN:VCALENDAR
X-WR-CALNAME:Work
BEGIN:VEVENT
UID:w1
SUMMARY:Planning
DTSTART:20250304T093000Z
DTEND:20250304T100000Z
ATTENDEE;CN="Ann Lee":mailto:ann@example.com
END:VEVENT
END:VCALENDAR
)";
const char* kHome = R"(BEGIN:VCALENDAR
X-WR-CALNAME:Home
BEGIN:VEVENT
UID:h1
SUMMARY:Dentist
LOCATION:Main St
DTSTART:20250305T150000Z
DTEND:20250305T153000Z
END:VEVENT
END:VCALENDAR
)";

class CalendarCommands : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    put(base / "cal" / "work.ics", kWork);
    put(base / "cal" / "home.ics", kHome);
    ::setenv("QUORVANE_CALENDAR_DIR", (base / "cal").c_str(), 1);
    ::setenv("QUORVANE_CALENDAR_CLI", ALMANOR_STANDIN, 1);
  }
  void TearDown() override {
    for (const char* v : {"QUORVANE_CALENDAR_DIR", "QUORVANE_CALENDAR_CLI", "QUORVANE_CALENDAR_MOCK", "ALMANOR_STANDIN_EXIT",
                          "ALMANOR_STANDIN_STDERR", "ALMANOR_STANDIN_SIGNAL", "ALMANOR_STANDIN_STDOUT"})
      ::unsetenv(v);
    Library::TearDown();
  }
  std::vector<std::string> titles(const std::string& payload) {
    auto r = call("list_events", payload);
    EXPECT_TRUE(r.ok) << r.json;
    std::vector<std::string> out;
    const json::Value events = *json::parse(r.json);
    for (const auto& e : events.as_array()) out.push_back(e.find("title")->as_string());
    return out;
  }
};

TEST_F(CalendarCommands, ListsEventsAndCalendarsFromTheSidecar) {
  const std::string range = R"("from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z")";
  // Absent, null and empty lists pass no calendar filter; a list narrows to those calendars.
  for (const std::string ids : {"", R"(,"calendarIds":null)", R"(,"calendarIds":[])"})
    EXPECT_EQ(titles("{" + range + ids + "}"), (std::vector<std::string>{"Dentist", "Planning"})) << ids;
  EXPECT_EQ(titles("{" + range + R"(,"calendarIds":["work"]})"), std::vector<std::string>{"Planning"});
  EXPECT_EQ(titles("{" + range + R"(,"calendarIds":["work","home"]})"), (std::vector<std::string>{"Dentist", "Planning"}));

  auto r = call("list_events", "{" + range + R"(,"calendarIds":["work"]})");
  EXPECT_EQ(r.json,
            R"([{"id":"w1","calendar_id":"work","calendar_name":"Work","calendar_color":"#1badf8","title":"Planning",)"
            R"("notes":null,"location":null,"start":"2025-03-04T09:30:00+00:00","end":"2025-03-04T10:00:00+00:00",)"
            R"("all_day":false,"attendees":[{"name":"Ann Lee","email":"ann@example.com"}]}])");
  EXPECT_EQ(call("list_calendars").json,
            R"([{"id":"home","title":"Home","color":"#1badf8","source_type":"local"},)"
            R"({"id":"work","title":"Work","color":"#1badf8","source_type":"local"}])");
  EXPECT_EQ(call("calendar_check_permission").json, R"({"status":"notDetermined"})");
  EXPECT_EQ(call("calendar_request_permission").json, R"({"status":"authorized"})");
  EXPECT_EQ(call("calendar_check_permission").json, R"({"status":"authorized"})");
}

TEST_F(CalendarCommands, SidecarFailuresAndMockOutput) {
  ::setenv("ALMANOR_STANDIN_EXIT", "3", 1);
  ::setenv("ALMANOR_STANDIN_STDERR", "  no access \n", 1);
  EXPECT_EQ(error_of("list_calendars"), "almanor exited Some(3): no access");
  ::unsetenv("ALMANOR_STANDIN_EXIT");

  ::setenv("ALMANOR_STANDIN_SIGNAL", std::to_string(SIGKILL).c_str(), 1);
  EXPECT_EQ(error_of("calendar_check_permission"), "almanor exited None: ");
  ::unsetenv("ALMANOR_STANDIN_SIGNAL");

  put(base / "out.bin", "[\xff]");
  ::setenv("ALMANOR_STANDIN_STDOUT", (base / "out.bin").c_str(), 1);
  EXPECT_EQ(error_of("list_calendars"), "almanor stdout not UTF-8: invalid utf-8 sequence from index 1");
  put(base / "out.bin", R"([{"id":"x","title":"t","color":"c"}])");
  EXPECT_EQ(error_of("list_calendars"), "list_calendars parse error: missing field `source_type` at line 1 column 35\n"
                                        "raw: [{\"id\":\"x\",\"title\":\"t\",\"color\":\"c\"}]");
  put(base / "out.bin", "[{\"id\":\"x\",\n \"title\": 7}]");
  EXPECT_EQ(error_of("list_calendars"), "list_calendars parse error: invalid type: integer `7`, expected a string at line 2 column 11\n"
                                        "raw: [{\"id\":\"x\",\n \"title\": 7}]");
  ::unsetenv("ALMANOR_STANDIN_STDOUT");

  // A readable mock answers every command without a process; an unreadable one is passed over.
  put(base / "mock.json", R"({"status":"denied","extra":1})");
  ::setenv("QUORVANE_CALENDAR_MOCK", (base / "mock.json").c_str(), 1);
  ::setenv("QUORVANE_CALENDAR_CLI", "/nonexistent/almanor", 1);
  EXPECT_EQ(call("calendar_request_permission").json, R"({"status":"denied"})");
  EXPECT_TRUE(error_of("list_events", R"({"from":"a","to":"b"})").starts_with("list_events parse error: "));
  ::setenv("QUORVANE_CALENDAR_MOCK", (base / "missing.json").c_str(), 1);
  EXPECT_EQ(error_of("list_calendars"), "almanor spawn failed (binary: /nonexistent/almanor): No such file or directory");
}

// The outside-service layer answers through the loopback bridge exactly as through the
// dispatcher: each command its body's reply or error, none "not_implemented".
TEST_F(CalendarCommands, TheOutsideServiceLayerAnswersAlikeThroughTheBridge) {
  ::setenv("QUORVANE_OPENER", "true", 1);
  ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
  const std::string range = R"("from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z")";
  struct Case {
    std::string name, payload;
    bool ok;
  } cases[] = {
      {"calendar_check_permission", "{}", true},
      {"calendar_request_permission", "{}", true},
      {"list_calendars", "{}", true},
      {"list_events", "{" + range + "}", true},
      {"open_calendar_privacy_settings", "{}", true},
      {"email_smtp_password_exists", "{}", true},
      {"email_smtp_set_password", R"({"password":"pw"})", false},  // no SMTP account saved yet
      {"email_smtp_test", "{}", false},
      {"set_calendar_enabled", R"({"enabled":true})", true},
      {"get_analytics_enabled", "{}", true},
      {"vessik_ping", "{}", true},
      {"k7_usb_smoke", "{}", true},
  };
  for (const auto& c : cases) {
    const shell::Reply direct = call(c.name, c.payload);
    EXPECT_EQ(direct.ok, c.ok) << c.name << ": " << direct.json;
    EXPECT_EQ(direct.json.find("not_implemented"), std::string::npos) << c.name;
    const auto [status, body] = bridge_call(c.name, c.payload);
    EXPECT_EQ(status, c.ok ? 200 : 500) << c.name;
    EXPECT_EQ(body, direct.json) << c.name;
  }
  EXPECT_EQ(call("email_smtp_password_exists").json, "false");
  EXPECT_EQ(call("get_analytics_enabled").json, "false");
  // A new install id each time, as text.
  const auto [status, id] = bridge_call("reset_analytics_install_id", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_NE(call("reset_analytics_install_id").json, id);
  for (const char* v : {"QUORVANE_OPENER", "QUORVANE_KEYCHAIN"}) ::unsetenv(v);
}

// A child that hangs (the calendar sidecar, the address-book tool, the desktop opener) is waited
// for on the blocking pool: meanwhile a synchronous command, which runs on the main thread, still
// answers. The child is held until the test writes to a pipe, so nothing depends on timing.
TEST_F(CalendarCommands, AHungChildHoldsNeitherTheMainThreadNorOtherCalls) {
  const fsys::path fifo = base / "release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fsys::path started = base / "started";
  const fsys::path script = base / "hang.sh";
  put(script, "#!/bin/sh\necho up >> '" + started.string() + "'\nread x < '" + fifo.string() + "'\necho '[]'\n");
  fsys::permissions(script, fsys::perms::owner_all);
  ::setenv("QUORVANE_CALENDAR_CLI", script.c_str(), 1);
  ::setenv("QUORVANE_CONTACTS_CLI", script.c_str(), 1);
  ::setenv("QUORVANE_OPENER", script.c_str(), 1);
  const std::string range = R"({"from":"2025-03-01T00:00:00Z","to":"2025-04-01T00:00:00Z"})";
  const std::pair<std::string, std::string> cases[] = {
      {"list_calendars", "{}"},
      {"list_events", range},
      {"calendar_check_permission", "{}"},
      {"sync_contacts", "{}"},
      {"open_calendar_privacy_settings", "{}"},
      {"open_system_settings_contacts", "{}"},
      {"open_external_url", R"({"url":"https://example.com/"})"},
  };
  for (const auto& [name, payload] : cases) {
    SCOPED_TRACE(name);
    std::error_code ec;
    fsys::remove(started, ec);
    auto hung = shell::invoke_async(the_app().handle(), name, payload);
    for (int i = 0; i < 6000 && !fsys::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fsys::exists(started));
    const shell::Reply quick = call("get_analytics_enabled");  // synchronous: the main thread
    EXPECT_TRUE(quick.ok) << quick.json;
    EXPECT_EQ(quick.json, "false");
    EXPECT_NE(hung.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    { std::ofstream(fifo) << "go\n"; }  // releases the child
    ASSERT_EQ(hung.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    hung.get();
  }
  for (const char* v : {"QUORVANE_CONTACTS_CLI", "QUORVANE_OPENER"}) ::unsetenv(v);
}

// The privacy-settings openers hand a link over and return; one that hangs is killed after the
// opener's short limit, so the command answers soon.
TEST_F(CalendarCommands, AHungOpenerIsKilledAfterItsShortLimit) {
  const fsys::path script = base / "sleepy.sh";
  put(script, "#!/bin/sh\nexec sleep 600\n");
  fsys::permissions(script, fsys::perms::owner_all);
  ::setenv("QUORVANE_OPENER", script.c_str(), 1);
  for (const char* name : {"open_calendar_privacy_settings", "open_system_settings_contacts"}) {
    const auto before = std::chrono::steady_clock::now();
    const shell::Reply r = call(name);
    // The calendar page reports the killed opener; the contacts page counts a handed-over link.
    if (std::string_view(name) == "open_calendar_privacy_settings") { EXPECT_FALSE(r.ok) << r.json; }
    // Well below the 30 s the openers were given before, whatever the machine's load.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(25)) << name;
  }
  ::unsetenv("QUORVANE_OPENER");
}

}  // namespace
