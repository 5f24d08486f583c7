// The meeting library commands on real folders under a temporary meetings root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "commands/library/meetings.h"
#include "commands/library/todos.h"
#include "commands/library/viewed.h"
#include "log/log.h"
#include "storage/meetings.h"

namespace {

namespace fsys = std::filesystem;
namespace m = commands::meetings;

// Builds complete front matter with one cluster and no speakers. The cluster name carries spaces
// on purpose, to show which results trim it. Whatever is passed as extra lands inside the front
// matter, before the closing marker; body text has to be appended to the returned string.
std::string library_meta(const std::string& id, const std::string& date, const std::string& time, const std::string& status,
                 const std::string& extra = "") {
  return "---\nmeeting_id: " + id + "\ntitle: Title " + id + "\ndate: " + date + "\nstart_time: \"" + time +
         "\"\nduration_seconds: 60\nduration_human: 1m\nspeakers: []\nclusters:\n  - id: cl_a\n    name: \" Alpha \"\n    color: \"#111\"\n"
         "status: " + status + "\nsource: imported\n" + extra + "---\n";
}

// Gives each test an empty meetings root and points the commands at it through an environment
// variable. That variable belongs to the whole process, so these tests must not run in parallel
// threads of one process.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders; the
    // removal that follows clears anything an earlier run left under the same name.
    root_ = fsys::path(::testing::TempDir()) / ("library-" + std::to_string(::getpid()));
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "meetings");
    ::setenv("QUORVANE_MEETING_ROOT", (root_ / "meetings").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(root_);
  }
  fsys::path dir(const std::string& id) { return root_ / "meetings" / id; }
  // Creates the meeting folder on demand and replaces any file of that name. Binary mode keeps
  // line endings and byte counts exactly as given, which the excerpt and rewrite checks rely on.
  void put(const std::string& id, const std::string& file, const std::string& text) {
    fsys::create_directories(dir(id));
    std::ofstream(dir(id) / file, std::ios::binary) << text;
  }
  std::string read(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The parent of "meetings", not the meetings root itself, so tests can place folders beside the
  // root.
  fsys::path root_;
};

TEST_F(Library, ListSortsNewestFirstSkipsBadMetaAndBuildsExcerpts) {
  put("a", "meta.md", library_meta("a", "2026-01-02", "09:00", "processed"));
  // The leading blanks are trimmed before the limit applies, so the expected excerpt is 200 full
  // x's and not 197.
  put("a", "summary.md", "  \n" + std::string(300, 'x') + "\n");
  put("a", "transcript.md", "[00:00:01] **A**: hi\n");
  // The error text goes after the front matter, in the body, where it is expected to be found and
  // trimmed to "boom".
  put("b", "meta.md", library_meta("b", "2026-01-03", "08:00", "failed") + "\n**Pipeline error:**   boom  \n");
  // The unclosed bracket makes the YAML invalid, so this folder must be logged and left out.
  put("c", "meta.md", "---\ntitle: [broken\n---\n");
  put("d", "meta.md", library_meta("d", "", "10:00", "processed"));
  put("e", "meta.md", library_meta("e", "2026-01-02", "10:00", "processed"));
  put("e", "summary.md", std::string(199, 'y') + "\u00e9z");  // byte 200 falls inside "é"
  // Its date is later than all the others, so if hidden folders were listed it would show up near
  // the top.
  put(".hidden", "meta.md", library_meta("h", "2030-01-01", "00:00", "processed"));
  // Created before the call so that the warning logged during it is captured.
  logging::CaptureSink logs;
  auto rows = m::list_meetings();
  std::vector<std::string> order;
  for (const auto& r : rows) order.push_back(r.meta.meeting_id);
  // Meetings "e" and "a" share a date, so their order shows that the start time breaks the tie.
  ASSERT_EQ(order, (std::vector<std::string>{"d", "b", "e", "a"}));  // an empty date sorts first
  EXPECT_TRUE(logs.contains("skipping meeting with bad meta"));
  // Neither a summary nor a failed status, so there is nothing to show.
  EXPECT_EQ(rows[0].summary_excerpt, std::nullopt);
  EXPECT_EQ(rows[1].summary_excerpt, "boom");
  EXPECT_EQ(rows[2].summary_excerpt, std::string(199, 'y') + "\u2026");
  EXPECT_EQ(rows[3].summary_excerpt, std::string(200, 'x') + "\u2026");
  EXPECT_TRUE(rows[3].transcript_available);
  EXPECT_FALSE(rows[2].transcript_available);
  // Exactly at the limit, nothing is cut and no ellipsis is added.
  EXPECT_EQ(m::excerpt(std::string(200, 'x'), 200), std::string(200, 'x'));
}

