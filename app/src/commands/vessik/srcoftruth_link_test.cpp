// The source-of-truth store of the simulated Q9 through the dispatcher: objects and refs, the
// event log and its forwarder, meeting commits and the bulk backfill, firmware, and the
// upcoming calendar events on the device.
#include "commands/vessik/srcoftruth_link.h"

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "testing/commands/test_q9.h"
#include "commands/vessik/vessik_commit.h"
#include "json/strings.h"
#include "q9lib/names.h"
#include "text/text.h"
#include "storage/meetings.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;

// Hashes the characters as raw bytes without copying them. Because it takes a view, a literal's
// closing zero is not part of the hash, so sha_of("") is the digest of no bytes at all.
std::string sha_of(std::string_view s) {
  return q9lib::sha256_hex({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Writes the JSON text of n equal numbers: byte_array(3) gives [7,7,7] and byte_array(0) gives [].
// The value is printed as a decimal, so passing 'z' yields 122s, the form in which the commands
// carry bytes.
std::string byte_array(std::size_t n, int value = 7) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Shared fixture: runs the commands through the dispatcher against the simulated device and
// records the events they emit. Backfill, FirmwarePush and Upcoming build on it, so a change to
// its set-up reaches all of them.
class SrcoftruthLink : public commands::testing::Q9Library {
 protected:
  // The base set-up runs first. The channels named here are the ones whose events the tests read
  // back through seen(), so a test that expects a new event needs its channel in this list.
  void SetUp() override {
    Q9Library::SetUp();
    record({"srcoftruth://events-changed", "srcoftruth://backfill-progress", "srcoftruth://backfill-complete",
            "vessik://ota-progress"});
  }
  fsys::path data() const { return storage::meetings::user_data_root(); }
  // Replies are JSON, so a sha arrives in quotes; parsing takes them off. A reply that is not a
  // string is returned as it came, which makes a failed comparison show what the command really
  // said.
  std::string text_of(const shell::Reply& r) {
    EXPECT_TRUE(r.ok) << r.json;
    auto v = json::parse(r.json);
    return v && v->is_string() ? v->as_string() : r.json;
  }
};

// Runs wholly without a connection, to pin down which check answers first: argument and path
// errors must win over the missing client, and valid arguments must reach the client check.
TEST_F(SrcoftruthLink, EveryDeviceCommandNeedsAClient) {
  const std::string sha(64, 'a');
  // This file has to exist inside the app's data folder. Otherwise srcoftruth_obj_put_file would
  // fail on the path or the stat and never get as far as the connection check the table is about.
  const std::string inside = (data() / "x.bin").string();
  put(inside, "abc");
  const struct {
    std::string command, payload;
  } cases[] = {
      {"srcoftruth_ref_get", R"({"name":"m_00000000"})"},
      {"srcoftruth_ref_cas", R"({"name":"m_00000000","old":"","new":"x"})"},
      {"srcoftruth_obj_put_bytes", R"({"bytes":[1,2]})"},
      {"srcoftruth_obj_put_file", R"({"path":")" + inside + R"("})"},
      {"srcoftruth_obj_get_bytes", R"({"sha":")" + sha + R"("})"},
      {"srcoftruth_obj_get_to_file", R"({"sha":")" + sha + R"(","path":")" + inside + R"("})"},
      {"srcoftruth_events_status", R"({"clientId":"app"})"},
      {"srcoftruth_events_tail", R"({"clientId":"app","since":"","max":5})"},
      {"srcoftruth_events_ack", R"({"clientId":"app","eventId":"e-1"})"},
      {"srcoftruth_diag", "{}"},
      {"srcoftruth_subscribe_start", "{}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(c.command, c.payload), c.command + ": not connected — connect via Vessik tab first");
  // Stopping needs no client, unlike starting. A command that returns nothing replies with JSON
  // null.
  EXPECT_EQ(call("srcoftruth_subscribe_stop").json, "null");
  // These two word the missing client without the hint about the Vessik tab, so their texts are
  // checked apart from the table.
  EXPECT_EQ(error_of("vessik_get_firmware_version"), "vessik_get_firmware_version: not connected");
  EXPECT_EQ(error_of("vessik_push_upcoming_events"), "vessik_push_upcoming_events: not connected");

  // Argument checks come first, connected or not.
  EXPECT_EQ(error_of("srcoftruth_obj_put_bytes", R"({"bytes":)" + byte_array(1048577) + "}"),
            "srcoftruth_obj_put_bytes: payload is 1048577 bytes; cap is 1048576 bytes — use obj_put_file for larger blobs");
  // 256 does not fit a byte and -1 does not fit the unsigned max. Both fail while the arguments
  // are decoded, so the message names the argument and not the command.
  EXPECT_TRUE(error_of("srcoftruth_obj_put_bytes", R"({"bytes":[256]})").starts_with("invalid args `bytes`"));
  EXPECT_TRUE(error_of("srcoftruth_events_tail", R"({"clientId":"a","since":"","max":-1})").starts_with("invalid args `max`"));
  // A path of blanks counts as empty, just like the truly empty one in the next check.
  EXPECT_EQ(error_of("srcoftruth_obj_put_file", R"({"path":"   "})"), "srcoftruth_obj_put_file: path must not be empty");
  EXPECT_EQ(error_of("srcoftruth_obj_get_to_file", R"({"sha":"x","path":""})"), "srcoftruth_obj_get_to_file: path must not be empty");
  const std::string missing = (data() / "none.bin").string();
  EXPECT_TRUE(error_of("srcoftruth_obj_put_file", R"({"path":")" + missing + R"("})")
                  .starts_with("srcoftruth_obj_put_file: stat " + missing + ": "));
  // One byte more than kFileCap (16777216). The refusal comes while no device is connected, which
  // shows that the size is checked before the client is looked up.
  put(data() / "big.bin", std::string(16777217, 'x'));
  EXPECT_EQ(error_of("srcoftruth_obj_put_file", R"({"path":")" + (data() / "big.bin").string() + R"("})"),
            "srcoftruth_obj_put_file: file is 16777217 bytes; cap is 16777216 bytes");
  // Files are read from anywhere under the home folder, but written only into the app's folders;
  // everything else is refused before the device is asked.
  put(base / "elsewhere.bin", "not the user's");
  fsys::create_directories(home / "Documents");
  // The link's own path lies under the home folder but its target does not. Only a check that
  // resolves links refuses it; comparing the text of the path would let it through.
  fsys::create_symlink(base / "elsewhere.bin", home / "Documents" / "escape.bin");
  const std::string escape = (home / "Documents" / "escape.bin").string();
  // Four ways to be out of bounds: an absolute system path, a relative path, a file outside the
  // home folder, and the link that leads out of it. The error repeats the path as the caller gave
  // it, not the resolved one.
  for (const std::string& path : {std::string("/etc/passwd"), std::string("notes/x.bin"), (base / "elsewhere.bin").string(), escape}) {
    EXPECT_EQ(error_of("srcoftruth_obj_put_file", R"({"path":")" + path + R"("})"),
              "srcoftruth_obj_put_file: path outside the home folder: " + path);
    EXPECT_EQ(error_of("srcoftruth_obj_get_to_file", R"({"sha":")" + sha + R"(","path":")" + path + R"("})"),
              "srcoftruth_obj_get_to_file: path outside the app's folders: " + path);
  }
  // The same file shows the difference between the two scopes. Reading it passes the path check
  // and stops only at the missing client, while writing to it is refused for its path.
  const std::string users = (home / "Documents" / "memo.txt").string();
  put(users, "mine");
  EXPECT_EQ(error_of("srcoftruth_obj_put_file", R"({"path":")" + users + R"("})"),
            "srcoftruth_obj_put_file: not connected — connect via Vessik tab first");
  EXPECT_EQ(error_of("srcoftruth_obj_get_to_file", R"({"sha":")" + sha + R"(","path":")" + users + R"("})"),
            "srcoftruth_obj_get_to_file: path outside the app's folders: " + users);
  // None of the refusals above may have put a single line on the wire.
  EXPECT_TRUE(q9->received().empty());
}

TEST_F(SrcoftruthLink, ObjectsTravelBothWaysAndAreChecked) {
  ASSERT_TRUE(call("vessik_connect").ok);
  // 450 bytes in the device's default 200-byte chunks.
  const std::string blob(450, 'q');
  put(data() / "in" / "blob.bin", blob);
  const std::string sha = text_of(call("srcoftruth_obj_put_file", R"({"path":")" + (data() / "in" / "blob.bin").string() + R"("})"));
  EXPECT_EQ(sha, sha_of(blob));
  EXPECT_EQ(q9->objects().at(sha), bytes_of(blob));
  std::vector<std::size_t> chunk_sizes;
  // The chunks travel as base64, which is longer than the data, so each is decoded before it is
  // measured. 450 bytes at 200 per chunk give 200, 200 and a remainder of 50.
  for (const auto& c : q9->received_commands())
    if (c.find("cmd")->as_string() == "obj_put_chunk") {
      std::string raw;
      text::base64_decode_strict(c.find("data")->as_string(), raw);
      chunk_sizes.push_back(raw.size());
    }
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{200, 200, 50}));
  // A file of the user's own, outside the app's folders.
  put(home / "Documents" / "memo.txt", "a memo");
  EXPECT_EQ(text_of(call("srcoftruth_obj_put_file", R"({"path":")" + (home / "Documents" / "memo.txt").string() + R"("})")),
            sha_of("a memo"));
  EXPECT_EQ(q9->objects().at(sha_of("a memo")), bytes_of("a memo"));
  // The begin carries the sha and size; an empty object sends no chunk.
  EXPECT_EQ(text_of(call("srcoftruth_obj_put_bytes", R"({"bytes":[]})")), sha_of(""));
  EXPECT_NE(sent("obj_put_begin").back().find(R"("sha":")" + sha_of("") + R"(","size":0})"), std::string::npos);
  // A device asking for 0 takes single bytes; one asking with a text gets the default.
  q9->set_obj_chunk(json::Value(0));
  // Counted beforehand because sent() also holds the chunks of the earlier uploads. Three bytes
  // sent one at a time must add exactly three.
  const std::size_t before = sent("obj_put_chunk").size();
  EXPECT_EQ(text_of(call("srcoftruth_obj_put_bytes", R"({"bytes":[1,2,3]})")), sha_of("\x01\x02\x03"));
  EXPECT_EQ(sent("obj_put_chunk").size(), before + 3);

  EXPECT_EQ(call("srcoftruth_obj_get_bytes", R"({"sha":")" + sha_of("\x01\x02\x03") + R"("})").json, "[1,2,3]");
  // Neither "exports" nor "new" exists yet, so the download has to create the parent folders
  // itself.
  const fsys::path out = data() / "exports" / "new" / "x.bin";
  auto r = call("srcoftruth_obj_get_to_file", R"({"sha":")" + sha + R"(","path":")" + out.string() + R"("})");
  // The reply is the number of bytes written, not the path or the sha.
  EXPECT_EQ(r.json, "450");
  EXPECT_EQ(slurp(out), blob);
  EXPECT_FALSE(fsys::exists(out.string() + ".part"));

  // Pieces out of order are joined by their number; faults of the device come back as their texts.
  const std::string big(1000, 'z');
  // Placed straight into the device, so the download is tested without depending on an upload.
  q9->put_object(bytes_of(big));
  const std::string get_big = R"({"sha":")" + sha_of(big) + R"("})";
  q9->set_faults({.pieces_reversed = true});
  EXPECT_EQ(call("srcoftruth_obj_get_bytes", get_big).json, byte_array(1000, 'z'));
  // Each fault trips a different check. Losing one 180-byte piece leaves 820 of 1000 bytes; a
  // wrong count in the ack disagrees with the 1000 that arrived; a corrupted object has the right
  // length, so only its hash gives it away; a reply with neither "ok" nor an error text reads as
  // "rejected".
  const struct {
    q9sim::Faults f;
    std::string error;
  } cases[] = {
      {{.drop_piece = 1}, "obj_get: assembled 820 bytes, ack said 1000"},
      {{.bytes_off = 1}, "obj_get: assembled 1000 bytes, ack said 1001"},
      {{.corrupt_object = true}, "obj_get: bytes hash "},
      {{.omit_ok_of = "obj_get"}, "obj_get failed: rejected"},
  };
  for (const auto& c : cases) {
    q9->set_faults(c.f);
    // Compared by its beginning only, because the hash error goes on after the listed text.
    EXPECT_TRUE(error_of("srcoftruth_obj_get_bytes", get_big).starts_with(c.error)) << c.error;
    // Nothing is left behind by a failed download to a file.
    EXPECT_FALSE(call("srcoftruth_obj_get_to_file", R"({"sha":")" + sha_of(big) + R"(","path":")" + (data() / "f.bin").string() + R"("})").ok);
    EXPECT_FALSE(fsys::exists(data() / "f.bin.part"));
  }
  // The device's own error text is passed on behind the name of the step that failed.
  q9->set_faults({.refuse_chunk = true});
  EXPECT_EQ(error_of("srcoftruth_obj_put_bytes", R"({"bytes":[9]})"), "obj_put_chunk failed: flash busy");
  // The new fault set replaces the previous one, so the chunk is accepted again and the upload
  // fails only at its last step.
  q9->set_faults({.omit_ok_of = "obj_put_end"});
  EXPECT_EQ(error_of("srcoftruth_obj_put_bytes", R"({"bytes":[9]})"), "obj_put_end failed: rejected");
  q9->set_faults({});
  // The count proves that a malformed sha is refused locally. Capital letters are hex digits too,
  // but the check takes lowercase only. The well-formed unknown sha further down does go out, and
  // its "not found" is the device's answer.
  const std::size_t lines = q9->received().size();
  EXPECT_EQ(error_of("srcoftruth_obj_get_bytes", R"({"sha":")" + std::string(64, 'A') + R"("})"),
            "invalid sha (need 64 lowercase hex): " + std::string(64, 'A'));
  EXPECT_EQ(q9->received().size(), lines);
  EXPECT_EQ(error_of("srcoftruth_obj_get_bytes", R"({"sha":")" + std::string(64, 'b') + R"("})"), "obj_get failed: not found");
  // One byte more than kByteCap. It is put into the device directly because
  // srcoftruth_obj_put_bytes would refuse an object of this size itself.
  q9->put_object(std::vector<std::uint8_t>(1048577, 1));
  // The whole download has a time limit; how long the device's thread takes to stream 1 MiB on a
  // loaded machine is not what this checks, so the fake time stands still meanwhile.
  ticker.pause();
  EXPECT_EQ(error_of("srcoftruth_obj_get_bytes", R"({"sha":")" + q9lib::sha256_hex(std::vector<std::uint8_t>(1048577, 1)) + R"("})"),
            "srcoftruth_obj_get_bytes: object is 1048577 bytes; cap is 1048576 bytes — use obj_get_to_file for larger blobs");
  ticker.resume();
}

// A ref changes only if the caller names its present value, so two writers cannot silently
// overwrite each other.
TEST_F(SrcoftruthLink, RefsMoveOnlyByCompareAndSwap) {
  ASSERT_TRUE(call("vessik_connect").ok);
  // A ref that was never set reads as an empty string rather than an error. The same empty string
  // as "old" in the next call means that the ref is expected not to exist yet.
  EXPECT_EQ(call("srcoftruth_ref_get", R"({"name":"m_0000abcd"})").json, R"("")");
  EXPECT_EQ(call("srcoftruth_ref_cas", R"({"name":"m_0000abcd","old":"","new":"v1"})").json, "null");
  EXPECT_EQ(call("srcoftruth_ref_get", R"({"name":"m_0000abcd"})").json, R"("v1")");
  // A swap with an outdated "old" fails and reports the current value, here v1, so a caller can
  // see what it lost against.
  EXPECT_EQ(error_of("srcoftruth_ref_cas", R"({"name":"m_0000abcd","old":"v0","new":"v2"})"), "ref_cas stale_old: current=`v1`");
  EXPECT_EQ(error_of("srcoftruth_ref_get", R"({"name":"../etc"})"), "ref_get failed: bad ref name");
  EXPECT_EQ(error_of("srcoftruth_ref_cas", R"({"name":"M_0000ABCD","old":"","new":"x"})"), "ref_cas failed: bad ref name");
  q9->set_faults({.omit_ok_of = "ref_get"});
  EXPECT_EQ(error_of("srcoftruth_ref_get", R"({"name":"m_0000abcd"})"), "ref_get failed: rejected");
  // With the device silent, the command must end by its own time limit, and the text names the ack
  // it was waiting for.
  q9->set_faults({.stall = true});
  EXPECT_EQ(error_of("srcoftruth_ref_get", R"({"name":"m_0000abcd"})"), "Timed out waiting for ref_get ack");
}

TEST_F(SrcoftruthLink, EventLogAndForwarder) {
  ASSERT_TRUE(call("vessik_connect").ok);
  ASSERT_TRUE(call("srcoftruth_subscribe_start").ok);
  ASSERT_TRUE(call("srcoftruth_subscribe_start").ok);  // the first forwarder is replaced, not doubled
  ASSERT_TRUE(call("srcoftruth_ref_cas", R"({"name":"m_00000001","old":"","new":"a"})").ok);
  ASSERT_TRUE(call("srcoftruth_ref_cas", R"({"name":"m_00000001","old":"a","new":"b"})").ok);
  // The events arrive from another thread, so the shared list is read under its mutex. It is
  // looked at directly because seen() takes the events out, and the full comparison below still
  // needs them.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return events.size() >= 2;
  }));
  // Both events are already in; the extra wait gives a second forwarder, had the first one
  // survived, time to deliver its duplicates. The exact comparison would then fail.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(seen(), (std::vector<std::string>{R"(srcoftruth://events-changed {"head":"e-1","count":1})",
                                              R"(srcoftruth://events-changed {"head":"e-2","count":2})"}));

  EXPECT_EQ(call("srcoftruth_events_status", R"({"clientId":"app"})").json,
            R"({"head":"e-2","count":2,"drained":"","acked":""})");
  // An empty "since" reads from the start of the log, and max cuts the two entries to the oldest
  // one.
  EXPECT_EQ(call("srcoftruth_events_tail", R"({"clientId":"app","since":"","max":1})").json,
            R"([{"id":"e-1","kind":"ref_moved","name":"m_00000001","value":"a"}])");
  // "since" is exclusive: asking from the head itself returns nothing, even with room for nine.
  EXPECT_EQ(call("srcoftruth_events_tail", R"({"clientId":"app","since":"e-2","max":9})").json, "[]");
  EXPECT_EQ(call("srcoftruth_events_ack", R"({"clientId":"app","eventId":"e-2"})").json, "null");
  // One acknowledgement moves both "drained" and "acked" to the named event; head and count stay
  // as they were.
  EXPECT_EQ(call("srcoftruth_events_status", R"({"clientId":"app"})").json,
            R"({"head":"e-2","count":2,"drained":"e-2","acked":"e-2"})");
  EXPECT_EQ(error_of("srcoftruth_events_ack", R"({"clientId":"app","eventId":"e-9"})"), "events_ack failed: unknown event");
  q9->set_faults({.omit_ok_of = "events_ack"});
  EXPECT_EQ(error_of("srcoftruth_events_ack", R"({"clientId":"app","eventId":"e-1"})"), "events_ack failed: rejected");
  // Diagnostics are the device's reply as it sent it, "ok" or not.
  q9->set_faults({.omit_ok_of = "diag"});
  // Two moves of the same ref leave one ref but two events. No objects are counted, since a swap
  // stores only the text it is given.
  EXPECT_EQ(call("srcoftruth_diag").json, R"({"ack":"diag","objects":0,"refs":1,"events":2,"fw":"q9sim"})");
  q9->set_faults({});

  // Stopped, nothing more is forwarded; a failed start leaves a running forwarder alone.
  EXPECT_EQ(call("srcoftruth_subscribe_stop").json, "null");
  // Stopping again with no forwarder running is allowed and replies the same.
  EXPECT_EQ(call("srcoftruth_subscribe_stop").json, "null");
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(call("srcoftruth_ref_cas", R"({"name":"m_00000001","old":"b","new":"c"})").ok);
  // An event that should not come cannot be waited for, so a fixed pause gives it time to arrive
  // before the list is checked.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(seen().empty());
  ASSERT_TRUE(call("srcoftruth_subscribe_start").ok);
  ASSERT_TRUE(call("vessik_disconnect").ok);
  // Starting needs a connected client, so it fails after the disconnect. Once reconnected, a new
  // start must forward events again.
  EXPECT_FALSE(call("srcoftruth_subscribe_start").ok);
  ASSERT_TRUE(call("vessik_connect").ok);
  ASSERT_TRUE(call("srcoftruth_subscribe_start").ok);
  // Each swap must name the value left by the one before it, so the chain a, b, c, d in this test
  // has to stay in step if a move is added or removed.
  ASSERT_TRUE(call("srcoftruth_ref_cas", R"({"name":"m_00000001","old":"c","new":"d"})").ok);
  EXPECT_TRUE(eventually([&] { return !seen().empty(); }));
}

