/*
 * Checks the merge from model JSON to page text, mostly by running diff_and_propose on one stored
 * person page and one update that between them touch each field rule. The results are read back
 * through the real front matter parser and the proposal list of a temporary brain.db, so the tests
 * also show that a merged page can be merged again. Further cases cover a missing or unusable
 * database, refused input, values equal in text, and the section helpers on their own.
 */
#include "memory/merge.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/frontmatter.h"
#include "memory/proposals.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::MemoryRoot;
using memory::testing::read_file;

// The first line holds the words quoted as evidence for the role, so that quote can be found in
// its source.
const std::string kTranscript =
    "Ada: I will take over the migration project as its lead from next quarter.\n"
    "Bo: Great, and the budget review moves to Friday.\n";

// Each field stands for one rule: aliases and source_meetings are united, role is open to
// proposals, team is confirmed and city is locked. The body already has a section for m1, so
// merging m1 has to replace it and leave m0 alone.
const std::string kStored =
    "---\nkind: person\nname: Ada\naliases:\n- alpha\n- beta\nfirst_seen: '2024-03-01'\nlast_seen: '2024-03-01'\n"
    "encoding_version: 1\nsource_meetings:\n- m0\nrole: engineer\nteam: core\ncity: Paris\n"
    "human_locked_fields:\n  city: '2024-01-01T00:00:00Z'\nconfirmed_fields:\n  team: '2024-01-01T00:00:00Z'\n---\n"
    "## 2024-03-01 — Kickoff\n<!-- meeting: m0 -->\n\nAda joined.\n\n## 2024-04-01 — Sync\n<!-- meeting: m1 -->\n\nOld "
    "notes.\n";

// Model output as the extraction hands it over.
memory::types::EngramUpdate model_update(std::string_view json_text) {
  auto v = json::parse(json_text);
  EXPECT_TRUE(v) << json_text;
  auto u = memory::types::read_engram_update(*v);
  EXPECT_TRUE(u) << u.error().text();
  return *u;
}

// Tries to break the rules on purpose: it sends an empty lock map, a confirmation of its own, a
// malformed date, a blank quote for team and a copy of m0's section. The field level is not on the
// stored page.
const std::string kUpdate = R"({
  "path": "person/ada.md", "kind": "person",
  "frontmatter": {"kind": "person", "name": "Ada L.", "aliases": ["beta", "gamma"], "first_seen": "2024-01-15",
                  "last_seen": "2024-02-01", "source_meetings": ["m1"], "role": "migration lead", "team": "platform",
                  "city": "Berlin", "encoding_version": 3, "level": 3,
                  "human_locked_fields": {}, "confirmed_fields": {"role": "x"},
                  "important_dates": [{"date": "2024-07-01", "label": "Starts as lead"}, {"date": "July", "label": "x"}]},
  "body": "---\nkind: person\n---\nTook over the migration.\n## 2024-03-01 — Kickoff\n<!-- meeting: m0 -->\nCopied line.",
  "field_evidence": {"role": {"quote": "I will take over the migration project as its lead", "ts_start": 12.5, "ts_end": 16},
                     "team": {"quote": "   "}}
})";

struct Shaped {
  memory::testing::TempDir tmp;
  // Declared after tmp because its initializer uses tmp.path; members are built in this order and
  // destroyed in reverse, so the database goes before the folder.
  sqlite::Db db = [&] {
    auto d = memory::storage::open_brain_db(tmp.path / "brain.db");
    EXPECT_TRUE(d && h::enable_wal(*d) && h::apply_schema(*d));
    return std::move(*d);
  }();
};

json::Value frontmatter_of(const std::string& page) {
  auto split = memory::storage::parse_frontmatter_and_body(page);
  EXPECT_TRUE(split) << page;
  auto fm = h::parse_frontmatter_yaml(split->first);
  EXPECT_TRUE(fm) << split->first;
  return *fm;
}

