// Cluster books and the cluster list over real meeting folders: lazy creation, updates, the
// opener, hostile ids, the list's tally and staleness, and the launch sweeps of colours and
// orphaned person books. Commands go through the dispatcher as the front end calls them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "commands/books/cluster_index.h"
#include "testing/commands/cluster_test_support.h"
#include "commands/books/clusters.h"
#include "commands/library/maintenance.h"
#include "commands/books/people_index.h"
#include "log/log.h"
#include "memory/storage.h"
#include "storage/meetings.h"

namespace {

namespace ci = commands::cluster_index;
namespace cl = commands::clusters;
using commands::testing::cluster_entry;
using commands::testing::put;
using commands::testing::slurp;
namespace fsys = std::filesystem;

class Books : public commands::testing::Clusters {};

// The book is gathered from all four meetings. Name and colour come from the latest dated one, m2,
// and from its first entry, hence B and not B2. The count is of entries, not meetings: 1 + 2 + 1 +
// 1 = 5. Undated m4 adds to the count but sets neither created nor last_seen.
TEST_F(Books, GetCreatesTheBookOnceFromTheMeetings) {
  meeting("m1", "2024-01-05", cluster_entry("cl_x", "A", "#111111"));
  meeting("m2", "2024-03-01", cluster_entry("cl_x", "B", "#222222") + cluster_entry("cl_x", "B2", "#999999"));
  meeting("m3", "2024-02-10", cluster_entry("cl_x", "C", "#333333"));
  meeting("m4", "", cluster_entry("cl_x", "Undated", "#444444"));
  logging::CaptureSink logs;
  const std::string want =
      R"({"kind":"topic","id":"cl_x","name":"B","color":"#222222","description":"","aliases":[],"created":"2024-01-05",)"
      R"("last_seen":"2024-03-01","member_count":5,"centroid_version":"","cadence":null,"next_expected":null,"prompt":"",)"
      R"("backfill_status":"","backfill_error":""})";
  auto first = call("get_cluster_index", R"({"clusterId":"cl_x"})");
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.json, want);
  EXPECT_TRUE(logs.contains("cluster_index: lazily created index file"));
  // The written book has its ten key lines and reads back field for field.
  const std::string text = slurp(books() / "cl_x.md");
  // Ten key lines and two fences make twelve newlines; the thirteenth belongs to what follows the
  // front matter.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 13) << text;
  put(root / "m1" / "meta.md", "---\nbroken");  // the book is not refreshed from the meetings
  // m1 is now unreadable, yet the answer is the same text as before, because a stored book is
  // served without a new tally.
  EXPECT_EQ(call("get_cluster_index", R"({"clusterId":"cl_x"})").json, want);

  // No meeting and no book: an error, and nothing is created.
  EXPECT_EQ(error_of("get_cluster_index", R"({"clusterId":"cl_none"})"), "cluster_index: id 'cl_none' not found in any meeting");
  EXPECT_FALSE(fsys::exists(books() / "cl_none.md"));
  // A book whose cluster no meeting names any more is served as stored; a broken one is an error.
  put(books() / "cl_old.md", "---\nid: cl_old\nname: Old\ncolor: \"#000000\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 2\n---\n");
  EXPECT_NE(call("get_cluster_index", R"({"clusterId":"cl_old"})").json.find(R"("name":"Old")"), std::string::npos);
  // The same key twice is a parse error. Reading reports it and does not rebuild the book, unlike
  // the update command, which replaces an unreadable one.
  put(books() / "cl_dup.md", "---\nid: a\nid: b\n---\n");
  EXPECT_NE(error_of("get_cluster_index", R"({"clusterId":"cl_dup"})").find("yaml parse error"), std::string::npos);
}

