// Files to the simulated Q9 over its loopback Wi-Fi endpoint, its recordings as the front end
// lists them, staged-copy invalidation, and a processed meeting pushed back, all through the
// dispatcher.
#include "commands/vessik/vessik_push.h"

#include <gtest/gtest.h>

#include "testing/commands/test_q9.h"
#include "json/reader.h"
#include "platform/wifi.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;
using Mode = q9lib::testing::WifiEndpoint::Mode;

// Runs the vessik commands through the dispatcher against a simulated Q9 and checks each push from
// several sides: BLE commands and Wi-Fi uploads the device got, copies staged on disk, joins made
// by the Mac's Wi-Fi, and events for the front end. The tests share the fixture's `q9`, `wifi`,
// `state` and the library under `root`. A push has to follow `connect()`, or it stops at "not
// connected" with its note already staged. Reading `seen()` takes the events gathered since the
// last read, so a later check starts from an empty list.
class VessikPush : public commands::testing::Q9Library {
 protected:
  // The base class sets up first because the lines after it work on its `state`. Of the events,
  // just the two sync-back ones are recorded, so a finished push counts as exactly two.
  void SetUp() override {
    Q9Library::SetUp();
    use_wifi_leg();
    state->wifi_timing.after_reset = 5ms;
    record({"vessik://sync-back-started", "vessik://sync-back-complete"});
  }
  void connect() { ASSERT_TRUE(call("vessik_connect").ok); }
  // A note is staged under the same name the device receives, so one name checks both sides.
  fsys::path staged(const std::string& name) const { return home / "Library" / "Caches" / "Quorvane" / "q9" / name; }
  // A processed meeting: meta.md with its duration, and the summary when given.
  void meeting(const std::string& id, const std::string& summary, std::optional<std::uint32_t> seconds = 3725) {
    // The blank line after the closing `---` counts as the start of the body and shows up in the
    // note when there is no summary. Passing no `seconds` leaves the duration line out altogether.
    std::string meta = "---\nmeeting_id: " + id + "\n";
    if (seconds) meta += "duration_seconds: " + std::to_string(*seconds) + "\n";
    meta += "---\n\nBody of the meta.\n";
    put(root / id / "meta.md", meta);
    if (!summary.empty()) put(root / id / "summary.md", summary);
  }
  // One "ssid:password" per join in the order made; a join without a password is the bare ssid.
  std::vector<std::string> joined() {
    std::vector<std::string> out;
    for (const auto& j : wifi.joins()) out.push_back(j.ssid + (j.password.empty() ? "" : ":" + j.password));
    return out;
  }
  // Returns the error text. The id is pasted into the JSON unescaped, so it must hold no quote or
  // backslash.
  std::string push(const std::string& id) { return error_of("vessik_push_result", R"({"meetingId":")" + id + R"("})"); }

};

