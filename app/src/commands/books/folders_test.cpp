// Folders on a temporary library: cluster pages under index/clusters, membership in meta.md, the
// filing run through the mordane stand-in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>
#include <thread>

#include "commands/books/cluster_index.h"
#include "commands/books/folders.h"
#include "testing/commands/test_library.h"
#include "log/log.h"
#include "memory/recall.h"
#include "testing/memory/recall_test_corpus.h"
#include "storage/meetings.h"

namespace {

namespace fsys = std::filesystem;
namespace f = commands::folders;
using commands::testing::put;
using commands::testing::slurp;

// Drives the folder commands by their JSON names against a temporary library and checks both the
// replies and the files left on disk. Each test builds its meetings with folder_meta and put, runs
// commands through call or error_of, then reads pages and meta.md back as raw text or through the
// storage reader. Filing runs on a background thread, so those tests wait by polling the page or
// by listening for the event. The last test adds a memory index, to show when it decides a preview
// and when the keywords do.
std::string folder_meta(const std::string& title, const std::string& date, const std::string& clusters = "clusters: []\n",
                 const std::string& tail = "status: processed\n") {
  // clusters and tail are pasted in as raw lines, so each must bring its own closing newline. A
  // test can pass an empty clusters and put the key in tail to move it below status.
  return "---\nmeeting_id: m\ntitle: " + title + "\ndate: " + date +
         "\nstart_time: \"10:00\"\nduration_seconds: 60\nduration_human: 1m\nspeakers: []\n" + clusters + tail + "source: imported\n---\nbody\n";
}

class Folders : public commands::testing::Library {
 protected:
  fsys::path pages() { return home / "Tovrin" / "index" / "clusters"; }
  // The environment belongs to the whole process, and a failed ASSERT leaves a test early, so the
  // sidecar path is cleared here rather than at the end of each test.
  void TearDown() override {
    ::unsetenv("QUORVANE_MORDANE_CLI");
    Library::TearDown();
  }
};

TEST_F(Folders, CreateAllocatesIdsAndReturnsTheSameFolderByName) {
  auto r = call("create_folder", R"({"name":"  Client Calls! ","prompt":"","color":"","applyToAll":false})");
  ASSERT_TRUE(r.ok) << r.json;
  // The name is trimmed but keeps its punctuation, while the id drops it; an empty color becomes
  // the default. The exact string also pins the field order of the record.
  EXPECT_EQ(r.json, R"({"id":"cl_client_calls","name":"Client Calls!","color":"#7B9DB8","prompt":"","meeting_count":0,)"
                    R"("last_active_date":"","is_stale":false,"backfill_status":"","backfill_error":""})");
  const std::string page = slurp(pages() / "cl_client_calls.md");
  EXPECT_TRUE(page.starts_with("---\nkind: folder\nid: cl_client_calls\nname: \"Client Calls!\"\ncolor: \"#7B9DB8\"\n"
                               "description: \"\"\naliases: []\ncreated: \"")) << page;
  EXPECT_TRUE(page.ends_with("centroid_version: \"\"\n---\n# Optional notes (user-editable, free-form)\n")) << page;
  // The unchanged write time shows that the second create returns the existing folder without
  // writing: prompt "x" and color "red" are dropped.
  const auto before = fsys::last_write_time(pages() / "cl_client_calls.md");
  ASSERT_TRUE(call("create_folder", R"({"name":"Client Calls!","prompt":"x","color":"red","applyToAll":false})").ok);
  EXPECT_EQ(fsys::last_write_time(pages() / "cl_client_calls.md"), before);
  // Names are compared with case, so this is a new folder. Its id would also be cl_client_calls,
  // which is taken, hence the suffix _2.
  r = call("create_folder", R"({"name":"client calls","prompt":"","color":"","applyToAll":false})");
  EXPECT_NE(r.json.find(R"("id":"cl_client_calls_2")"), std::string::npos) << r.json;
  // Pages of another kind share the directory and the ids. The topic named X is not returned as a
  // folder, but it holds cl_x, so the new folder gets cl_x_2.
  put(pages() / "cl_x.md", "---\nkind: topic\nid: cl_x\nname: X\ncolor: \"\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 0\n---\n");
  EXPECT_NE(call("create_folder", R"({"name":"X","prompt":"","color":"","applyToAll":false})").json.find(R"("id":"cl_x_2")"), std::string::npos);
  // No character of "!!!" survives into an id, so the fallback cl_folder is used.
  EXPECT_NE(call("create_folder", R"({"name":"!!!","prompt":"","color":"","applyToAll":false})").json.find(R"("id":"cl_folder")"), std::string::npos);
  // Blanks only: no filing run, the prompt line keeps the blanks.
  r = call("create_folder", R"({"name":"Blank","prompt":"  ","color":"","applyToAll":true})");
  EXPECT_NE(r.json.find(R"("backfill_status":"")"), std::string::npos) << r.json;
  EXPECT_NE(slurp(pages() / "cl_blank.md").find("prompt: \"  \"\n"), std::string::npos);
  EXPECT_EQ(error_of("create_folder", R"({"name":" ","prompt":"","color":"","applyToAll":false})"), "folder name must not be empty");
  // Reading a page and rendering it again must give the same bytes, or a rewrite that changes one
  // field would disturb the rest.
  auto back = commands::cluster_index::read_cluster_frontmatter(pages() / "cl_client_calls.md");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(commands::cluster_index::render_cluster_frontmatter(*back), page);
}

TEST_F(Folders, ListCountsMembersOrdersByLastActivityAndStaleness) {
  ASSERT_TRUE(call("create_folder", R"({"name":"Old","prompt":"","color":"","applyToAll":false})").ok);
  ASSERT_TRUE(call("create_folder", R"({"name":"New","prompt":"","color":"","applyToAll":false})").ok);
  ASSERT_TRUE(call("create_folder", R"({"name":"Empty","prompt":"","color":"","applyToAll":false})").ok);
  ASSERT_TRUE(call("create_folder", R"({"name":"Also new","prompt":"","color":"","applyToAll":false})").ok);
  auto entry = [](const std::string& id) { return "  - id: " + id + "\n    name: n\n    color: c\n"; };
  put(root / "a" / "meta.md", folder_meta("A", "2025-12-31", "clusters:\n" + entry("cl_old")));
  put(root / "b" / "meta.md", folder_meta("B", "2026-03-01", "clusters:\n" + entry("cl_new") + entry("cl_also_new")));
  put(root / "c" / "meta.md", folder_meta("C", "2020-01-01", "clusters:\n" + entry("cl_new")));
  auto v = json::parse(call("list_folders").json);
  ASSERT_TRUE(v && v->is_array());
  std::vector<std::string> ids;
  for (const auto& e : v->as_array()) ids.push_back(e.find("id")->as_string());
  // cl_new and cl_also_new tie on 2026-03-01, and the tie puts "Also new" first although it was
  // created later. The folder without meetings has an empty date and sorts last.
  EXPECT_EQ(ids, (std::vector<std::string>{"cl_also_new", "cl_new", "cl_old", "cl_empty"}));
  // cl_new is listed in b and c, so it counts 2. Its date is the newest of the two, not the
  // 2020-01-01 of c.
  EXPECT_EQ(v->as_array()[1].find("meeting_count")->as_uint(), 2u);
  EXPECT_EQ(v->as_array()[1].find("last_active_date")->as_string(), "2026-03-01");

  // The dereference relies on today_ymd giving a date that days_from_ymd can parse.
  const auto today = *f::days_from_ymd(f::today_ymd());
  // January, February and March 2025 have 31 + 28 + 31 = 90 days, so this pair sits on the limit
  // and the next line is one day past it.
  EXPECT_FALSE(f::is_stale("2025-01-01", "2025-04-01"));  // exactly 90 days
  EXPECT_TRUE(f::is_stale("2025-01-01", "2025-04-02"));
  // A folder with no meetings has no last date and must not show as stale; the impossible month 13
  // below is treated the same way.
  EXPECT_FALSE(f::is_stale("", "2025-04-02"));
  EXPECT_FALSE(f::is_stale("2025-13-01", "2025-04-02"));
  EXPECT_EQ(f::days_from_ymd("1970-01-01"), 0);
  EXPECT_EQ(f::days_from_ymd("+1970-01-02"), 1);
  EXPECT_FALSE(f::days_from_ymd("1970-01"));
  EXPECT_FALSE(f::days_from_ymd("1970-01-01x"));
  // Day 19000 falls in January 2022, a plain lower bound for a clock that is set.
  EXPECT_GT(today, 19000);
}

TEST_F(Folders, AssignAndUnassignEditOnlyTheClustersList) {
  ASSERT_TRUE(call("create_folder", R"({"name":"Work: \"x\"","prompt":"","color":"","applyToAll":false})").ok);
  // The file has CRLF line ends, and its second entry, cl_work_x_2, begins with the id about to be
  // filed. A prefix comparison would take the meeting as already filed.
  put(root / "m1" / "meta.md",
      "---\r\nmeeting_id: m\r\ntitle: T\r\ndate: 2025-01-01\r\nstart_time: \"10:00\"\r\nduration_seconds: 60\r\nduration_human: 1m\r\n"
      "speakers: []\r\nclusters:\r\n  - id: cl_a\r\n    name: A\r\n  - id: cl_work_x_2\r\n    name: B\r\nstatus: processed\r\nsource: imported\r\n---\r\nbody\r\n");
  ASSERT_TRUE(call("assign_note_to_folder", R"({"meetingId":"m1","folderId":"cl_work_x"})").ok);
  const std::string filed = slurp(root / "m1" / "meta.md");
  // The new entry goes after the last one and before the next key. The name holds a colon and
  // quotes, so it has to be written quoted and escaped.
  EXPECT_NE(filed.find("    name: B\n  - id: cl_work_x\n    name: \"Work: \\\"x\\\"\"\n    color: \"#7B9DB8\"\nstatus: processed\n"),
            std::string::npos) << filed;
  // The edit leaves LF line ends throughout, in the body as well as in the front matter.
  EXPECT_EQ(filed.find('\r'), std::string::npos);
  auto meta_back = storage::meetings::read_meta(root / "m1");
  ASSERT_TRUE(meta_back) << meta_back.error();
  EXPECT_EQ(meta_back->clusters.size(), 3u);
  // The reader undoes the escaping, so the name comes back as it was typed.
  EXPECT_EQ(meta_back->clusters[2].name, "Work: \"x\"");
  const auto before = fsys::last_write_time(root / "m1" / "meta.md");
  ASSERT_TRUE(call("assign_note_to_folder", R"({"meetingId":"m1","folderId":"cl_work_x"})").ok);  // already filed
  EXPECT_EQ(fsys::last_write_time(root / "m1" / "meta.md"), before);

  // clusters as the last key: the entry goes before the closing line.
  put(root / "m2" / "meta.md", folder_meta("T2", "2025-01-01", "", "status: processed\nclusters:\n"));
  ASSERT_TRUE(call("assign_note_to_folder", R"({"meetingId":"m2","folderId":"cl_work_x"})").ok);
  // A bare "clusters:" with no entries is a valid place to file: the entry lands on the line right
  // below it.
  EXPECT_NE(slurp(root / "m2" / "meta.md").find("clusters:\n  - id: cl_work_x\n"), std::string::npos) << slurp(root / "m2" / "meta.md");

  EXPECT_EQ(error_of("assign_note_to_folder", R"({"meetingId":"m9","folderId":"cl_work_x"})"), "meeting not found: m9");
  // An id shaped like a relative path gets the same answer as an id that has no page.
  for (const char* bad : {"../x", "cl_none"})
    EXPECT_EQ(error_of("assign_note_to_folder", std::string(R"({"meetingId":"m1","folderId":")") + bad + R"("})"),
              std::string("folder not found: ") + bad);
  // Folder x does not exist either, so this message shows that the blank meeting id is checked
  // first.
  EXPECT_EQ(error_of("assign_note_to_folder", R"({"meetingId":" ","folderId":"x"})"), "meeting_id must not be empty");

  ASSERT_TRUE(call("unassign_note_from_folder", R"({"meetingId":"m1","folderId":"cl_work_x"})").ok);
  const std::string un = slurp(root / "m1" / "meta.md");
  // All three lines of the cl_work_x entry go, and cl_work_x_2 stays, so removal compares whole
  // ids too.
  EXPECT_NE(un.find("clusters:\n  - id: cl_a\n    name: A\n  - id: cl_work_x_2\n    name: B\nstatus: processed\n"), std::string::npos) << un;
  // Taking out an entry that is not there succeeds and leaves the file unwritten.
  const auto t = fsys::last_write_time(root / "m1" / "meta.md");
  ASSERT_TRUE(call("unassign_note_from_folder", R"({"meetingId":"m1","folderId":"cl_work_x"})").ok);
  EXPECT_EQ(fsys::last_write_time(root / "m1" / "meta.md"), t);
}

TEST_F(Folders, DeletePromptAndPreview) {
  ASSERT_TRUE(call("create_folder", R"({"name":"Budget","prompt":"budget meetings","color":"","applyToAll":false})").ok);
  put(root / "m1" / "meta.md", folder_meta("Budget meeting", "2025-01-01", "clusters:\n  - id: cl_budget\n    name: Budget\n"));
  put(root / "m2" / "meta.md", folder_meta("Other", "2025-01-02"));
  put(root / "m2" / "summary.md", "We spoke of GAS prices.");
  put(root / "m3" / "meta.md", folder_meta("Third", "2025-01-03"));
  put(root / "m3" / "summary.md", "the budget review");
  // The plural in the prompt still finds "Budget meeting" in the title of m1. total counts the
  // meetings of the library, matched or not.
  EXPECT_EQ(call("preview_folder_matches", R"({"prompt":"meetings"})").json,
            R"({"count":1,"total":3,"sample":[{"meeting_id":"m1","title":"Budget meeting"}]})");
  // m1 matches by its title and m3 by its summary. Only the first 21 characters are compared,
  // which leaves the sample out of the check.
  EXPECT_EQ(call("preview_folder_matches", R"({"prompt":"budget"})").json.substr(0, 21), R"({"count":2,"total":3,)");
  EXPECT_EQ(call("preview_folder_matches", R"({"prompt":"gas"})").json.substr(0, 10), R"({"count":0)");  // only "gas" lower-cased is searched in the summary as written

  ASSERT_TRUE(call("update_folder_prompt", R"({"folderId":"cl_budget","prompt":""})").ok);
  // An empty prompt removes the key from the page, whereas a prompt of blanks given at creation is
  // kept as written.
  EXPECT_EQ(slurp(pages() / "cl_budget.md").find("prompt:"), std::string::npos);
  // A topic page lies in the same directory, so changing a prompt and deleting must both check the
  // kind before touching the file.
  put(pages() / "cl_topic.md", "---\nkind: topic\nid: cl_topic\nname: T\ncolor: \"\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 0\n---\n");
  EXPECT_EQ(error_of("update_folder_prompt", R"({"folderId":"cl_topic","prompt":"x"})"), "cl_topic is not a folder (kind: topic)");
  EXPECT_EQ(error_of("delete_folder", R"({"folderId":"cl_topic"})"), "cl_topic is not a folder (kind: topic)");
  EXPECT_TRUE(fsys::exists(pages() / "cl_topic.md"));

  ASSERT_TRUE(call("delete_folder", R"({"folderId":"cl_budget"})").ok);
  EXPECT_FALSE(fsys::exists(pages() / "cl_budget.md"));
  // Deleting removes the page and also the entries that point to it, so no meeting keeps a
  // reference to a missing folder.
  EXPECT_TRUE(storage::meetings::read_meta(root / "m1")->clusters.empty());
  // The page already gone: the sweep still runs.
  put(root / "m4" / "meta.md", folder_meta("Four", "2025-01-04", "clusters:\n  - id: cl_gone\n    name: G\n\n  - id: cl_keep\n    name: K\n"));
  ASSERT_TRUE(call("delete_folder", R"({"folderId":"cl_gone"})").ok);
  auto m4 = storage::meetings::read_meta(root / "m4");
  ASSERT_TRUE(m4);
  ASSERT_EQ(m4->clusters.size(), 1u);
  // The blank line between the two entries neither ends the list early nor takes cl_keep away with
  // its neighbour.
  EXPECT_EQ(m4->clusters[0].id, "cl_keep");
}

TEST_F(Folders, FilingRunFilesMatchingMeetingsThroughTheSidecar) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  put(root / "m1" / "meta.md", folder_meta("Quarterly budget", "2025-01-01"));
  put(root / "m2" / "meta.md", folder_meta("Standup", "2025-01-02"));
  auto r = call("create_folder", R"({"name":"Money","prompt":"budget","color":"#123","applyToAll":true})");
  ASSERT_TRUE(r.ok) << r.json;
  // The reply is built before the filing run ends, so it says "pending" whatever the outcome will
  // be.
  EXPECT_NE(r.json.find(R"("backfill_status":"pending")"), std::string::npos) << r.json;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The final status is written after the sidecar has finished, so once "complete" is on the page
  // the meetings below can be read. The deadline keeps a stuck run from hanging the test.
  while (slurp(pages() / "cl_money.md").find("backfill_status: complete") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(slurp(pages() / "cl_money.md").find("backfill_status: complete\nbackfill_error: \"\"\n"), std::string::npos);
  EXPECT_EQ(storage::meetings::read_meta(root / "m1")->clusters.size(), 1u);
  EXPECT_TRUE(storage::meetings::read_meta(root / "m2")->clusters.empty());
  EXPECT_EQ(f::assign_folder_notes_sync("cl_money", "budget"), 1u);  // filed again: the stand-in still reports it

  // A sidecar that fails, or prints garbage.
  ::setenv("MORDANE_STANDIN_FAIL_EXIT", "4", 1);
  // The direct call does the sidecar step on this thread, so the result can be checked without
  // waiting.
  auto failed = f::assign_folder_notes_sync("cl_money", "budget");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("assign-folder-notes exited 4: ")) << failed.error();
  ::unsetenv("MORDANE_STANDIN_FAIL_EXIT");
  ::setenv("MORDANE_STANDIN_BAD_OUTPUT", "garbage", 1);
  // Comparing with 0u holds only if there is a value: output that cannot be read means nothing
  // filed, not a failure.
  EXPECT_EQ(f::assign_folder_notes_sync("cl_money", "budget"), 0u);
  ::unsetenv("MORDANE_STANDIN_BAD_OUTPUT");
  ::setenv("QUORVANE_MORDANE_CLI", (base / "missing").c_str(), 1);
  EXPECT_EQ(f::assign_folder_notes_sync("cl_money", "budget").error(), "mordane binary not found (bundled sidecar + dev build both missing)");
}

// The filing thread tells the front end when it is done, whatever the outcome; a sidecar that
// cannot be found leaves the folder in place with a retryable "failed" and its error class.
TEST_F(Folders, FilingRunEndsWithOneEventAndAStatusOnThePage) {
  // mu guards filed, which the listener fills, possibly from the filing thread. The listener holds
  // these locals by reference, so the event of each run started here is taken before the test
  // returns.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> filed;
  the_app().handle().listen("folder_notes_filed", [&](const shell::Event& e) {
    std::lock_guard lock(mu);
    filed.push_back(e.payload);
    cv.notify_all();
  });
  // Takes the oldest event. The predicate also covers an event that arrived before the wait began,
  // and after a timeout an empty string comes back, so the caller's comparison fails instead of
  // reading an empty vector.
  auto next_event = [&] {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !filed.empty(); }));
    std::string e = filed.empty() ? std::string() : filed.front();
    if (!filed.empty()) filed.erase(filed.begin());
    return e;
  };
  put(root / "m1" / "meta.md", folder_meta("Quarterly budget", "2025-01-01"));
  logging::CaptureSink logs;
  ::setenv("QUORVANE_MORDANE_CLI", (base / "missing").c_str(), 1);
  ASSERT_TRUE(call("create_folder", R"({"name":"Money","prompt":"budget","color":"#123","applyToAll":true})").ok);
  EXPECT_EQ(next_event(), R"({"folderId":"cl_money","assigned":0,"backfillStatus":"failed","backfillError":"engine_unavailable"})");
  // The status is on the page before the event is sent, so no polling is needed here.
  EXPECT_NE(slurp(pages() / "cl_money.md").find("backfill_status: failed\nbackfill_error: \"engine_unavailable\"\n"), std::string::npos)
      << slurp(pages() / "cl_money.md");
  EXPECT_TRUE(logs.contains("create_folder: background note filing failed (folder still created; retryable state persisted)"));
  // This line is logged for the failed run as well: it marks the end of the run, not its success.
  EXPECT_TRUE(logs.contains("create_folder: background filing complete (REQ-471 / I-005)"));
  EXPECT_TRUE(storage::meetings::read_meta(root / "m1")->clusters.empty());

  // No note matches: filed none, complete, no error.
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  ASSERT_TRUE(call("create_folder", R"({"name":"Travel","prompt":"flights","color":"#456","applyToAll":true})").ok);
  EXPECT_EQ(next_event(), R"({"folderId":"cl_travel","assigned":0,"backfillStatus":"complete","backfillError":""})");
}

}  // namespace

namespace {

// With brain.db the memory decides: a prompt that is a passage of one meeting previews that
// meeting although no title or summary holds its words; a damaged brain.db falls back to the
// keywords without failing.
TEST_F(Folders, PreviewAsksTheMemoryFirst) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  ::unsetenv("QUORVANE_MEMORY_ROOT");
  auto embed = ::memory::recall::sidecar_deps().make_embedder();
  ASSERT_TRUE(embed) << embed.error();
  const fsys::path brain_db = home / "Library" / "Application Support" / "Quorvane" / "brain.db";
  ::memory::testing::build_corpus(home / "Quorvane" / "memory", brain_db, *embed,
                                [](const std::string&) -> std::expected<std::string, std::string> { return "A theme."; });
  // Every corpus meeting gets the same title, "Alpha", which shares no word with the prompts, so a
  // match on one of them cannot come from its title.
  for (const auto& m : ::memory::testing::corpus_meetings()) put(root / m.id / "meta.md", folder_meta("Alpha", m.date));
  // This meeting is in the library but not in the index, so only the keywords can find it. It
  // brings the total to 4.
  put(root / "other" / "meta.md", folder_meta("Hiring plan", "2024-05-09"));

  // The prompt is one indexed passage of the design meeting, word for word: a hit near 1. Its first
  // sentence alone would score about 0.6, a filing candidate but no preview match.
  const std::string sentence =
      R"({"prompt":"The mobile app needs offline sync. Dark mode ships next sprint. Push notifications slipped to July."})";
  auto r = call("preview_folder_matches", sentence);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"count":1,"total":4,"sample":[{"meeting_id":"20240503-1400-k7a-design","title":"Alpha"}]})");
  // No confident hit for the words of a title: the keywords decide.
  EXPECT_EQ(call("preview_folder_matches", R"({"prompt":"hiring"})").json,
            R"({"count":1,"total":4,"sample":[{"meeting_id":"other","title":"Hiring plan"}]})");

  // A damaged brain.db: the query fails, the keywords answer (none here).
  fsys::remove(brain_db.string() + "-wal");
  fsys::remove(brain_db.string() + "-shm");
  // The -wal and -shm files are removed first because SQLite keeps recent writes in them; left
  // beside the overwritten file, they could take part in opening it.
  put(brain_db, "this is not a database");
  // The same prompt that matched before now finds nothing, which shows that the earlier hit came
  // from the memory. The reply is still a normal preview with the full total.
  EXPECT_EQ(call("preview_folder_matches", sentence).json, R"({"count":0,"total":4,"sample":[]})");
}

}  // namespace