// ---- meeting commit and backfill ----

class Backfill : public SrcoftruthLink {
 protected:
  // Lays out one meeting folder as the backfill finds it: meta.md plus whichever other files the
  // test names. Calling it again for the same folder overwrites those files.
  void meeting(const std::string& folder, const std::string& meta, std::map<std::string, std::string> files = {}) {
    put(root / folder / "meta.md", meta);
    for (const auto& [name, body] : files) put(root / folder / name, body);
  }
  // The MeetingCommit the device holds for a meeting, by its ref.
  json::Value commit_of(const std::string& id) {
    // Follows the same two steps as a reader of the store: meeting id to ref, then ref to object.
    // Without a ref it returns a null value, which the is_object() assertions in the test turn
    // into a plain failure.
    const std::string ref = commands::vessik::ref_name_for_meeting(id);
    const auto refs = q9->refs();
    if (!refs.count(ref)) return json::Value();
    const auto bytes = q9->objects().at(refs.at(ref));
    return *json::parse(std::string(bytes.begin(), bytes.end()));
  }
};

TEST_F(Backfill, CommitsEveryMeetingOfTheLibrary) {
  meeting("a-first", "---\nmeeting_id: \"mtg-a\"\nduration_seconds: 95\n---\n",
          {{"transcript.md", "hello"}, {"summary.md", "# Sum"}, {"todos.md", ""}});
  // The indented key does not count, and the first one at the start of a line is empty. The later
  // one is not consulted, so the id falls back to the folder name, b-second.
  meeting("b-second", "---\n  meeting_id: indented\nmeeting_id:\nmeeting_id: later\n---\n");
  // An id with a slash is refused, and the transcript beside it must never be uploaded.
  meeting("c-bad", "meeting_id: ../escape\n", {{"transcript.md", "never read"}});
  // Neither a folder without meta.md nor a plain file is a meeting, which is why the totals below
  // stay at 3.
  fsys::create_directories(root / "d-no-meta");
  put(root / "e-file.md", "not a folder");

  // No device: every meeting fails, and the run still reports.
  auto r = call("srcoftruth_bulk_backfill");
  EXPECT_EQ(r.json, R"({"total":3,"pushed":0,"skipped":0,"errors":3})");
  auto got = seen();
  // One progress event for each of the three meetings and one closing event.
  ASSERT_EQ(got.size(), 4u);
  // Progress is sent before its meeting is handled, so the first event still shows nothing done
  // and no errors. The failure of mtg-a shows up in the second one.
  EXPECT_EQ(got[0], R"(srcoftruth://backfill-progress {"done":0,"total":3,"current_id":"mtg-a","errors_so_far":0})");
  EXPECT_EQ(got[1], R"(srcoftruth://backfill-progress {"done":1,"total":3,"current_id":"b-second","errors_so_far":1})");
  // The third meeting reports its bad id and not the missing connection, so the id is checked
  // before the client. One meeting's failure does not end the run.
  EXPECT_EQ(got[3], R"(srcoftruth://backfill-complete {"total":3,"pushed":0,"skipped":0,"errors":3,"error_list":[)"
                    R"({"meeting_id":"mtg-a","message":"not connected"},{"meeting_id":"b-second","message":"not connected"},)"
                    R"({"meeting_id":"../escape","message":"invalid meeting id: name contains '/': ../escape"}]})");

  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(call("srcoftruth_bulk_backfill").json, R"({"total":3,"pushed":2,"skipped":0,"errors":1})");
  const json::Value a = commit_of("mtg-a");
  ASSERT_TRUE(a.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.as_object()) keys.push_back(k);
  // The stored form is canonical: keys sorted.
  EXPECT_EQ(keys, (std::vector<std::string>{"completed_at", "duration_s", "meeting_id", "spec", "summary_sha", "todos_sha",
                                            "transcript_sha", "type"}));
  EXPECT_EQ(a.find("transcript_sha")->as_string(), sha_of("hello"));
  // A file that exists but is empty gets the sha of no bytes. A file that is absent, like the
  // summary of b-second, leaves its key out of the commit altogether.
  EXPECT_EQ(a.find("todos_sha")->as_string(), sha_of(""));
  EXPECT_EQ(a.find("duration_s")->as_uint(), 95u);
  EXPECT_EQ(a.find("spec")->as_string(), "2");
  // Twenty characters is the length of a UTC time in whole seconds, such as 2026-01-01T08:00:00Z.
  EXPECT_EQ(a.find("completed_at")->as_string().size(), 20u);
  const json::Value b = commit_of("b-second");
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b.find("duration_s")->as_uint(), 0u);
  EXPECT_EQ(b.find("summary_sha"), nullptr);
  EXPECT_TRUE(q9->objects().count(sha_of("hello")));
  EXPECT_FALSE(q9->objects().count(sha_of("never read")));

  // A ref moved under the commit counts as skipped; another refusal as an error.
  q9->set_faults({.cas_stale = true});
  // The contents change so that both commits are new and a swap is really attempted. An unchanged
  // meeting committed within the same second would skip the swap and never meet the fault.
  put(root / "a-first" / "summary.md", "# Changed");
  put(root / "b-second" / "todos.md", "- [ ] new");
  EXPECT_EQ(call("srcoftruth_bulk_backfill").json, R"({"total":3,"pushed":0,"skipped":2,"errors":1})");
  q9->set_faults({});
  // One run at a time.
  state->backfill_running = true;
  EXPECT_EQ(error_of("srcoftruth_bulk_backfill"), "srcoftruth_bulk_backfill: a backfill is already running");
  state->backfill_running = false;
}

