// The cluster operations over real meeting folders, books and topic engrams: the line editors,
// merge, rename, colour, series retirement and membership backfill. Every meta.md an edit
// produces is read back by PyYAML; the commands go through the dispatcher.
#include "commands/books/cluster_ops.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <map>

#include "commands/books/cluster_index.h"
#include "testing/commands/cluster_test_support.h"
#include "log/log.h"
#include "memory/storage.h"

namespace {

namespace co = commands::cluster_ops;
using commands::testing::cluster_entry;
using commands::testing::put;
using commands::testing::slurp;
namespace fsys = std::filesystem;

// The base fixture supplies the meeting folders, the books and the dispatcher call; this adds the
// one path it lacks.
class Ops : public commands::testing::Clusters {
 protected:
  // Takes the finished slug, not a cluster name, so an expected path is spelled out by hand and
  // does not lean on topic_engram_path, which is under test elsewhere.
  fsys::path topic(const std::string& slug) const { return ::memory::storage::memory_root() / "topic" / (slug + ".md"); }
};

TEST(ClusterToolkit, EntryEditsTouchOnlyTheTargetItem) {
  // Each oddity is a trap for a loose match: a blank line before the opening fence, a top-level
  // color outside the list, an id (cl_ab) that begins with the target id, a quoted id, a color
  // indented deeper than its siblings, and a color line in the body.
  const std::string text =
      "\n---\ncolor: \"#000000\"\nclusters:\n  - id: cl_ab\n    name: AB\n    color: \"#111111\"\n"
      "  - id: \"cl_a\"\n    name: A\n    evidence_quote: keep me\n      color: \"#222222\"\nstatus: processed\n---\nbody color: x\n";
  // The id is compared whole and after unquoting, so cl_ab keeps #111111 while "cl_a" is found.
  // The changed line keeps its own six-space indent.
  EXPECT_EQ(*co::edit_cluster_entry(text, "cl_a", co::Recolor{"#ABCDEF"}),
            "\n---\ncolor: \"#000000\"\nclusters:\n  - id: cl_ab\n    name: AB\n    color: \"#111111\"\n"
            "  - id: \"cl_a\"\n    name: A\n    evidence_quote: keep me\n      color: \"#ABCDEF\"\nstatus: processed\n---\nbody color: x\n");
  // Written plain, "D: the #1" would break in YAML: the colon and blank start a mapping and the
  // blank and hash start a comment. Hence the single quotes. The new id needs none, so the old
  // double quotes go.
  EXPECT_EQ(*co::edit_cluster_entry(text, "cl_a", co::Retarget{"cl_d", "D: the #1", "#DDDDDD"}),
            "\n---\ncolor: \"#000000\"\nclusters:\n  - id: cl_ab\n    name: AB\n    color: \"#111111\"\n"
            "  - id: cl_d\n    name: 'D: the #1'\n    evidence_quote: keep me\n      color: \"#DDDDDD\"\nstatus: processed\n---\nbody color: x\n");
  EXPECT_EQ(co::edit_cluster_entry("title: x\n---\n", "cl_a", co::Rename{"N"}), std::nullopt);
  // Windows line ends and a missing final line feed are re-terminated even without an edit.
  EXPECT_EQ(*co::edit_cluster_entry("---\r\nclusters:\r\n  - id: cl_z\r\n---", "cl_a", co::Rename{"N"}),
            "---\nclusters:\n  - id: cl_z\n---\n");

  // The value comes back without its double quotes, ready to compare with a plain colour.
  EXPECT_EQ(co::frontmatter_value("---\ncolor: \"#A1B2C3\"\n---\n", "color"), "#A1B2C3");
  EXPECT_EQ(co::frontmatter_value("color: x\n", "color"), std::nullopt);
  // Unlike the edits above, this input has text before the opening fence, and it is kept. The
  // first matching line inside the fences is replaced with its indent; the second name and the one
  // in the body stay. The last line gains a line feed.
  EXPECT_EQ(co::set_frontmatter_key("x\n---\n  name: Old\nname: again\n---\nname: body", "name", "New"),
            "x\n---\n  name: New\nname: again\n---\nname: body\n");

  ::setenv("QUORVANE_MEMORY_ROOT", "/m", 1);
  // The slug is lower case, and a run of other characters gives one hyphen: " / " becomes "-",
  // while the outer blanks and the "!" leave nothing at the ends.
  EXPECT_EQ(co::topic_engram_path("  Q3 Roadmap / Plans! "), fsys::path("/m/topic/q3-roadmap-plans.md"));
  // The umlaut is outside ASCII, so it counts as a separator, and a leading separator is dropped.
  EXPECT_EQ(co::topic_engram_path("Überblick"), fsys::path("/m/topic/berblick.md"));
  // Nothing is left to build a slug from, so a fixed name stands in and the path still has a file
  // name.
  EXPECT_EQ(co::topic_engram_path("!!!"), fsys::path("/m/topic/topic.md"));
  ::unsetenv("QUORVANE_MEMORY_ROOT");

  // An item runs up to the next item, so the blank line after "name: S" goes with it.
  EXPECT_EQ(co::remove_cluster_entry("---\nclusters:\n  - id: s\n    name: S\n\n  - id: d\n    name: D\nx: 1\n---\n", "s"),
            "---\nclusters:\n  - id: d\n    name: D\nx: 1\n---\n");
  EXPECT_EQ(co::engram_body("---\na: 1\n---\nline\n\nmore"), "line\n\nmore\n");
  // Without a closing fence there is no point where a body could start, so the result is empty.
  EXPECT_EQ(co::engram_body("---\na: 1\n"), "");
}

TEST_F(Ops, RenameWritesNamesThatReadBackAndLearnsTheOldName) {
  // cl_ab shares its first letters with cl_a and must come through the rename unchanged.
  meeting("m1", "2024-01-01", cluster_entry("cl_a", "Roadmap", "#111111") + cluster_entry("cl_ab", "Other", "#222222"));
  meeting("m2", "2024-02-01", cluster_entry("cl_a", "Roadmap", "#111111"));
  meeting("m3", "2024-02-01", cluster_entry("cl_b", "B", "#333333"));
  // Called for the book page it leaves on disk: the rename takes the old name from there to learn
  // it as an alias.
  ASSERT_TRUE(commands::cluster_index::get_cluster_index("cl_a"));
  put(topic("roadmap"), "---\nname: Roadmap\nkind: topic\n---\nbody\n");
  const std::string untouched = slurp(meta("m3"));
  // The outer blanks must be trimmed, and the ": " and " #" inside force the name to be quoted in
  // each file it reaches.
  auto r = call("rename_cluster", R"({"clusterId":"cl_a","newName":"  Plans: Q3 #1  "})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"meetings_touched":2})");
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_a", "Plans: Q3 #1", "#111111"], ["cl_ab", "Other", "#222222"]])");
  EXPECT_EQ(pyyaml_clusters(meta("m2")), R"([["cl_a", "Plans: Q3 #1", "#111111"]])");
  EXPECT_EQ(slurp(meta("m3")), untouched);
  auto page = commands::cluster_index::read_cluster_frontmatter(books() / "cl_a.md");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->name, "Plans: Q3 #1");
  EXPECT_EQ(page->aliases, std::vector<std::string>{"Roadmap"});
  // The engram stays at the slug of the old name; its name line changes, but the file is not moved
  // to a path for the new one.
  EXPECT_EQ(slurp(topic("roadmap")), "---\nname: 'Plans: Q3 #1'\nkind: topic\n---\nbody\n");

  // Back to the old name in other letters: the alias goes, nothing new is learned from a match.
  ASSERT_TRUE(call("rename_cluster", R"({"clusterId":"cl_a","newName":"ROADMAP"})").ok);
  // Before this call the name is "Plans: Q3 #1" and the aliases are [Roadmap]. ROADMAP matches
  // that alias without regard to case, so it is removed, and the name being replaced takes its
  // place.
  EXPECT_EQ(commands::cluster_index::read_cluster_frontmatter(books() / "cl_a.md")->aliases,
            std::vector<std::string>{"Plans: Q3 #1"});

  EXPECT_EQ(error_of("rename_cluster", R"({"clusterId":"cl_a","newName":"   "})"), "new_name must be non-empty");
  EXPECT_EQ(error_of("rename_cluster", R"({"clusterId":" ","newName":"x"})"), "cluster_id must be non-empty");
  // JSON turns the \n into a real line feed. In a file edited line by line, such a name would
  // spill over into a status line of its own.
  EXPECT_EQ(error_of("rename_cluster", R"({"clusterId":"cl_a","newName":"a\nstatus: failed"})"),
            "new_name must not contain control characters");
  EXPECT_EQ(error_of("rename_cluster", R"({"clusterId":"cl_none","newName":"x"})"),
            "cluster_id 'cl_none' not found in any meeting or index");
  // A long name must not be folded over several lines, because the editors treat a scalar as part
  // of one line.
  const std::string big(10000, 'n');
  ASSERT_TRUE(call("rename_cluster", R"({"clusterId":"cl_b","newName":")" + big + "\"}").ok);
  EXPECT_EQ(pyyaml_clusters(meta("m3")), R"([["cl_b", ")" + big + R"(", "#333333"]])");
}

TEST_F(Ops, ColourIsCheckedFirstAndReachesMeetingsAndBook) {
  meeting("m1", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  put(books() / "cl_a.md", "---\nid: cl_a\nname: A\ncolor: \"#111111\"\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\n---\n");
  // cl_none does not exist, yet the colour error comes back, so the format is checked before the
  // cluster is looked up. The last value is seven characters once JSON has decoded its escape, so
  // length alone would let it pass; the message then shows the decoded line feed.
  for (const char* bad : {"#12345G", "123456", "#1234567", "#12345\\n"})
    EXPECT_EQ(error_of("set_cluster_color", fmt::format(R"({{"clusterId":"cl_none","color":"{}"}})", bad)),
              fmt::format("color must be a 7-char hex string like #RRGGBB; got '{}'", std::string(bad) == "#12345\\n" ? "#12345\n" : bad));
  auto r = call("set_cluster_color", R"({"clusterId":"cl_a","color":"#a1b2c3"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  // The letters of the colour stay in the case they were given.
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_a", "A", "#a1b2c3"]])");
  EXPECT_EQ(commands::cluster_index::read_cluster_frontmatter(books() / "cl_a.md")->color, "#a1b2c3");
  // A book without a colour line gets none.
  put(books() / "cl_a.md", "---\nid: cl_a\nname: A\n---\n");
  ASSERT_TRUE(call("set_cluster_color", R"({"clusterId":"cl_a","color":"#000000"})").ok);
  EXPECT_EQ(slurp(books() / "cl_a.md"), "---\nid: cl_a\nname: A\n---\n");
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_a", "A", "#000000"]])");
}

TEST_F(Ops, MergeMovesMeetingsFoldsEngramsAndLearnsAliases) {
  meeting("m1", "2024-01-01", cluster_entry("cl_src", "Roadmap", "#111111"));
  // This meeting already lists the destination, so the merge drops the source item and leaves the
  // other as it stands, old name included. Retargeting would list cl_dst twice.
  meeting("m2", "2024-02-01", cluster_entry("cl_src", "Roadmap", "#111111") + cluster_entry("cl_dst", "Plans old", "#999999"));
  meeting("m3", "2024-03-01", cluster_entry("cl_dst", "Plans", "#222222"));
  // Three meetings name cl_dst differently. The newest, m3 of 2024-03-01, decides what a moved
  // item is called, so m1 ends up with "Plans" and #222222.
  meeting("m4", "2024-02-15", cluster_entry("cl_dst", "Earlier", "#444444"));
  put(books() / "cl_src.md", "---\nid: cl_src\nname: Road map\ncolor: \"#111111\"\naliases: [\"roadmap\", \"RM\"]\n"
                             "created: \"\"\nlast_seen: \"\"\nmember_count: 2\n---\n");
  // The file sits at the slug of the name the meetings use. The book's own "Road map" would give
  // road-map.md instead.
  put(topic("roadmap"), "---\nname: Roadmap\n---\nshared line\nfrom source\n");
  put(topic("plans"), "---\nname: Plans\nkind: topic\n---\nshared line\nfrom destination\n");
  const std::string m3 = slurp(meta("m3"));
  auto r = call("merge_clusters", R"({"srcId":"cl_src","dstId":"cl_dst"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The two meetings are m1, retargeted, and m2, stripped of its source item; m3 and m4 never
  // listed cl_src.
  EXPECT_EQ(r.json, R"({"meetings_touched":2,"engrams_rewritten":2})");
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_dst", "Plans", "#222222"]])");
  EXPECT_EQ(pyyaml_clusters(meta("m2")), R"([["cl_dst", "Plans old", "#999999"]])");
  EXPECT_EQ(slurp(meta("m3")), m3);
  EXPECT_FALSE(fsys::exists(books() / "cl_src.md"));
  EXPECT_FALSE(fsys::exists(topic("roadmap")));
  // Source lines the destination already holds are left out, so "shared line" appears once. What
  // remains follows after a blank line, under the destination's front matter.
  EXPECT_EQ(slurp(topic("plans")), "---\nname: Plans\nkind: topic\n---\nshared line\nfrom destination\n\nfrom source\n");
  // The test wrote no page for cl_dst, so the merge has to leave one behind. The source's book
  // name comes first among the aliases, then that book's own aliases in their order.
  auto dst = commands::cluster_index::read_cluster_frontmatter(books() / "cl_dst.md");
  ASSERT_TRUE(dst) << dst.error();
  EXPECT_EQ(dst->aliases, (std::vector<std::string>{"Road map", "roadmap", "RM"}));

  EXPECT_EQ(error_of("merge_clusters", R"({"srcId":"cl_dst","dstId":"cl_dst"})"), "src_id and dst_id must be different");
  EXPECT_EQ(error_of("merge_clusters", R"({"srcId":" ","dstId":"cl_dst"})"), "src_id and dst_id must be non-empty");
  // Ids are not trimmed: a blank one counts as empty, but " cl_dst" is simply a different id.
  // Neither id exists here, and the source is the one reported.
  EXPECT_EQ(error_of("merge_clusters", R"({"srcId":" cl_dst","dstId":"cl_x"})"), "src_id ' cl_dst' not found in any meeting or index");
  EXPECT_EQ(error_of("merge_clusters", R"({"srcId":"cl_dst","dstId":"cl_x"})"), "dst_id 'cl_x' not found in any meeting or index");
}

TEST_F(Ops, MergeIntoABookOnlyClusterAndOneFailedWrite) {
  meeting("m1", "2024-01-01", cluster_entry("cl_s", "S", "#111111"));
  // The page has neither name nor color and no meeting lists the cluster, so the moved item takes
  // the id as its name and the default #888888.
  put(books() / "cl_page.md", "---\nid: cl_page\n---\n");
  ASSERT_TRUE(call("merge_clusters", R"({"srcId":"cl_s","dstId":"cl_page"})").ok);
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_page", "cl_page", "#888888"]])");

  // Five meetings; the write of the big one fails (past the file-size limit): the other four
  // are moved, the reply names the one failure, and the source's book stays.
  for (int i = 0; i < 5; ++i) meeting(fmt::format("n{}", i), "2024-01-01", cluster_entry("cl_t", "T", "#111111"));
  // The padding takes this file past the 2000-byte limit set below, while the other four stay
  // under it.
  put(meta("n2"), slurp(meta("n2")) + std::string(4000, 'x') + "\n");
  meeting("d1", "2024-02-01", cluster_entry("cl_u", "U", "#222222"));
  ASSERT_TRUE(commands::cluster_index::get_cluster_index("cl_t"));
  const std::string big = slurp(meta("n2"));
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // By default SIGXFSZ ends the process; once ignored, the write past the limit returns an error
  // that the merge can report.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Lowering just the soft limit lets the test raise it again without privileges. The limit covers
  // the whole process, so it is restored before the first assertion, which could leave the
  // function early.
  small.rlim_cur = 2000;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto result = commands::cluster_ops::merge_clusters("cl_t", "cl_u");
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("merge_clusters: 1 file(s) failed; first error: atomic_write " + meta("n2").string()))
      << result.error();
  for (const char* m : {"n0", "n1", "n3", "n4"}) EXPECT_EQ(pyyaml_clusters(meta(m)), R"([["cl_u", "U", "#222222"]])") << m;
  // The atomic write leaves the old content whole when it fails.
  EXPECT_EQ(slurp(meta("n2")), big);
  // n2 still lists cl_t, so its book must outlive the failed merge.
  EXPECT_TRUE(fsys::exists(books() / "cl_t.md"));
}

// Stripping also records series_opt_out: true, replacing an existing line instead of adding a
// second. An emptied list becomes "clusters: []", since a bare key would read back as null. Text
// that does not list the id gives none, so its carriage returns and its false flag stay. Unlike
// edit_cluster_entry, this keeps a missing final line feed missing.
TEST(SeriesRetirement, StripsTheSeriesItem) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"---\nclusters:\n  - id: cl_series_x\n    name: X\n---\nbody\n", "---\nclusters: []\nseries_opt_out: true\n---\nbody\n"},
      {"---\nclusters:\n  - id: \"cl_series_x\"\n    name: X\n    evidence_quote: q\n\n  - id: cl_b\n    name: B\nseries_opt_out: false\n---",
       "---\nclusters:\n  - id: cl_b\n    name: B\nseries_opt_out: true\n---"},
      {"---\r\nclusters:\r\n  - id: cl_b\r\nseries_opt_out: false\r\n---\r\n", std::nullopt},
      {"title: x\n---\n", std::nullopt},
      {"---\nclusters: [cl_series_x]\n---\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(co::strip_series_entry(c.in, "cl_series_x"), c.out) << c.in;
}

TEST(ClusterToolkit, AppendPutsTheEntryAtTheEndOfTheList) {
  // The entry carries its own indent and line feed, as it is inserted as it stands.
  const std::string e = "  - id: cl_n\n";
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"---\nclusters:\n  - id: cl_a\nstatus: x\n---\nbody", "---\nclusters:\n  - id: cl_a\n  - id: cl_n\nstatus: x\n---\nbody\n"},
      {"---\nclusters:\n  - id: cl_a\n---\n", "---\nclusters:\n  - id: cl_a\n  - id: cl_n\n---\n"},
      {"\n---\nclusters: []\n---\n", "\n---\nclusters:\n  - id: cl_n\n---\n"},
      {"---\ntitle: t\n---\n", "---\ntitle: t\nclusters:\n  - id: cl_n\n---\n"},
      {"---\nclusters: [cl_a]\n---\n", std::nullopt},  // a flow list is not edited
      {"title: x\n---\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(co::append_cluster_entry(c.in, e), c.out) << c.in;
}

TEST_F(Ops, RetireSeriesThroughTheDispatcher) {
  meeting("m1", "2024-01-01", cluster_entry("cl_series_w", "W", "#111111") + cluster_entry("cl_b", "B", "#222222"));
  meeting("m2", "2024-01-01", cluster_entry("cl_b", "B", "#222222"));
  put(books() / "cl_series_w.md", "---\n---\n");
  const std::string m2 = slurp(meta("m2"));
  auto r = call("retire_series", R"({"clusterId":"cl_series_w"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"meetings_touched":1})");
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_b", "B", "#222222"]])");
  // With no such key before, the flag becomes the last line ahead of the closing fence.
  EXPECT_NE(slurp(meta("m1")).find("series_opt_out: true\n---\n"), std::string::npos);
  EXPECT_EQ(slurp(meta("m2")), m2);
  EXPECT_FALSE(fsys::exists(books() / "cl_series_w.md"));
  // The bare prefix passes the check, and a series no meeting lists is no error here, unlike in a
  // rename.
  EXPECT_EQ(call("retire_series", R"({"clusterId":"cl_series_"})").json, R"({"meetings_touched":0})");
  // The check needs the final underscore and respects case.
  for (const char* bad : {"cl_series", "CL_SERIES_X"})
    EXPECT_EQ(error_of("retire_series", fmt::format(R"({{"clusterId":"{}"}})", bad)),
              fmt::format("retire_series: '{}' is not a series cluster (cl_series_*)", bad));
}

TEST_F(Ops, BackfillTagsStrongMatchesOnly) {
  // An empty file will do: the scores come from the query passed in, and what counts here is that
  // brain.db exists.
  put(::memory::storage::brain_db_path(), "");
  put(books() / "cl_a.md", "---\nid: cl_a\nname: \"Budget: Q3\"\ncolor: \"#ABCDEF\"\nevidence_quote: spend\ncreated: \"\"\n"
                           "last_seen: \"\"\nmember_count: 1\n---\n");
  meeting("at", "2024-01-01", cluster_entry("cl_ab", "AB", "#111111"));          // 0.65: tagged, cl_ab is not cl_a
  meeting("below", "2024-01-01", cluster_entry("cl_b", "B", "#111111"));         // 0.6499
  meeting("busy", "2024-01-01", cluster_entry("cl_b", "B", "#111111"), "summarizing");
  meeting("failed", "2024-01-01", "", "failed");                                 // "clusters: []"
  meeting("has", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));           // already listed
  // The blank line between the last item and the next key shows where the new entry lands: after
  // the blank, directly before status.
  put(meta("gap"), "---\nmeeting_id: gap\ntitle: G\ndate: \"\"\nstart_time: \"\"\nduration_seconds: 1\nduration_human: x\n"
                   "speakers: []\nclusters:\n  - id: cl_z\n    name: Z\n    color: \"#000000\"\n\nstatus: complete\nsource: s\n---\n");
  // 0.65f equals kBackfillMinScore and must be enough, while 0.6499f must not. The full score for
  // busy shows that its status is what rules it out.
  const std::map<std::string, float> scores = {{"at", 0.65f}, {"below", 0.6499f}, {"failed", 0.9f}, {"gap", 0.7f}, {"busy", 1.0f}};
  std::vector<std::string> asked;
  const co::MeetingQuery query = [&](std::string_view q, std::string_view id) -> std::expected<std::vector<float>, std::string> {
    asked.push_back(std::string(id));
    EXPECT_EQ(q, "Budget: Q3 spend");
    auto it = scores.find(std::string(id));
    if (it == scores.end()) return std::vector<float>{};
    // The second score is higher on purpose, against the best-first order. As "below" stays
    // untagged, the decision rests on the first score.
    return std::vector<float>{it->second, 0.99f};
  };
  auto r = co::backfill_cluster_membership("cl_a", query);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meetings_backfilled, 3u);
  EXPECT_FALSE(r->brain_db_empty);
  // The order in which folders are visited is not part of the contract.
  std::sort(asked.begin(), asked.end());
  // Neither busy nor has appears, so the candidate test runs before the memory is asked.
  EXPECT_EQ(asked, (std::vector<std::string>{"at", "below", "failed", "gap"}));
  EXPECT_EQ(pyyaml_clusters(meta("at")), R"([["cl_ab", "AB", "#111111"], ["cl_a", "Budget: Q3", "#ABCDEF"]])");
  EXPECT_EQ(pyyaml_clusters(meta("failed")), R"([["cl_a", "Budget: Q3", "#ABCDEF"]])");
  EXPECT_NE(slurp(meta("gap")).find("    color: \"#000000\"\n\n  - id: cl_a\n    name: 'Budget: Q3'\n    color: \"#ABCDEF\"\nstatus: complete\n"),
            std::string::npos) << slurp(meta("gap"));
  EXPECT_EQ(pyyaml_clusters(meta("below")), R"([["cl_b", "B", "#111111"]])");

  // Without brain.db nothing is asked and the reply says so.
  fsys::remove(::memory::storage::brain_db_path());
  auto empty = call("backfill_cluster_membership", R"({"clusterId":"cl_a"})");
  ASSERT_TRUE(empty.ok) << empty.json;
  EXPECT_EQ(empty.json, R"({"meetings_backfilled":0,"brain_db_empty":true})");
  EXPECT_EQ(error_of("backfill_cluster_membership", R"({"clusterId":"  "})"), "cluster_id must be non-empty");
}

// With no book page, the id serves as both the query text and the name, and the colour falls back
// to #888888.
TEST_F(Ops, BackfillWithoutABookNamesTheClusterByItsId) {
  meeting("m1", "2024-01-01", cluster_entry("cl_b", "B", "#111111"));
  put(::memory::storage::brain_db_path(), "");
  std::string seen;
  auto r = co::backfill_cluster_membership("cl_new", [&](std::string_view q, std::string_view) {
    seen = q;
    return std::expected<std::vector<float>, std::string>(std::vector<float>{0.8f});
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->meetings_backfilled, 1u);
  EXPECT_EQ(seen, "cl_new");
  EXPECT_EQ(pyyaml_clusters(meta("m1")), R"([["cl_b", "B", "#111111"], ["cl_new", "cl_new", "#888888"]])");
  // A query that fails skips the meeting.
  logging::CaptureSink logs;
  r = co::backfill_cluster_membership("cl_other", [](std::string_view, std::string_view) {
    return std::expected<std::vector<float>, std::string>(std::unexpected(std::string("db locked")));
  });
  // A failing query does not fail the whole run: the reply is still a value, with a count of zero.
  EXPECT_EQ(r->meetings_backfilled, 0u);
  EXPECT_TRUE(logs.contains("backfill_cluster_membership: query failed — skipping meeting"));
}

}  // namespace