// An update mixes three sources: description and aliases from the caller, the count from the
// meetings, and the remaining fields from the stored book. Whether the name follows the meetings
// depends on the kind of book.
TEST_F(Books, UpdateReplacesDescriptionAndAliasesAndKeepsASeriesName) {
  meeting("m1", "2024-01-01", cluster_entry("cl_series_standup", "Standup", "#111111"));
  meeting("m2", "2024-02-01", cluster_entry("cl_series_standup", "Daily standup", "#222222") + cluster_entry("cl_t", "Topic", "#333333"));
  put(books() / "cl_series_standup.md",
      "---\nkind: series\nid: cl_series_standup\nname: Standup\ncolor: \"#ABCDEF\"\naliases: [\"x\"]\ncreated: \"\"\n"
      "last_seen: \"\"\nmember_count: 1\ncadence: weekly\nnext_expected: \"2024-02-08\"\n---\nmy notes\n");
  // The empty list is a real value: it clears the stored alias "x".
  auto r = call("update_cluster_index", R"({"clusterId":"cl_series_standup","description":"Line\nTwo \"q\"","aliases":[]})");
  ASSERT_TRUE(r.ok) << r.json;
  // The later meeting says "Daily standup", but a series keeps the name and the colour in its
  // book.
  EXPECT_NE(r.json.find(R"("kind":"series","id":"cl_series_standup","name":"Standup","color":"#ABCDEF","description":"Line\nTwo \"q\"","aliases":[])"),
            std::string::npos) << r.json;
  // The stored count of 1 is replaced by the 2 meetings that name the series, while cadence and
  // next_expected are carried over.
  EXPECT_NE(r.json.find(R"("member_count":2,"centroid_version":"","cadence":"weekly","next_expected":"2024-02-08")"), std::string::npos);
  auto back = ci::read_cluster_frontmatter(books() / "cl_series_standup.md");
  ASSERT_TRUE(back) << back.error();
  // Read back from disk, to show that a line break and quotes survive being written as YAML.
  EXPECT_EQ(back->description, "Line\nTwo \"q\"");
  EXPECT_EQ(slurp(books() / "cl_series_standup.md").find("my notes"), std::string::npos);  // the body is the app's line

  // A topic book takes the meetings' name; an unreadable book becomes a fresh topic book.
  put(books() / "cl_t.md", "not a book");
  r = call("update_cluster_index", R"({"clusterId":"cl_t","description":"d","aliases":["A \"b\" \\ c"]})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("kind":"topic","id":"cl_t","name":"Topic")"), std::string::npos);
  // Quotes and a backslash must be escaped on writing, or the alias would come back changed or not
  // parse at all.
  EXPECT_EQ(ci::read_cluster_frontmatter(books() / "cl_t.md")->aliases, std::vector<std::string>{"A \"b\" \\ c"});

  // An alias that would break its line, or a description YAML cannot hold, is refused unwritten.
  const std::string kept = slurp(books() / "cl_t.md");
  EXPECT_EQ(error_of("update_cluster_index", R"({"clusterId":"cl_t","description":"","aliases":["x\n---\nname: evil"]})"),
            "update_cluster_index: aliases must not contain control characters");
  // A line break in a description was accepted above; U+0001 is not. Aliases are stricter and
  // refuse the line break too.
  EXPECT_EQ(error_of("update_cluster_index", R"({"clusterId":"cl_t","description":"a\u0001","aliases":[]})"),
            "update_cluster_index: description must not contain control characters");
  EXPECT_EQ(slurp(books() / "cl_t.md"), kept);
  // With neither a meeting nor a book for the id there is nothing to update, and the error carries
  // this command's own prefix.
  EXPECT_EQ(error_of("update_cluster_index", R"({"clusterId":"cl_gone","description":"","aliases":[]})"),
            "update_cluster_index: id 'cl_gone' not found in any meeting");
  // Both arguments are required: a missing list is an error naming it, not a silent request to
  // clear the aliases.
  const std::string missing = error_of("update_cluster_index", R"({"clusterId":"cl_t","description":""})");
  EXPECT_NE(missing.find("aliases"), std::string::npos) << missing;
  // A single string is not taken as a list of one.
  const std::string single = error_of("update_cluster_index", R"({"clusterId":"cl_t","description":"","aliases":"A"})");
  EXPECT_NE(single.find("aliases"), std::string::npos) << single;
  EXPECT_EQ(ci::read_cluster_frontmatter(books() / "cl_t.md")->aliases, std::vector<std::string>{"A \"b\" \\ c"});
}

