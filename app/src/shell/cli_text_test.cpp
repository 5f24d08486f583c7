// What --text prints for the replies a person reads, from replies as the commands write them.
#include "shell/cli_text.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace {

using namespace shell::cli;

// Dereferences the parse result unchecked, so `text` must be valid JSON.
json::Value args_of(std::string_view text) { return *json::parse(text); }

// One meeting's front matter, spliced into the list, detail and lookup replies below. Its 75
// seconds must show as "1:15", not as the "1m" of duration_human. The id carries a different date
// from `date`, which makes it visible which of the two is printed.
const std::string kMeta =
    R"({"meeting_id":"mtg-imp-20261228-0502-standup","title":"standup","date":"2026-12-15","start_time":"09:30",)"
    R"("duration_seconds":75,"duration_human":"1m","speakers":[{"id":"S1","display_name":"Ana Ruiz","color":"#fff"},)"
    R"({"id":"S2","display_name":"Speaker 2","color":"#000"}],"clusters":[],"status":"complete","source":"imported"})";

// The meeting a lookup knows, and what it was asked.
struct Library {
  // Each call in order, as "<command> <id>", so that a test can count repeated lookups.
  std::vector<std::string> asked;
  Lookup lookup() {
    // Captures `this`, so the Library must outlive the Lookup it hands out. The arguments must
    // hold a text "id", which is read without a check.
    return [this](std::string_view command, const json::Value& args) -> std::optional<json::Value> {
      asked.push_back(std::string(command) + " " + args.find("id")->as_string());
      // Any other command or id gives none, which is how a Lookup reports a failed call.
      if (command != "get_meeting" || args.find("id")->as_string() != "mtg-imp-20261228-0502-standup") return std::nullopt;
      return *json::parse(R"({"meta":)" + kMeta + R"(,"voice_marks":[],"todos":[]})");
    };
  }
};

TEST(CliText, MeetingsTodosAndNamesReadAsTextAndOtherRepliesStayJson) {
  auto meetings = reply_as_text("list_meetings", args_of("{}"), R"([{"meta":)" + kMeta + R"(,"transcript_available":true}])", {});
  ASSERT_TRUE(meetings);
  // Each column is as wide as its widest cell plus two spaces: "standup" has 7 characters, so
  // "TITLE" is followed by four. The ID column comes last and is not padded.
  EXPECT_EQ(meetings->out,
            "DATE        TIME   TITLE    LENGTH  STATUS    SPEAKERS             ID\n"
            "2026-12-15  09:30  standup  1:15    complete  Ana Ruiz, Speaker 2  mtg-imp-20261228-0502-standup\n");
  EXPECT_EQ(meetings->code, 0);

  // The id "x" plays no part in the text: arguments matter to get_meeting when the reply is null.
  auto detail = reply_as_text("get_meeting", args_of(R"({"id":"x"})"),
                              R"({"meta":)" + kMeta + R"(,"transcript_markdown":"# Transcript\n\n[00:00:00] **Ana Ruiz**: Hello.\n",)"
                              R"("summary_markdown":"# Summary\n\n- Hello.\n","voice_marks":[],"todos":[]})", {});
  ASSERT_TRUE(detail);
  // Both Markdown texts end in a line feed of their own, yet one blank line separates them and one
  // line feed ends the output.
  EXPECT_EQ(detail->out, "standup (2026-12-15 09:30, 1:15, complete)\nspeakers: Ana Ruiz, Speaker 2\n\n"
                         "# Transcript\n\n[00:00:00] **Ana Ruiz**: Hello.\n\n# Summary\n\n- Hello.\n");

  // The second to-do has a null assignee and a null due date, which must read as "nobody" and as
  // the words in dueRaw.
  auto todos = reply_as_text("list_todos", args_of(R"({"category":"open"})"),
                             R"([{"id":"t1","meetingId":"m","meetingTitle":"standup","meetingDate":"2026-12-15",)"
                             R"("text":"Send the numbers","assignee":"Marco","due":"2026-12-18","cluster":"","status":"open"},)"
                             R"({"id":"t2","meetingId":"m","meetingTitle":"standup","meetingDate":"2026-12-15",)"
                             R"("text":"Book the room","assignee":null,"due":null,"dueRaw":"by Tuesday","cluster":"","status":"open"}])",
                             {});
  ASSERT_TRUE(todos);
  EXPECT_EQ(todos->out, "- Send the numbers\n  owner: Marco; due: 2026-12-18; from 'standup' (2026-12-15)\n"
                        "- Book the room\n  owner: nobody; due: by Tuesday; from 'standup' (2026-12-15)\n");
  // The category in the message comes from the arguments, since an empty list cannot tell which
  // one was asked for.
  EXPECT_EQ(reply_as_text("list_todos", args_of(R"({"category":"trash"})"), "[]", {})->out, "no trash to-dos\n");

  auto speakers = reply_as_text("list_speakers", args_of("{}"),
                                R"([{"id":"a","display_name":"Ana Ruiz","color":"","meeting_count":3,"last_seen_date":""},)"
                                R"({"id":"b","display_name":"Bo","color":"","meeting_count":1,"last_seen_date":""}])", {});
  ASSERT_TRUE(speakers);
  // Covers the plural, the singular at exactly 1, and the padding: "Bo" gets 8 spaces to line up
  // with the 8 characters of "Ana Ruiz" plus the gap of two.
  EXPECT_EQ(speakers->out, "Ana Ruiz  3 meetings\nBo        1 meeting\n");
  EXPECT_EQ(reply_as_text("list_people", args_of("{}"), R"([{"id":"p","slug":"ana","name":"Ana","member_count":2}])", {})->out,
            "Ana  2 meetings\n");

  // A command without a renderer gives none, which leaves its reply to be shown as JSON.
  EXPECT_EQ(reply_as_text("get_gate_result", args_of("{}"), R"({"ok":true})", {}), std::nullopt);
  // null is an answer of commands that did their work; only a question about an id is told it found none.
  EXPECT_EQ(reply_as_text("mark_meeting_viewed", args_of(R"({"meetingId":"x"})"), "null", {}), std::nullopt);
  // Three things together make this a miss: a null reply, a command starting with "get_" and a
  // text id in the arguments.
  auto none = reply_as_text("get_meeting", args_of(R"({"id":"nope"})"), "null", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->out, "");
  EXPECT_EQ(none->err, "no meeting 'nope'\n");
  EXPECT_EQ(none->code, 1);
}

TEST(CliText, ARenameThatChangedNothingNamesTheMeetingsSpeakers) {
  Library library;
  const auto args = args_of(R"({"req":{"meeting_id":"mtg-imp-20261228-0502-standup","from":"Speaker 9","to":"Ana","mode":"bulk"}})");
  // All counts are 0 and the names differ, so the meeting is looked up. The lookup's reply has no
  // transcript, which means the names listed come from the front matter alone.
  auto missed = reply_as_text("rename_speaker", args, R"({"transcript":0,"summary":0,"meta":0})", library.lookup());
  ASSERT_TRUE(missed);
  EXPECT_EQ(missed->err, "nothing renamed: meeting 'mtg-imp-20261228-0502-standup' has no speaker 'Speaker 9'; "
                         "its speakers: 'Ana Ruiz', 'Speaker 2'\n");
  EXPECT_EQ(missed->code, 1);
  // The same arguments with counts above 0 now report success: the outcome decides, not the names.
  // The plural applies to the transcript lines, here 2.
  auto done = reply_as_text("rename_speaker", args, R"({"transcript":2,"summary":1,"meta":1})", library.lookup());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "renamed 'Speaker 9' to 'Ana' in meeting 'mtg-imp-20261228-0502-standup': 2 transcript lines, "
                       "1 in the summary, 1 in meta.md\n");
  EXPECT_EQ(done->code, 0);
  // Both names trim to "Bo", so this ends with code 0 before the lookup, and it does not matter
  // that the Library has no meeting "m".
  auto same = reply_as_text("rename_speaker", args_of(R"({"req":{"meeting_id":"m","from":"Bo ","to":" Bo","mode":"bulk"}})"),
                            R"({"transcript":0,"summary":0,"meta":0})", library.lookup());
  EXPECT_EQ(same->code, 0);
  EXPECT_EQ(same->out, "nothing to rename: 'Bo' is the name already\n");
}