// A commit includes its completion time in whole seconds. The same files committed twice within
// one second therefore give the same bytes and the same sha, the ref already holds that sha, and
// no swap is needed.
TEST_F(Backfill, CommitOfAnUnchangedMeetingInOneSecondSendsNoSwap) {
  ASSERT_TRUE(call("vessik_connect").ok);
  meeting("m", "---\nmeeting_id: m\n---\n");
  // Retry until both commits fall in one second.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto first = commands::vessik::push_meeting_to_srcoftruth("m", root / "m", *state);
    ASSERT_TRUE(first);
    const std::size_t swaps = sent("ref_cas").size();
    auto second = commands::vessik::push_meeting_to_srcoftruth("m", root / "m", *state);
    ASSERT_TRUE(second);
    // Different shas mean that the clock moved on to the next second between the two commits,
    // which proves nothing either way.
    if (*first != *second) continue;
    EXPECT_EQ(sent("ref_cas").size(), swaps);
    EXPECT_EQ(q9->refs().at(commands::vessik::ref_name_for_meeting("m")), *first);
    return;
  }
  ADD_FAILURE() << "no two commits within one second";
}

// ---- firmware ----

TEST_F(SrcoftruthLink, FirmwareVersionAndTheSwitchedOffPush) {
  // The command refuses before it looks at the file or the connection: a path that does not exist
  // gives the same text with and without a device, and no ota_begin is sent.
  EXPECT_EQ(error_of("vessik_ota_push", R"({"binPath":"/nonexistent.bin"})"),
            "device_ota_disabled: device OTA is temporarily disabled in this build (REQ-412)");
  ASSERT_TRUE(call("vessik_connect").ok);
  EXPECT_EQ(error_of("vessik_ota_push", R"({"binPath":"/nonexistent.bin"})"),
            "device_ota_disabled: device OTA is temporarily disabled in this build (REQ-412)");
  EXPECT_TRUE(sent("ota_begin").empty());
  EXPECT_EQ(call("vessik_get_firmware_version").json,
            R"({"app":"q9-buddy","version":"1.4.2","git_sha":"a1b2c3d","build_date":"2026-11-30",)"
            R"("running_partition":"ota_0","next_partition":"ota_1"})");
  // A number where text is expected is treated like a missing field. Each field falls back on its
  // own, and the reply still carries all six keys.
  q9->set_version({{"version", 7}});
  EXPECT_EQ(call("vessik_get_firmware_version").json,
            R"({"app":"q9-buddy","version":"0.0.0","git_sha":"unknown","build_date":"unknown",)"
            R"("running_partition":"?","next_partition":"?"})");
}

