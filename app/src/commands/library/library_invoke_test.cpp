// The invoke layer of the meeting library: every command of the area answers through the
// dispatcher with its body's reply or error text (never "not_implemented"), on an empty library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "commands/base/error_sanitize.h"
#include "testing/commands/test_library.h"

namespace {

namespace fsys = std::filesystem;
using commands::testing::put;

class Invoke : public commands::testing::Library {};

TEST_F(Invoke, EveryMeetingLibraryCommandAnswersThroughTheDispatcher) {
  const std::string dir = (base / "watched").string();
  fsys::create_directories(dir);
  struct Case {
    std::string name, args;
    bool ok;
    std::string reply;  // exact reply; empty: only ok/error is checked
  } cases[] = {
      {"get_watch_folder", "{}", true, "null"},
      {"set_watch_folder", R"({"path":")" + dir + R"("})", true, "null"},
      {"get_watch_folder", "{}", true, "\"" + dir + "\""},
      {"set_watch_folder", R"({"path":""})", false, "\"Path does not exist: \""},
      {"set_watch_folder", R"({"path":")" + (base / "nope").string() + R"("})", false, "\"Path does not exist: " + (base / "nope").string() + "\""},
      {"get_watch_folder", "{}", true, "\"" + dir + "\""},
      {"get_meeting_root", "{}", true, "\"" + root.string() + "\""},
      {"get_meeting_status", R"({"id":"none"})", true, "null"},
      {"list_meetings", "{}", true, "[]"},
      {"list_meetings_for_galaxy", "{}", true, "[]"},
      {"list_folders", "{}", true, "[]"},
      {"list_labels", "{}", true, "[]"},
      {"list_todos", R"({"category":"open"})", true, "[]"},
      {"preview_folder_matches", R"({"prompt":"x"})", true, R"({"count":0,"total":0,"sample":[]})"},
      {"preview_label_matches", R"({"prompt":"x"})", true, R"({"count":0,"total":0,"sample":[]})"},
      {"purge_old_trash", R"({"days":30})", true, "0"},
      {"retry_waiting_model_notes", "{}", true, "0"},
      {"cancel_summary", R"({"id":"m"})", true, "null"},
      {"get_active_corpus", "{}", true, "\"real\""},
      {"get_meeting", R"({"id":"none"})", true, "null"},
      {"delete_meeting", R"({"id":".."})", false, ""},
      {"mark_meeting_viewed", R"({"meetingId":"none"})", false, ""},
      {"update_todo_status", R"({"id":"t","meetingId":"m","newStatus":"open"})", false, ""},
      {"regenerate_summary", R"({"id":"none"})", false, ""},
      {"rename_label", R"({"labelId":"lbl_x","name":"n"})", false, "\"label not found: lbl_x\""},
      {"update_label_prompt", R"({"labelId":"lbl_x","prompt":"p"})", false, "\"label not found: lbl_x\""},
      {"update_folder_prompt", R"({"folderId":"cl_x","prompt":"p"})", false, "\"folder not found: cl_x\""},
      {"assign_note_to_folder", R"({"meetingId":"m","folderId":"cl_x"})", false, "\"folder not found: cl_x\""},
      {"unassign_note_from_folder", R"({"meetingId":"m","folderId":"cl_x"})", false, "\"meeting not found: m\""},
      {"delete_folder", R"({"folderId":"cl_x"})", true, "null"},
      {"delete_label", R"({"labelId":"lbl_x"})", true, "null"},
      {"replace_transcript_text", R"({"req":{"meeting_id":"none","from":"a","to":"b","scope":"all"}})", false, ""},
      {"import_audio", R"({"path":")" + (base / "missing.wav").string() + R"("})", false, ""},
      {"warmup_meeting", R"({"id":"none"})", false, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.name, c.args);
    EXPECT_EQ(r.ok, c.ok) << c.name << " " << c.args << ": " << r.json;
    EXPECT_EQ(r.json.find("not_implemented"), std::string::npos) << c.name;
    if (!c.reply.empty()) { EXPECT_EQ(r.json, c.reply) << c.name << " " << c.args; }
  }
  // reprocess_audio replies the class code of its raw error, never the raw text.
  auto r = call("reprocess_audio", R"({"id":"none"})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "\"" + std::string(commands::error_sanitize::classify("meeting not found: none")) + "\"");
  // A folder the user may not list leaves the stored watch folder as it was (root reads every
  // folder, so this holds only for other users).
  if (::geteuid() != 0) {
    const fsys::path shut = base / "shut";
    fsys::create_directories(shut);
    ::chmod(shut.c_str(), 0);
    EXPECT_TRUE(error_of("set_watch_folder", R"({"path":")" + shut.string() + R"("})").starts_with("Cannot read directory "));
    EXPECT_EQ(call("get_watch_folder").json, "\"" + dir + "\"");
  }
  // A file is not a folder.
  put(base / "f.txt", "x");
  EXPECT_EQ(error_of("set_watch_folder", R"({"path":")" + (base / "f.txt").string() + R"("})"),
            "Path is not a directory: " + (base / "f.txt").string());
}

}  // namespace
