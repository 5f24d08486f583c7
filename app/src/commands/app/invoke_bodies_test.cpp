// The outside-service commands and the commands whose bodies run on the blocking pool, driven as
// the front end drives them (the dispatcher and the loopback bridge): hostile ids and paths,
// ill-typed arguments, and the state taken before the payload.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "analytics/service.h"
#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "log/log.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;

// Adds to the library fixture what these tests share: a snapshot of the user's files, the plain
// text of a reply, and an analytics service on demand. The tests mostly send a command both by
// call and by bridge_call and expect the same body from each, with the HTTP status telling a good
// reply (200), a failed command (500) and unusable arguments (400) apart.
class InvokeBodies : public commands::testing::Library {
 protected:
  // Every file of the user's under the temporary base with its bytes (the bridge's own token
  // file aside): what a call must leave as it was.
  std::map<std::string, std::string> tree() {
    std::map<std::string, std::string> out;
    for (auto it = fsys::recursive_directory_iterator(base); it != fsys::recursive_directory_iterator(); ++it) {
      if (it->path() == base / "bridge") {
        // Without this the walk would still go down into the folder; skipping the entry alone
        // leaves out only the folder's own line.
        it.disable_recursion_pending();
        continue;
      }
      // Folders get an entry too, so an empty folder left behind by a call shows up as a
      // difference.
      out[it->path().string()] = it->is_regular_file() ? slurp(it->path()) : std::string("<dir>");
    }
    return out;
  }
  // The reply's text: the error string of a failed call, the JSON of a good one.
  static std::string text_of(const shell::Reply& r) {
    auto v = json::parse(r.json);
    // A failed reply that is not a JSON string is returned raw, so a mismatch prints what actually
    // came back.
    return !r.ok && v && v->is_string() ? v->as_string() : r.json;
  }
  // Starts the service with consent off and its queue file under the test's own base. A test about
  // missing state has to do that part before calling this, since the handle is managed from then
  // on.
  void manage_analytics() {
    the_app().handle().manage(std::make_shared<analytics::AnalyticsHandle>(
        analytics::AnalyticsHandle::spawn(base / "analytics-queue.jsonl", false, "install-1")));
  }
};

std::string json_string(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\0') out += "\\u0000";
    else if (c == '"' || c == '\\') out += std::string("\\") + c;
    else out += c;
  }
  return out + "\"";
}

