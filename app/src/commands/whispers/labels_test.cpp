// Labels on a temporary home: pages in the label index folder, notes in the whisper store, the
// commands driven through the command table.
#include <gtest/gtest.h>

#include "commands/whispers/labels.h"
#include "testing/commands/test_library.h"
#include "commands/library/todos.h"
#include "log/log.h"
#include "storage/whispers.h"
#include "text/text.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;
using commands::testing::slurp;
namespace l = commands::labels;
namespace sw = storage::whispers;

// Each test gets its own notes and pages through these helpers. Commands go through call or
// error_of with JSON arguments, so the argument names and the JSON replies are tested along with
// the logic.
class Labels : public commands::testing::Library {
 protected:
  // The variable is cleared after the base set-up, so a value from the surrounding environment
  // can't reach the tests.
  void SetUp() override {
    Library::SetUp();
    ::unsetenv("QUORVANE_WHISPER_ROOT");
  }
  // Stores a ready note through the same write_meta the commands use. An empty transcript leaves
  // the field unset.
  fsys::path note(const std::string& id, const std::string& transcript, std::vector<std::string> todos = {},
                  std::vector<std::string> labels = {}) {
    sw::WhisperMeta m;
    m.whisper_id = id;
    m.date = "2025-03-01";
    m.start_time = "10:00:00";
    m.status = sw::WhisperStatus::ready;
    if (!transcript.empty()) m.transcript = transcript;
    m.todos = std::move(todos);
    m.labels = std::move(labels);
    const fsys::path dir = sw::whisper_root() / id;
    fsys::create_directories(dir);
    // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
    EXPECT_TRUE(sw::write_meta(dir, m).has_value());
    return dir;
  }
  // The note must exist and be readable, as the result is used without a check.
  std::vector<std::string> labels_of(const std::string& id) { return sw::read_meta(sw::whisper_root() / id)->labels; }
  fsys::path labels_dir() { return home / "Tovrin" / "index" / "labels"; }
};

// The four notes cover the backfill cases for the keyword "meetings": w1 hits through the stem
// "meeting", w2 through an upper-case to-do, w3 not at all, and w4 already carries the label.
TEST_F(Labels, CreateWritesThePageOnceAndBackfillsMatchingNotes) {
  note("w1", "Budget meeting tomorrow");
  note("w2", "nothing here", {"send the MEETINGS notes"});
  note("w3", "unrelated bu");
  note("w4", "already tagged budget", {}, {"lbl_follow_up"});
  logging::CaptureSink logs;
  // The name has outer blanks to trim, the prompt holds quotes and a line break to escape, and the
  // empty color asks for the default.
  auto r = call("create_label", R"({"name":"  Follow-up! ","prompt":"meetings \"q\"\nx","color":"","applyToAll":true})");
  ASSERT_TRUE(r.ok) << r.json;
  // The count of 3 is the two notes tagged now plus w4, which had the label before.
  EXPECT_EQ(r.json, R"({"id":"lbl_follow_up","name":"Follow-up!","color":"#7B9DB8","prompt":"meetings \"q\"\nx","whisper_count":3})");
  // Compares the full page text, so any change to the layout or the quoting in render_label_index
  // shows up here.
  EXPECT_EQ(slurp(labels_dir() / "lbl_follow_up.md"),
            "---\nkind: label\nid: lbl_follow_up\nname: \"Follow-up!\"\ncolor: \"#7B9DB8\"\nprompt: \"meetings \\\"q\\\"\\nx\"\n---\n"
            "# Optional notes (user-editable, free-form)\n");
  EXPECT_EQ(labels_of("w1"), std::vector<std::string>{"lbl_follow_up"});
  EXPECT_EQ(labels_of("w2"), std::vector<std::string>{"lbl_follow_up"});
  EXPECT_TRUE(labels_of("w3").empty());
  EXPECT_EQ(labels_of("w4"), std::vector<std::string>{"lbl_follow_up"});  // not added twice
  EXPECT_TRUE(logs.contains("create_label: complete"));

  // The same slug again: the stored label, nothing written.
  const auto before = fsys::last_write_time(labels_dir() / "lbl_follow_up.md");
  // "follow up" has the slug of "Follow-up!", so the new prompt and color must be ignored.
  r = call("create_label", R"({"name":"follow up","prompt":"other","color":"#fff","applyToAll":false})");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(r.json.find(R"("name":"Follow-up!","color":"#7B9DB8")"), std::string::npos) << r.json;
  EXPECT_EQ(fsys::last_write_time(labels_dir() / "lbl_follow_up.md"), before);

  // Ids of other names; a prompt of stop words tags nothing.
  EXPECT_EQ(l::label_id_for("!!!"), "lbl_label");
  // Letters outside ASCII stay in the slug and are lower-cased, here É and Ω.
  EXPECT_EQ(l::label_id_for("\u00C9quipe \u03A9"), "lbl_\u00E9quipe_\u03C9");
  r = call("create_label", R"({"name":"Stop","prompt":"the and of","color":"red","applyToAll":true})");
  ASSERT_TRUE(r.ok);
  // The label is still created, though its prompt yields no keyword to search for.
  EXPECT_NE(r.json.find(R"("whisper_count":0)"), std::string::npos);
  EXPECT_EQ(error_of("create_label", R"({"name":"  ","prompt":"","color":"","applyToAll":false})"), "label name must not be empty");
}

TEST_F(Labels, QuotedTextsRoundTripAndDamagedPagesAreSkipped) {
  // Quotes, a backslash and a line break in one name exercise the escaping in both directions.
  const l::LabelIndexRecord rec{"lbl_x", "a \"b\" \\ c\r\nd", "#000", ""};
  put(labels_dir() / "lbl_x.md", l::render_label_index(rec));
  auto back = l::parse_label_index(labels_dir() / "lbl_x.md");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->name, "a \"b\" \\ c\nd");  // the carriage return is dropped
  put(labels_dir() / "a_open.md", "---\nkind: label\nid: a\n");
  put(labels_dir() / "b_kind.md", "---\nkind: folder\nid: b\n---\n");
  // Readable in spite of its oddities: text before the first marker, a marker ending in CR LF, an
  // unknown key, and broken YAML after the closing marker, where the parser no longer looks.
  put(labels_dir() / "c_ok.md", "intro\n---\r\nkind: label\nid: c\nname: C\nextra: 1\n---\nnotes: [\n");
  // Valid content under another extension, to show that only .md files are listed.
  put(labels_dir() / "notes.txt", "---\nkind: label\nid: t\n---\n");
  EXPECT_EQ(l::parse_label_index(labels_dir() / "a_open.md").error(), (labels_dir() / "a_open.md").string() + ": unclosed frontmatter");
  EXPECT_EQ(l::parse_label_index(labels_dir() / "b_kind.md").error(),
            (labels_dir() / "b_kind.md").string() + ": kind is \"folder\", expected 'label'");
  put(labels_dir() / "d_nokind.md", "---\nid: d\n---\n");
  // A missing kind is reported like an empty one, since text_value returns an empty string for
  // both.
  EXPECT_EQ(l::parse_label_index(labels_dir() / "d_nokind.md").error(),
            (labels_dir() / "d_nokind.md").string() + ": kind is \"\", expected 'label'");
  fsys::remove(labels_dir() / "d_nokind.md");
  auto r = call("list_labels");
  ASSERT_TRUE(r.ok);
  // The order follows the file names, c_ok.md before lbl_x.md, and the fields that c lacks come
  // back as empty strings.
  EXPECT_EQ(r.json, R"([{"id":"c","name":"C","color":"","prompt":"","whisper_count":0},)"
                    R"({"id":"lbl_x","name":"a \"b\" \\ c\nd","color":"#000","prompt":"","whisper_count":0}])");
}