// Calls the streaming push directly, because the dispatcher's command for it is switched off. The
// image file and its index entry are made together by image().
class FirmwarePush : public SrcoftruthLink {
 protected:
  std::vector<std::uint8_t> image(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    // The pattern runs 1, 32, 63 and so on, and repeats only after 256 bytes, so a lost or
    // misplaced frame changes the image the device ends up with.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 1);
    put(path, std::string(v.begin(), v.end()));
    // The push accepts only an image the index names, so the size and sha here must be those of
    // the file just written.
    index.models["Q9"] = firmware::FirmwareEntry{"q9", "2.0.0", "", "q9.bin", n, q9lib::sha256_hex(v), {}};
    return v;
  }
  std::expected<q9lib::OtaPushResult, std::string> push() {
    return commands::vessik::vessik_ota_push_streaming(*state, the_app().handle(), path.string(), index);
  }
  std::vector<std::string> progress() {
    std::vector<std::string> out;
    // Keeps the payload only: the channel name is 21 characters and the space after it makes 22.
    for (const auto& e : seen())
      if (e.starts_with("vessik://ota-progress ")) out.push_back(e.substr(22));
    return out;
  }
  // The process id in the name keeps test runs going on at the same time from overwriting each
  // other's image.
  fsys::path path = (fsys::temp_directory_path() / ("q9-fw-" + std::to_string(::getpid()) + ".bin"));
  firmware::FirmwareIndex index;
  void TearDown() override {
    fsys::remove(path);
    SrcoftruthLink::TearDown();
  }
};