TEST(Merge, StructuralFieldsMergeAndChangesBecomeProposals) {
  MemoryRoot m;
  Shaped s;
  const auto update = model_update(kUpdate);
  auto r = h::diff_and_propose(update, kStored, "m1", "Sync", "2024-04-01", kTranscript, &s.db);
  ASSERT_FALSE(r.skipped);
  EXPECT_EQ(r.proposals, 3u);  // role (evidence), team (confirmed: proposal only), level (new)
  const json::Value fm = frontmatter_of(r.text);
  EXPECT_EQ(fm.find("name")->as_string(), "Ada L.");
  // The shared "beta" appears once, and the stored entries keep their place in front.
  EXPECT_EQ(json::write(*fm.find("aliases")), R"(["alpha","beta","gamma"])");
  EXPECT_EQ(fm.find("first_seen")->as_string(), "2024-01-15");
  EXPECT_EQ(fm.find("last_seen")->as_string(), "2024-03-01");
  EXPECT_EQ(json::write(*fm.find("source_meetings")), R"(["m0","m1"])");
  EXPECT_EQ(fm.find("role")->as_string(), "engineer");   // proposed, not written
  EXPECT_EQ(fm.find("team")->as_string(), "core");       // confirmed: never changed
  EXPECT_EQ(fm.find("city")->as_string(), "Paris");      // locked: neither changed nor proposed
  EXPECT_EQ(fm.find("level"), nullptr);
  EXPECT_EQ(json::write(*fm.find("human_locked_fields")), R"({"city":"2024-01-01T00:00:00Z"})");
  EXPECT_EQ(json::write(*fm.find("confirmed_fields")), R"({"team":"2024-01-01T00:00:00Z"})");
  // The entry dated "July" is dropped, and the one that stays is written with a recurrence the
  // update did not give.
  EXPECT_EQ(json::write(*fm.find("important_dates")), R"([{"date":"2024-07-01","label":"Starts as lead","recurrence":"once"}])");
  // This meeting's section is replaced in place; the other meeting's section keeps its text, and
  // the copy of it in the model's body is not brought in.
  const std::string body = r.text.substr(r.text.find("---\n\n", 4) + 5);
  // The search for the closing fence starts at offset 4, past the opening "---\n", and the 5 added
  // skips the fence and the empty line.
  EXPECT_EQ(body,
            "## 2024-03-01 — Kickoff\n<!-- meeting: m0 -->\n\nAda joined.\n\n## 2024-04-01 — Sync\n<!-- meeting: m1 -->\n\n"
            "Took over the migration.\n");

  auto pending = h::list_pending_proposed_updates(s.db);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 3u);
  // Rows come back in the order of the update's keys: role, team, level. The next checks rely on
  // that.
  const auto& role = (*pending)[0];
  EXPECT_EQ(role.field, "role");
  EXPECT_EQ(role.was, "engineer");
  EXPECT_EQ(role.now, "migration lead");
  EXPECT_EQ(role.why_ts_start, 12.5);
  EXPECT_EQ(role.why_ts_end, 16.0);
  // The proposal shows the stored name, although this same merge changes the page's name to "Ada
  // L.".
  EXPECT_EQ(role.display_name, "Ada");
  EXPECT_EQ((*pending)[1].field, "team");
  EXPECT_EQ((*pending)[2].field, "level");
  EXPECT_EQ((*pending)[2].was, std::nullopt);
  EXPECT_EQ((*pending)[2].why_ts_start, std::nullopt);  // fallback quote: no span

  // The same update again stores nothing more.
  auto again = h::diff_and_propose(update, r.text, "m1", "Sync", "2024-04-01", kTranscript, &s.db);
  // The role on the page still differs from the update, so the proposal is attempted again, but
  // the insert adds no row and the count stays at zero.
  EXPECT_EQ(again.proposals, 0u);
  EXPECT_EQ(frontmatter_of(again.text).find("role")->as_string(), "engineer");
}

// With no database the three changes are dropped, not written to the page, and the merge itself
// still goes through.
TEST(Merge, NothingIsAppliedWithoutTheReviewQueue) {
  MemoryRoot m;
  const auto update = model_update(kUpdate);
  auto r = h::diff_and_propose(update, kStored, "m1", "Sync", "2024-04-01", kTranscript, nullptr);
  EXPECT_EQ(r.proposals, 0u);
  const json::Value fm = frontmatter_of(r.text);
  EXPECT_EQ(fm.find("role")->as_string(), "engineer");
  EXPECT_EQ(fm.find("level"), nullptr);

  // A failing store (no table) drops the changes too.
  memory::testing::TempDir tmp;
  // Opened without apply_schema, so the insert itself fails, a different path from the null
  // pointer above.
  sqlite::Db bare = *memory::storage::open_brain_db(tmp.path / "bare.db");
  auto r2 = h::diff_and_propose(update, kStored, "m1", "Sync", "2024-04-01", kTranscript, &bare);
  EXPECT_EQ(frontmatter_of(r2.text).find("role")->as_string(), "engineer");
}