TEST(CliText, ACitationNamesItsMeetingsTitleAndRecordedDateOnce) {
  Library library;
  const std::string reply =
      R"({"pivot":"budget","scope_description":"","themes":[{"headline":"Open budget","body":"b","citations":[)"
      R"({"meeting_id":"mtg-imp-20261228-0502-standup","ts_start":5.2,"ts_end":12,"excerpt":"The budget is still open"},)"
      R"({"meeting_id":"mtg-imp-20261228-0502-standup","ts_start":20,"ts_end":25,"excerpt":"before Friday"},)"
      R"({"meeting_id":"mtg-gone","ts_start":1,"ts_end":2,"excerpt":"gone"}]}],)"
      R"("dossier_card":{},"fragments":[],"synthesis":"The **budget** is open.","telemetry":{}})";
  // The two citations of one meeting both carry its title and date. For "mtg-gone" the lookup
  // fails, and its excerpt is still printed, just without a title.
  EXPECT_EQ(recall_as_text(reply, library.lookup()),
            "The budget is open.\n\ncited:\n"
            "  [mtg-imp-20261228-0502-standup 00:00:05-00:00:12] 'standup', recorded 2026-12-15: The budget is still open\n"
            "  [mtg-imp-20261228-0502-standup 00:00:20-00:00:25] 'standup', recorded 2026-12-15: before Friday\n"
            "  [mtg-gone 00:00:01-00:00:02] gone");
  // Three citations but two calls: the second citation is answered from what the first one found.
  EXPECT_EQ(library.asked, (std::vector<std::string>{"get_meeting mtg-imp-20261228-0502-standup", "get_meeting mtg-gone"}));
  EXPECT_EQ(error_as_text("recall_memory", "recall: brain.db not found at /h/brain.db; run rebuild_brain_db first"),
            "the memory is empty: import a recording first; recall: brain.db not found at /h/brain.db; run rebuild_brain_db first");
  // The same words from another command stay as they are, because the hint about an empty memory
  // fits a recall alone.
  EXPECT_EQ(error_as_text("get_meeting", "brain.db not found"), "brain.db not found");
}

}  // namespace
