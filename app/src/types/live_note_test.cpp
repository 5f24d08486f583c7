/*
 * Pins the exact YAML and JSON text of the live-note records and the errors of their readers. One
 * test compares the written layout, one sends a block through the YAML writer and the meeting
 * record's reader and expects an equal value, and one feeds the JSON readers objects, arrays and
 * malformed input.
 */
#include <gtest/gtest.h>

#include "types/meeting_meta.h"
#include "yaml/record.h"

namespace {

TEST(LiveNote, YamlBlockLayoutAndOmissions) {
  types::LiveNoteMeta m;
  m.jots = {{41250, "check the budget line"}};
  m.anchors = {{0, 7, std::nullopt, false, std::nullopt}};
  EXPECT_EQ(yaml::live_note_meta_to_string(m),
            "jots:\n- t_ms: 41250\n  text: check the budget line\nanchors:\n- jot_idx: 0\n  turn_idx: 7\nink_visible: true\n");

  // jots, anchors and ink_visible have no omit rule, so empty lists and false are still written,
  // while the unset anchor_version leaves no key.
  types::LiveNoteMeta empty;
  empty.ink_visible = false;
  EXPECT_EQ(yaml::live_note_meta_to_string(empty), "jots: []\nanchors: []\nink_visible: false\n");
  EXPECT_EQ(types::write_live_note_meta(empty), R"({"jots":[],"anchors":[],"ink_visible":false})");

  const types::LiveNoteAnchor bare{3, std::nullopt, std::nullopt, false, std::nullopt};
  EXPECT_EQ(types::write_live_note_anchor(bare), R"({"jot_idx":3})");
  const types::LiveNoteAnchor full{1, 2, std::pair<std::uint64_t, std::uint64_t>{12, 40}, true, "note"};
  EXPECT_EQ(types::write_live_note_anchor(full),
            R"({"jot_idx":1,"turn_idx":2,"span":[12,40],"loose":true,"label_override":"note"})");
}

// What the writer produces must read back unchanged through the meeting record's reader, tricky
// jot texts included.
TEST(LiveNote, WrittenBlockReadsBackInsideTheMeetingRecord) {
  types::LiveNoteMeta m;
  // Each jot gets its index times 1000 as t_ms. The checks below show the three scalar styles:
  // 'yes' is quoted, word stays bare and the two-line text becomes a block scalar.
  for (std::string t : {"yes", "NULL", "007", "1e3", "-", "3 people agreed", "word", "two\nlines",
                        "blank\n\ninside\n", "  indented\nsecond", "status: complete", "ends: "})
    m.jots.push_back({m.jots.size() * 1000, t});
  // The empty label_override of the second anchor is a value and not nullopt, so the round trip
  // has to keep the two apart.
  m.anchors = {{0, std::nullopt, std::nullopt, false, std::nullopt},
               {1, 4, std::pair<std::uint64_t, std::uint64_t>{12, 40}, true, ""},
               {2, std::nullopt, std::nullopt, false, "label: x"}};
  m.anchor_version = 3;
  const std::string block = yaml::live_note_meta_to_string(m);
  EXPECT_NE(block.find("text: 'yes'"), std::string::npos) << block;
  EXPECT_NE(block.find("text: word\n"), std::string::npos) << block;
  EXPECT_NE(block.find("text: |-\n    two\n    lines\n"), std::string::npos) << block;

  // As it stands in meta.md: under "live_note:", every line indented by two blanks.
  std::string front = "meeting_id: m\ntitle: t\ndate: ''\nstart_time: ''\nduration_seconds: 0\nduration_human: x\n"
                      "speakers: []\nclusters: []\nstatus: recording\nsource: live_note\nlive_note:\n";
  std::size_t start = 0;
  // Relies on the block ending with a line break: without one, find would return npos and end + 1
  // would wrap to 0.
  while (start < block.size()) {
    const std::size_t end = block.find('\n', start);
    const std::string_view line(block.data() + start, end - start);
    // A blank line inside a block scalar counts as content without any indentation, so empty lines
    // are copied as they are.
    if (!line.empty()) front += "  ";
    front += line;
    front += '\n';
    start = end + 1;
  }
  auto meta = types::read_meeting_meta(front);
  ASSERT_TRUE(meta) << meta.error().text() << "\n" << front;
  ASSERT_TRUE(meta->live_note);
  EXPECT_EQ(*meta->live_note, m);
}

TEST(LiveNote, JsonReaders) {
  auto a = types::read_jot_log_record(R"({"t_ms":1200,"text":"a"})");
  // Key order is free, and an explicit null equals an absent edit_of. The array form below is
  // positional, in the order of the fields tuple, and may stop before the defaulted edit_of.
  auto b = types::read_jot_log_record(R"({"text":"a","edit_of":null,"t_ms":1200})");
  auto c = types::read_jot_log_record(R"([1200,"a"])");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(*a, *c);
  EXPECT_FALSE(a->edit_of);
  auto d = types::read_jot_log_record(R"([1200,"a",3])");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->edit_of, 3u);

  // Columns count from 1: 13 is the closing brace of {"t_ms":1200}, and 26 is the opening brace of
  // the second object.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"t_ms":1200})", "missing field `text` at line 1 column 13"},
      {R"({"t_ms":1200,"text":"a"} {"t_ms":1})", "trailing characters at line 1 column 26"},
      {R"([1200])", "invalid length 1, expected struct JotLogRecord with 3 elements at line 1 column 6"},
  };
  for (const auto& k : cases) {
    auto r = types::read_jot_log_record(k.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), k.error) << k.text;
  }
  auto jot = types::read_live_note_jot(R"([5])");
  ASSERT_FALSE(jot);
  EXPECT_EQ(jot.error().message, "invalid length 1, expected struct LiveNoteJot with 2 elements");
  EXPECT_EQ(types::write_live_note_jot({5, "x"}), R"({"t_ms":5,"text":"x"})");

  EXPECT_TRUE(types::read_voice_marks("{}")->marks_ms.empty());
  EXPECT_TRUE(types::read_voice_marks("[]")->marks_ms.empty());
  EXPECT_EQ(types::read_voice_marks(R"({"marks_ms":[500,61000]})")->marks_ms, (std::vector<std::uint32_t>{500, 61000}));
  // The outer array is the record and the inner one its marks_ms, so [[7]] gives {7}. [1,2] fails
  // because 1 stands where the list is expected.
  EXPECT_EQ(types::read_voice_marks(R"([[7]])")->marks_ms, (std::vector<std::uint32_t>{7}));
  EXPECT_FALSE(types::read_voice_marks("[1,2]"));
  EXPECT_EQ(types::write_voice_marks({1500, 62000}), "{\"marks_ms\":[1500,62000]}\n");
  EXPECT_EQ(types::write_voice_marks({1500, 62000}).size(), 26u);
}

}  // namespace
