// The contacts documents, label evidence, merge suggestions, speaker matching, speaker turns,
// the speaker list and the dossier, on real folders under a temporary home, and the commands
// through the dispatcher and the bridge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "commands/speakers/contacts.h"
#include "commands/ask/get_dossier.h"
#include "commands/library/meetings.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speakers.h"
#include "testing/commands/test_library.h"
#include "commands/speakers/voiceprint.h"
#include "json/writer.h"
#include "pipeline/idle_rebuild.h"
#include "text/text.h"

namespace {

namespace fsys = std::filesystem;
namespace c = commands::contacts;
namespace sc = commands::speaker_clips;
using commands::testing::put;
using commands::testing::slurp;

// The speakers text goes straight after "speakers:", so callers pass either " []" or a chain of
// spk() results, which start with a newline. The extra text lands just before the closing "---",
// so it must be made of whole lines, each with its own newline.
std::string contacts_meta(const std::string& id, const std::string& date, const std::string& time, const std::string& speakers,
                 const std::string& extra = "") {
  return "---\nmeeting_id: " + id + "\ntitle: T " + id + "\ndate: " + date + "\nstart_time: \"" + time +
         "\"\nduration_seconds: 60\nduration_human: 1m\nspeakers:" + speakers +
         "\nclusters: []\nstatus: processed\nsource: imported\n" + extra + "---\n";
}
// Each entry begins with a newline and ends without one. Several can therefore be joined with +,
// and contacts_meta supplies the newline after the last.
std::string spk(const std::string& id, const std::string& name, const std::string& color = "#111") {
  return "\n  - id: " + id + "\n    display_name: " + name + "\n    color: \"" + color + "\"";
}

// Gives each test a meetings root with a contacts folder beside it and a brain folder under base.
// The helpers only build paths and write meta.md files; the code under test creates the contacts
// documents itself, which is why tests can check that a refused call left no file behind.
class SpeakersContacts : public commands::testing::Library {
 protected:
  // The base class runs first because base is read below. The two variables are cleared so that a
  // value inherited from the environment does not reach the tests, and the brain root is set to
  // the folder the dossier test fills.
  void SetUp() override {
    Library::SetUp();
    ::unsetenv("QUORVANE_CONTACTS_ROOT");
    ::unsetenv("QUORVANE_REBUILD_ROOT");
    ::setenv("QUORVANE_BRAIN_ROOT", (base / "brain").c_str(), 1);
  }
  // The variable is process-wide, so it is removed here to keep it from leaking into later tests
  // in the same binary.
  void TearDown() override {
    ::unsetenv("QUORVANE_BRAIN_ROOT");
    Library::TearDown();
  }
  // The contacts folder is a sibling of the meetings root, not a child, so it never appears among
  // the meeting folders.
  fsys::path contacts_md() const { return root.parent_path() / "contacts" / "contacts.md"; }
  fsys::path journal() const { return root.parent_path() / "contacts" / ".pending_events.jsonl"; }
  void meeting(const std::string& id, const std::string& text) { put(root / id / "meta.md", text); }
};

// Compares the rendered bytes and then parses them back, so a change on one side alone shows up.
// The full contact sets every field but the phone line; the bare one shows "~" for absent values,
// and its empty rejected_meetings is left out of the document altogether.
TEST_F(SpeakersContacts, DocumentsRenderExactlyAndReadBack) {
  c::Contact full{"A1", "Ann Lee", "ann@x.org", "confirmed", {"m1", "m2"}, "spk_1", "2026-02-03T04:05:06Z", 4, {"m3"}};
  c::Contact bare;
  bare.mac_id = "local:bo";
  bare.full_name = "Bo";
  const std::string doc = c::render_contacts_md({full, bare}, "2026-01-01T00:00:00Z");
  EXPECT_EQ(doc,
            "---\nsynced_at: \"2026-01-01T00:00:00Z\"\napp_version: \"1.0\"\ncontact_count: 2\n---\n\n# Quorvane Contacts\n"
            "\n## Ann Lee\n- mac_id: A1\n- email: ann@x.org\n- phone: ~\n- label_status: confirmed\n"
            "- label_meetings: [\"m1\", \"m2\"]\n- label_confirmed_speaker: \"spk_1\"\n"
            "- label_confirmed_at: \"2026-02-03T04:05:06Z\"\n- color_slot: 4\n- rejected_meetings: [\"m3\"]\n"
            "\n## Bo\n- mac_id: local:bo\n- email: ~\n- phone: ~\n- label_status: none\n- label_meetings: []\n"
            "- label_confirmed_speaker: ~\n- label_confirmed_at: ~\n- color_slot: ~\n");
  // The rendered text goes through a real file. The result is keyed by mac_id, and the bare
  // contact has to come back equal even though its rejected_meetings line was not written.
  put(contacts_md(), doc);
  auto back = c::read_contacts(contacts_md());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->at("A1"), full);
  EXPECT_EQ(back->at("local:bo"), bare);
  EXPECT_EQ(c::read_synced_at(contacts_md()), "2026-01-01T00:00:00Z");
  // The front end's row: every key, nulls for absent options.
  EXPECT_EQ(c::serialize_contact(bare),
            R"({"mac_id":"local:bo","full_name":"Bo","email":null,"label_status":"none","label_meetings":[],)"
            R"("label_confirmed_speaker":null,"label_confirmed_at":null,"color_slot":null,"rejected_meetings":[]})");