TEST(Merge, UnreadablePagesAndOutputAreSkippedNeverRewritten) {
  MemoryRoot m;
  // The journal lines checked at the end are read from log.md in this folder.
  std::filesystem::create_directories(m.root);
  Shaped s;
  const auto update = model_update(kUpdate);
  // The first text fails when front matter and body are split; the second splits well but holds a
  // YAML list that is never closed.
  for (const std::string stored : {"no front matter", "---\nname: [\n---\nbody"}) {
    auto r = h::diff_and_propose(update, stored, "m1", "Sync", "2024-04-01", kTranscript, &s.db);
    EXPECT_TRUE(r.skipped);
    EXPECT_EQ(r.text, stored);
  }
  auto odd = model_update(R"({"path": "person/ada.md", "frontmatter": ["not", "a", "map"], "body": "x"})");
  EXPECT_TRUE(h::diff_and_propose(odd, kStored, "m1", "Sync", "", kTranscript, &s.db).skipped);
  // The path climbs out of the page folders and is refused before the page or the front matter is
  // looked at.
  auto escaping = model_update(R"({"path": "person/../../etc/x.md", "frontmatter": {}, "body": "x"})");
  EXPECT_TRUE(h::diff_and_propose(escaping, kStored, "m1", "Sync", "", kTranscript, &s.db).skipped);
  const std::string log = read_file(m.root / "log.md");
  EXPECT_NE(log.find("  m1  WARN  diff_and_propose: parse existing failed"), std::string::npos) << log;
  EXPECT_NE(log.find("  m1  WARN  diff_and_propose: incoming front matter is not a map"), std::string::npos) << log;
  // Each refusal returns before the loop over the fields, so no row can have been stored.
  EXPECT_TRUE(h::list_pending_proposed_updates(s.db)->empty());
}

// A stored '3' against an incoming 3, and "Birthday " against "birthday", must both count as
// unchanged.
TEST(Merge, EqualTextFormsAndDatedFacts) {
  MemoryRoot m;
  Shaped s;
  const std::string stored =
      "---\nname: Ada\nlevel: '3'\nimportant_dates:\n- date: '2024-05-01'\n  label: 'Birthday '\n---\n";
  auto u = model_update(R"({"path": "person/ada.md", "body": "",
    "frontmatter": {"level": 3, "important_dates": [{"date": "2024-05-01", "label": "birthday"},
                                                    {"date": "2024-01-01", "label": "New year"}]}})");
  auto r = h::diff_and_propose(u, stored, "m2", "Title\nwith break", "", kTranscript, &s.db);
  EXPECT_EQ(r.proposals, 0u);
  const json::Value fm = frontmatter_of(r.text);
  // The new fact is sorted to the front by its date, and the stored label keeps its trailing
  // space.
  EXPECT_EQ(json::write(*fm.find("important_dates")),
            R"([{"date":"2024-01-01","label":"New year","recurrence":"once"},{"date":"2024-05-01","label":"Birthday ","recurrence":"once"}])");
  // An empty body still leaves a section: two line feeds after the marker, nothing, then the final
  // one. Without a date the heading is the title alone, its line break turned into a space.
  EXPECT_TRUE(r.text.ends_with("\n\n## Title with break\n<!-- meeting: m2 -->\n\n\n")) << r.text;

  auto none = model_update(R"({"path": "person/ada.md", "frontmatter": {"name": "Ada"}, "body": "x"})");
  auto r2 = h::diff_and_propose(none, "---\nname: Ada\n---\n", "m3", "T", "2024-01-01", "", &s.db);
  // With no dates on either side the field is left out rather than written as an empty list.
  EXPECT_EQ(frontmatter_of(r2.text).find("important_dates"), nullptr);
}

TEST(Merge, SectionsAndExtraction) {
  // Three empty lines shrink to one, and the inner "## Sub" drops a level so that it cannot pass
  // for a section of its own.
  EXPECT_EQ(h::upsert_meeting_section("", "m1", "2024-01-01", "Sync", "Line one.\n\n\n\nLine two.\n## Sub"),
            "## 2024-01-01 — Sync\n<!-- meeting: m1 -->\n\nLine one.\n\nLine two.\n### Sub\n");
  // The text before the first heading and the section without a marker both survive, and the extra
  // blank lines at the end of the stored body do not.
  EXPECT_EQ(h::upsert_meeting_section("Intro text.\n\n## Background\nShe builds engines.\n\n\n", "m1", "", "Sync", "New."),
            "Intro text.\n\n## Background\nShe builds engines.\n\n## Sync\n<!-- meeting: m1 -->\n\nNew.\n");
  const std::string body = "## Background\nLoves maths.\n### Detail\nMore.\n## 2024-01-01 — Sync\n<!-- meeting: m1 -->\n";
  // "### Detail" does not start with "## ", so it stays inside the extracted text; the dated
  // heading ends it.
  EXPECT_EQ(h::extract_section(body, "Background"), "Loves maths.\n### Detail\nMore.");
  EXPECT_EQ(h::extract_section("No headings", "Background"), "");
  std::vector<std::string> warnings;
  // One entry for each way to fail early: no label at all, a blank date, and a number in place of
  // a map.
  json::Value dates = *json::parse(R"([{"date": "2024-01-01"}, {"date": " ", "label": "x"}, 5])");
  EXPECT_TRUE(h::read_important_dates(&dates, "incoming", "person/a.md", warnings).empty());
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("important_dates[incoming][0]: deserialize error in person/a.md: "));
  EXPECT_EQ(warnings[1], "important_dates[incoming][1]: missing date or label in person/a.md; entry skipped");
}

}  // namespace