TEST_F(FirmwarePush, RawFramesWithSyncCheckpoints) {
  ASSERT_TRUE(call("vessik_connect").ok);
  // The device offers chunks of 1000 bytes, but the frames stay at 239, so the offer does not
  // raise the frame size.
  q9->set_ota_offer({{"chunk", 1000}, {"raw", true}});
  const auto img = image(100000);
  auto r = push();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_text(*r), R"({"size":100000,"sha256":")" + q9lib::sha256_hex(img) + R"(","partition":"ota_1","reboot_in_ms":750})");
  EXPECT_EQ(q9->ota_image(), img);
  // 239-byte frames: syncs after the frames that cross 32768, 65536 and 98304.
  EXPECT_EQ(q9->ota_syncs(), (std::vector<std::uint64_t>{32982, 65725, 98468}));
  const std::string p = R"({"path":")" + path.string() + R"(","done":)";
  const auto events = progress();
  // One event at the start, one at the end and six between. The first of those comes at 69 frames
  // of 239 bytes, 16491, the first frame end past 16384; 100000 bytes hold six such steps.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events.front(), p + R"(0,"total":100000})");
  EXPECT_EQ(events[1], p + R"(16491,"total":100000})");
  EXPECT_EQ(events.back(), p + R"(100000,"total":100000})");
  EXPECT_EQ(sent("ota_begin").size(), 1u);
  EXPECT_NE(sent("ota_begin")[0].find(R"("raw":true)"), std::string::npos);

  // The device accepting fewer bytes than were sent stops the push.
  q9->set_faults({.ota_sync_short = 1});
  EXPECT_EQ(push().error(), "ota sync accepted 32981 bytes, expected at least 32982");
}