TEST_F(InvokeBodies, HostileIdsAndPathsAreRefusedAndNothingOfTheUsersChanges) {
  put(root / "m1" / "meta.md", "---\nmeeting_id: m1\ntitle: Kept\nstatus: complete\n---\n");
  put(root / "m1" / "transcript.md", "**Alice** [00:00:01]\nHello there.\n");
  // A meeting-shaped folder beside the library, where "../../../outside" from the root leads.
  put(base / "outside" / "meta.md", "---\nmeeting_id: outside\nstatus: complete\n---\n");
  // The folder holds a complete meeting, so an id that climbed out of the library would find
  // something real to read or change, and the snapshot comparison would show the change.
  put(base / "outside" / "transcript.md", "**Alice** [00:00:01]\nNot in the library.\n");
  const std::string long_id(4000, 'a');
  // The explicit lengths keep the zero bytes, where a plain literal would end at the first one.
  // "m1\0x" begins with the id of a real meeting, so code that cut the id at the zero byte would
  // reach m1 and not be refused.
  const std::vector<std::string> hostile = {"..", "a/b", "", std::string("\0", 1), std::string("m1\0x", 4),
                                            "../../../outside", long_id};
  // The payload is a function of the value because commands name and nest the argument
  // differently: "meetingId" at the top for one, "meeting_id" inside "req" for another.
  struct Command {
    std::string name;
    std::function<std::string(const std::string&)> payload;
  };
  const std::vector<Command> commands = {
      {"livenote_save_draft", [](const std::string& v) { return R"({"meetingId":)" + json_string(v) + R"(,"tMs":5,"text":"draft"})"; }},
      {"rename_speaker",
       [](const std::string& v) { return R"({"req":{"meeting_id":)" + json_string(v) + R"(,"from":"Alice","to":"Bob","mode":"bulk"}})"; }},
      {"regenerate_summary", [](const std::string& v) { return R"({"id":)" + json_string(v) + "}"; }},
      {"email_file_size", [](const std::string& v) { return R"({"path":)" + json_string(v) + "}"; }},
      // The index books join their ids to the index folders.
      {"get_cluster_index", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + "}"; }},
      {"update_cluster_index",
       [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + R"(,"description":"d","aliases":["a"]})"; }},
      {"open_cluster_index_file", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + "}"; }},
      {"rename_cluster", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + R"(,"newName":"N"})"; }},
      {"set_cluster_color", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + R"(,"color":"#112233"})"; }},
      {"retire_series", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + "}"; }},
      {"merge_clusters", [](const std::string& v) { return R"({"srcId":)" + json_string(v) + R"(,"dstId":"cl_dst"})"; }},
      {"backfill_cluster_membership", [](const std::string& v) { return R"({"clusterId":)" + json_string(v) + "}"; }},
      {"get_page", [](const std::string& v) { return R"({"meetingId":)" + json_string(v) + "}"; }},
      {"list_pages_in_book", [](const std::string& v) { return R"({"bookId":)" + json_string(v) + R"(,"kind":"topic"})"; }},
      {"get_person_index", [](const std::string& v) { return R"({"personId":)" + json_string(v) + "}"; }},
  };
  // Taken after the set-up and before the first call, then compared once after the whole loop, so
  // a change made by any pair of command and value is caught.
  const auto before = tree();
  for (const auto& c : commands)
    for (const auto& v : hostile) {
      const std::string payload = c.payload(v);
      const shell::Reply direct = call(c.name, payload);
      // A long plain name may be a legal id that names nothing; every other value is refused.
      if (v != long_id) {
        EXPECT_FALSE(direct.ok) << c.name << " " << payload << ": " << direct.json;
      }
      // A command without a body would also answer with an error and so look like a refusal; this
      // check tells the two apart.
      EXPECT_EQ(direct.json.find("not_implemented"), std::string::npos) << c.name;
      const auto [status, body] = bridge_call(c.name, payload);
      // A refused id is a failure of the command itself, hence 500, not the 400 that arguments of
      // the wrong type get.
      EXPECT_EQ(status, direct.ok ? 200 : 500) << c.name << " " << payload;
      EXPECT_EQ(body, direct.json) << c.name << " " << payload;
    }
  EXPECT_EQ(tree(), before);
  // The texts the user sees name what was refused.
  EXPECT_EQ(error_of("livenote_save_draft", R"({"meetingId":"a/b","tMs":5,"text":"d"})"),
            "livenote_save_draft: invalid meeting id: name contains '/': a/b");
  // Two dots contain no slash, so they are refused as a name, with a different text from "a/b"
  // above.
  EXPECT_EQ(error_of("livenote_save_draft", R"({"meetingId":"..","tMs":5,"text":"d"})"),
            "livenote_save_draft: invalid meeting id: invalid name: ..");
  EXPECT_EQ(error_of("email_file_size", R"({"path":"../outside/meta.md"})"), "path outside the app's folders: ../outside/meta.md");
  // This file exists, so the refusal is about where it lies and not about a missing file. The
  // relative form above gets the same text, with the path repeated as it was given.
  EXPECT_EQ(error_of("email_file_size", R"({"path":")" + (base / "outside" / "meta.md").string() + R"("})"),
            "path outside the app's folders: " + (base / "outside" / "meta.md").string());

  // The same commands with the real meeting do their work.
  ASSERT_EQ(call("livenote_save_draft", R"({"meetingId":"m1","tMs":5,"text":"draft"})").json, "null");
  // The argument is "tMs" in the payload, but the stored field is "t_ms".
  EXPECT_EQ(slurp(root / "m1" / "live_note_draft.json"), R"({"t_ms":5,"text":"draft"})");
  ASSERT_EQ(call("livenote_save_draft", R"({"meetingId":"m1","tMs":5,"text":""})").json, "null");
  // Saving an empty text removes the draft file; it does not leave one with empty text.
  EXPECT_FALSE(fsys::exists(root / "m1" / "live_note_draft.json"));
}