  // An empty first_seen is written as a quoted empty string, not as "~", and a dismissed proposal
  // stays in the document with its status.
  const std::vector<c::ProposedContact> proposed{{"Cy Dee", {"m1"}, "2026-01-05", "proposed"}, {"Ed", {}, "", "dismissed"}};
  const std::string pdoc = c::render_proposed_md(proposed);
  EXPECT_EQ(pdoc,
            "---\nversion: \"1.0\"\n---\n\n# Proposed Contacts\n\n## Cy Dee\n- meetings: [\"m1\"]\n- first_seen: \"2026-01-05\"\n"
            "- status: proposed\n\n## Ed\n- meetings: []\n- first_seen: \"\"\n- status: dismissed\n");
  // Adds two hand-edited blocks of the same name. In the first, the trailing "# from a note" must
  // be cut from the status value; the second has no fields at all and still counts, giving 2 + 2 =
  // 4 entries.
  put(c::proposed_md_path(), pdoc + "\n## Fay\n- status: proposed # from a note\n## Fay\n");
  auto p = c::read_proposed(c::proposed_md_path());
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(p->size(), 4u);
  EXPECT_EQ((*p)[0], proposed[0]);
  EXPECT_EQ((*p)[1], proposed[1]);
  EXPECT_EQ((*p)[2].status, "proposed");
  EXPECT_EQ((*p)[3].name, "Fay");  // equal names are all kept
  // A missing file reads as an empty list, not as an error.
  EXPECT_EQ(c::read_proposed(root / "none.md")->size(), 0u);
}

// Any change to one contact rewrites the whole document, so this checks what survives such a
// rewrite when the file on disk was damaged by hand.
TEST_F(SpeakersContacts, RewriteKeepsEveryReadableContactAndTheSyncTime) {
  // The damage is spread over the blocks: a slot that is no number, a line that is no field, a
  // list without its closing bracket, a block without mac_id and a contact_count of 9 that fits
  // nothing.
  put(contacts_md(),
      "---\nsynced_at: \"2025-05-05T05:05:05Z\"\ncontact_count: 9\n---\n# Quorvane Contacts\n"
      "## Zed\n- mac_id: Z\n- color_slot: seven\ngarbage line\n- label_meetings: [a, \"b\"\n"
      "## No Id\n- email: x@y\n"
      "## Amy\n- mac_id: A\n- color_slot: +2\n- label_status: accumulating\n");
  // The new person makes the call write the file. The value inside the result says whether this
  // call moved the contact to pending, which a first meeting does not.
  auto pending = c::accumulate_label_meeting_from_rename("Mary-Jane  O'Neil", "m1");
  ASSERT_TRUE(pending) << pending.error();
  EXPECT_FALSE(*pending);
  const std::string doc = slurp(contacts_md());
  // The sync time is carried over, while the count is worked out anew: Zed, Amy and the new
  // Mary-Jane make 3.
  EXPECT_TRUE(doc.starts_with("---\nsynced_at: \"2025-05-05T05:05:05Z\"\napp_version: \"1.0\"\ncontact_count: 3\n---\n")) << doc;
  auto back = c::read_contacts(contacts_md());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 3u);  // the block without an id is the only loss
  // The open-ended list still yields both items, quoted or not.
  EXPECT_EQ(back->at("Z").label_meetings, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(back->at("Z").color_slot, std::nullopt);
  // A leading plus sign is accepted, so "+2" reads as 2, while "seven" above leaves the slot empty
  // without costing the contact.
  EXPECT_EQ(back->at("A").color_slot, 2u);
  EXPECT_EQ(back->at("local:mary-jane--o-neil").label_status, "accumulating");
  // Sorted by full name: Amy, Mary-Jane, Zed.
  EXPECT_LT(doc.find("## Amy"), doc.find("## Mary-Jane"));
  EXPECT_LT(doc.find("## Mary-Jane"), doc.find("## Zed"));

  // Colour slots: the smallest free one.
  std::map<std::string, c::Contact> m = *back;
  // Amy holds slot 2, so Zed gets 0 and Mary-Jane gets 1. True means that a slot was given out; a
  // contact that has one already and an unknown id both return false.
  EXPECT_TRUE(c::assign_color_slot(m, "Z"));
  EXPECT_EQ(m.at("Z").color_slot, 0u);
  EXPECT_TRUE(c::assign_color_slot(m, "local:mary-jane--o-neil"));
  EXPECT_EQ(m.at("local:mary-jane--o-neil").color_slot, 1u);
  EXPECT_FALSE(c::assign_color_slot(m, "A"));
  EXPECT_FALSE(c::assign_color_slot(m, "missing"));
}