TEST_F(FirmwarePush, LegacyChunksAndRefusals) {
  ASSERT_TRUE(call("vessik_connect").ok);
  q9->set_ota_offer({});  // no "raw": base64 chunks of 96 bytes, each acknowledged
  const auto img = image(1000);
  auto r = push();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(q9->ota_image(), img);
  // 1000 bytes in chunks of 96 make ten full ones and a last one of 40.
  EXPECT_EQ(sent("ota_chunk").size(), 11u);
  EXPECT_EQ(progress().size(), 3u);  // 0, then 1000 at the last chunk and once more at the end
  // Asked not to, the Mac does not ask for raw frames, and the device then takes chunks.
  q9->set_ota_offer({{"raw", true}});
  ::setenv("Q9_OTA_RAW", "0", 1);
  ASSERT_TRUE(push());
  ::unsetenv("Q9_OTA_RAW");
  EXPECT_NE(sent("ota_begin").back().find(R"("raw":false)"), std::string::npos);
  // Eleven chunks from each of the two pushes, since sent() covers the whole test. The device did
  // offer raw frames the second time, but the begin had not asked for them.
  EXPECT_EQ(sent("ota_chunk").size(), 22u);
  EXPECT_EQ(q9->ota_image(), img);

  // An image the firmware index does not name never reaches the device.
  const std::size_t begins = sent("ota_begin").size();
  // The file is unchanged but no longer matches its index entry, so the push stops before
  // ota_begin. With no entry at all, the error ends differently.
  index.models["Q9"].sha256 = std::string(64, '0');
  EXPECT_TRUE(push().error().starts_with("vessik_ota_push: image "));
  EXPECT_EQ(sent("ota_begin").size(), begins);
  index.models.clear();
  EXPECT_TRUE(push().error().ends_with("is not in the firmware index"));
  EXPECT_EQ(commands::vessik::vessik_ota_push_streaming(*state, the_app().handle(), "/nonexistent.bin", index).error(),
            "vessik_ota_push: not a file: /nonexistent.bin");
  commands::vessik::vessik_disconnect(*state);
  // The index is still empty here, yet the error is about the connection, so the client is checked
  // before the image is looked up.
  EXPECT_EQ(push().error(), "vessik_ota_push: not connected");
}