TEST_F(InvokeBodies, IllTypedArgumentsGetTheShellsTextAndTheBodyNeverRuns) {
  // The analytics commands look for their state before their arguments, so without a managed
  // service those rows would report the missing state instead of the argument.
  manage_analytics();
  // The error is the complete text, compared for equality. A missing top-level argument and a
  // missing field inside "req" are worded differently, and the table has a row for each.
  struct Case {
    std::string name, payload, error;
  } cases[] = {
      {"set_analytics_enabled", R"({"enabled":"true"})",
       "invalid args `enabled` for command `set_analytics_enabled`: invalid type: string \"true\", expected a boolean"},
      {"set_calendar_enabled", R"({"enabled":null})",
       "invalid args `enabled` for command `set_calendar_enabled`: invalid type: null, expected a boolean"},
      {"set_calendar_enabled", R"({"enabled":1})",
       "invalid args `enabled` for command `set_calendar_enabled`: invalid type: integer `1`, expected a boolean"},
      {"email_smtp_set_password", R"({"password":null})",
       "invalid args `password` for command `email_smtp_set_password`: invalid type: null, expected a string"},
      {"analytics_track", R"({"name":"app_launched"})",
       "invalid args `props` for command `analytics_track`: command analytics_track missing required key props"},
      // Two wrong arguments: the first in parameter order is the one reported.
      {"list_events", R"({"from":1,"to":2})",
       "invalid args `from` for command `list_events`: invalid type: integer `1`, expected a string"},
      {"list_events", R"({"from":"a","to":"b","calendarIds":"work"})",
       "invalid args `calendarIds` for command `list_events`: invalid type: string \"work\", expected a sequence"},
      {"list_events", R"({"from":"a","to":"b","calendarIds":[1]})",
       "invalid args `calendarIds` for command `list_events`: invalid type: integer `1`, expected a string"},
      {"email_file_size", R"({"path":["a"]})",
       "invalid args `path` for command `email_file_size`: invalid type: sequence, expected a string"},
      {"livenote_save_draft", R"({"meetingId":"m1","tMs":1.5,"text":"x"})",
       "invalid args `tMs` for command `livenote_save_draft`: invalid type: floating point `1.5`, expected u64"},
      {"livenote_save_draft", R"({"meetingId":"m1","tMs":-1,"text":"x"})",
       "invalid args `tMs` for command `livenote_save_draft`: invalid value: integer `-1`, expected u64"},
      {"livenote_save_draft", R"({"meetingId":"m1","tMs":null,"text":"x"})",
       "invalid args `tMs` for command `livenote_save_draft`: invalid type: null, expected u64"},
      {"rename_speaker", R"({"req":{"meeting_id":"m1","from":"A","to":"B"}})",
       "invalid args `req` for command `rename_speaker`: missing field `mode`"},
  };
  // The meeting named by the draft rows exists, so a body that ran in spite of the bad argument
  // would have a place to write, and the comparison after the loop would fail.
  put(root / "m1" / "meta.md", "---\nid: m1\nstatus: complete\n---\n");
  const auto before = tree();
  for (const auto& c : cases) {
    const shell::Reply r = call(c.name, c.payload);
    EXPECT_FALSE(r.ok) << c.name << " " << c.payload;
    // The direct reply is unwrapped from its JSON string for this check, while the bridge's body
    // is compared below with the reply still in quotes.
    EXPECT_EQ(text_of(r), c.error) << c.name << " " << c.payload;
    const auto [status, body] = bridge_call(c.name, c.payload);
    EXPECT_EQ(status, 400) << c.name << " " << c.payload;
    EXPECT_EQ(body, r.json) << c.name;
  }
  EXPECT_EQ(tree(), before);
  // Several rows call commands that change settings, so the absence of the file shows that none of
  // those bodies got as far as saving.
  EXPECT_FALSE(fsys::exists(storage::user_config::config_path())) << "no setting was saved";
}