// Follows one person from the first rename to the front-end event: each distinct recording adds a
// label meeting, the third turns the contact to pending_confirmation and writes one journal line,
// and the idle rebuild then passes that line on.
TEST_F(SpeakersContacts, LabelEvidenceReachesPendingAndTheIdleRebuildEmitsIt) {
  // The name is lower-cased, accented letters included, outer spaces go, and every other separator
  // becomes a hyphen of its own. The two spaces in "Mary-Jane  O'Neil" therefore give two hyphens.
  // A name with nothing usable left falls back to "anon".
  for (auto [name, id] : std::initializer_list<std::pair<const char*, const char*>>{
           {"Mary-Jane  O'Neil", "local:mary-jane--o-neil"}, {"?!", "local:anon"}, {"  Émile Zola ", "local:émile-zola"}}) {
    EXPECT_EQ(c::local_contact_id(name), id);
  }
  // Placeholder and blank names succeed with false instead of failing, and they must not even
  // create the contacts file.
  for (const char* generic : {"Speaker 3", "SPEAKER_01", "speaker _ 7", "", "   "}) {
    auto r = c::accumulate_label_meeting_from_rename(generic, "m1");
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  EXPECT_FALSE(fsys::exists(contacts_md()));
  // Only "speaker" followed by a plain number is a placeholder. No number, a letter, a plural or a
  // trailing letter all leave a name that counts as a person's.
  for (const char* not_generic : {"speaker", "Speaker A", "speakers 2", "Speaker 2b"}) EXPECT_FALSE(c::is_generic_speaker_placeholder(not_generic));

  for (const char* id : {"m1", "m2", "m3", "m4", "m5"}) meeting(id, contacts_meta(id, "2026-01-01", "09:00", " []"));
  // Gives m5 and m1 the same audio_hash, once quoted and once bare, so the two folders stand for
  // one recording and the comparison has to work on the parsed value.
  put(root / "m5" / "meta.md", contacts_meta("m5", "2026-01-01", "09:00", " []", "audio_hash: \"h1\"\n"));
  put(root / "m1" / "meta.md", contacts_meta("m1", "2026-01-01", "09:00", " []", "audio_hash: h1\n"));

  // First evidence for this person, kept below as the baseline text for the calls that must change
  // nothing.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("Kim Ode", "m1"), false);
  const std::string after_one = slurp(contacts_md());
  // The name matches whatever its case, and the meeting id is trimmed before it is compared, so
  // this is the same evidence again and the file stays byte for byte the same.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("kim ode", " m1 "), false);  // already counted
  EXPECT_EQ(slurp(contacts_md()), after_one);
  // The id m5 is new, but its audio hash equals that of m1. Counting it would let one recording
  // that was imported twice pass as two meetings.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("Kim Ode", "m5"), false);  // the same recording
  EXPECT_EQ(slurp(contacts_md()), after_one);
  // Second distinct meeting: still short of the threshold, so there is no journal yet.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("KIM ODE", "m2"), false);
  EXPECT_FALSE(fsys::exists(journal()));
  // Third distinct meeting: this call alone returns true and writes the journal line. The fourth
  // below is still recorded in label_meetings but announces nothing, since the contact is pending
  // by then.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("Kim Ode", "m3"), true);
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("Kim Ode", "m4"), false);
  EXPECT_EQ(slurp(journal()), "{\"contact_name\":\"Kim Ode\",\"meeting_id\":\"m3\"}\n");
  auto contacts = c::read_contacts(contacts_md());
  ASSERT_TRUE(contacts);
  const c::Contact& kim = contacts->at("local:kim-ode");
  EXPECT_EQ(kim.label_status, "pending_confirmation");
  EXPECT_EQ(kim.label_meetings, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));

  // A confirmed address-book contact gains the meeting and stays confirmed; no journal line.
  put(contacts_md(), slurp(contacts_md()) + "\n## Lu Wei\n- mac_id: AB-1\n- label_status: confirmed\n- label_meetings: [x, y]\n");
  // The contact is found by its full name, although its id is AB-1 and not the "local:lu-wei" that
  // the name would give. With x and y already there, m1 is the third meeting, yet the confirmed
  // status wins over the threshold.
  EXPECT_EQ(c::accumulate_label_meeting_from_rename("lu wei", "m1"), false);
  EXPECT_EQ(c::read_contacts(contacts_md())->at("AB-1").label_meetings, (std::vector<std::string>{"x", "y", "m1"}));
  EXPECT_EQ(c::read_contacts(contacts_md())->at("AB-1").label_status, "confirmed");

  // The idle rebuild forwards the journal line as the front-end event.
  std::vector<std::pair<std::string, std::string>> events;
  // Only emit is filled in. It stores each event as text and reports success.
  storage::idle_rebuild::Host host;
  host.emit = [&](std::string_view e, const json::Value& v) -> std::expected<void, std::string> {
    events.emplace_back(std::string(e), json::write(v));
    return {};
  };
  storage::idle_rebuild::drain_pending_events(host);
  // One line was journaled for four counted meetings, so exactly one event may come out.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "speaker_label_pending");
  EXPECT_EQ(events[0].second, R"({"contact_name":"Kim Ode","meeting_id":"m3"})");
}