TEST_F(VessikPush, ProcessedMeetingReachesTheDeviceInBothForms) {
  connect();
  meeting("mtg-imp-20261217_K7-AB12_REC0001", "# Summary\n\n- Ship it.\n* Tell Ana\n12. Book the room\nsixth\n\n");
  auto r = call("vessik_push_result", R"({"meetingId":"mtg-imp-20261217_K7-AB12_REC0001"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");

  // The summary goes in whole, heading and list marks included, but its two closing newlines
  // become one.
  const std::string sidecar =
      "# Quorvane outcome\n\nMeeting: `mtg-imp-20261217_K7-AB12_REC0001`\n\n---\n\n# Summary\n\n- Ship it.\n* Tell Ana\n"
      "12. Book the room\nsixth\n";
  // For this id the name keeps `AB12_REC0001`, lower-cased and with the underscore turned into a
  // hyphen; a short id such as `m1` is kept whole.
  EXPECT_EQ(q9->wifi_received(), std::vector<std::string>{"note-ab12-rec0001.md"});
  EXPECT_EQ(slurp(staged("note-ab12-rec0001.md")), sidecar);
  // What the device stored is what was staged, checked by its own wifi_end.
  auto ups = q9->wifi_endpoint().uploads();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].body, sidecar);
  // Onto the device's access point with its password, and back to the home network after.
  EXPECT_EQ(joined(), (std::vector<std::string>{"Q9DEMO-AP:q9-sim-pass", "HomeNet"}));
  // The outcomes are the first three summary lines after the heading, with "- ", "* " and "12. "
  // stripped; "sixth" finds no slot left. The 3725 seconds are 1 h 2 min 5 s, shown as "1 H 2 M"
  // with the seconds dropped.
  EXPECT_EQ(sent("vessik_state").back(),
            R"({"mode":"standby","outcome1":"Ship it.","outcome2":"Tell Ana","outcome3":"Book the room",)"
            R"("standby_quiet":"ROOM / 1 H 2 M / SYNCED","sync_pct":100,"cmd":"vessik_state"})");
  // The BLE side of the push, in order, then the state and the commit's objects.
  std::vector<std::string> order;
  for (const auto& c : q9->received_commands())
    if (auto* v = c.find("cmd"); v && v->is_string()) order.push_back(v->as_string());
  // Position of a command's first sending, so one sent again later is still judged by its first.
  auto at = [&](std::string_view n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  // Each comparison starts from the command the last one ended with, so the four together fix the
  // order of all five.
  EXPECT_LT(at("wifi_begin"), at("wifi_end"));
  EXPECT_LT(at("wifi_end"), at("list"));
  EXPECT_LT(at("list"), at("vessik_state"));
  EXPECT_LT(at("vessik_state"), at("obj_put_begin"));

  auto seen_events = seen();
  ASSERT_EQ(seen_events.size(), 2u);
  EXPECT_EQ(seen_events[0], R"(vessik://sync-back-started {"meeting_id":"mtg-imp-20261217_K7-AB12_REC0001"})");
  EXPECT_TRUE(seen_events[1].starts_with(R"(vessik://sync-back-complete {"meeting_id":"mtg-imp-20261217_K7-AB12_REC0001","ok":true,"commit_sha":")"))
      << seen_events[1];
  EXPECT_FALSE(q9->refs().empty());
}

TEST_F(VessikPush, MeetingWithoutSummarySendsTheMetaBody) {
  connect();
  meeting("m1", "", std::nullopt);
  ASSERT_TRUE(call("vessik_push_result", R"({"meetingId":"m1"})").ok);
  // Three newlines follow the `---`: two from the note's own layout and one from the blank line
  // that opens the meta body.
  EXPECT_EQ(slurp(staged("note-m1.md")), "# Quorvane outcome\n\nMeeting: `m1`\n\n---\n\n\nBody of the meta.\n");
  EXPECT_TRUE(sent("vessik_state").back().find(R"("outcome1":"Body of the meta.","outcome2":"","outcome3":"","standby_quiet":"ROOM / 0 M / SYNCED")") !=
              std::string::npos);
}

TEST_F(VessikPush, FailuresBeforeTheDeviceLeaveNothingOnIt) {
  meeting("m1", "Ship it.\n");
  // Not connected: the note is staged, nothing is emitted.
  EXPECT_EQ(push("m1"), "vessik_push_result: not connected");
  // Staging comes before the device is needed, so the note exists although the push failed.
  EXPECT_TRUE(fsys::exists(staged("note-m1.md")));
  // The folder is looked for before the link: with no device connected, the missing folder is
  // still the error reported.
  EXPECT_EQ(push("nope"), "vessik_push_result: meeting dir not found at " + (root / "nope").string());
  // A folder without meta.md has nothing to push.
  put(root / "no-meta" / "summary.md", "Ship it.\n");
  // A summary alone is not enough, since meta.md is read as well. Just the start is compared
  // because the system's own error text follows.
  EXPECT_TRUE(push("no-meta").starts_with("read " + (root / "no-meta" / "meta.md").string() + ": ")) << push("no-meta");
  for (const std::string bad : {"..", "../m1", "a/b", ""}) EXPECT_TRUE(push(bad).starts_with("vessik_push_result: ")) << bad;
  EXPECT_FALSE(fsys::exists(staged("note-note.md")));
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(q9->wifi_received().empty());
}

TEST_F(VessikPush, WifiFaultsFailThePushAndTheHomeNetworkComesBack) {
  connect();
  meeting("m1", "Ship it.\n");
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"wifi_end refused", [&] { auto f = q9->faults(); f.refuse_wifi_end = true; q9->set_faults(f); },
       "put_wifi sidecar failed: wifi_end failed: sd write failed"},
      {"endpoint stalls", [&] { q9->wifi_endpoint().set_mode(Mode::Stall); }, "put_wifi sidecar failed: wifi response: "},
      {"refusal in the body", [&] { q9->wifi_endpoint().set_mode(Mode::Custom, "HTTP/1.1 200 OK\r\n\r\n{\"ok\":false}"); },
       "put_wifi sidecar failed: wifi upload rejected: "},
      {"500 that says ok", [&] { q9->wifi_endpoint().set_mode(Mode::Custom, "HTTP/1.1 500 Oops\r\n\r\n{\"ok\":true}"); },
       "put_wifi sidecar failed: wifi upload rejected: HTTP/1.1 500"},
      {"reset without a reply, then wifi_end refused", [&] {
         // A reset without a reply does not end the push by itself: it goes on to wifi_end, whose
         // refusal is the error reported.
         q9->wifi_endpoint().set_mode(Mode::Reset);
         auto f = q9->faults(); f.refuse_wifi_end = true; q9->set_faults(f);
       }, "put_wifi sidecar failed: wifi_end failed: sd write failed"},
      {"foreign host", [&] {
         auto f = q9->faults();
         f.wifi_begin_ack = json::Object{{"ok", true}, {"ssid", "Q9DEMO-AP"}, {"pass", ""}, {"host", "10.9.9.9"}, {"port", 80}};
         q9->set_faults(f);
       }, "put_wifi sidecar failed: wifi endpoint: 10.9.9.9 is not on the joined Wi-Fi network"},
      {"port past 16 bits", [&] {
         auto f = q9->faults();
         // 65616 is 65536 + 80, so cutting it to 16 bits would give the believable port 80; the
         // range has to be checked before any narrowing.
         f.wifi_begin_ack = json::Object{{"ok", true}, {"ssid", "Q9DEMO-AP"}, {"pass", ""}, {"host", "127.0.0.1"}, {"port", 65616}};
         q9->set_faults(f);
       }, "put_wifi sidecar failed: wifi_begin ack port 65616 out of range"},
      {"no ssid", [&] { auto f = q9->faults(); f.wifi_begin_ack = json::Object{{"ok", true}, {"pass", "x"}}; q9->set_faults(f); },
       "put_wifi sidecar failed: wifi_begin ack missing ssid"},
  };
  for (const auto& c : cases) {
    // Faults and endpoint mode stay set until changed, so both are put back before the next case
    // arranges its own.
    q9->set_faults({});
    q9->wifi_endpoint().set_mode(Mode::Serve);
    c.arrange();
    const auto joins_before = wifi.joins().size();
    const std::string e = push("m1");
    EXPECT_TRUE(e.starts_with(c.error_start)) << c.what << ": " << e;
    // A case can fail before any join, as when the ack names no ssid, and then there is no return
    // to look for.
    if (wifi.joins().size() > joins_before) {
      EXPECT_EQ(wifi.joins().back().ssid, "HomeNet") << c.what;
    }
    EXPECT_EQ(wifi.network, "HomeNet") << c.what;
    EXPECT_TRUE(seen().empty()) << c.what;
  }
  // After all of them the same push goes through.
  q9->set_faults({});
  q9->wifi_endpoint().set_mode(Mode::Serve);
  auto ok = call("vessik_push_result", R"({"meetingId":"m1"})");
  EXPECT_TRUE(ok.ok) << ok.json;
  // The cases above share this endpoint, so the upload to check is the last one.
  EXPECT_EQ(q9->wifi_endpoint().uploads().back().name, "note-m1.md");
  EXPECT_EQ(seen().size(), 2u);
}