// ---- upcoming events ----

class Upcoming : public SrcoftruthLink {
 protected:
  // The lines sent to the device show local time, so the zone is fixed. tzset() makes the C
  // library pick up the changed variable.
  void SetUp() override {
    SrcoftruthLink::SetUp();
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
  }
  // Environment variables belong to the whole process, so they are removed here before they can
  // reach the tests that run after this one.
  void TearDown() override {
    ::unsetenv("QUORVANE_CALENDAR_MOCK");
    ::unsetenv("TZ");
    ::tzset();
    SrcoftruthLink::TearDown();
  }
  // The mock answers the listing with these events, starts given as seconds from now.
  void calendar(const std::vector<std::pair<std::string, std::string>>& events) {
    // The title doubles as the id and the end equals the start, so in these tests the events
    // differ only in title and start.
    json::Array out;
    for (const auto& [title, start] : events)
      out.push_back(json::Object{{"id", title},       {"calendar_id", "c"}, {"calendar_name", "C"}, {"calendar_color", "#fff"},
                                 {"title", title},    {"notes", nullptr},   {"location", nullptr},  {"start", start},
                                 {"end", start},      {"all_day", false},   {"attendees", json::Array{}}});
    put(base / "cal.json", json::write(json::Value(std::move(out))));
    ::setenv("QUORVANE_CALENDAR_MOCK", (base / "cal.json").c_str(), 1);
  }
  // Writes the same instant as it reads in another zone: the clock time is shifted by the offset
  // and the offset is appended. 12:00 UTC with -10 becomes 02:00:00-10:00. With no offset the text
  // ends in Z.
  static std::string at(std::chrono::seconds from_now, int offset_hours = 0) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    const std::time_t shifted = t + offset_hours * 3600;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    return std::string(buf) + (offset_hours == 0 ? "Z" : fmt::format("{:+03}:00", offset_hours));
  }
  // The expected text for the same instant in the fixed local zone, such as "14:05", or "Wed
  // 14:05" with the day.
  static std::string local_hm(std::chrono::seconds from_now, bool with_day) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + from_now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[20];
    std::strftime(buf, sizeof buf, with_day ? "%a %H:%M" : "%H:%M", &tm);
    return buf;
  }
};