// Covers two ways to corrupt the line-based documents: text that carries its own line breaks, and
// several threads that read, change and rewrite the same files at once.
TEST_F(SpeakersContacts, ControlCharactersCannotAddLinesAndConcurrentCommandsLoseNothing) {
  // Written as it stands, this name would end its heading and add a field line that marks the
  // contact as confirmed. The error text quotes the name with the newline escaped.
  auto r = c::accumulate_label_meeting_from_rename("Eve\n- label_status: confirmed", "m1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), R"(contact name must not contain control characters: "Eve\n- label_status: confirmed")");
  EXPECT_FALSE(c::accumulate_label_meeting_from_rename("Eve", "m1\rm2"));
  // The explicit length of 5 is needed: built from the literal alone, the string would stop at the
  // null character and be just "m1".
  EXPECT_FALSE(c::accumulate_label_meeting_from_rename("Eve", std::string("m1\0m2", 5)));
  EXPECT_FALSE(c::dismiss_merge_suggestion("a\nb", "c"));
  // The refusal has to come before any write, so neither document exists yet.
  EXPECT_FALSE(fsys::exists(contacts_md()));
  EXPECT_FALSE(fsys::exists(c::merge_dismissed_md_path()));

  // Each thread has its own person and its own merge pairs, but all of them rewrite the same two
  // files. If one thread saved over another's change, a contact, a meeting or a pair would be
  // missing from the totals below.
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; ++i) {
        // EXPECT_TRUE tests only that the call succeeded. The bool inside the result is true for
        // the third meeting alone and is not looked at here.
        EXPECT_TRUE(c::accumulate_label_meeting_from_rename("Person " + std::to_string(t), "m" + std::to_string(i)));
        EXPECT_TRUE(c::dismiss_merge_suggestion("p" + std::to_string(t), "q" + std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  auto all = c::read_contacts(contacts_md());
  ASSERT_TRUE(all);
  // 8 threads give 8 people with 5 meetings each, and 8 x 5 = 40 dismissed pairs.
  ASSERT_EQ(all->size(), 8u);
  for (const auto& [id, contact] : *all) EXPECT_EQ(contact.label_meetings.size(), 5u) << id;
  EXPECT_EQ(c::read_dismissed_merges(c::merge_dismissed_md_path()).size(), 40u);
  const std::string j = slurp(journal());
  // Every person passes the threshold once, at m2, the third meeting. The two that follow add no
  // line.
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 8);  // one pending line per person
}

// Checks which pairs of names are suggested, which of the two contacts is kept, and that a
// dismissed pair stays away whichever way round its ids are given.
TEST_F(SpeakersContacts, MergeSuggestionsAndDismissals) {
  // Pairs that must give no row are mixed in: Ana and Naa are anagrams and Eve and Evi are one
  // edit apart, but these names have only three letters; John Smith and john-smith differ only in
  // case and punctuation.
  put(contacts_md(),
      "## Nora Lee\n- mac_id: b1\n- label_meetings: [m1]\n"
      "## Noel Rae\n- mac_id: a1\n"
      "## Ana\n- mac_id: c1\n## Naa\n- mac_id: c2\n"
      "## Jonathan Smith\n- mac_id: d2\n- label_status: confirmed\n"
      "## Jonathon Smith\n- mac_id: d1\n- label_meetings: [m1, m2, m3]\n"
      "## Jon Smyth\n- mac_id: e1\n## Jan Smyth\n- mac_id: e2\n"
      "## Eve\n- mac_id: f1\n## Evi\n- mac_id: f2\n"
      "## John Smith\n- mac_id: g1\n## john-smith\n- mac_id: g2\n");
  // The side to keep is chosen in steps. A confirmed contact wins first, so d2 stays although d1
  // has three label meetings against none. Next comes the larger number of label meetings, so b1
  // beats a1 by 1 to 0. The smaller id settles what is left, as with e1 and e2.
  auto rows = c::find_merge_suggestions();
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> shown;
  for (const auto& m : *rows) shown.push_back(m.reason + ": keep " + m.keep_mac_id + " drop " + m.drop_mac_id);
  EXPECT_EQ(shown, (std::vector<std::string>{"anagram: keep b1 drop a1",  // more label meetings
                                             "one_edit: keep e1 drop e2", // a tie keeps the smaller id
                                             "one_edit: keep d2 drop d1"}))  // the confirmed one stays
      << ::testing::PrintToString(shown);
  EXPECT_EQ(c::serialize_merge_suggestion((*rows)[0]),
            R"({"keep_mac_id":"b1","keep_name":"Nora Lee","keep_meeting_count":1,"drop_mac_id":"a1","drop_name":"Noel Rae","drop_meeting_count":0,"reason":"anagram"})");

  // The file starts with a note and a list item that are not pairs. The rewrite drops both and
  // keeps the pair zz + zzz.
  put(c::merge_dismissed_md_path(), "hand-written note\n## zz + zzz\n- not a key\n");
  // The ids are put in order before they are stored, so e2, e1 and e1, e2 are one entry, and the
  // second call succeeds without adding another.
  ASSERT_TRUE(c::dismiss_merge_suggestion("e2", "e1"));
  ASSERT_TRUE(c::dismiss_merge_suggestion("e1", "e2"));
  EXPECT_EQ(slurp(c::merge_dismissed_md_path()), "---\nversion: \"1.0\"\n---\n\n# Dismissed Merges\n\n## e1 + e2\n\n## zz + zzz\n");
  rows = c::find_merge_suggestions();
  ASSERT_TRUE(rows);
  // Of the three suggestions, the dismissed e1 and e2 pair is gone.
  EXPECT_EQ(rows->size(), 2u);
}

// Builds meetings that match, that must be left out and that cannot be read, then checks the
// candidate rows, the confidence lookup and the clearing of the skipped flag against them.
TEST_F(SpeakersContacts, CandidateMeetingsMatchersAndSkippedMeetings) {
  // Annabel matches because the name begins with the contact's first name, Ann. Lee in the same
  // meeting must add no second row.
  meeting("early", contacts_meta("early", "2025-01-02", "09:00", spk("spk_3", "Annabel") + spk("spk_9", "Lee")));
  meeting("late", contacts_meta("late", "2025-01-02", "14:00", spk("spk_+7", "Ann Lee")));
  // The contact link is keyed SPEAKER_01, while the row reads SPEAKER_12, because the label is
  // made from the speaker id spk_12. The id spk_x has no number to make a label from, so Ann adds
  // no row here.
  meeting("llm", contacts_meta("llm", "2025-01-01", "08:00", spk("spk_x", "Ann") + spk("spk_12", "Speaker 01"),
                      "speaker_contacts:\n  SPEAKER_01:\n    contact_name: ANN lee\n    confidence: medium\n    match_source: llm\n"));
  // These two hold the exact name and the newest date of any match, so they would lead the list if
  // the flag or the exclusion were ignored.
  meeting("skipped", contacts_meta("skipped", "2025-03-01", "08:00", spk("spk_1", "Ann Lee"), "enrollment_skipped: true\n"));
  meeting("excluded", contacts_meta("excluded", "2025-03-01", "08:00", spk("spk_1", "Ann Lee")));
  // Front matter that does not parse costs only its own meeting, not the whole search.
  meeting("broken", "---\nspeakers: [\n---\n");
  meeting("other", contacts_meta("other", "2025-04-01", "08:00", spk("spk_2", "Lee")));

  // Rows run from newest to oldest, and the start time decides within a day: late (14:00) comes
  // before early (09:00) on 2025-01-02, and llm follows from the day before.
  auto rows = c::find_candidate_meetings("Ann Lee", {"excluded"});
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> got;
  for (const auto& r : *rows) got.push_back(r.meeting_id + " " + r.speaker_label + " " + r.match_source);
  EXPECT_EQ(got, (std::vector<std::string>{"late SPEAKER_07 rename", "early SPEAKER_03 rename", "llm SPEAKER_12 llm"}));
  EXPECT_EQ(json::to_text((*rows)[0]), R"({"meeting_id":"late","speaker_label":"SPEAKER_07","date":"2025-01-02","match_source":"rename"})");
  // A name of spaces alone counts as empty.
  EXPECT_EQ(c::find_candidate_meetings("  ", {}).error(), "contact_name must not be empty");

  // The number is padded to at least two digits, and longer ones stay whole. A plus sign is
  // accepted, a minus sign is not, and 4294967296 is one more than an unsigned 32-bit number can
  // hold.
  for (auto [id, label] : std::initializer_list<std::pair<const char*, std::optional<std::string>>>{
           {"spk_7", "SPEAKER_07"}, {"spk_+7", "SPEAKER_07"}, {"spk_123", "SPEAKER_123"}, {"spk_-7", std::nullopt},
           {"spk_", std::nullopt}, {"spk_4294967296", std::nullopt}, {"7", std::nullopt}})
    EXPECT_EQ(c::speaker_label_for_id(id), label) << id;

  // The early meeting has no speaker_contacts, so the answer comes from llm. The id "../x" leads
  // to no error.
  EXPECT_EQ(c::resolve_contact_confidence("ANN lee", {"early", "llm", "../x"}, root),
            (c::ContactConfidence{"medium", "llm"}));
  EXPECT_EQ(c::resolve_contact_confidence("Ann Lee", {"llm"}, root), c::ContactConfidence{});  // case counts here

  // Only the front matter's flag line changes; the same words in the body stay.
  const std::string skipped_text = contacts_meta("skipped", "2025-03-01", "08:00", spk("spk_1", "Ann Lee"), "enrollment_skipped: true\n") +
                                   "\nnote: enrollment_skipped: true\n";
  // Puts the flag's words into the body too, so that a plain replacement over the whole text would
  // be caught.
  meeting("skipped", skipped_text);
  ASSERT_TRUE(c::reevaluate_skipped_meeting("skipped", "Ann Lee"));
  std::string expected = skipped_text;
  // find returns the first match, which is the one in the front matter, and 24 is the length of
  // "enrollment_skipped: true".
  expected.replace(expected.find("enrollment_skipped: true"), 24, "enrollment_skipped: false");
  EXPECT_EQ(slurp(root / "skipped" / "meta.md"), expected);
  // With the flag cleared, the meeting enters the search at once and comes first by its date. The
  // excluded one still stays out.
  rows = c::find_candidate_meetings("Ann Lee", {"excluded"});
  ASSERT_TRUE(rows);
  got.clear();
  for (const auto& r : *rows) got.push_back(r.meeting_id);
  // A speaker shown as Lee alone is no match for ann lee.
  EXPECT_EQ(got, (std::vector<std::string>{"skipped", "late", "early", "llm"}));

  const auto other_before = slurp(root / "other" / "meta.md");
  ASSERT_TRUE(c::reevaluate_skipped_meeting("other", "x"));  // no flag: nothing written
  EXPECT_EQ(slurp(root / "other" / "meta.md"), other_before);
  // An id that is not a plain folder name is refused before the folder is looked up, so its
  // message differs from the one for a missing folder.
  EXPECT_EQ(c::reevaluate_skipped_meeting("../x", "x").error(), R"(reevaluate_skipped_meeting: invalid meeting_id: "../x")");
  EXPECT_EQ(c::reevaluate_skipped_meeting("nope", "x").error(), "reevaluate_skipped_meeting: meeting dir not found: " + (root / "nope").string());
  // The search passes over front matter like this, but here the caller named the meeting, so the
  // parse error is reported.
  meeting("bad", "---\nenrollment_skipped: true\nspeakers: [\n---\n");
  EXPECT_TRUE(c::reevaluate_skipped_meeting("bad", "x").error().starts_with("reevaluate_skipped_meeting: meta.md parse error: "));
}

// Keeps the given order and does not sort, so the cases below list their turns by onset
// themselves.
std::vector<commands::speakers::RttmSegment> segs(std::initializer_list<std::tuple<const char*, double, double>> list) {
  std::vector<commands::speakers::RttmSegment> out;
  for (auto [l, o, d] : list) out.push_back({l, o, d});
  return out;
}

// Writes each segment as label@onset+duration with a space after it, the last one included, which
// is why the expected strings end in a space. Whole numbers print without a decimal point.
std::string letters(const std::vector<sc::LabelledSegment>& v) {
  std::string out;
  for (const auto& s : v) out += fmt::format("{}@{}+{} ", s.label, s.onset_s, s.duration_s);
  return out;
}

// Goes from the raw RTTM text to the turns and then to the clip choices: first what the reader
// accepts, then the selection rules on segments built in memory, and last the functions that take
// a meeting id.
TEST_F(SpeakersContacts, RttmReadingIsLenientAndSegmentSelectionFollowsTheRules) {
  // Three lines are usable: the one with the carriage return, the one with the exponent and the
  // last, which mixes spaces and a tab. The others fail through a lower-case keyword, missing
  // fields or a word in place of a number.
  put(root / "m" / "segments.rttm",
      "; a comment\n\nSPEAKER m 1 10.0 2.5 <NA> <NA> S1 <NA> <NA>\r\n"
      "SPEAKER m 1 1.5e0 1 <NA> <NA> S2\n"
      "speaker m 1 0 5 <NA> <NA> S1\nSPEAKER m 1 0 5\nSPEAKER m 1 x 5 <NA> <NA> S1\nSPEAKER m 1 0 five <NA> <NA> S1\n"
      "SPEAKER  m\t1 20 -3 <NA> <NA> S1\n");
  const auto all = commands::speakers::read_rttm_segments(root / "m" / "segments.rttm");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (commands::speakers::RttmSegment{"S2", 1.5, 1}));
  // The reader checks only that the duration is a number, so a negative one gets through to its
  // callers.
  EXPECT_EQ(all[2], (commands::speakers::RttmSegment{"S1", 20, -3}));
  // One byte that is not UTF-8 costs the whole file, the good line before it included.
  put(root / "bin" / "segments.rttm", "SPEAKER m 1 0 5 <NA> <NA> S1\n\xff\n");
  EXPECT_TRUE(commands::speakers::read_rttm_segments(root / "bin" / "segments.rttm").empty());

  auto turns = commands::voiceprint::get_speaker_turns("m", "S1");
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 2u);
  // The end is the onset plus the duration, 10.0 + 2.5 = 12.5. The segment with the negative
  // duration is counted among the two turns.
  EXPECT_EQ((*turns)[0], (commands::voiceprint::SpeakerTurn{10.0f, 12.5f}));
  // A meeting without a folder gives no turns and no error, unlike the clip functions further
  // down.
  EXPECT_EQ(commands::voiceprint::get_speaker_turns("absent", "S1")->size(), 0u);

  // min is the shortest allowed piece in seconds, and expected is in the format that letters()
  // writes.
  struct Case {
    const char* what;
    std::vector<commands::speakers::RttmSegment> segments;
    double min;
    std::string expected;
  };
  // A lone turn is cut into at most four pieces, none shorter than min. 30 s gives 4 x 7.5 s,
  // while 5.9 s stays whole because halves of 2.95 s would be under 3 s. For 100 s the starts lie
  // 100 / 4 = 25 s apart and each piece is cut to 12 s. With three usable turns there is enough
  // material, and nothing is split.
  const Case cases[] = {
      {"one 30 s turn splits in four", segs({{"S", 0, 30}}), 3, "A@0+7.5 B@7.5+7.5 C@15+7.5 D@22.5+7.5 "},
      {"5.9 s stays whole", segs({{"S", 0, 5.9}}), 3, "A@0+5.9 "},
      {"100 s: pieces capped at 12 s", segs({{"S", 0, 100}}), 3, "A@0+12 B@25+12 C@50+12 D@75+12 "},
      {"three turns are not split", segs({{"S", 0, 30}, {"S", 40, 30}, {"S", 80, 30}}), 3, "A@0+30 B@40+30 C@80+30 "},
      {"overlap by any amount is not solo; touching is", segs({{"S", 0, 4}, {"O", 3.9, 1}, {"S", 10, 4}, {"O", 14, 1}}), 3,
       "A@10+4 "},
      {"own overlap beyond 1 ms drops the later", segs({{"S", 0, 4}, {"S", 3, 4}, {"S", 20, 4}}), 3, "A@0+4 B@20+4 "},
      {"min 5 drops a 4 s turn", segs({{"S", 0, 4}}), 5, ""},
  };
  for (const auto& k : cases) EXPECT_EQ(letters(sc::select_eligible_segments(k.segments, "S", k.min)), k.expected) << k.what;
  // Labels run from A to Z, so at most 26 segments come back. They are the earliest ones: the last
  // has index 25 and starts at 25 x 10 = 250 s.
  std::vector<commands::speakers::RttmSegment> forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"S", i * 10.0, 4});
  auto capped = sc::select_eligible_segments(forty, "S", 3);
  ASSERT_EQ(capped.size(), 26u);
  EXPECT_EQ(capped.back().label, "Z");
  EXPECT_EQ(capped.back().onset_s, 250);

  // Best clip start: merging across a quiet gap, splitting at someone else's turn.
  EXPECT_EQ(sc::best_clip_start(segs({{"S", 0, 2}, {"S", 2.5, 1.5}}), "S"), 0.0);
  // The other voice at 2.1 s keeps the two turns apart, leaving 2 s and 1.5 s, and neither is long
  // enough alone. Without it they join into one stretch from 0 to 4 s.
  EXPECT_EQ(sc::best_clip_start(segs({{"S", 0, 2}, {"O", 2.1, 0.3}, {"S", 2.5, 1.5}}), "S"), std::nullopt);
  // The turns at 10 s and 30 s both last 6 s, and the later one is chosen. The 3 s turn at the
  // start loses to both.
  EXPECT_EQ(sc::best_clip_start(segs({{"S", 0, 3}, {"O", 3.5, 1}, {"S", 10, 6}, {"O", 20, 1}, {"S", 30, 6}}), "S"), 30.0);
  EXPECT_EQ(sc::best_clip_start(segs({{"O", 0, 1}}), "S"), std::nullopt);

  // The n longest solo windows; windows only.
  put(root / "top" / "segments.rttm",
      "SPEAKER t 1 0 4 <NA> <NA> S\nSPEAKER t 1 10 9 <NA> <NA> S\nSPEAKER t 1 30 6 <NA> <NA> S\n"
      "SPEAKER t 1 40 2.9 <NA> <NA> S\nSPEAKER t 1 50 9 <NA> <NA> S\nSPEAKER t 1 52 1 <NA> <NA> O\n");
  // The turn at 50 s is as long as the best one but has another voice inside it, and the one at 40
  // s is just under 3 s. That leaves 9, 6 and 4 s, longest first.
  auto top = sc::extract_speaker_clips_top_n("top", "S", std::nullopt);
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(*top, (std::vector<sc::ClipSegment>{{10, 9}, {30, 6}, {0, 4}}));
  // A count of 0 is raised to 1, and a count above the number of windows returns what there is.
  EXPECT_EQ(sc::extract_speaker_clips_top_n("top", "S", 0)->size(), 1u);
  EXPECT_EQ(sc::extract_speaker_clips_top_n("top", "S", 10)->size(), 3u);
  // A folder without segments.rttm is an empty answer; only a missing folder is an error.
  fsys::create_directories(root / "sparse");
  EXPECT_EQ(sc::all_eligible_segments("sparse", "S", std::nullopt)->size(), 0u);
  EXPECT_EQ(sc::all_eligible_segments("top", "S", 1.0)->size(), 3u);  // 1 s is raised to 3 s
  // The 4 s turn falls away, and neither 9 s nor 6 s holds two pieces of 5 s, so the two turns
  // stay whole.
  EXPECT_EQ(sc::all_eligible_segments("top", "S", 5.0)->size(), 2u);

  // Two dots are refused anywhere in the id, even in "a..b", which is no path step.
  for (const char* bad : {"", ".", "..", "a/b", "a..b"})
    EXPECT_EQ(sc::all_eligible_segments(bad, "S", std::nullopt).error(), "invalid meeting_id: " + text::quote_debug(bad));
  EXPECT_EQ(sc::extract_speaker_clips_top_n("top", "", std::nullopt).error(), "speaker_id must not be empty");
  EXPECT_EQ(sc::all_eligible_segments("nope", "S", std::nullopt).error(), "meeting dir not found: " + (root / "nope").string());
  EXPECT_EQ(commands::voiceprint::get_speaker_turns("..", "S").error(), R"(invalid meeting_id: "..")");
}

