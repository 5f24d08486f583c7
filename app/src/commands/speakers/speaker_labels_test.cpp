// Speaker-label states, confirmation, rejection and merges, the address-book sync through the real
// peoplix tool on a vCard folder, and the proposed contacts, through the dispatcher and the bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/speakers/contacts.h"
#include "testing/commands/test_library.h"
#include "commands/library/todos.h"
#include "json/reader.h"
#include "log/log.h"
#include "json/writer.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
namespace c = commands::contacts;
using commands::testing::put;
using commands::testing::slurp;
using namespace std::chrono_literals;

// The last character of the id becomes the last digit of the date, so "b3" is dated 2026-01-03.
// `extra` must consist of whole lines ending in a line feed, because the closing fence follows it
// directly.
std::string labels_meta(const std::string& id, const std::string& speakers, const std::string& extra = "") {
  return "---\nmeeting_id: " + id + "\ntitle: T\ndate: 2026-01-0" + id.substr(id.size() - 1) +
         "\nstart_time: \"09:00\"\nduration_seconds: 60\nduration_human: 1m\nspeakers:" + speakers +
         "\nclusters: []\nstatus: processed\nsource: imported\n" + extra + "---\n";
}
// Starts with a line feed, so that several entries can be joined and put straight after
// `speakers:`.
std::string labels_spk(int n, const std::string& name) {
  return fmt::format("\n  - id: spk_{}\n    display_name: {}\n    color: \"#111\"", n, name);
}
// `turns` solo turns of `seconds` each for SPEAKER_<nn>, one every 10 s.
std::string rttm(int n, int turns, double seconds) {
  std::string out;
  // rttm(1, 3, 4.0) gives SPEAKER_01 turns at 0, 10 and 20 s. Durations under 10 s keep them
  // apart, while two labels built this way share their onsets and overlap.
  for (int i = 0; i < turns; ++i) out += fmt::format("SPEAKER m 1 {} {} <NA> <NA> SPEAKER_{:02} <NA> <NA>\n", i * 10, seconds, n);
  return out;
}

// Fields not passed keep the defaults of Contact; tests set colour slots, e-mail and rejected
// meetings on the result.
c::Contact contact(std::string id, std::string name, std::string status, std::vector<std::string> meetings = {}) {
  c::Contact k;
  k.mac_id = std::move(id);
  k.full_name = std::move(name);
  k.label_status = std::move(status);
  k.label_meetings = std::move(meetings);
  return k;
}

// Runs the commands on a scratch library, with the environment variables they read under the
// test's control. Tests write contacts and meetings as files, call a command, then read the files
// and the recorded events back.
class SpeakerLabels : public commands::testing::Library {
 protected:
  // Filled by the listeners from SetUp and read through event_lines; both sides hold events_mu.
  std::vector<shell::Event> events;
  std::mutex events_mu;

  // The base set-up comes first, since `base` and the app are used right after it. Clearing the
  // variables keeps values from the calling shell out of the tests.
  void SetUp() override {
    Library::SetUp();
    for (const char* v : {"QUORVANE_CONTACTS_ROOT", "QUORVANE_REBUILD_ROOT", "QUORVANE_CONTACTS_MOCK", "QUORVANE_CONTACTS_CLI",
                          "QUORVANE_CONTACTS_DIR", "QUORVANE_OPENER"})
      ::unsetenv(v);
    ::setenv("QUORVANE_BRAIN_ROOT", (base / "brain").c_str(), 1);
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
    // The listeners only record; a test compares name and payload later.
    for (const char* e : {"speaker_label_confirmed", "speaker_label_rejected", "proposed_contact_saved", "proposed_contact_dismissed"})
      the_app().handle().listen(e, [this](const shell::Event& ev) {
        std::lock_guard lock(events_mu);
        events.push_back(ev);
      });
  }
  // The environment belongs to the whole process, so what a test has set is removed for the next
  // one. The tool's time limit is put back as well, because one test shortens it to 300 ms.
  void TearDown() override {
    for (const char* v : {"QUORVANE_BRAIN_ROOT", "QUORVANE_MORDANE_CLI", "QUORVANE_CONTACTS_MOCK", "QUORVANE_CONTACTS_CLI",
                          "QUORVANE_CONTACTS_DIR", "QUORVANE_OPENER"})
      ::unsetenv(v);
    c::set_peoplix_time_limit_for_testing(120s);
    Library::TearDown();
  }
  // The contacts folder stands beside the meetings root, not inside it.
  fsys::path contacts_dir() const { return root.parent_path() / "contacts"; }
  fsys::path contacts_md() const { return contacts_dir() / "contacts.md"; }
  void write_contacts(const std::vector<c::Contact>& list) { put(contacts_md(), c::render_contacts_md(list, "2026-01-01T00:00:00Z")); }
  // Reads the document from disk on each call, so a test sees what a command really wrote. A
  // failed read is recorded and gives an empty map, on which a following at() throws.
  std::map<std::string, c::Contact> stored() {
    auto r = c::read_contacts(contacts_md());
    EXPECT_TRUE(r) << r.error();
    return r ? *r : std::map<std::string, c::Contact>{};
  }
  // A meeting whose speaker spk_<n> is `name`, with audio, a transcript and `turns` solo turns.
  void meeting(const std::string& id, int n, const std::string& name, int turns, const std::string& extra = "") {
    put(root / id / "meta.md", labels_meta(id, labels_spk(n, name), extra));
    // Only the file's presence matters here; these four bytes are no playable recording.
    put(root / id / "audio.wav", "RIFF");
    put(root / id / "transcript.md", fmt::format("# Transcript\n\n[00:00:01] **SPEAKER_{:02}**: hello\n", n));
    // Turns of 4 s, with no other speaker in the file to overlap them.
    put(root / id / "segments.rttm", rttm(n, turns, 4.0));
  }
  // Records a failure when the command fails but still returns its JSON, so the assertion that
  // follows shows the error text.
  std::string json_of(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.json;
  }
  // Copies under the lock and gives each event as its name, a space and its payload.
  std::vector<std::string> event_lines() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.name + " " + e.payload);
    return out;
  }
};