TEST_F(InvokeBodies, AnalyticsCommandsTakeTheirStateBeforeThePayload) {
  // The {} stands for the command's name, which the lambda below puts in.
  const std::string no_state =
      "state not managed for field `handle` on command `{}`. You must call `.manage()` before using this command";
  auto missing = [&](const std::string& name) {
    std::string t = no_state;
    t.replace(t.find("{}"), 2, name);
    return t;
  };
  // A bad payload and no service: the missing state is what is reported.
  EXPECT_EQ(error_of("set_analytics_enabled", R"({"enabled":"true"})"), missing("set_analytics_enabled"));
  // The empty payload also lacks the required name and props, so it would be an argument error by
  // itself; reporting the state instead shows which check comes first.
  EXPECT_EQ(error_of("analytics_track", "{}"), missing("analytics_track"));
  // The missing state counts as a failed command, so the status is 500 although the payload is
  // unusable as well.
  EXPECT_EQ(bridge_call("analytics_track", "{}").first, 500);
  // A first launch without user.json reads the configuration's default consent.
  EXPECT_EQ(call("get_analytics_enabled").json, types::UserConfig{}.analytics_enabled ? "true" : "false");
  // The getter answers before any service is managed, so it depends on the configuration and not
  // on the handle.
  EXPECT_EQ(bridge_call("get_analytics_enabled", "{}"), (std::pair<int, std::string>{200, call("get_analytics_enabled").json}));

  // From here on the state is present, so the same command gets past that check and its payload is
  // looked at.
  manage_analytics();
  // Props of any JSON type pass the invoke layer; the event's own check answers.
  for (const std::string props : {"7", "null", "[1]", R"("x")"}) {
    // The name is a known one and only the props vary. The test fixes which layer answers and
    // leaves the wording of the answer open.
    const std::string e = error_of("analytics_track", R"({"name":"app_launched","props":)" + props + "}");
    EXPECT_FALSE(e.starts_with("invalid args")) << props << ": " << e;
  }
  // Only the beginning is compared, so the text after the rejected name may change without
  // breaking the test.
  EXPECT_TRUE(error_of("analytics_track", R"({"name":"nope","props":{}})").starts_with("analytics_track: unsupported event name 'nope'"));
  ASSERT_EQ(call("set_analytics_enabled", R"({"enabled":true})").json, "null");
  EXPECT_EQ(call("get_analytics_enabled").json, "true");
}

TEST_F(InvokeBodies, UsbSmokeAnswersWithItsReportWhenNoRecorderIsThere) {
  // The first round calls the command directly and the second goes through the bridge. The lambda
  // wraps the bridge's body in a Reply so that one set of checks serves both; it uses EXPECT
  // because ASSERT cannot return from a function that has a value to return.
  for (int round = 0; round < 2; ++round) {
    const shell::Reply r = round == 0 ? call("k7_usb_smoke") : [&] {
      auto [status, body] = bridge_call("k7_usb_smoke", "{}");
      EXPECT_EQ(status, 200);
      return shell::Reply{true, body};
    }();
    ASSERT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    ASSERT_TRUE(v && v->is_object()) << r.json;
    // Two levels of success meet here: the call itself is good, while the report inside it has
    // "ok" false and an error text. A caller that looks only at the reply's own flag would miss
    // the failure.
    EXPECT_FALSE(v->find("ok")->as_bool());
    EXPECT_TRUE(v->find("error")->as_string().starts_with("UsbError(\"")) << r.json;
  }
}

}  // namespace

namespace {

// Checks that both list commands treat an unreadable root as an empty library: the reply is a good
// one holding "[]", so the log is the only place where the cause can be seen.
TEST_F(InvokeBodies, ListsThatCannotReadTheLibraryReplyEmptyAndSayWhy) {
  // The meetings root is a file: nothing can be listed, and the log tells why.
  fsys::remove_all(root);
  put(root, "not a folder");
  // The sink has to exist before the calls, because the check below reads the events it collected
  // while they ran.
  logging::CaptureSink logs;
  for (const char* name : {"list_meetings", "list_meetings_for_galaxy"}) {
    const shell::Reply r = call(name);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    EXPECT_EQ(r.json, "[]") << name;
  }
  // One matching event is enough, from either command; the test does not ask that both of them log
  // it.
  bool said = false;
  for (const auto& e : logs.events())
    said = said || (e.level == logging::Level::error && e.message == "meeting_root not readable");
  EXPECT_TRUE(said);
  // The file must survive with its bytes, so a list command may not clear it away to make a folder
  // in its place.
  EXPECT_EQ(slurp(root), "not a folder");
}

}  // namespace