TEST_F(VessikPush, NoRejoinWhenThereIsNothingToGoBackTo) {
  connect();
  meeting("m1", "Ship it.\n");
  // Two starts without a home network to return to: no network at all, and the device's own access
  // point. Both expect one join, to the access point, even when the Mac is already on it.
  for (const std::optional<std::string>& before : {std::optional<std::string>(), std::optional<std::string>("Q9DEMO-AP")}) {
    wifi.network = before;
    const auto n = wifi.joins().size();
    ASSERT_TRUE(call("vessik_push_result", R"({"meetingId":"m1"})").ok);
    ASSERT_EQ(wifi.joins().size(), n + 1);
    EXPECT_EQ(wifi.joins().back().ssid, "Q9DEMO-AP");
  }
}

TEST_F(VessikPush, RefusedStateFailsWithoutEvents) {
  connect();
  meeting("m1", "Ship it.\n");
  auto f = q9->faults();
  // A push needs the device to accept its state message; a refusal ends it before the started
  // event.
  f.refuse_state = true;
  q9->set_faults(f);
  EXPECT_EQ(push("m1"), "vessik_state failed: busy");
  EXPECT_TRUE(seen().empty());
}

TEST_F(VessikPush, RecordingsListedWithTheirMeetings) {
  EXPECT_EQ(error_of("vessik_list_recordings"), "Vessik device not connected — pair an q9 in the Vessik view first.");
  connect();
  q9->put_file("rec-1.opus", bytes_of("abc"));
  q9->put_file("rec-2024.OPUS", bytes_of("de"));
  // Near misses: the prefix must match in case and stand at the very start, while ".OPUS" above
  // shows that the extension's case is ignored.
  for (const char* other : {"REC-3.opus", "x-rec.opus", "rec-a.ogg", "note-x.md"}) q9->put_file(other, bytes_of("z"));
  fsys::create_directories(root / "m-linked");
  // The link's target does not exist here; its last path component is enough to name the
  // recording.
  fsys::create_symlink("/any/folder/rec-1.opus", root / "m-linked" / "audio.opus");
  put(root / "m-file" / "audio.opus", "not a link");
  auto r = [&] {
    // Held inside the lambda so that it ends with this call and does not reach the stalled listing
    // below.
    TimeHeldUntilListed held(*this);
    return call("vessik_list_recordings");
  }();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"([{"name":"rec-1.opus","size":3,"meeting_id":"m-linked"},{"name":"rec-2024.OPUS","size":2,"meeting_id":null}])");
  EXPECT_EQ(sent("status").size(), 1u);
  // A device that never lists is an error, not an empty card.
  auto f = q9->faults();
  f.stall = true;
  q9->set_faults(f);
  EXPECT_EQ(error_of("vessik_list_recordings"), "q9 transfer failed: no list event from the device");
}