// Checks how speakers from separate meetings are joined into rows: by name in any case, by the
// contact link where there is one, and per meeting for generic labels. The owner's entry in the
// first meeting must give no row.
TEST_F(SpeakersContacts, SpeakerListHasOneRowPerPersonAcrossMeetings) {
  // The processing numbers each recording's voices anew: spk_0 is Priya in one meeting and Tom in
  // another. A named speaker is that person in every meeting, a contact link names them too, and
  // a generic label stays a voice of its own meeting. (A row takes the colour of the first meeting
  // listed, and the listing order is the file system's, so Priya has one colour throughout.)
  meeting("a", contacts_meta("a", "2026-12-01", "09:00",
                             spk("spk_owner", "Me") + spk("spk_0", "Priya Shah", "#a") + spk("spk_1", "Tom Becker") +
                                 spk("spk_2", "Speaker 3")));
  meeting("b", contacts_meta("b", "2026-12-05", "09:00", spk("spk_0", "Tom Becker") + spk("spk_1", "priya shah", "#a") +
                                                             spk("spk_2", "Speaker 3")));
  // The name P. Shah matches nobody, but the link under SPEAKER_00, the label for spk_0, ties this
  // voice to Priya Shah, so her row reaches three meetings.
  meeting("c", contacts_meta("c", "2026-12-08", "09:00", spk("spk_0", "P. Shah", "#a") + spk("spk_1", "Marco Diaz") + spk("spk_1", "Marco Diaz"),
                             "speaker_contacts:\n  SPEAKER_00:\n    contact_name: Priya Shah\n"));
  // A meta.md without front matter adds no row and does not stop the listing.
  meeting("d", "no front matter\n");
  auto rows = commands::speakers::list_speakers();
  std::vector<std::string> got;
  for (const auto& r : rows) got.push_back(commands::speakers::serialize_speaker_summary(r));
  // Id and name come from the person's latest meeting: Priya is shown as P. Shah, and Tom as spk_0
  // although he was spk_1 in the older one. The two Speaker 3 rows stay apart, each with a count
  // of 1.
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"id":"spk_0","display_name":"P. Shah","color":"#a","meeting_count":3,"last_seen_date":"2026-12-08"})",
                     R"({"id":"spk_1","display_name":"Marco Diaz","color":"#111","meeting_count":2,"last_seen_date":"2026-12-08"})",
                     R"({"id":"spk_0","display_name":"Tom Becker","color":"#111","meeting_count":2,"last_seen_date":"2026-12-05"})",
                     R"({"id":"spk_2","display_name":"Speaker 3","color":"#111","meeting_count":1,"last_seen_date":"2026-12-05"})",
                     R"({"id":"spk_2","display_name":"Speaker 3","color":"#111","meeting_count":1,"last_seen_date":"2026-12-01"})",
                 }));
}