TEST_F(Library, DetailStatusAndCards) {
  put("a", "meta.md", library_meta("a", "2026-01-02", "09:00", "complete"));
  put("a", "summary.md", "Short summary.");
  put("a", "audio.wav", "RIFF");
  // The first to-do has markup in its text and a known cluster; the second leaves out nearly
  // everything, which exercises the defaults.
  put("a", "todos.md",
      "---\nmeeting_id: a\ntodos:\n  - id: t1\n    text: '**Send** deck'\n    cluster: cl_a\n    source:\n      ts: '00:01'\n"
      "      confidence: 0.5\n  - id: t2\n    text: other\n    status: finished\n---\nbody\n");
  // Its status can be queried, but a meeting still in progress must not produce a card.
  put("b", "meta.md", library_meta("b", "2026-01-05", "09:00", "transcribing"));
  // A folder with a summary but no metadata must not count as a meeting.
  put("nometa", "summary.md", "x");
  put("open", "meta.md", "---\nstatus: complete\n");

  auto d = m::get_meeting("a");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->summary_markdown, "Short summary.");
  EXPECT_EQ(d->transcript_markdown, std::nullopt);
  EXPECT_EQ(d->audio_path, (dir("a") / "audio.wav").string());
  ASSERT_EQ(d->todos.size(), 2u);
  // Compares the whole serialized text, so key names and key order are fixed as well. Missing
  // optional values appear as null, the missing quote as an empty string and the missing flag as
  // false. The bold markers are gone, and the cluster name has lost its spaces.
  EXPECT_EQ(json::write(d->todos[0]),
            R"({"id":"t1","meetingId":"a","meetingTitle":"Title a","meetingDate":"2026-01-02","text":"Send deck",)"
            R"("assignee":null,"due":null,"dueRaw":null,"cluster":"cl_a","clusterName":"Alpha","status":"open",)"
            R"("source":{"ts":"00:01","quote":"","confidence":0.5,"flagged":false}})");
  EXPECT_EQ(d->todos[1].find("clusterName")->is_null(), true);  // "unsorted" names no cluster of the meeting

  logging::CaptureSink logs;
  // Joined to the root, "../meetings/a" and "a/" would reach the real folder "a"; they fail
  // because ids are matched against the listing instead.
  for (const char* id : {"nometa", ".hidden", "../meetings/a", "a/", "", "missing"}) EXPECT_FALSE(m::get_meeting(id)) << id;
  EXPECT_TRUE(logs.contains("get_meeting: no meeting dir matches id"));
  EXPECT_EQ(m::get_meeting_status("a"), types::MeetingStatus::complete);
  EXPECT_EQ(m::get_meeting_status("b"), types::MeetingStatus::transcribing);
  EXPECT_EQ(m::get_meeting_status("open"), std::nullopt);  // front matter never closed
  EXPECT_EQ(m::get_meeting_status("missing"), std::nullopt);

  // Six speakers overflow the four-name limit, and the later date should put this card ahead of
  // "a" although it was written last.
  put("c", "meta.md",
        "---\nmeeting_id: c\ntitle: C\ndate: 2026-02-01\nstart_time: \"1\"\nduration_seconds: 5\nduration_human: 5s\nsource: x\nclusters: []\nstatus: processed\n"
        "speakers:\n" + [] {
          std::string s;
          for (int i = 1; i <= 6; ++i) s += "  - id: s" + std::to_string(i) + "\n    display_name: P" + std::to_string(i) + "\n    color: red\n";
          return s;
        }() + "---\n");
  auto cards = m::list_meetings_for_galaxy_impl();
  ASSERT_EQ(cards.size(), 2u);  // b is still transcribing
  EXPECT_EQ(cards[0].meeting_id, "c");
  EXPECT_EQ(cards[0].attendees, (std::vector<std::string>{"P1", "P2", "P3", "P4", "+ 2 more"}));
  EXPECT_EQ(cards[0].summary_excerpt, std::nullopt);
  // The card keeps the label's spaces, unlike the to-do row above.
  EXPECT_EQ(cards[1].cluster_labels, (std::vector<std::string>{" Alpha "}));
  EXPECT_EQ(cards[1].summary_excerpt, "Short summary.");
}