TEST(VessikListEntries, UsableEntriesOnly) {
  // "c" has no size, "d" a negative one, 7 is not a text name and "x" is not an object, so these
  // four are dropped. A bad mtime does not drop an entry: "e" stays, with -2 read as 0, the same
  // as a missing one.
  auto files = json::parse(R"([{"name":"a","size":1,"mtime":5},{"name":"b","size":2},{"name":"c"},{"name":"d","size":-1},
                              {"name":7,"size":1},"x",{"name":"e","size":3,"mtime":-2}])");
  ASSERT_TRUE(files);
  auto e = commands::vessik::list_entries_from(*files);
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].name, "a");
  EXPECT_EQ(e[0].mtime, 5u);
  EXPECT_EQ(e[1].mtime, 0u);
  EXPECT_EQ(e[2].name, "e");
  EXPECT_EQ(e[2].mtime, 0u);
}

TEST_F(VessikPush, InvalidateRemovesOnlyAStagedCopy) {
  for (const std::string bad : {"../x.md", "", "a\"b.md"})
    EXPECT_EQ(error_of("vessik_invalidate_cache", json::write(json::Value(json::Object{{"remoteName", bad}}))),
              "vessik_invalidate_cache: invalid remote_name " + text::quote_debug(bad));
  // Nothing is staged under this name yet; removing an absent copy counts as success.
  EXPECT_EQ(call("vessik_invalidate_cache", R"({"remoteName":"note-x.md"})").json, "null");
  put(staged("note-x.md"), "x");
  EXPECT_TRUE(call("vessik_invalidate_cache", R"({"remoteName":"note-x.md"})").ok);
  EXPECT_FALSE(fsys::exists(staged("note-x.md")));
  // A folder in the place of a staged copy is reported as an error and left standing.
  fsys::create_directories(staged("dir.md"));
  EXPECT_TRUE(error_of("vessik_invalidate_cache", R"({"remoteName":"dir.md"})").starts_with("remove " + staged("dir.md").string() + ": "));
  EXPECT_TRUE(fsys::exists(staged("dir.md")));
}

}  // namespace