// Tests the 140-byte limit from both sides, with one text that just fits and one that would be cut
// inside a character.
TEST_F(SpeakersContacts, GraphCardExcerptsDropOnlyLeadingWhiteSpace) {
  meeting("a", contacts_meta("a", "2026-01-03", "09:00", spk("spk_owner", "Me")));
  put(root / "a" / "summary.md", " \n\t" + std::string(138, 'x') + "\n ");  // 140 bytes once the start is gone
  meeting("b", contacts_meta("b", "2026-01-02", "09:00", " []"));
  // The "é" takes two bytes, the 140th and 141st, so the cut moves back to 139 bytes to keep the
  // text valid UTF-8, and an ellipsis marks it.
  put(root / "b" / "summary.md", std::string(139, 'y') + "\u00e9z");  // "é" crosses byte 140
  auto cards = commands::meetings::list_meetings_for_galaxy_impl();
  ASSERT_EQ(cards.size(), 2u);
  // The first text is exactly 138 + 2 = 140 bytes, so it keeps its trailing white space and gets
  // no ellipsis.
  EXPECT_EQ(cards[0].summary_excerpt, std::string(138, 'x') + "\n ");
  // The owner counts as an attendee here, although list_speakers leaves the owner out.
  EXPECT_EQ(cards[0].attendees, (std::vector<std::string>{"Me"}));
  EXPECT_EQ(cards[1].summary_excerpt, std::string(139, 'y') + "\u2026");
}