// Each bad id is stopped at a particular check, and the exact message shows which one. The order
// of the cases follows the order of the checks, from the shape of the id to the missing meta.md.
TEST_F(Library, DeleteIsGuarded) {
  const fsys::path meetings = root_ / "meetings";
  put("a", "meta.md", library_meta("a", "2026-01-02", "09:00", "complete"));
  put("nometa", "x.txt", "x");
  std::ofstream(meetings / "plain") << "x";
  fsys::create_directories(root_ / "outside");
  // Having a meta.md, this folder would pass the final check, so only the comparison with the root
  // can save it from deletion through the link.
  std::ofstream(root_ / "outside" / "meta.md") << "---\n---\n";
  fsys::create_directory_symlink(root_ / "outside", meetings / "link");
  // Shares the leading text "meetings" with the root but is a different folder.
  fsys::create_directories(root_ / "meetings2" / "z");
  std::ofstream(root_ / "meetings2" / "z" / "meta.md") << "---\n---\n";

  // The temporary directory may itself be reached through a link, so expected messages must use
  // the resolved path, as the command does.
  const std::string canon_root = fsys::canonical(meetings).string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "invalid meeting id: "},
      {".", "invalid meeting id: ."},
      {"..", "invalid meeting id: .."},
      {"a/b", "invalid meeting id: a/b"},
      {"a\\b", "invalid meeting id: a\\b"},
      {"missing", "meeting not found: missing"},
      {"plain", "meeting path is not a directory: " + (meetings / "plain").string()},
      {"link", "refusing to delete " + fsys::canonical(root_ / "outside").string() + ": resolved outside meetings root " + canon_root},
      {"nometa", "refusing to delete " + canon_root + "/nometa: no meta.md (not a meeting dir)"},
  };
  for (const auto& [id, want] : cases) EXPECT_EQ(m::delete_meeting(id).error(), want) << id;
  // The refused link must leave its destination untouched, not merely return an error.
  EXPECT_TRUE(fsys::exists(root_ / "outside" / "meta.md"));
  // The joined path would lead to an existing folder with a meta.md, yet the slash in the id is
  // refused before any path is built.
  EXPECT_EQ(m::delete_meeting_dir(meetings, "../meetings2/z").error(), "invalid meeting id: ../meetings2/z");

  // A root given through a link still compares resolved paths.
  fsys::create_directory_symlink(meetings, root_ / "root-link");
  // Both the root and the target resolve to the real meetings folder, so the deletion is allowed
  // and removes "a" while the root stays.
  EXPECT_TRUE(m::delete_meeting_dir(root_ / "root-link", "a").has_value());
  EXPECT_FALSE(fsys::exists(meetings / "a"));
  EXPECT_TRUE(fsys::exists(meetings));
}

TEST(ViewedAt, StampAndClearKeepEveryOtherByte) {
  using commands::viewed::clear_viewed_at;
  using commands::viewed::stamp_viewed_at;
  const std::string stamp = "2026-03-14T09:30:12+01:00";
  // The cases cover where the stamp goes and what counts as not yet viewed. An absent key is added
  // just before the closing marker, with the file's own line ending. An empty value, "~", "NULL"
  // or a bare comment counts as null and is replaced. An indented key belongs to another mapping
  // and is left alone, and a real date is never overwritten.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"---\r\ntitle: x\r\n---\r\nbody\r\n", "---\r\ntitle: x\r\nviewed_at: " + stamp + "\r\n---\r\nbody\r\n"},
      {"\n---\ntitle: x\nviewed_at: ~\n---\n", "\n---\ntitle: x\nviewed_at: " + stamp + "\n---\n"},
      {"---\nviewed_at:\n---\n", "---\nviewed_at: " + stamp + "\n---\n"},
      {"---\nviewed_at: NULL  # later\n---\n", "---\nviewed_at: " + stamp + "\n---\n"},
      {"---\nviewed_at: # none yet\n---\n", "---\nviewed_at: " + stamp + "\n---\n"},
      {"---\nnested:\n  viewed_at: x\n---\n", "---\nnested:\n  viewed_at: x\nviewed_at: " + stamp + "\n---\n"},
      {"---\nviewed_at: 2025-01-01T00:00:00Z\n---\n", "(unchanged)"},
      {"", "meta.md: no frontmatter opener `---` found"},
      {"---\ntitle: x\n", "meta.md: frontmatter never closed (missing trailing `---`)"},
  };
  for (const auto& [in, want] : cases) {
    auto r = stamp_viewed_at(in, stamp);
    // The result has three outcomes: new text, success with nothing to change, or an error. The
    // placeholder lets all three be compared as one string.
    EXPECT_EQ(r ? r->value_or("(unchanged)") : r.error(), want) << in;
  }
  // Clearing writes null and keeps the key and its line ending. An already null value, or text
  // without front matter, gives nullopt because there is nothing to write.
  EXPECT_EQ(clear_viewed_at("---\r\nviewed_at: 2025-01-01\r\n---\r\n"), "---\r\nviewed_at: null\r\n---\r\n");
  EXPECT_EQ(clear_viewed_at("---\nviewed_at: ~\n---\n"), std::nullopt);
  EXPECT_EQ(clear_viewed_at("viewed_at: 2025\n"), std::nullopt);
}