// Seven events go in and three come out. "past" and "garbled" are dropped, and the rest are
// ordered by instant: 48, 49 and 50 hours ahead. "soonest" at three days and "fourth" at four no
// longer fit, whatever their names say.
TEST_F(Upcoming, NextThreeEventsByInstantReachTheDevice) {
  ASSERT_TRUE(call("vessik_connect").ok);
  // Written with another offset: by its text "late" would sort first, by its instant it is third.
  calendar({{"late", at(2 * 24h + 2h, -10)},
            {"A title of 24 characters", at(2 * 24h + 1h)},
            {"past", at(-1h)},
            {"garbled", "next tuesday"},
            {"Exactly twenty-two ch.", at(2 * 24h)},
            {"soonest", at(3 * 24h)},
            {"fourth", at(4 * 24h)}});
  auto r = call("vessik_push_upcoming_events");
  ASSERT_TRUE(r.ok) << r.json;
  // A title of 22 characters stays whole, while one of 24 is cut to its first 20 and an ellipsis.
  // All three starts are two days ahead, so the weekday is shown.
  const std::vector<std::string> lines{"Exactly twenty-two ch. / " + local_hm(2 * 24h, true),
                                       "A title of 24 charac\u2026 / " + local_hm(2 * 24h + 1h, true),
                                       "late / " + local_hm(2 * 24h + 2h, true)};
  EXPECT_EQ(r.json, json::write(json::Value(json::strings_to_values(lines))));
  ASSERT_FALSE(sent("vessik_state").empty());
  // The device gets exactly the lines that the command returned to the front end.
  EXPECT_EQ(sent("vessik_state").back(), R"({"upcoming":)" + r.json + R"(,"cmd":"vessik_state"})");

  // An empty calendar still clears the device's list; a refusal drops the client.
  calendar({});
  EXPECT_EQ(call("vessik_push_upcoming_events").json, "[]");
  EXPECT_EQ(sent("vessik_state").back(), R"({"upcoming":[],"cmd":"vessik_state"})");
  q9->set_faults({.refuse_state = true});
  EXPECT_EQ(error_of("vessik_push_upcoming_events"), "vessik_state failed: busy");
  EXPECT_EQ(error_of("vessik_push_upcoming_events"), "vessik_push_upcoming_events: not connected");
  // A calendar that prints no JSON is the listing's error; the client is untouched.
  q9->set_faults({});
  ASSERT_TRUE(call("vessik_connect").ok);
  put(base / "cal.json", "not json");
  EXPECT_NE(error_of("vessik_push_upcoming_events").find("list_events parse error"), std::string::npos);
  q9->set_faults({.stall = true});
  calendar({});
  // Only a client that is still connected can time out here, so the failed listing before it did
  // not drop the connection.
  EXPECT_EQ(error_of("vessik_push_upcoming_events"), "Timed out waiting for vessik_state ack");
}

// Calls the formatting and the filtering directly with a fixed "now", so the day rules can be
// checked without a device or the real clock.
TEST(UpcomingLines, TodayTomorrowAndUnparsedStarts) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::time_t now = 1767225600 + 8 * 3600;  // 2026-01-01 08:00 UTC, a Thursday
  std::vector<commands::calendar::CalendarEvent> events(3);
  events[0].title = "Standup";
  events[0].start = "2026-01-01T08:05:00Z";
  events[1].title = "Breakfast";
  events[1].start = "2026-01-02T08:05:00+00:00";
  events[2].title = "Odd";
  events[2].start = "soon";
  // These are pointers into "events", so that vector must not grow or go away while they are in
  // use.
  std::vector<const commands::calendar::CalendarEvent*> refs{&events[0], &events[1], &events[2]};
  // A start on the same day shows only the time, one on the next day adds the weekday, and one
  // that cannot be read keeps its title with a question mark.
  EXPECT_EQ(commands::vessik::format_upcoming_event_lines(refs, 3, now),
            (std::vector<std::string>{"Standup / 08:05", "Breakfast / Fri 08:05", "Odd / ?"}));
  EXPECT_EQ(commands::vessik::format_upcoming_event_lines(refs, 1, now).size(), 1u);
  // 300 seconds after 08:00 is 08:05, the very start of "Standup", which tests the edge of the
  // filter.
  const auto kept = commands::vessik::collect_upcoming_events(events, std::chrono::system_clock::from_time_t(now + 300));
  ASSERT_EQ(kept.size(), 2u);  // the one at exactly now is kept, the unparsed one is not
  EXPECT_EQ(kept[0]->title, "Standup");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