// Reads one valid dossier, then checks that everything else, from a link out of the folder to a
// malformed name, gives the same empty answer.
TEST_F(SpeakersContacts, DossierIsConfinedToThePersonFolder) {
  const fsys::path person = base / "brain" / "cortex" / "person";
  // Holds just the fields a dossier cannot do without, plus an unknown key that must be ignored
  // and not written back.
  const std::string minimal = R"({"v":1,"person_slug":"ann","generated_at":"t","model":"m","extra":true})";
  put(person / "ann.dossier.json", minimal);
  auto d = commands::get_dossier::get_dossier("ann");
  // Two layers are checked: the call succeeded, and it found a dossier.
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(::memory::dossier::write_for_frontend(*d),
            R"({"v":1,"person_slug":"ann","generated_at":"t","model":"m","source_meeting_ids":[],"engram_commit":"",)"
            R"("throughline":null,"stand":{"consensus":[],"conflicts":[],"achievements":[],"in_flight":[]},"golden_lines":[]})");
  // The link's target is a valid dossier, so the only reason to turn it down is that it lies
  // outside the person folder.
  put(base / "outside.json", minimal);
  fsys::create_symlink(base / "outside.json", person / "link.dossier.json");
  put(person / "nomodel.dossier.json", R"({"v":1,"person_slug":"x","generated_at":"t"})");
  // The top-level fields are complete here, so it is the card inside stand that makes the whole
  // file unusable.
  put(person / "card.dossier.json",
      R"({"v":1,"person_slug":"x","generated_at":"t","model":"m","stand":{"consensus":[{"text":"a","source_meeting_ids":[]}]}})");
  // All of these succeed with no value, so a caller cannot tell a refused slug from a person
  // without a dossier.
  for (const char* none : {"link", "nomodel", "card", "missing", "..", "a/b", "a\\b", "x..y", ""}) {
    auto r = commands::get_dossier::get_dossier(none);
    ASSERT_TRUE(r) << none << ": " << r.error();
    EXPECT_EQ(*r, std::nullopt) << none;
  }
}