TEST_F(Books, OpenHandsTheBookToTheOpener) {
  meeting("m1", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  const fsys::path argv = base / "argv.txt", opener = base / "opener.sh";
  // The script writes each argument on its own line, so an extra or split argument would show in
  // the file. Its exit status comes from OPENER_EXIT, which it inherits from this process, and is
  // 0 when that is unset.
  put(opener, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + argv.string() + "\nexit ${OPENER_EXIT:-0}\n");
  fsys::permissions(opener, fsys::perms::owner_all);
  ::setenv("QUORVANE_OPENER", opener.c_str(), 1);
  auto r = call("open_cluster_index_file", R"({"clusterId":"cl_a"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The reply is the book's path as a JSON string.
  EXPECT_EQ(r.json, "\"" + (books() / "cl_a.md").string() + "\"");
  EXPECT_EQ(slurp(argv), (books() / "cl_a.md").string() + "\n");  // created first, then opened
  EXPECT_TRUE(fsys::is_regular_file(books() / "cl_a.md"));
  ::setenv("OPENER_EXIT", "1", 1);
  // Here the opener did start, so the error reports its exit status.
  const std::string failed = error_of("open_cluster_index_file", R"({"clusterId":"cl_a"})");
  EXPECT_TRUE(failed.ends_with("exited 1")) << failed;
  ::unsetenv("OPENER_EXIT");
  ::unsetenv("QUORVANE_OPENER");
  // The unknown id is refused while looking up the book, so the opener setting no longer matters.
  EXPECT_EQ(error_of("open_cluster_index_file", R"({"clusterId":"cl_nowhere"})"),
            "cluster_index: id 'cl_nowhere' not found in any meeting");
}

TEST_F(Books, HostileIdsTouchNothing) {
  // A file outside the books folder that "../../x" would name, and a meeting listing that id.
  const fsys::path outside = home / "Tovrin" / "x.md";
  put(outside, "---\nid: x\nname: X\ncolor: \"#000000\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\n---\n");
  // Because a meeting really lists "../../x", the refusals below cannot come from the id being
  // unknown. cl_ok gives the merges one valid side, so only the other side can make them fail.
  meeting("m1", "2024-01-01", cluster_entry("\"../../x\"", "X", "#111111") + cluster_entry("cl_ok", "Ok", "#222222"));
  const std::string before = slurp(meta("m1"));
  // The entries are pasted into JSON, so the escapes are resolved there: "a\\\\b" reaches the
  // command as a, one backslash, b, and the last one holds a NUL character.
  const char* ids[] = {"", ".", "..", "../../x", "a/b", "a\\\\b", "a\\u0001b", "x..y", "a\\u0000b"};
  for (const char* id : ids) {
    const std::string a = fmt::format(R"("clusterId":"{}")", id);
    for (const auto& [cmd, payload] : std::vector<std::pair<std::string, std::string>>{
             {"get_cluster_index", "{" + a + "}"},
             {"update_cluster_index", "{" + a + R"(,"description":"","aliases":[])" + "}"},
             {"open_cluster_index_file", "{" + a + "}"},
             {"rename_cluster", "{" + a + R"(,"newName":"N")" + "}"},
             {"set_cluster_color", "{" + a + R"(,"color":"#000000")" + "}"},
             {"backfill_cluster_membership", "{" + a + "}"},
             {"merge_clusters", fmt::format(R"({{"srcId":"{}","dstId":"cl_ok"}})", id)},
             {"merge_clusters", fmt::format(R"({{"srcId":"cl_ok","dstId":"{}"}})", id)},
             {"list_pages_in_book", fmt::format(R"({{"bookId":"{}","kind":"topic"}})", id)},
         })
      EXPECT_FALSE(call(cmd, payload).ok) << cmd << " " << id;
  }
  EXPECT_TRUE(fsys::exists(outside));
  // Rename, recolour and merge would all have rewritten this meeting's file.
  EXPECT_EQ(slurp(meta("m1")), before);
  // Not even the folder exists, so no command got as far as creating a book.
  EXPECT_FALSE(fsys::exists(books()));
  // The message is about the id's form, not about a missing cluster, so the form is checked first.
  EXPECT_EQ(error_of("merge_clusters", R"({"srcId":"../../x","dstId":"cl_ok"})"), "invalid cluster_id: \"../../x\"");
  // The list still shows the meeting's odd id, without looking for a book outside the folder.
  auto rows = call("list_clusters");
  EXPECT_NE(rows.json.find(R"("id":"../../x","name":"X")"), std::string::npos) << rows.json;
}

// Rows are ordered by latest date, then by higher count, then by id. cl_a is newest; the other
// three share 2025-01-10, where cl_c leads with two entries and cl_b comes before cl_d by id. The
// count of cl_a is 1 + 1 + 2 = 4, as m3 names it twice.
TEST_F(Books, ClusterListTalliesAndSorts) {
  meeting("m1", "2025-01-10", cluster_entry("cl_a", "A", "#111111") + cluster_entry("cl_b", "Bee", "#BBBBBB"));
  meeting("m2", "2025-03-02", cluster_entry("cl_a", "B", "#222222"));
  meeting("m3", "2025-02-20", cluster_entry("cl_a", "C", "#333333") + cluster_entry("cl_a", "C", "#333333"));
  meeting("m4", "2025-01-10", cluster_entry("cl_c", "Cee", "#CCCCCC") + cluster_entry("cl_d", "Dee", "#DDDDDD"));
  meeting("m5", "2025-01-10", cluster_entry("cl_c", "Cee", "#CCCCCC"));
  // A meeting without front matter is logged and passed over; it must not fail the whole list.
  put(root / "m6" / "meta.md", "no front matter");
  put(books() / "cl_b.md", "---\nid: cl_b\nname: Bee\ncolor: \"#BBBBBB\"\ndescription: \"About bees\"\ncreated: \"\"\n"
                           "last_seen: \"\"\nmember_count: 1\ncadence: Weekly\n---\n");
  // A book alone makes no row: the list is built from meetings, so this id is missing from the
  // four rows expected below.
  put(books() / "cl_lonely.md", "---\nid: cl_lonely\nname: L\ncolor: \"#000000\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 0\n---\n");
  logging::CaptureSink logs;
  // "Today" is 2025-04-10: cl_a (39 days) is fresh within 90, the January clusters (90 days) too.
  const auto rows = cl::list_clusters_impl(1744243200);
  ASSERT_EQ(rows.size(), 4u);
  // The colour is the one of the first meeting listed that names the cluster, never replaced.
  std::string first_colour;
  // The test does not assume a listing order, so it walks the same listing as the code to find
  // which meeting comes first.
  for (const auto& d : storage::meetings::list_meeting_dirs())
    if (d.id == "m1" || d.id == "m2" || d.id == "m3") {
      first_colour = d.id == "m1" ? "#111111" : d.id == "m2" ? "#222222" : "#333333";
      break;
    }
  // Name and colour follow different rules: B is from the latest meeting, m2, while the colour may
  // come from another one.
  EXPECT_EQ(rows[0], (types::ClusterRow{"cl_a", "B", first_colour, 4, "2025-03-02", false, "", std::nullopt}));
  EXPECT_EQ(rows[1].id, "cl_c");  // equal dates: the higher count, then the id
  EXPECT_EQ(rows[2].id, "cl_b");
  EXPECT_EQ(rows[3].id, "cl_d");
  EXPECT_EQ(rows[2].description, "About bees");
  EXPECT_EQ(rows[2].cadence, "Weekly");  // not a cadence word: the 90-day window
  EXPECT_FALSE(rows[2].is_stale);
  EXPECT_TRUE(logs.contains("list_clusters: skipping bad meta"));
  // The command takes the real clock instead of a given day. With 90 days allowed after
  // 2025-03-02, cl_a is stale once 2025-05-31 has passed, hence true here and false above.
  auto reply = call("list_clusters");
  ASSERT_TRUE(reply.ok);
  EXPECT_TRUE(reply.json.starts_with(R"([{"id":"cl_a","name":"B","color":")" + first_colour +
                                     R"(","meeting_count":4,"last_active_date":"2025-03-02","is_stale":true,)"))
      << reply.json;
  EXPECT_NE(reply.json.find(R"("description":"About bees","cadence":"Weekly"})"), std::string::npos);
  // The front end's way in: the loopback bridge answers the same list, and a book.
  EXPECT_EQ(bridge_call("list_clusters", "{}"), std::pair(200, reply.json));
  auto [status, body] = bridge_call("get_cluster_index", R"({"clusterId":"cl_d"})");
  EXPECT_EQ(status, 200);
  EXPECT_NE(body.find(R"("id":"cl_d","name":"Dee","color":"#DDDDDD")"), std::string::npos) << body;
  // Two lists at once: each call gets its own whole reply.
  auto a = std::async(std::launch::async, [&] { return shell::invoke(the_app().handle(), "list_clusters", "{}"); });
  auto b = std::async(std::launch::async, [&] { return shell::invoke(the_app().handle(), "list_clusters", "{}"); });
  EXPECT_EQ(a.get().json, reply.json);
  EXPECT_EQ(b.get().json, reply.json);
}

// Pairs of dates one day apart pin the edge of each window, whose last day still counts as fresh:
// daily 7 days, weekly 28, quarterly 200, and 90 without a cadence. The monthly case shows only
// that 92 days are still fresh.
TEST_F(Books, StalenessFollowsTheCadenceWindow) {
  struct Case {
    const char* cadence;
    const char* last;
    bool stale;
  } cases[] = {
      {"weekly", "2024-03-01", false},    // 28 days before 2024-03-29
      {"weekly", "2024-02-29", true},     // 29 days: across the leap day
      {"daily", "2024-03-22", false},     {"daily", "2024-03-21", true},
      {"fortnightly", "2024-01-01", false},  // unknown word: 88 days within 90
      {"monthly", "2023-12-28", false},   {"quarterly", "2023-09-11", false}, {"quarterly", "2023-09-10", true},
      {nullptr, "2023-12-30", false},     {nullptr, "2023-12-29", true},
      {nullptr, "2024-03-07T10:00", false},  // not a date: never stale
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = fmt::format("cl_{}", n++);
    meeting("m" + id, c.last, cluster_entry(id, "N", "#111111"));
    // Without a cadence no book is written at all, so those clusters get the default window.
    if (c.cadence)
      put(books() / (id + ".md"), fmt::format("---\nid: {}\nname: N\ncolor: \"#111111\"\ncreated: \"\"\nlast_seen: \"\"\n"
                                              "member_count: 1\ncadence: {}\n---\n", id, c.cadence));
  }
  const auto rows = cl::list_clusters_impl(1711670400);  // 2024-03-29
  for (const auto& r : rows) {
    // The list is sorted by date, so each row is matched to its case through the number in its id:
    // cl_4 is cases[4].
    const auto& c = cases[std::stoi(r.id.substr(3))];
    EXPECT_EQ(r.is_stale, c.stale) << r.id << " " << (c.cadence ? c.cadence : "-") << " " << c.last;
  }
  // A date needs all three parts and a month up to 12. The day is not held against the length of
  // its month, so 31 February parses, as does a leading plus sign.
  EXPECT_FALSE(cl::parse_ymd("2025-02"));
  EXPECT_FALSE(cl::parse_ymd("2025-13-01"));
  EXPECT_EQ(cl::parse_ymd("+2025-02-31")->day, 31u);
}

// The colour comes from the latest date. Meetings b and c share 2024-02-01 and c's #1A1A1A is the
// one that wins; a, b and the older d are rewritten to it. cl_y appears once and has nothing to be
// brought in line with.
TEST_F(Books, ColourSweepGivesEachClusterItsLatestColour) {
  meeting("a", "2024-01-01", cluster_entry("cl_x", "X", "#111111"));
  meeting("b", "2024-02-01", cluster_entry("cl_x", "X", "#222222"));
  meeting("c", "2024-02-01", cluster_entry("\"cl_x\"", "X", "#1A1A1A") + cluster_entry("cl_y", "Y", "#999999"));
  // CRLF line ends, and a speaker entry carrying a colour of its own before the cluster.
  put(meta("d"), "---\r\nmeeting_id: d\r\ntitle: D\r\ndate: \"2023-01-01\"\r\nstart_time: \"\"\r\nduration_seconds: 1\r\n"
                 "duration_human: x\r\nspeakers:\r\n  - id: spk_0\r\n    display_name: Odd\r\n    color: \"#FFFFFF\"\r\n"
                 "clusters:\r\n  - id: cl_x\r\n    name: X\r\n    color: \"#333333\"\r\nstatus: processed\r\nsource: s\r\n---\r\nbody\r\n");
  const std::string untouched = slurp(meta("c"));
  logging::CaptureSink logs;
  commands::maintenance::sweep_cluster_color_normalization();
  for (const char* m : {"a", "b", "c"})
    EXPECT_TRUE(pyyaml_clusters(meta(m)).starts_with(R"([["cl_x", "X", "#1A1A1A"])")) << m << pyyaml_clusters(meta(m));
  EXPECT_EQ(slurp(meta("c")), untouched);  // the quoted id already had the canonical colour
  const std::string d = slurp(meta("d"));
  // Rewriting a file also turns its CRLF line ends into plain ones.
  EXPECT_EQ(d.find('\r'), std::string::npos);
  // The speaker's colour stays as it was: only colours of entries under clusters are changed.
  EXPECT_NE(d.find("    display_name: Odd\n    color: \"#FFFFFF\"\n"), std::string::npos) << d;
  EXPECT_NE(d.find("    name: X\n    color: \"#1A1A1A\"\n"), std::string::npos) << d;
  EXPECT_TRUE(logs.contains("sweep_cluster_color_normalization: cluster normalized"));
  int normalized = 0;
  // Compares the whole message, so the per-cluster line checked above is not counted. The three
  // are a, b and d.
  for (const auto& e : logs.events()) normalized += e.message == "sweep_cluster_color_normalization: normalized color";
  EXPECT_EQ(normalized, 3);

  // A second launch finds nothing to do: no write, no per-cluster line.
  logging::CaptureSink again;
  commands::maintenance::sweep_cluster_color_normalization();
  // The sweep's own name contains "normalization", not "normalized", so its closing line does not
  // trip this check.
  EXPECT_FALSE(again.contains("normalized"));
  bool closing = false;
  // The closing line is still written when nothing changed, and both of its counts must be 0.
  for (const auto& e : again.events())
    if (e.message == "sweep_cluster_color_normalization: complete")
      closing = e.fields.size() == 2 && e.fields[0].value == "0" && e.fields[1].value == "0";
  EXPECT_TRUE(closing);

  // A missing meetings root: silence.
  ::setenv("QUORVANE_MEETING_ROOT", (base / "unmounted").c_str(), 1);
  logging::CaptureSink none;
  commands::maintenance::sweep_cluster_color_normalization();
  EXPECT_TRUE(none.events().empty());
}

// A person book goes only when there are meetings to judge by, the book can be read, and no
// meeting names its person. The matching file under the memory root goes with it.
TEST_F(Books, OrphanSweepRemovesBooksNoMeetingNamesAndKeepsTheRest) {
  const fsys::path people = home / "Tovrin" / "index" / "people";
  // Every book made here carries the id spk_0, so the id alone cannot tell the orphan from the one
  // to keep.
  auto book = [](const std::string& slug, const std::string& name) {
    return fmt::format("---\nkind: person\nid: spk_0\nslug: {}\nname: {}\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\n---\n", slug, name);
  };
  put(people / "gone.md", book("gone", "Gone Person"));
  put(people / "ana.md", book("ana", "Ana"));
  put(people / "broken.md", "nothing");
  // Has the orphan's slug as its file name and an empty source_meetings list.
  const fsys::path scaffold = ::memory::storage::memory_root() / "person" / "gone.md";
  put(scaffold, "---\nsource_meetings: []\n---\n\n");
  // No meeting at all (an unmounted root, say): nothing is judged orphaned.
  EXPECT_EQ(commands::people_index::sweep_orphaned_person_books(), 0u);
  EXPECT_TRUE(fsys::exists(people / "gone.md"));
  // One readable meeting is enough for the sweep to start judging.
  meeting("m1", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  logging::CaptureSink logs;
  // The result counts books: the memory file removed along with it does not make it 2.
  EXPECT_EQ(commands::people_index::sweep_orphaned_person_books(), 1u);
  EXPECT_FALSE(fsys::exists(people / "gone.md"));
  EXPECT_FALSE(fsys::exists(scaffold));
  EXPECT_TRUE(fsys::exists(people / "ana.md"));
  // A book that cannot be parsed names nobody, so it is left in place and not taken for an orphan.
  EXPECT_TRUE(fsys::exists(people / "broken.md"));
  EXPECT_TRUE(logs.contains("sweep_orphaned_person_books: startup sweep complete"));
}

}  // namespace