TEST_F(Library, MarkViewedStampsOnceAndRejectsBadIds) {
  put("a", "meta.md", library_meta("a", "2026-01-02", "09:00", "complete") + "body\n");
  ASSERT_TRUE(commands::viewed::mark_meeting_viewed("a").has_value());
  const std::string once = read(dir("a") / "meta.md");
  // Checks only the start of the year, since the stamp comes from the current time.
  EXPECT_NE(once.find("viewed_at: 20"), std::string::npos);
  ASSERT_TRUE(commands::viewed::mark_meeting_viewed("a").has_value());
  // The second call must leave the file identical, so the first viewing time survives later ones.
  EXPECT_EQ(read(dir("a") / "meta.md"), once);
  // Two dots anywhere make the id invalid, whereas a backslash passes that check and is reported
  // as a missing folder.
  EXPECT_EQ(commands::viewed::mark_meeting_viewed("a..b").error(), "invalid meeting_id: a..b");
  EXPECT_EQ(commands::viewed::mark_meeting_viewed("x\\y").error(),
            "meeting dir not found: " + (root_ / "meetings" / "x\\y").string());
  // Used only for its side effect: the folder now exists but has no meta.md.
  put("nometa", "x", "");
  EXPECT_EQ(commands::viewed::mark_meeting_viewed("nometa").error(), "meta.md missing: " + (dir("nometa") / "meta.md").string());
}