// Runs the same functions by command name with JSON arguments, to check the camelCase argument
// names, the shape of the answers and the error texts. The order matters, as later calls rely on
// what earlier ones wrote.
TEST_F(SpeakersContacts, CommandsAnswerThroughTheDispatcherAndTheBridge) {
  meeting("m1", contacts_meta("m1", "2026-01-01", "09:00", spk("spk_1", "Ann Lee"), "enrollment_skipped: true\n"));
  put(root / "m1" / "segments.rttm", "SPEAKER m1 1 0 30 <NA> <NA> spk_1\n");
  put(contacts_md(), "## Nora Lee\n- mac_id: b1\n## Noel Rae\n- mac_id: a1\n");

  EXPECT_EQ(call("get_speaker_turns", R"({"meetingId":"m1","speakerLabel":"spk_1"})").json, R"([{"start_s":0.0,"end_s":30.0}])");
  // With a minimum of 10 s, the 30 s turn holds three pieces, not four.
  EXPECT_EQ(call("all_eligible_segments", R"({"meetingId":"m1","speakerId":"spk_1","minDur":10})").json,
            R"([{"onset_s":0.0,"duration_s":10.0,"label":"A"},{"onset_s":10.0,"duration_s":10.0,"label":"B"},{"onset_s":20.0,"duration_s":10.0,"label":"C"}])");
  // The same turn comes back whole, since this command returns windows and does not split them.
  EXPECT_EQ(call("extract_speaker_clips_top_n", R"({"meetingId":"m1","speakerId":"spk_1"})").json, R"([{"onset_s":0.0,"duration_s":30.0}])");
  EXPECT_EQ(error_of("extract_speaker_clips_top_n", R"({"meetingId":"../m1","speakerId":"spk_1"})"), R"(invalid meeting_id: "../m1")");
  // Empty at first because the meeting is flagged as skipped. The next call clears the flag, and
  // the same search then finds it.
  EXPECT_EQ(call("find_candidate_meetings", R"({"contactName":"Ann Lee","excludeMeetingIds":[]})").json, "[]");
  EXPECT_EQ(call("reevaluate_skipped_meeting", R"({"meetingId":"m1","contactName":"Ann Lee"})").json, "null");
  EXPECT_EQ(call("find_candidate_meetings", R"({"contactName":"Ann Lee","excludeMeetingIds":[]})").json,
            R"([{"meeting_id":"m1","speaker_label":"SPEAKER_01","date":"2026-01-01","match_source":"rename"}])");
  EXPECT_EQ(error_of("find_candidate_meetings", R"({"contactName":"","excludeMeetingIds":[]})"), "contact_name must not be empty");
  EXPECT_EQ(call("list_speakers").json, R"([{"id":"spk_1","display_name":"Ann Lee","color":"#111","meeting_count":1,"last_seen_date":"2026-01-01"}])");
  EXPECT_EQ(call("get_dossier", R"({"slug":"nobody"})").json, "null");
  // The first 22 characters are enough to show that Noel Rae (a1) leads, although Nora Lee stands
  // first in the file.
  EXPECT_EQ(call("get_contacts").json.substr(0, 22), R"([{"mac_id":"a1","full_)");

  auto [status, body] = bridge_call("find_merge_suggestions", "{}");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("reason":"anagram")"), std::string::npos) << body;
  // The ids are given with the larger one first, and the dismissal made through the bridge must
  // show in the dispatcher's next answer.
  auto [s2, b2] = bridge_call("dismiss_merge_suggestion", R"({"aMacId":"b1","bMacId":"a1"})");
  EXPECT_EQ(s2, 200) << b2;
  EXPECT_EQ(call("find_merge_suggestions").json, "[]");
}

}  // namespace