// One call to get_pending_labels has to promote, demote, prune and hand out colours. Each contact
// below stands for one rule, and the expected states show that three usable meetings are enough
// for confirmation and two are not.
TEST_F(SpeakerLabels, PendingLabelsPromoteDemotePruneAndTidy) {
  // Bo: three enrollable meetings, one of them a copy of another recording is not there.
  for (const char* id : {"b1", "b2", "b3"}) meeting(id, 1, "Bo Chen", 3);
  // Cy: pending, one folder gone: back to gathering without counting.
  for (const char* id : {"c1", "c3"}) meeting(id, 2, "Cy", 3);
  // Di: three label meetings, but one is rejected, one skipped for enrolment, one with two turns.
  meeting("d1", 3, "Di", 3);
  meeting("d2", 3, "Di", 3, "enrollment_skipped: true\n");
  // Two solo turns, where the meetings that count have three.
  meeting("d3", 3, "Di", 2);
  // Ed: pending, two meetings with the same recording hash: the second is dropped.
  meeting("e1", 4, "Ed", 3, "audio_hash: \"h1\"\n");
  meeting("e2", 4, "Ed", 3, "audio_hash: \"h1\"\n");
  meeting("e3", 4, "Ed", 3);
  // Four meetings are listed, but d0 is rejected, d2 skipped and d3 short. Only d1 counts, so the
  // contact is not promoted.
  auto di = contact("D", "Di", "accumulating", {"d0", "d1", "d2", "d3"});
  meeting("d0", 3, "Di", 3);
  di.rejected_meetings = {"d0"};
  auto zed = contact("Z", "Zed", "confirmed");
  auto amy = contact("A", "Amy", "confirmed");
  auto x = contact("X", "Xa", "none");
  // Slots 0 and 2 are taken, so the free ones are 1, then 3, then 4.
  x.color_slot = 0;
  auto y = contact("Y", "Ya", "none");
  y.color_slot = 2;
  // The order of this list is the order of the blocks in the document, and the slot checks below
  // depend on it.
  write_contacts({zed, amy, x, y, contact("B", "Bo Chen", "accumulating", {"b1", "b2", "b3"}),
                  contact("C", "Cy", "pending_confirmation", {"c1", "c2", "c3"}), di,
                  contact("E", "Ed", "pending_confirmation", {"e1", "e2", "e3"}), contact("S3", "Speaker 3", "accumulating", {"x"}),
                  contact("S4", "Speaker 4", "confirmed")});

  // Must exist before the command runs, or the warnings are missed.
  logging::CaptureSink logs;
  auto rows = json::parse(json_of("get_pending_labels"));
  ASSERT_TRUE(rows && rows->is_array());
  // The dropped meetings' warnings name the contact as the user knows them.
  std::vector<std::string> dropped;
  // Selects the warnings by the start and end of their text and collects the contact field. They
  // are sorted afterwards, so the test does not fix the order in which contacts are visited.
  for (const auto& e : logs.events())
    if (e.message.starts_with("get_pending_labels: ") && e.message.ends_with("dropping"))
      for (const auto& f : e.fields)
        if (f.key == "contact") dropped.push_back(f.value);
  std::sort(dropped.begin(), dropped.end());
  EXPECT_EQ(dropped, (std::vector<std::string>{"Cy", "Ed"}));
  std::vector<std::string> names;
  for (const auto& r : rows->as_array()) names.push_back(r.find("contact_name")->as_string() + ":" + r.find("label_status")->as_string());
  // Sorted by name, not by file order. Contacts that are still accumulating are absent, and Bo
  // Chen, stored as accumulating, is already listed as pending by the call that promoted him.
  EXPECT_EQ(names, (std::vector<std::string>{"Amy:confirmed", "Bo Chen:pending_confirmation", "Speaker 4:confirmed", "Zed:confirmed"}));
  const auto& bo = rows->as_array()[1];
  EXPECT_EQ(json::write(*bo.find("meeting_ids")), R"(["b1","b2","b3"])");

  auto after = stored();
  EXPECT_EQ(after.at("C").label_status, "accumulating");
  // c2 was never created on disk, so it is pruned; the two left are too few and the contact falls
  // back.
  EXPECT_EQ(after.at("C").label_meetings, (std::vector<std::string>{"c1", "c3"}));
  EXPECT_EQ(after.at("D").label_status, "accumulating");  // d0 rejected, d2 skipped, d3 short: one counts
  // e1 and e2 carry the same audio hash. The first one listed stays, and the contact falls back
  // with two meetings.
  EXPECT_EQ(after.at("E").label_meetings, (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(after.at("E").label_status, "accumulating");
  // An unconfirmed contact named only "Speaker 3" is removed, while the confirmed "Speaker 4"
  // stays.
  EXPECT_FALSE(after.contains("S3"));
  EXPECT_TRUE(after.contains("S4"));
  // Slots in file order: Zed's block came first.
  EXPECT_EQ(after.at("Z").color_slot, 1u);
  EXPECT_EQ(after.at("A").color_slot, 3u);
  EXPECT_EQ(after.at("S4").color_slot, 4u);

  // Nothing left to change: the document is not written again.
  const auto old = fsys::file_time_type::clock::now() - 1h;
  // Set back by an hour, so that even a rewrite with identical bytes would show in the file time.
  fsys::last_write_time(contacts_md(), old);
  const std::string before = slurp(contacts_md());
  // Only Bo Chen is pending; the confirmed contacts in the list are not counted.
  EXPECT_EQ(json_of("get_pending_label_count"), "1");
  EXPECT_EQ(fsys::last_write_time(contacts_md()), old);
  EXPECT_EQ(slurp(contacts_md()), before);
}

// The kept contact keeps its name and id, takes the union of the meeting lists, and gains the
// confirmation, colour slot and e-mail it lacked.
TEST_F(SpeakerLabels, MergeFoldsOneContactIntoAnother) {
  auto keep = contact("K", "Kay", "accumulating", {"m1", "m2"});
  // m2 is in both lists and must appear once in the result.
  auto drop = contact("D", "Kay L", "confirmed", {"m2", "m3"});
  drop.label_confirmed_speaker = "SPEAKER_01";
  drop.label_confirmed_at = "2026-02-02T00:00:00Z";
  drop.color_slot = 5;
  drop.email = "k@x";
  drop.rejected_meetings = {"m9"};
  write_contacts({keep, drop});
  // The refusals come first, and the size check after them shows that a refused merge leaves both
  // contacts in place.
  EXPECT_EQ(error_of("merge_contacts", R"({"keepMacId":"K","dropMacId":"K"})"), "cannot merge a contact into itself");
  EXPECT_EQ(error_of("merge_contacts", R"({"keepMacId":"nobody","dropMacId":"D"})"), "contact not found for mac_id: nobody");
  EXPECT_EQ(stored().size(), 2u);  // nothing written
  EXPECT_EQ(json_of("merge_contacts", R"({"keepMacId":"K","dropMacId":"D"})"), "null");
  auto after = stored();
  ASSERT_EQ(after.size(), 1u);
  const auto& k = after.at("K");
  EXPECT_EQ(k.full_name, "Kay");
  EXPECT_EQ(k.label_meetings, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_EQ(k.rejected_meetings, (std::vector<std::string>{"m9"}));
  EXPECT_EQ(k.label_status, "confirmed");
  EXPECT_EQ(k.label_confirmed_speaker, "SPEAKER_01");
  EXPECT_EQ(k.color_slot, 5u);
  EXPECT_EQ(k.email, "k@x");
  // Again: the dropped contact is gone, so nothing happens.
  const std::string doc = slurp(contacts_md());
  // A missing contact to drop is a success, so the merge can be repeated, whereas a missing
  // contact to keep is an error.
  EXPECT_EQ(json_of("merge_contacts", R"({"keepMacId":"K","dropMacId":"D"})"), "null");
  EXPECT_EQ(slurp(contacts_md()), doc);
}

// The merged-away contact's voiceprint names no speaker any more: it becomes the kept contact's,
// or goes when the kept contact has its own. Ids as the address book gives them (with ":") are
// file names with "_" in the voiceprints folder.
TEST_F(SpeakerLabels, MergeFoldsTheDroppedVoiceprintIntoTheKeptContact) {
  const fsys::path prints = contacts_dir() / "voiceprints";
  const fsys::path kept_file = prints / "K1_ABPerson.json", dropped_file = prints / "D1_ABPerson.json";
  // `first` marks whose voice data survives: 0.25 belongs to the dropped contact, 0.75 to the kept
  // one.
  const auto print = [](const std::string& id, const std::string& name, double first) {
    return fmt::format(R"({{"mac_id":"{}","full_name":"{}","embeddings":4,"meetings":["m2"],"embedding":[{},0.5]}})", id,
                       name, first) + "\n";
  };
  // The first pass moves the dropped voiceprint to the kept contact, the second finds one there
  // already and must leave its numbers alone.
  for (const bool keep_has_own : {false, true}) {
    SCOPED_TRACE(keep_has_own);
    fsys::remove_all(prints);
    write_contacts({contact("K1:ABPerson", "Kay", "accumulating", {"m1"}), contact("D1:ABPerson", "Kay L", "confirmed", {"m2"})});
    put(dropped_file, print("D1:ABPerson", "Kay L", 0.25));
    if (keep_has_own) put(kept_file, print("K1:ABPerson", "Kay", 0.75));
    EXPECT_EQ(json_of("merge_contacts", R"({"keepMacId":"K1:ABPerson","dropMacId":"D1:ABPerson"})"), "null");
    EXPECT_FALSE(fsys::exists(dropped_file));
    auto kept = json::parse(slurp(kept_file));
    ASSERT_TRUE(kept && kept->is_object()) << slurp(kept_file);
    // Renaming the file is not enough: the id and the name inside it must be those of the kept
    // contact too.
    EXPECT_EQ(kept->find("mac_id")->as_string(), "K1:ABPerson");
    EXPECT_EQ(kept->find("full_name")->as_string(), "Kay");
    EXPECT_EQ(json::write(*kept->find("embedding")), keep_has_own ? "[0.75,0.5]" : "[0.25,0.5]");
    EXPECT_EQ(json::write(*kept->find("meetings")), R"(["m2"])");
    std::error_code ec;
    // Exactly one entry may be left, so a leftover temporary file would fail the test as well.
    EXPECT_EQ(std::distance(fsys::directory_iterator(prints, ec), fsys::directory_iterator()), 1);
  }
}

// The four meetings hold the same SPEAKER_02 label, but only m1 and m2 may change: m3 is rejected
// for this contact, and "other" is not in the contact's list.
TEST_F(SpeakerLabels, ConfirmRenamesOnlyTheContactsMeetingsAndEnrols) {
  meeting("m1", 2, "Ann", 3);
  meeting("m2", 2, "Ann", 3);
  meeting("m3", 2, "Ann", 3);    // rejected for this contact
  meeting("other", 2, "Bob", 3);  // SPEAKER_02 here is somebody else
  auto ann = contact("A1", "Ann Lee", "pending_confirmation", {"m1", "m2", "m3"});
  ann.rejected_meetings = {"m3"};
  // Slots 0, 1 and 3 are taken, so the newly confirmed contact must get 2, the lowest free one.
  auto b = contact("B", "Bea", "confirmed");
  b.color_slot = 0;
  auto d = contact("D", "Dan", "none");
  d.color_slot = 1;
  auto e = contact("E", "Eve", "none");
  e.color_slot = 3;
  write_contacts({ann, b, d, e});

  // An unknown contact fails before anything is written, so no profiles.md exists afterwards.
  EXPECT_EQ(error_of("confirm_speaker_label", R"({"macId":"nobody","confirmedSpeakerId":"SPEAKER_02"})"),
            "contact not found for mac_id: nobody");
  EXPECT_FALSE(fsys::exists(contacts_dir() / "profiles.md"));

  EXPECT_EQ(json_of("confirm_speaker_label", R"({"macId":"A1","confirmedSpeakerId":"SPEAKER_02"})"), "null");
  const auto after = stored().at("A1");
  EXPECT_EQ(after.label_status, "confirmed");
  EXPECT_EQ(after.label_confirmed_speaker, "SPEAKER_02");
  EXPECT_EQ(after.color_slot, 2u);
  ASSERT_TRUE(after.label_confirmed_at);
  // The confirmation time comes from the clock, so the stored value is put into the expected row.
  const std::string at = *after.label_confirmed_at;
  EXPECT_EQ(slurp(contacts_dir() / "profiles.md"),
            "## Speaker profiles\n\n| Speaker ID | Display Name | Contact MAC ID | Confirmed At | embedding_b64 |\n|---|---|---|---|---|\n"
            "| SPEAKER_02 | Ann Lee | A1 | " + at + " | ~ |\n");
  EXPECT_NE(slurp(root / "m1" / "transcript.md").find("**Ann Lee**: hello"), std::string::npos);
  EXPECT_NE(slurp(root / "m2" / "transcript.md").find("**Ann Lee**: hello"), std::string::npos);
  EXPECT_NE(slurp(root / "m3" / "transcript.md").find("**SPEAKER_02**"), std::string::npos);
  EXPECT_NE(slurp(root / "other" / "transcript.md").find("**SPEAKER_02**"), std::string::npos);
  // A marker beside the meetings asks for the search index to be rebuilt after the rename.
  EXPECT_TRUE(fsys::exists(root.parent_path() / "index" / ".rebuild_needed"));
  EXPECT_EQ(event_lines(), (std::vector<std::string>{
                               R"(speaker_label_confirmed {"mac_id":"A1","contact_name":"Ann Lee","confirmed_speaker_id":"SPEAKER_02"})"}));

  // The enrolment child was started detached with the id glued to its option.
  const fsys::path log = home / "Library" / "Logs" / "quorvane" / "voiceprint-enroll.log";
  // The child runs detached, so its log is polled: 300 rounds of 20 ms, about 6 s at most.
  for (int i = 0; i < 300 && slurp(log).find("--mac-id=A1") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(slurp(log).find("voiceprint-enroll: argv: voiceprint-enroll --mac-id=A1"), std::string::npos) << slurp(log);

  // A second confirmation appends a row; a document whose last line lost its line feed gets one.
  std::string profiles = slurp(contacts_dir() / "profiles.md");
  // Removes the final line feed, so that the new row would run into the old one unless the command
  // restores it.
  profiles.pop_back();
  put(contacts_dir() / "profiles.md", profiles);
  ::setenv("QUORVANE_MORDANE_CLI", (base / "no-such-mordane").c_str(), 1);  // the launch fails: only logged
  // Succeeds although the enrolment program does not exist; the confirmation does not depend on
  // the launch.
  EXPECT_EQ(json_of("confirm_speaker_label", R"({"macId":"A1","confirmedSpeakerId":"Ann Lee"})"), "null");
  const std::string two = slurp(contacts_dir() / "profiles.md");
  // The first document has 5 line feeds and loses 1. Restoring it and adding one row makes 6.
  EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 6);
  EXPECT_NE(two.find(" ~ |\n| Ann Lee | Ann Lee | A1 | "), std::string::npos);
}

// As the pipeline leaves a meeting: turns and meta.md name the speakers "Speaker N", the
// diarizer's labels live only in segments.rttm, and the to-dos are assigned by that name.
TEST_F(SpeakerLabels, ConfirmRenamesTheConfirmedSpeakerAsTheMeetingFilesNameItAndReclassifiesToDos) {
  // Builds a meeting with two speakers, in which only segments.rttm uses the SPEAKER_nn form.
  auto processed = [&](const std::string& id) {
    put(root / id / "meta.md", labels_meta(id, labels_spk(1, "Speaker 1") + labels_spk(2, "Speaker 2")));
    put(root / id / "audio.wav", "RIFF");
    put(root / id / "transcript.md",
        "# Transcript\n\n[00:00:01] **Speaker 1**: shall we start\n[00:00:04] **Speaker 2**: i will send the numbers\n"
        "[00:00:09] **Speaker 1**: thanks Speaker 2\n");
    put(root / id / "summary.md", "# Summary\n\n- Speaker 2 will send the numbers\n");
    put(root / id / "todos.md",
        "---\nmeeting_id: " + id + "\ntodos:\n"
        "  - {id: a, text: send the numbers, assignee: Speaker 2, status: open}\n"
        "  - {id: b, text: book the room, assignee: Speaker 1, status: open}\n"
        "---\n\n- [ ] Speaker 2: send the numbers\n- [ ] Speaker 1: book the room\n");
    // Both speakers' turns start at the same seconds, so they overlap fully and neither has a solo
    // turn here.
    put(root / id / "segments.rttm", rttm(1, 3, 4.0) + rttm(2, 3, 4.0));
  };
  processed("m1");
  processed("m2");  // rejected for this contact
  processed("m3");  // not one of the contact's meetings: its Speaker 2 is somebody else
  auto ann = contact("A1", "Ann Lee", "pending_confirmation", {"m1", "m2"});
  ann.rejected_meetings = {"m2"};
  write_contacts({ann});
  // The user is Bo, so a to-do that passes to Ann Lee is somebody else's.
  EXPECT_EQ(json_of("set_profile_name", R"({"name":"Bo"})"), "null");
  // A snapshot of the unrelated meeting, compared as a whole at the end.
  const std::string untouched = slurp(root / "m3" / "transcript.md") + slurp(root / "m3" / "meta.md") + slurp(root / "m3" / "todos.md");

  EXPECT_EQ(json_of("confirm_speaker_label", R"({"macId":"A1","confirmedSpeakerId":"Speaker 2"})"), "null");
  // Only the speaker name at the head of a turn changes. The "Speaker 2" that was spoken in the
  // last line stays, since the transcript records what was said.
  EXPECT_EQ(slurp(root / "m1" / "transcript.md"),
            "# Transcript\n\n[00:00:01] **Speaker 1**: shall we start\n[00:00:04] **Ann Lee**: i will send the numbers\n"
            "[00:00:09] **Speaker 1**: thanks Speaker 2\n");
  const std::string m1_meta = slurp(root / "m1" / "meta.md");
  EXPECT_NE(m1_meta.find("  - id: spk_2\n    display_name: Ann Lee\n"), std::string::npos) << m1_meta;
  EXPECT_NE(m1_meta.find("  - id: spk_1\n    display_name: Speaker 1\n"), std::string::npos) << m1_meta;
  // In the summary the name is replaced inside the running text, unlike in the transcript.
  EXPECT_EQ(slurp(root / "m1" / "summary.md"), "# Summary\n\n- Ann Lee will send the numbers\n");
  // Her to-do follows the name, and being somebody else's, moves from the user's own list.
  auto todos = commands::todos::parse_todos_file(slurp(root / "m1" / "todos.md"));
  ASSERT_TRUE(todos) << todos.error();
  ASSERT_EQ(todos->todos.size(), 2u);
  // The to-do is renamed and its status goes from open to "others"; the one of Speaker 1 keeps
  // both.
  EXPECT_EQ(todos->todos[0].assignee, "Ann Lee");
  EXPECT_EQ(todos->todos[0].status, "others");
  EXPECT_EQ(todos->todos[1].assignee, "Speaker 1");
  EXPECT_EQ(todos->todos[1].status, "open");
  // The rejected meeting and the unrelated one keep their Speaker 2.
  EXPECT_NE(slurp(root / "m2" / "transcript.md").find("**Speaker 2**: i will"), std::string::npos);
  EXPECT_EQ(slurp(root / "m3" / "transcript.md") + slurp(root / "m3" / "meta.md") + slurp(root / "m3" / "todos.md"), untouched);
}

// The id has the form of an option. Passed as a separate argument it could be read as one, so it
// must reach the child joined to --mac-id= in a single argument.
TEST_F(SpeakerLabels, AnIdThatLooksLikeAnOptionStaysTheIdsValue) {
  write_contacts({contact("--all-missing", "Opt", "pending_confirmation")});
  EXPECT_EQ(json_of("confirm_speaker_label", R"({"macId":"--all-missing","confirmedSpeakerId":"SPEAKER_00"})"), "null");
  const fsys::path log = home / "Library" / "Logs" / "quorvane" / "voiceprint-enroll.log";
  for (int i = 0; i < 300 && slurp(log).find("argv") == std::string::npos; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(slurp(log).find("argv: voiceprint-enroll --mac-id=--all-missing\n"), std::string::npos) << slurp(log);
  // An id with a line break is refused before a launch, and the error shows it in escaped form.
  EXPECT_EQ(c::spawn_voiceprint_enroll(std::string("a\nb")).error(), "mac_id must not contain control characters: \"a\\nb\"");
}

// Rejecting a label edits label_meetings, while marking a meeting for enrolment edits
// rejected_meetings. Neither command may touch the other's list.
TEST_F(SpeakerLabels, RejectAndMarkKeepTheirListsApart) {
  // m1 is listed twice, and one rejection must remove both entries.
  auto acc = contact("A", "Al", "accumulating", {"m1", "m2", "m1"});
  auto conf = contact("C", "Cat", "confirmed", {"m1"});
  write_contacts({acc, conf});
  EXPECT_EQ(error_of("reject_speaker_label", R"({"macId":"Q","rejectedMeetingId":"m1"})"), "contact not found for mac_id: Q");
  EXPECT_EQ(json_of("reject_speaker_label", R"({"macId":"A","rejectedMeetingId":"m1"})"), "null");
  EXPECT_EQ(stored().at("A").label_meetings, (std::vector<std::string>{"m2"}));
  EXPECT_EQ(stored().at("A").label_status, "accumulating");
  // Removing the last meeting takes the status from accumulating to "none".
  EXPECT_EQ(json_of("reject_speaker_label", R"({"macId":"A","rejectedMeetingId":"m2"})"), "null");
  EXPECT_EQ(stored().at("A").label_status, "none");
  // A confirmed contact stays confirmed when its only meeting is rejected, and the rejection does
  // not go into rejected_meetings.
  EXPECT_EQ(json_of("reject_speaker_label", R"({"macId":"C","rejectedMeetingId":"m1"})"), "null");
  EXPECT_EQ(stored().at("C").label_status, "confirmed");
  EXPECT_TRUE(stored().at("C").rejected_meetings.empty());
  EXPECT_EQ(event_lines().back(), R"(speaker_label_rejected {"mac_id":"C","rejected_meeting_id":"m1"})");

  // Marked twice, stored once.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(json_of("mark_meeting_rejected_for_enrollment", R"({"macId":"C","meetingId":"m7"})"), "null");
  EXPECT_EQ(stored().at("C").rejected_meetings, (std::vector<std::string>{"m7"}));
  EXPECT_EQ(stored().at("C").label_status, "confirmed");
  EXPECT_EQ(error_of("mark_meeting_rejected_for_enrollment", R"({"macId":"Q","meetingId":"m7"})"), "contact not found for mac_id: Q");
}

// ---- address-book sync ----

std::string vcard(const std::string& uid, const std::string& given, const std::string& family, const std::string& email = "") {
  // vCard lines end in CR LF, and N puts the family name before the given name while FN shows them
  // the other way round.
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nN:" + family + ";" + given + ";;;\r\nFN:" + given + " " + family + "\r\n";
  // Without an address the EMAIL line is left out, so the card has no e-mail at all rather than an
  // empty one.
  if (!email.empty()) out += "EMAIL:" + email + "\r\n";
  return out + "END:VCARD\r\n";
}

// Adds a folder of vCards that the real tool reads as its address book. The .access file holds the
// permission state that the tool reports.
class AddressBookSync : public SpeakerLabels {
 protected:
  fsys::path book;
  void SetUp() override {
    SpeakerLabels::SetUp();
    book = base / "vcards";
    ::setenv("QUORVANE_CONTACTS_CLI", PEOPLIX_BINARY, 1);
    ::setenv("QUORVANE_CONTACTS_DIR", book.c_str(), 1);
    // The default is access granted; the refusal test overwrites this file.
    put(book / ".access", "authorized\n");
  }
  // A stand-in tool for what the real one cannot be made to do.
  void fake_tool(const std::string& body) {
    // Writes the script, makes it executable and points the command at it. It stays in force until
    // another tool is set or TearDown clears the variable.
    const fsys::path p = base / "fake-peoplix";
    put(p, "#!/bin/sh\n" + body + "\n");
    ::chmod(p.c_str(), 0755);
    ::setenv("QUORVANE_CONTACTS_CLI", p.c_str(), 1);
  }
};

// Covers a contact in both places (u1), one only in the book (u2), one only in the document (gone)
// and one archived earlier (arch).
TEST_F(AddressBookSync, MirrorsTheBookKeepingLabelStatesAndArchivingTheGone) {
  put(book / "a.vcf", vcard("u1", "Ann", "Lee") + vcard("u2", "Bo", "Ng", "bo@x.org"));
  auto ann = contact("u1", "Ann Old", "confirmed", {"m1"});
  ann.email = "old@x";
  ann.label_confirmed_speaker = "SPEAKER_01";
  ann.color_slot = 2;
  write_contacts({ann, contact("gone", "Gus", "pending_confirmation", {"m1"}), contact("arch", "Arch", "archived")});

  auto r = json::parse(json_of("sync_contacts"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->find("added")->as_uint(), 1u);
  EXPECT_EQ(r->find("updated")->as_uint(), 1u);
  // Only "gone" is counted: "arch" was archived before. The contact count of 4 covers archived
  // contacts too.
  EXPECT_EQ(r->find("archived")->as_uint(), 1u);
  EXPECT_EQ(r->find("contact_count")->as_uint(), 4u);
  EXPECT_FALSE(r->find("permission_denied")->as_bool());
  auto after = stored();
  EXPECT_EQ(after.at("u1").full_name, "Ann Lee");
  // The book decides name and e-mail, so an address missing there is cleared here, while label
  // state and colour slot are kept.
  EXPECT_EQ(after.at("u1").email, std::nullopt);  // the book has no address for her any more
  EXPECT_EQ(after.at("u1").label_status, "confirmed");
  EXPECT_EQ(after.at("u1").color_slot, 2u);
  EXPECT_EQ(after.at("u2").email, "bo@x.org");
  EXPECT_EQ(after.at("gone").label_status, "archived");
  // Archiving changes the status but keeps the meetings.
  EXPECT_EQ(after.at("gone").label_meetings, (std::vector<std::string>{"m1"}));
  EXPECT_EQ(c::read_synced_at(contacts_md()), r->find("synced_at")->as_string());

  // Through the bridge, as the front end calls it.
  auto [status, body] = bridge_call("sync_contacts", "{}");
  EXPECT_EQ(status, 200);
  // The second sync finds nothing new, yet both cards of the book count as updated, and contacts
  // already archived are not counted again.
  EXPECT_NE(body.find(R"("added":0,"updated":2,"archived":0,"contact_count":4)"), std::string::npos) << body;
}

// A card that cannot be read, or whose name would break a line of contacts.md, costs that card
// alone: the rest syncs, and the log names what was left out.
TEST_F(AddressBookSync, ACardThatCannotBeReadIsSkippedAndTheRestSync) {
  put(book / "a.vcf", vcard("u1", "Ann", "Lee"));
  // A folder with a card's name exists but cannot be read as a file.
  fsys::create_directories(book / "b.vcf");  // unreadable as a card
  // The C++ escape puts a backslash and an n into the card, which vCard reads as a line break
  // inside the name. The good card after it in the same file must still be synced.
  put(book / "c.vcf", vcard("u3", "Bad", "Line\\nBreak") + vcard("u4", "Bo", "Ng"));
  logging::CaptureSink logs;
  auto r = json::parse(json_of("sync_contacts"));
  ASSERT_TRUE(r);
  // Skipping cards must not change the shape of the answer, so each key is looked for.
  for (const char* key : {"added", "updated", "archived", "contact_count", "synced_at", "permission_denied"})
    EXPECT_NE(r->find(key), nullptr) << key;
  EXPECT_EQ(r->find("added")->as_uint(), 2u);
  EXPECT_EQ(r->find("contact_count")->as_uint(), 2u);
  auto after = stored();
  EXPECT_EQ(after.count("u1"), 1u);
  EXPECT_EQ(after.count("u4"), 1u);
  EXPECT_EQ(after.count("u3"), 0u);
  // Both kinds of skip must leave a warning: the unreadable file by its path, the bad name by the
  // card's id.
  bool named_file = false, named_card = false;
  for (const auto& e : logs.events()) {
    if (e.level != logging::Level::warn) continue;
    named_file = named_file || e.message.find((book / "b.vcf").string()) != std::string::npos;
    for (const auto& [k, v] : e.fields) named_card = named_card || (k == "mac_id" && v.find("u3") != std::string::npos);
  }
  EXPECT_TRUE(named_file);
  EXPECT_TRUE(named_card);
}

// Denied access is a successful answer with a flag, so that callers can tell it from a broken
// tool. In each case up to the mock the document must stay byte for byte the same.
TEST_F(AddressBookSync, RefusalIsPermissionDeniedAndFailuresAreErrors) {
  write_contacts({contact("k", "Kept", "none")});
  const std::string doc = slurp(contacts_md());
  put(book / ".access", "denied\n");
  auto r = json::parse(json_of("sync_contacts"));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->find("permission_denied")->as_bool());
  // Zero although one contact is stored: after a refusal nothing is counted.
  EXPECT_EQ(r->find("contact_count")->as_uint(), 0u);
  EXPECT_EQ(slurp(contacts_md()), doc);

  const fsys::path noexec = base / "noexec-peoplix";
  // Never made executable, so the launch itself fails.
  put(noexec, "#!/bin/sh\n");
  struct Case {
    std::string body;  // the fake tool's script; empty: run `noexec`
    std::string starts;
  };
  const std::string long_text(5000, 'x');
  // One row for each way the tool can fail: no launch, a signal, an exit code, bytes that are not
  // UTF-8 (octal 377 is 0xFF), text that is not JSON, JSON with a field missing, and a hang. The
  // word "denied" in an error text with exit code 3 must not be taken for a permission refusal.
  const Case cases[] = {
      {"", "peoplix spawn failed (binary: " + noexec.string() + "): "},
      {"kill -9 $$", "peoplix exited (no code: signal 9): "},
      {"echo '{\"error\":\"something denied by policy\"}' >&2; exit 3", "peoplix exited 3: {\"error\":\"something denied by policy\"}"},
      {"printf '[\\377]'", "peoplix stdout not UTF-8: "},
      {"printf '" + long_text + "'", "peoplix JSON parse error: "},
      {"echo '[{\"mac_id\":\"x\"}]'", "peoplix JSON parse error: missing field `full_name`"},
      {"sleep 30", "peoplix exited (no code: killed after 0 s time limit)"},
  };
  // Short enough that the sleeping tool is killed quickly; in whole seconds the limit reads as 0
  // in the message.
  c::set_peoplix_time_limit_for_testing(300ms);
  for (const auto& cs : cases) {
    if (cs.body.empty()) ::setenv("QUORVANE_CONTACTS_CLI", noexec.c_str(), 1);
    else fake_tool(cs.body);
    const std::string e = error_of("sync_contacts");
    EXPECT_TRUE(e.starts_with(cs.starts)) << cs.body << "\n" << e;
    // The row that prints 5000 characters would fail here if the output were quoted in full.
    EXPECT_LT(e.size(), 600u) << "the tool's output is shortened";
    EXPECT_EQ(slurp(contacts_md()), doc);
  }

  // The mock takes the tool's place: no process runs.
  put(base / "mock.json", "[]");
  ::setenv("QUORVANE_CONTACTS_MOCK", (base / "mock.json").c_str(), 1);
  ::setenv("QUORVANE_CONTACTS_CLI", (base / "no-such-tool").c_str(), 1);
  r = json::parse(json_of("sync_contacts"));
  // The mock is an empty address book, so the one stored contact is archived. With the tool's path
  // pointing nowhere, success also shows that it was not started.
  EXPECT_EQ(r->find("archived")->as_uint(), 1u);
  EXPECT_EQ(stored().at("k").label_status, "archived");
}

// ---- proposed contacts ----

TEST_F(AddressBookSync, ProposedContactsAreSavedToTheBookOrDismissed) {
  // The entries differ on purpose in spacing, indentation, letter case, a trailing comment and a
  // repeated name, to show how the list and the count read the same document.
  put(contacts_dir() / "proposed.md",
      "---\nversion: \"1.0\"\n---\n\n# Proposed Contacts\n\n## Zoe\n- meetings: [\"m1\"]\n- first_seen: \"2026-01-01\"\n- status: proposed\n"
      "\n## Al\n- meetings: []\n- first_seen: \"2026-01-02\"\n-   status: proposed\n\n## Old\n- status: dismissed\n"
      "\n## Odd\n  - status: proposed  \n\n## Cap\n- status: Proposed\n\n## Al\n- status: proposed # again\n");
  // Sorted by name, with a missing date given as an empty string and missing meetings as an empty
  // list. Extra spaces and a trailing comment are accepted, but "Proposed" with a capital is not.
  EXPECT_EQ(json_of("get_proposed_contacts"),
            R"([{"name":"Al","meetings":[],"first_seen":"2026-01-02","status":"proposed"},)"
            R"({"name":"Al","meetings":[],"first_seen":"","status":"proposed"},)"
            R"({"name":"Odd","meetings":[],"first_seen":"","status":"proposed"},)"
            R"({"name":"Zoe","meetings":["m1"],"first_seen":"2026-01-01","status":"proposed"}])");
  // Zoe and Odd match. The first Al has extra spaces after the dash and the second a trailing
  // comment, so the count is lower than the four entries listed.
  EXPECT_EQ(json_of("get_proposed_contacts_count"), "2");  // "- status: proposed" exactly, after trimming

  // Saving through the real tool: a card in the book, a contact in contacts.md, the entries gone.
  auto saved = json::parse(json_of("save_proposed_contact", R"({"name":"Zoe"})"));
  ASSERT_TRUE(saved && saved->is_string());
  const std::string id = saved->as_string();
  EXPECT_EQ(stored().at(id).full_name, "Zoe");
  EXPECT_EQ(stored().at(id).label_status, "none");
  // Asks the real tool to list the book, so the new card is confirmed by something other than the
  // command that saved it.
  auto listed = proc::run(PEOPLIX_BINARY, {}, [&] {
    proc::Options o;
    o.env = {{"QUORVANE_CONTACTS_DIR", book.string()}};
    return o;
  }());
  ASSERT_TRUE(listed);
  EXPECT_NE(listed->out.find("\"Zoe\""), std::string::npos) << listed->out;
  EXPECT_EQ(slurp(contacts_dir() / "proposed.md").find("## Zoe"), std::string::npos);
  EXPECT_EQ(event_lines().back(), "proposed_contact_saved {\"name\":\"Zoe\",\"mac_id\":\"" + id + "\"}");

  EXPECT_EQ(error_of("dismiss_proposed_contact", R"({"name":"Nobody"})"), "proposed contact not found: Nobody");
  EXPECT_EQ(json_of("dismiss_proposed_contact", R"({"name":"Al"})"), "null");
  auto left = c::read_proposed(contacts_dir() / "proposed.md");
  ASSERT_TRUE(left);
  // With Zoe's entry gone, Al is the first in the document. A dismissal changes the status and
  // keeps the entry.
  EXPECT_EQ((*left)[0].name + ":" + (*left)[0].status, "Al:dismissed");
  EXPECT_EQ(event_lines().back(), R"(proposed_contact_dismissed {"name":"Al"})");

  // The mock decides the id: a JSON object's mac_id, else the fixed test id. An id that exists
  // already leaves its contact as it is.
  put(base / "mock.json", R"({"mac_id":")" + id + R"("})");
  ::setenv("QUORVANE_CONTACTS_MOCK", (base / "mock.json").c_str(), 1);
  // The mock returns Zoe's id for another name, and the contact stored under that id keeps its
  // name.
  EXPECT_EQ(json_of("save_proposed_contact", R"({"name":"Other Name"})"), "\"" + id + "\"");
  EXPECT_EQ(stored().at(id).full_name, "Zoe");
  // Text that is not JSON selects the fixed id, while a JSON object without mac_id, tested next,
  // is an error.
  put(base / "mock.json", "plain");
  EXPECT_EQ(json_of("save_proposed_contact", R"({"name":"Odd"})"), "\"TEST-MOCK-MAC-ID\"");
  put(base / "mock.json", "{}");
  EXPECT_EQ(error_of("save_proposed_contact", R"({"name":"Odd"})"), "mock JSON has no mac_id field: {}");
  ::unsetenv("QUORVANE_CONTACTS_MOCK");

  // The tool's error text is passed on with its exit code.
  fake_tool("echo '{\"error\": \"CNContactStore save failed: full\"}' >&2; exit 1");
  EXPECT_EQ(error_of("save_proposed_contact", R"({"name":"Al"})"), R"(peoplix add exited 1: {"error": "CNContactStore save failed: full"})");
}

TEST_F(SpeakerLabels, AttentionCountAddsPendingLabelsAndProposedContacts) {
  for (const char* id : {"p1", "p2", "p3"}) meeting(id, 1, "Pat", 3);
  for (const char* id : {"q1", "q2", "q3"}) meeting(id, 2, "Quin", 3);
  // Pat is stored as pending, Quin as accumulating with three good meetings. The count has to
  // promote Quin first to reach 2, and the three proposed contacts make 5.
  write_contacts({contact("P", "Pat", "pending_confirmation", {"p1", "p2", "p3"}),
                  contact("Q", "Quin", "accumulating", {"q1", "q2", "q3"})});
  put(contacts_dir() / "proposed.md", "## A\n- status: proposed\n## B\n- status: proposed\n## C\n- status: proposed\n");
  EXPECT_EQ(json_of("get_pending_label_count"), "2");
  EXPECT_EQ(json_of("get_proposed_contacts_count"), "3");
  EXPECT_EQ(json_of("get_attention_count"), "5");
  EXPECT_EQ(bridge_call("get_attention_count", "{}").second, "5");
  // An unreadable proposed document fails the sum with its own error.
  fsys::remove(contacts_dir() / "proposed.md");
  // A folder in the document's place makes the read fail, which a missing file would not show.
  fsys::create_directories(contacts_dir() / "proposed.md");
  EXPECT_TRUE(error_of("get_attention_count").starts_with("read proposed.md: "));
}

TEST_F(SpeakerLabels, PrivacyPaneOpensThroughTheDesktopOpener) {
  const fsys::path seen = base / "opened.txt";
  put(base / "opener", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + "'\n");
  ::chmod((base / "opener").c_str(), 0755);
  ::setenv("QUORVANE_OPENER", (base / "opener").c_str(), 1);
  EXPECT_EQ(json_of("open_system_settings_contacts"), "null");
  EXPECT_EQ(slurp(seen), c::kContactsPrivacyUrl);
  ::setenv("QUORVANE_OPENER", (base / "missing-opener").c_str(), 1);
  // An opener that cannot be started must be reported, not ignored.
  EXPECT_TRUE(error_of("open_system_settings_contacts").starts_with("failed to open System Settings: ")) ;
}

// Sends each command with its camel-case arguments through the bridge and checks the status and
// the start of the body. 200 is success, 500 an error from the command itself, and 400 arguments
// that could not be read.
TEST_F(SpeakerLabels, EveryCommandOfTheAreaAnswersThroughTheBridge) {
  ::setenv("QUORVANE_TEST_SKIP_FFMPEG", "1", 1);
  // The meeting folder is empty, so the clip commands succeed only because the test switch set
  // above skips the decoding.
  fsys::create_directories(root / "m");
  write_contacts({contact("K", "Kim", "confirmed")});
  struct Case {
    const char* command;
    std::string payload;
    int status;
    std::string body_start;
  };
  // The rows run in order on the same files, so a row that changes contacts affects those after
  // it. An unknown argument such as appHandle is ignored, and a negative duration fails before the
  // command runs.
  const Case cases[] = {
      {"get_pending_labels", "{}", 200, R"([{"mac_id":"K","contact_name":"Kim","email":null,"meeting_ids":[],)"},
      {"get_pending_label_count", "{}", 200, "0"},
      {"get_proposed_contacts", "{}", 200, "[]"},
      {"get_proposed_contacts_count", "{}", 200, "0"},
      {"get_attention_count", "{}", 200, "0"},
      {"merge_contacts", R"({"keepMacId":"K","dropMacId":"gone"})", 200, "null"},
      {"mark_meeting_rejected_for_enrollment", R"({"macId":"K","meetingId":"m"})", 200, "null"},
      {"reject_speaker_label", R"({"macId":"K","rejectedMeetingId":"m"})", 200, "null"},
      {"confirm_speaker_label", R"({"macId":"Q","confirmedSpeakerId":"S","appHandle":1})", 500, R"("contact not found for mac_id: Q")"},
      {"dismiss_proposed_contact", R"({"name":"Nope"})", 500, R"("proposed contact not found: Nope")"},
      {"get_meeting_waveform", R"({"meetingId":"m"})", 200, R"({"duration_s":10.0,"samples_per_second":10.0,"samples":[0.0,)"},
      {"get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S","durationS":30})", 200, R"({"start_s":0.0,"end_s":10.0})"},
      {"extract_speaker_clip", R"({"meetingId":"m","speakerLabel":"S","durationS":3})", 200, "\"" + (home / "Library").string()},
      {"extract_speaker_clip_at", R"({"meetingId":"m","startOffsetS":1.5,"durationS":3})", 200, "\"" + (home / "Library").string()},
      {"clip_cleanup", R"({"path":"/etc/passwd"})", 500, R"("clip_cleanup: path must be)"},
      {"extract_speaker_clip", R"({"meetingId":"m","speakerLabel":"S","durationS":-1})", 400, R"("invalid args `durationS`)"},
  };
  for (const auto& c : cases) {
    auto [status, body] = bridge_call(c.command, c.payload);
    EXPECT_EQ(status, c.status) << c.command << " " << body;
    // Only the start is compared, because clip paths end in a name that differs on each run.
    EXPECT_TRUE(body.starts_with(c.body_start)) << c.command << " " << body;
  }
  ::unsetenv("QUORVANE_TEST_SKIP_FFMPEG");
}

}  // namespace
