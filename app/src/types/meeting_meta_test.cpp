/*
 * Checks the meeting record in both directions: YAML front matter goes in through
 * types::read_meeting_meta and comes out through types::write_meeting_meta as JSON text. Two
 * constants feed most of this: a front matter with every top-level key set, and a short one that a
 * table of cases edits, cuts or extends to get one JSON fragment or one exact error. Those errors
 * hold line and column numbers, so the layout of the short constant matters. The last two tests
 * cover status names and titles quoted by the YAML writer.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "types/meeting_meta.h"
#include "yaml/writer.h"

namespace {

// Sets all 26 keys of the MeetingMeta record. Some nested keys are absent: spk_1 has no role, and
// the anchor has no loose or label_override, so the expected JSON also shows how those are
// written.
constexpr std::string_view kAllKeys = R"(meeting_id: 20240506-0930-abc-REC001
title: Budget review
date: 2024-05-06
start_time: "09:30"
duration_seconds: 3600
duration_human: 1h
speakers:
- id: spk_0
  display_name: Ana
  role: chair
  color: '#ff0000'
- id: spk_1
  display_name: Bo
  color: '#00ff00'
clusters:
- id: cl_budget
  name: Budget
  color: '#123456'
  evidence_quote: we need to cut
status: processed
source: tovrin_k7
progress: 100
viewed_at: 2024-05-07T10:00:00Z
source_filename: REC001.WAV
source_device: K7-1234
detected_language: en
speaker_contacts:
  spk_0: {contact_name: Ana Silva, mac_id: ABC, confidence: high, match_source: voice}
enrollment_skipped: true
waiting_model: parakeet
waiting_model_lang: en
speakers_unavailable: false
speaker_naming_state: done
asr_engine: whisper-large
asr_rtf: 0.25
script_language: latin
analytics_emitted: true
live_note:
  jots:
  - t_ms: 41250
    text: check the budget line
  anchors:
  - jot_idx: 0
    turn_idx: 7
    span: [12, 40]
  ink_visible: true
  anchor_version: 3
)";

TEST(MeetingMeta, AllKeysReadAndWriteInDeclarationOrder) {
  auto m = types::read_meeting_meta(kAllKeys);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->date, "2024-05-06");
  EXPECT_EQ(m->start_time, "09:30");
  // The absent role reads as nullopt; its table entry has no omit_if_none, so it is written below
  // as "role":null.
  EXPECT_EQ(m->speakers[1].role, std::nullopt);
  EXPECT_EQ(m->speaker_contacts->at("spk_0").confidence, types::ConfidenceLevel::high);
  // The whole text is compared, so key order, spacing and omissions all count. The anchor's false
  // loose leaves no key because of its own omit rule, while speakers_unavailable is false yet
  // written, since omit_if_none drops only an empty optional.
  EXPECT_EQ(types::write_meeting_meta(*m),
            R"({"meeting_id":"20240506-0930-abc-REC001","title":"Budget review","date":"2024-05-06","start_time":"09:30",)"
            R"("duration_seconds":3600,"duration_human":"1h","speakers":[{"id":"spk_0","display_name":"Ana","role":"chair",)"
            R"("color":"#ff0000"},{"id":"spk_1","display_name":"Bo","role":null,"color":"#00ff00"}],"clusters":[{"id":)"
            R"("cl_budget","name":"Budget","color":"#123456","evidence_quote":"we need to cut"}],"status":"processed",)"
            R"("source":"tovrin_k7","progress":100,"viewed_at":"2024-05-07T10:00:00Z","source_filename":"REC001.WAV",)"
            R"("source_device":"K7-1234","detected_language":"en","speaker_contacts":{"spk_0":{"contact_name":"Ana Silva",)"
            R"("mac_id":"ABC","confidence":"high","match_source":"voice"}},"enrollment_skipped":true,"waiting_model":)"
            R"("parakeet","waiting_model_lang":"en","speakers_unavailable":false,"speaker_naming_state":"done",)"
            R"("asr_engine":"whisper-large","asr_rtf":0.25,"script_language":"latin","analytics_emitted":true,)"
            R"("live_note":{"jots":[{"t_ms":41250,"text":"check the budget line"}],"anchors":[{"jot_idx":0,"turn_idx":7,)"
            R"("span":[12,40]}],"ink_visible":true,"anchor_version":3}})");
}

constexpr std::string_view kStub = R"(meeting_id: m1
title: "REC001"
date: 2024-05-06
start_time: "09:30"
duration_seconds: 0
duration_human: pending
audio_hash: ""
speakers: []
clusters:
  - id: cl_unsorted
    name: unsorted
    color: "#94918B"
status: pending_pipeline
source: tovrin_k7
progress: 0
)";

TEST(MeetingMeta, RecorderStubReadsAndAbsentKeysWriteAsTheRecordSays) {
  auto m = types::read_meeting_meta(kStub);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->status, types::MeetingStatus::pending_pipeline);
  ASSERT_EQ(m->clusters.size(), 1u);
  EXPECT_EQ(m->clusters[0].evidence_quote, "");
  // Absent optionals fall into two groups: viewed_at, source_filename, detected_language and
  // speaker_contacts are written as null, while source_device, live_note and the others marked
  // omit_if_none leave no key.
  EXPECT_EQ(types::write_meeting_meta(*m),
            R"({"meeting_id":"m1","title":"REC001","date":"2024-05-06","start_time":"09:30","duration_seconds":0,)"
            R"("duration_human":"pending","speakers":[],"clusters":[{"id":"cl_unsorted","name":"unsorted","color":)"
            R"("#94918B","evidence_quote":""}],"status":"pending_pipeline","source":"tovrin_k7","progress":0,)"
            R"("viewed_at":null,"source_filename":null,"detected_language":null,"speaker_contacts":null,)"
            R"("enrollment_skipped":false})");
}

std::string meta_with(std::string_view extra) { return std::string(kStub) + std::string(extra); }

// How null is read depends on the field's type. For the list speakers a bare key gives [], but ~
// is an error. For the plain string title, ~ stays the text "~". For the optional viewed_at a bare
// key and ~ both give null, while the quoted "null" stays text. Likewise live_note: ~ means no
// block, and live_note: {} is a block with default values.
TEST(MeetingMeta, FieldRules) {
  // Apart from the empty text and the bare list, the cases are built from kStub. The count passed
  // to replace must equal the length of the text searched for, such as 16 for "pending_pipeline"
  // or 11 for "progress: 0"; otherwise neighbouring characters are swallowed or left behind.
  struct Case {
    // Plain 0x10 reads as 16 and +42 as 42, but 042 and the quoted '42' count as strings and are
    // refused for a u64. A second title in the record is an error, while a second spk_1 in the
    // speaker_contacts map replaces the first, leaving contact B.
    std::string text;
    // An error inside a field starts with its path, such as live_note.anchors[0].span; one about
    // the top-level record itself has no path, and the empty text gives no position either.
    std::string expect;  // "ok:<json fragment expected in the output>" or the error text
  } cases[] = {
      {std::string(kStub).replace(kStub.find("pending_pipeline"), 16, "naming"), "ok:\"status\":\"speaker_label\""},
      {std::string(kStub).replace(kStub.find("pending_pipeline"), 16, "speaker_labeling"), "ok:\"status\":\"speaker_label\""},
      {std::string(kStub).replace(kStub.find("pending_pipeline"), 16, "burstcell"), "ok:\"status\":\"summarizing\""},
      {std::string(kStub).replace(kStub.find("pending_pipeline"), 16, "done"),
       "status: unknown variant `done`, expected one of `recording`, `local`, `pending_pipeline`, `preparing`, "
       "`transcribing`, `naming`, `speaker_label`, `speaker_labeling`, `placing_ink`, `burstcell`, `summarizing`, "
       "`waiting_model`, `processing`, `pending_summary`, `processed`, `failed`, `complete` at line 13 column 9"},
      {std::string(kStub).replace(kStub.find("progress: 0"), 11, "progress: -5"), "ok:\"progress\":0,"},
      {std::string(kStub).replace(kStub.find("progress: 0"), 11, "progress: 250"), "ok:\"progress\":100,"},
      {std::string(kStub).replace(kStub.find("progress: 0"), 11, "progress: 42"), "ok:\"progress\":42,"},
      {std::string(kStub).replace(kStub.find("progress: 0"), 11, "progress: null"), "ok:\"progress\":null,"},
      {std::string(kStub).replace(kStub.find("progress: 0"), 11, "progress: 3000000000"),
       "progress: invalid value: integer `3000000000`, expected i32 at line 15 column 11"},
      {std::string(kStub).replace(kStub.find("source: tovrin_k7\n"), 18, ""), "missing field `source` at line 1 column 1"},
      {std::string(kStub).substr(kStub.find("date:")), "missing field `meeting_id` at line 1 column 1"},
      {"", "missing field `meeting_id`"},
      {"- a\n- b\n", "invalid type: sequence, expected struct MeetingMeta at line 1 column 1"},
      {meta_with("title: again\n"), "duplicate field `title` at line 16 column 1"},
      {std::string(kStub).replace(kStub.find("speakers: []"), 12, "speakers:"), "ok:\"speakers\":[]"},
      {std::string(kStub).replace(kStub.find("speakers: []"), 12, "speakers: ~"),
       "speakers: invalid type: null, expected a sequence at line 8 column 11"},
      {std::string(kStub).replace(kStub.find("title: \"REC001\""), 15, "title: ~"), "ok:\"title\":\"~\""},
      {meta_with("viewed_at: ~\n"), "ok:\"viewed_at\":null"},
      {meta_with("viewed_at:\n"), "ok:\"viewed_at\":null"},
      {meta_with("viewed_at: \"null\"\n"), "ok:\"viewed_at\":\"null\""},
      {meta_with("enrollment_skipped: yes\n"),
       "enrollment_skipped: invalid type: string \"yes\", expected a boolean at line 16 column 21"},
      {meta_with("enrollment_skipped: 'true'\n"),
       "enrollment_skipped: invalid type: string \"true\", expected a boolean at line 16 column 21"},
      {std::string(kStub).replace(kStub.find("duration_seconds: 0"), 19, "duration_seconds: '42'"),
       "duration_seconds: invalid type: string \"42\", expected u64 at line 5 column 19"},
      {std::string(kStub).replace(kStub.find("duration_seconds: 0"), 19, "duration_seconds: 042"),
       "duration_seconds: invalid type: string \"042\", expected u64 at line 5 column 19"},
      {std::string(kStub).replace(kStub.find("duration_seconds: 0"), 19, "duration_seconds: -1"),
       "duration_seconds: invalid value: integer `-1`, expected u64 at line 5 column 19"},
      {std::string(kStub).replace(kStub.find("duration_seconds: 0"), 19, "duration_seconds: +42"),
       "ok:\"duration_seconds\":42"},
      {std::string(kStub).replace(kStub.find("duration_seconds: 0"), 19, "duration_seconds: 0x10"),
       "ok:\"duration_seconds\":16"},
      {meta_with("asr_rtf: .nan\n"), "ok:\"asr_rtf\":null"},
      {meta_with("speaker_contacts:\n  spk_0: {}\n  spk_1: {contact_name: A}\n  spk_1: {contact_name: B}\n"),
       "ok:\"speaker_contacts\":{\"spk_0\":{\"contact_name\":null,\"mac_id\":null,\"confidence\":null,"
       "\"match_source\":null},\"spk_1\":{\"contact_name\":\"B\""},
      {meta_with("speaker_contacts:\n  spk_0: {confidence: sure}\n"),
       "speaker_contacts.spk_0.confidence: unknown variant `sure`, expected one of `high`, `medium`, `low` at line 17 "
       "column 23"},
      {std::string(kStub).replace(kStub.find("speakers: []"), 12, "speakers:\n- {id: s, display_name: A}"),
       "speakers[0]: missing field `color` at line 9 column 3"},
      {std::string(kStub).replace(kStub.find("id: cl_unsorted"), 15, "evidence_quote: q"),
       "clusters[0]: missing field `id` at line 10 column 5"},
      {meta_with("unknown:\n  nested: {deep: [1, 2, {x: y}]}\n"), "ok:\"source\":\"tovrin_k7\""},
      {meta_with("anchor_me: &a 5\nsource_device: *a\n"), "ok:\"source_device\":\"5\""},
      {meta_with("live_note: {}\n"), "ok:\"live_note\":{\"jots\":[],\"anchors\":[],\"ink_visible\":true}"},
      {meta_with("live_note: ~\n"), "ok:\"enrollment_skipped\":false}"},
      {meta_with("live_note:\n  ink_visible: false\n"), "ok:\"live_note\":{\"jots\":[],\"anchors\":[],\"ink_visible\":false}"},
      {meta_with("live_note:\n  anchors:\n  - jot_idx: 0\n    span: [1]\n"),
       "live_note.anchors[0].span: invalid length 1, expected a tuple of size 2 at line 19 column 11"},
      {meta_with("live_note:\n  anchors:\n  - jot_idx: 0\n    span: [1, 2, 3]\n"),
       "live_note.anchors[0].span: invalid length 3, expected fewer elements in array at line 19 column 11"},
      {meta_with("live_note:\n  anchors:\n  - turn_idx: 1\n"),
       "live_note.anchors[0]: missing field `jot_idx` at line 18 column 5"},
      {meta_with("live_note:\n  jots:\n  - t_ms: 5\n"), "live_note.jots[0]: missing field `text` at line 18 column 5"},
  };
  for (const auto& c : cases) {
    auto m = types::read_meeting_meta(c.text);
    if (c.expect.starts_with("ok:")) {
      ASSERT_TRUE(m) << c.text << "\n" << m.error().text();
      // substr(3) cuts off "ok:", and the rest only has to occur somewhere. A closing comma or
      // brace pins the end of the value: "enrollment_skipped":false} matches only if no key
      // follows, which shows that live_note: ~ left no block.
      EXPECT_NE(types::write_meeting_meta(*m).find(c.expect.substr(3)), std::string::npos)
          << c.text << "\n" << types::write_meeting_meta(*m);
    } else {
      // error() may be called only when m holds an error, so an unexpected success is compared as
      // "ok" instead.
      EXPECT_EQ(m ? std::string("ok") : m.error().text(), c.expect) << c.text;
    }
  }
}

TEST(MeetingMeta, StatusNamesAndParsing) {
  // The name given back is that of the entry without the alias flag, even though the alias naming
  // stands before it in the table.
  EXPECT_EQ(types::status_name(types::MeetingStatus::speaker_label), "speaker_label");
  EXPECT_EQ(types::parse_status("burstcell"), types::MeetingStatus::summarizing);
  EXPECT_FALSE(types::parse_status("Complete"));
  int resting = 0;
  // Walks the enumerators by number, which works because they have no explicit values and complete
  // is the last of the 14. One added after complete would not be visited.
  for (int i = 0; i <= static_cast<int>(types::MeetingStatus::complete); ++i) {
    auto s = static_cast<types::MeetingStatus>(i);
    EXPECT_EQ(types::parse_status(types::status_name(s)), s);
    resting += types::is_resting(s);
  }
  EXPECT_EQ(resting, 5);
}

// The live-note stub: the title goes through the writer's string rule (its trailing line feed
// removed), so no title can add a key or change the record.
TEST(MeetingMeta, LiveNoteStubTitlesReadBack) {
  // Written bare, several of these would read as something else: "a: b" holds the mapping
  // separator, "#tag" would start a comment and "[x]" would be a list.
  for (std::string title : {"Untitled Live Note", "yes", "2024 plan", "a: b", "#tag", "- item", "it's \"quoted\"",
                            "status: complete", "~", "[x]"}) {
    std::string scalar = yaml::string_to_string(title);
    while (scalar.ends_with('\n')) scalar.pop_back();
    const std::string stub = "meeting_id: mtg-live-20240506-093000\ntitle: " + scalar +
                             "\ndate: 2024-05-06\nstart_time: \"09:30\"\nduration_seconds: 0\n"
                             "duration_human: \"recording\"\nspeakers: []\nclusters: []\nstatus: recording\n"
                             "source: live_note\nprogress: 0\n";
    auto m = types::read_meeting_meta(stub);
    ASSERT_TRUE(m) << stub << m.error().text();
    EXPECT_EQ(m->title, title);
    // With the title "status: complete" the status must still come from the stub's own status
    // line.
    EXPECT_EQ(m->status, types::MeetingStatus::recording);
  }
}

}  // namespace