TEST_F(Library, TodoListUpdateAndPurge) {
  namespace t = commands::todos;
  put("a", "meta.md", library_meta("a", "2026-01-02", "09:00", "complete"));
  // The creation times are chosen for sorting: t2 is a day later, t1 and t3 are equal, and t4 has
  // none. The keys "keep" and "extra" are there to prove that a rewrite preserves fields the code
  // does not know, and the top-level keys are out of order so that reordering shows.
  put("a", "todos.md",
      "---\ntodos:\n  - id: t1\n    text: Send the deck\n    assignee: Ana\n    due_raw: next Friday\n    due: '2026-01-09'\n"
      "    created_at: '2025-03-01T10:00:00+01:00'\n    keep: me\n  - id: t2\n    text: Second\n"
      "    created_at: '2025-03-02T10:00:00+01:00'\n  - id: t3\n    text: Third\n    created_at: '2025-03-01T10:00:00+01:00'\n"
      "  - id: t4\n    text: Fourth\ninput_hash: abc\nmeeting_id: a\nextra: 1\n---\nold body\n");
  put("broken", "meta.md", "nope");
  put("broken", "todos.md", "---\nmeeting_id: broken\ntodos:\n  - id: x\n---\n");

  // Category names are case-sensitive, so "Open" is rejected.
  EXPECT_EQ(t::list_todos_impl("Open", root_ / "meetings").error(),
            "invalid category: \"Open\" (expected one of [\"open\", \"finished\", \"archive\", \"others\", \"trash\"])");
  auto rows = t::list_todos_impl("open", root_ / "meetings");
  ASSERT_TRUE(rows.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // Newest first, with equal times kept in file order and a missing time last. The broken folder
  // contributes no rows and does not make the call fail.
  EXPECT_EQ(ids, (std::vector<std::string>{"t2", "t1", "t3", "t4"}));

  EXPECT_EQ(t::update_todo_status("t9", "a", "open").error(), "todo id \"t9\" not found in " + (dir("a") / "todos.md").string());
  EXPECT_EQ(t::update_todo_status("t1", "../a", "open").error(), "todos.md missing: " + (root_ / "meetings" / "../a" / "todos.md").string());
  EXPECT_EQ(t::update_todo_status("t1", "a", "done").error().substr(0, 26), "invalid new_status: \"done\"");
  ASSERT_TRUE(t::update_todo_status("t1", "a", "finished").has_value());
  const std::string text = read(dir("a") / "todos.md");
  // The rewrite moves the known keys to the front in a fixed order; "extra" follows them.
  EXPECT_TRUE(text.starts_with("---\nmeeting_id: a\ninput_hash: abc\ntodos:\n")) << text;
  // A generated list now comes directly after the front matter. The finished item is ticked, and
  // the due text is the original wording, "next Friday", not the date.
  EXPECT_NE(text.find("extra: 1\n---\n\n## \u2753 Todo List\n\n- [x] Ana: Send the deck \u2014 due next Friday\n- [ ] Second\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("keep: me"), std::string::npos);
  // Setting a status other than trash writes an explicit null for the trash time.
  EXPECT_NE(text.find("trashed_at: null"), std::string::npos);

  // Purge: 31 days ago goes, 29 days ago stays, a missing or bad stamp stays, an old stamp on an
  // open to-do stays.
  auto ago = [](int days) {
    // Counts days as 86400 seconds and formats in UTC, so a daylight saving change cannot shift a
    // stamp across the limit.
    const std::time_t tt = std::time(nullptr) - days * 86400;
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return std::string(buf);
  };
  put("p", "meta.md", library_meta("p", "2026-01-02", "09:00", "complete"));
  put("p", "todos.md",
      "---\nmeeting_id: p\ntodos:\n  - {id: old, status: trash, trashed_at: '" + ago(31) + "'}\n"
      "  - {id: new, status: trash, trashed_at: '" + ago(29) + "'}\n  - {id: none, status: trash}\n"
      "  - {id: bad, status: trash, trashed_at: 'last week'}\n  - {id: back, status: open, trashed_at: '2000-01-01T00:00:00Z'}\n---\n");
  // One file without front matter must be logged and passed over while the purge carries on with
  // the rest.
  put("nofm", "todos.md", "no front matter\n");
  logging::CaptureSink logs;
  EXPECT_EQ(t::purge_old_trash(30), 1u);
  EXPECT_TRUE(logs.contains("purge_old_trash: skipping unparseable file"));
  // Read back from disk, so this checks the saved file and not just the returned count.
  const std::string purged = read(dir("p") / "todos.md");
  EXPECT_EQ(purged.find("id: old"), std::string::npos);
  for (const char* kept : {"id: new", "id: none", "id: bad", "id: back"}) EXPECT_NE(purged.find(kept), std::string::npos) << kept;
  EXPECT_EQ(t::purge_old_trash(0), 1u);                  // the one trashed 29 days ago is in the past
  EXPECT_EQ(t::purge_old_trash(4294967295u), 0u);        // a huge retention saturates, removes nothing
}

TEST(TodoValues, Rfc3339) {
  using commands::todos::parse_rfc3339;
  EXPECT_EQ(parse_rfc3339("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(parse_rfc3339("1970-01-01T01:00:00+01:00"), 0);
  // A negative offset lies behind UTC, so half an hour is added: 951782400 is midnight UTC on that
  // leap day, plus 1800 seconds. The fraction is dropped.
  EXPECT_EQ(parse_rfc3339("2000-02-29T00:00:00.123-00:30"), 951782400 + 1800);
  // In turn: empty text, month 13, a space in place of "T", no offset, and an offset without its
  // colon.
  for (std::string_view bad : {"", "2025-13-01T00:00:00Z", "2025-01-01 00:00:00Z", "2025-01-01T00:00:00", "2025-01-01T00:00:00+0100"})
    EXPECT_EQ(parse_rfc3339(bad), std::nullopt) << bad;
  const std::string now = commands::todos::local_rfc3339_now();
  EXPECT_TRUE(parse_rfc3339(now).has_value()) << now;
  // Local stamps must carry a numeric offset, even where it is zero.
  EXPECT_EQ(now.find('Z'), std::string::npos);
}

}  // namespace