TEST_F(Labels, RenamePromptAssignAndDelete) {
  // The doubled label serves two later checks: the count after the rename, and the deletion that
  // must remove both entries.
  note("w1", "x", {}, {"lbl_a", "lbl_a", "keep"});
  note("w2", "y");
  ASSERT_TRUE(call("create_label", R"({"name":"A","prompt":"p","color":"","applyToAll":false})").ok);
  auto r = call("rename_label", R"({"labelId":"lbl_a","name":" Alpha "})");
  ASSERT_TRUE(r.ok) << r.json;
  // The id survives the new name, and the count is 2 because w1 alone lists the label twice.
  EXPECT_EQ(r.json, R"({"id":"lbl_a","name":"Alpha","color":"#7B9DB8","prompt":"p","whisper_count":2})");
  // Ids that aren't plain file names and an id without a page all get the same message.
  for (const char* bad : {"../x", "..", "a/b", "lbl_zz"})
    EXPECT_EQ(error_of("rename_label", std::string(R"({"labelId":")") + bad + R"(","name":"n"})"), std::string("label not found: ") + bad);
  EXPECT_EQ(error_of("rename_label", R"({"labelId":" ","name":"n"})"), "label_id must not be empty");
  // The file name and the id inside disagree, so the rename must refuse and leave the page as it
  // was.
  put(labels_dir() / "lbl_other.md", "---\nkind: label\nid: lbl_b\nname: B\n---\n");
  EXPECT_EQ(error_of("rename_label", R"({"labelId":"lbl_other","name":"n"})"), "label identity does not match its index path");
  EXPECT_NE(slurp(labels_dir() / "lbl_other.md").find("name: B"), std::string::npos);

  ASSERT_TRUE(call("update_label_prompt", R"({"labelId":"lbl_a","prompt":""})").ok);
  EXPECT_NE(slurp(labels_dir() / "lbl_a.md").find("prompt: \"\"\n"), std::string::npos);

  ASSERT_TRUE(call("assign_whisper_label", R"({"whisperId":"w2","labelId":"lbl_a"})").ok);
  // The second call succeeds without adding a second entry.
  ASSERT_TRUE(call("assign_whisper_label", R"({"whisperId":"w2","labelId":"lbl_a"})").ok);
  EXPECT_EQ(labels_of("w2"), std::vector<std::string>{"lbl_a"});
  // The label is checked before the note, so this call needs a label that exists to reach the
  // missing-note error.
  EXPECT_EQ(error_of("assign_whisper_label", R"({"whisperId":"w9","labelId":"lbl_a"})"), "whisper not found: w9");
  EXPECT_EQ(error_of("assign_whisper_label", R"({"whisperId":"w2","labelId":"lbl_gone"})"), "label not found: lbl_gone");
  // Detaching needs no page; a note without the label is not rewritten.
  ASSERT_TRUE(call("unassign_whisper_label", R"({"whisperId":"w2","labelId":"lbl_a"})").ok);
  EXPECT_TRUE(labels_of("w2").empty());
  const auto before = fsys::last_write_time(sw::whisper_root() / "w2" / "meta.md");
  ASSERT_TRUE(call("unassign_whisper_label", R"({"whisperId":"w2","labelId":"lbl_a"})").ok);
  // An unchanged write time shows that the early return in edit_note_labels was taken.
  EXPECT_EQ(fsys::last_write_time(sw::whisper_root() / "w2" / "meta.md"), before);

  ASSERT_TRUE(call("delete_label", R"({"labelId":"lbl_a"})").ok);
  EXPECT_FALSE(fsys::exists(labels_dir() / "lbl_a.md"));
  // Both lbl_a entries are gone, while the unrelated label stays.
  EXPECT_EQ(labels_of("w1"), std::vector<std::string>{"keep"});
  // A page already gone, or an id that names no page, still sweeps the notes.
  note("w3", "z", {}, {"../evil"});
  ASSERT_TRUE(call("delete_label", R"({"labelId":"../evil"})").ok);
  EXPECT_TRUE(labels_of("w3").empty());
  // The sweep for a stray id must not touch the pages of other labels.
  EXPECT_TRUE(fsys::exists(labels_dir() / "lbl_other.md"));
}

TEST_F(Labels, PreviewCountsAndSamples) {
  // "art" occurs only inside "party", which shows that matching is by substring. The 130 leading
  // letters push the match beyond the 120 characters of a preview.
  for (int i = 0; i < 12; ++i) note("w" + std::to_string(10 + i), std::string(130, 'a') + " party " + std::to_string(i));
  note("w30", "no match");
  auto r = call("preview_label_matches", R"({"prompt":"art"})");
  ASSERT_TRUE(r.ok);
  auto v = json::parse(r.json);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("count")->as_uint(), 12u);
  // The total includes the note that doesn't match: 12 + 1.
  EXPECT_EQ(v->find("total")->as_uint(), 13u);
  ASSERT_EQ(v->find("sample")->as_array().size(), 5u);
  EXPECT_EQ(v->find("sample")->as_array()[0].find("preview")->as_string(), std::string(120, 'a'));
  EXPECT_EQ(call("preview_label_matches", R"({"prompt":""})").json, R"({"count":0,"total":13,"sample":[]})");
  // Gives no matches although "a" occurs in the notes: single letters are not kept as keywords.
  EXPECT_EQ(call("preview_label_matches", R"({"prompt":"a b"})").json, R"({"count":0,"total":13,"sample":[]})");
  // The stem "bu" has two characters, one too few to be tried on its own.
  EXPECT_FALSE(l::note_matches({"bus"}, "bu"));
  EXPECT_TRUE(l::note_matches({"meetings"}, "budget meeting"));
}

TEST_F(Labels, LabelFolderFollowsTheMeetingRoot) {
  ::setenv("QUORVANE_MEETING_ROOT", "/data/lib/meetings", 1);
  // The index sits beside the meetings folder, not inside it.
  EXPECT_EQ(l::label_index_dir(), fsys::path("/data/lib/index/labels"));
  ::unsetenv("QUORVANE_MEETING_ROOT");
  // Changing the variable within one process takes effect at once, as the folder is computed on
  // each call.
  EXPECT_EQ(l::label_index_dir(), home / "Quorvane" / "index" / "labels");
}

// The speaker rename's step: the stored profile name decides whose to-dos move.
TEST_F(Labels, TodoReclassificationAfterARenameUsesTheProfileName) {
  const fsys::path folder = root / "m1";
  // The to-do starts as "others" and is assigned to the name given to the rename step.
  const std::string file = "---\nmeeting_id: m1\ntodos:\n  - {id: a, text: t, assignee: Ana Lima, status: others}\n---\n";
  put(folder / "todos.md", file);
  ASSERT_TRUE(commands::todos::reclassify_after_rename(folder, "Ana Lima").has_value());
  EXPECT_EQ(slurp(folder / "todos.md"), file);  // no profile name: nothing moves
  ASSERT_TRUE(call("set_profile_name", R"({"name":" ana "})").ok);
  ASSERT_TRUE(commands::todos::reclassify_after_rename(folder, "Ana Lima").has_value());
  auto f = commands::todos::parse_todos_file(slurp(folder / "todos.md"));
  ASSERT_TRUE(f);
  // The profile name " ana " still matches "Ana Lima" despite its blanks, its lower case and the
  // missing surname, so the to-do moves from "others" to "open".
  EXPECT_EQ(f->todos[0].status, "open");
}

}  // namespace
