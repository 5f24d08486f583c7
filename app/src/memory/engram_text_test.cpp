/*
 * Checks the brain.db schema script, the row readers, the entity index refresh and the engram text
 * helpers. The database tests work on files in a temporary directory, bring them into shape
 * through open_shaped, and read most results back with sqlite3_cli, so they see what reached the
 * file and not just what the open handle reports. That output is compared as plain text, with |
 * between columns and a newline after each row.
 */
#include "memory/engram_text.h"

#include <gtest/gtest.h>

#include "memory/brain_schema.h"
#include "memory/rows.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::MemoryRoot;
using memory::testing::sqlite3_cli;
using memory::testing::write_file;

sqlite::Db open_shaped(const std::filesystem::path& path) {
  auto db = memory::storage::open_brain_db(path);
  EXPECT_TRUE(db) << db.error().text();
  // WAL comes before the schema script because SQLite cannot switch a database into WAL mode
  // inside a transaction.
  EXPECT_TRUE(h::enable_wal(*db));
  auto s = h::apply_schema(*db);
  EXPECT_TRUE(s) << s.error().text();
  return std::move(*db);
}

TEST(BrainSchema, RunsTwiceAndRetiresBrokenCitations) {
  memory::testing::TempDir tmp;
  const auto path = tmp.path / "brain.db";
  {
    // The inner scope closes this handle before the file is opened a second time below, so the
    // second run of the script meets stored rows.
    sqlite::Db db = open_shaped(path);
    // Row a carries the broken_citation text in now and row b is the control. Status, confidence
    // and sensitive are left out so that the schema's defaults show.
    ASSERT_TRUE(db.exec(
        "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, why_meeting_title, "
        "why_quote, created_at, evidence_key) VALUES "
        "('a','person/a.md','A','role','broken_citation: x','m','t','q','c','k1'),"
        "('b','person/a.md','A','role','CTO','m','t','q','c','k2');"));
  }
  { sqlite::Db again = open_shaped(path); }
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA user_version"), "3\n");
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA journal_mode"), "wal\n");
  // The second run turned a to rejected and left b pending; 0.7 and 0 are the column defaults.
  EXPECT_EQ(sqlite3_cli(path, "SELECT id, status, confidence, sensitive FROM proposed_updates ORDER BY id"),
            "a|rejected|0.7|0\nb|pending|0.7|0\n");
  // The LIKE pattern hides the helper tables SQLite keeps for the full-text table. It needs at
  // least one character after "meeting_fts", so meeting_fts itself stays in the list.
  EXPECT_EQ(sqlite3_cli(path, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'meeting_fts_%' ORDER BY name"),
            "entity_index\nmeeting_fts\nproposed_updates\nraptor_nodes\nsentence_index\n");
}

TEST(BrainSchema, OlderTablesKeepTheirColumnsAndAFailedScriptChangesNothing) {
  memory::testing::TempDir tmp;
  const auto path = tmp.path / "brain.db";
  // An older table with three columns, which are enough for the citation clean-up to work on.
  sqlite3_cli(path, "CREATE TABLE proposed_updates (id TEXT PRIMARY KEY, now TEXT, status TEXT);"
                    "INSERT INTO proposed_updates VALUES ('x', 'broken_citation', 'pending');");
  { sqlite::Db db = open_shaped(path); }
  EXPECT_EQ(sqlite3_cli(path, "SELECT status FROM proposed_updates"), "rejected\n");
  // Still three columns: the script leaves a table that already exists as it is and adds none of
  // the newer ones.
  EXPECT_EQ(sqlite3_cli(path, "SELECT COUNT(*) FROM pragma_table_info('proposed_updates')"), "3\n");

  // A table of the script's name that cannot take the migration makes the script fail whole.
  const auto broken = tmp.path / "broken.db";
  sqlite3_cli(broken, "CREATE TABLE proposed_updates (id TEXT);");
  auto db = memory::storage::open_brain_db(broken);
  ASSERT_TRUE(h::enable_wal(*db));
  EXPECT_FALSE(h::apply_schema(*db));
  // One entry in sqlite_master is the table made by hand, so nothing the script created before it
  // failed was kept; user_version likewise stays 0.
  EXPECT_EQ(sqlite3_cli(broken, "SELECT COUNT(*) FROM sqlite_master"), "1\n");
  EXPECT_EQ(sqlite3_cli(broken, "PRAGMA user_version"), "0\n");
}

TEST(BrainRows, ProposedUpdateRowReadsWithTheColumnRules) {
  memory::testing::TempDir tmp;
  sqlite::Db db = open_shaped(tmp.path / "brain.db");
  // The first row gives all 17 values by position, so it depends on the column order of the
  // schema. The second names its columns and takes defaults for the rest.
  ASSERT_TRUE(db.exec(
      "INSERT INTO proposed_updates VALUES ('p1','person/a.md','A','role',NULL,'CTO','m1','Sync',12,NULL,'q',0.9,"
      "'2024-01-01T00:00:00Z','pending',2,'key',NULL);"
      "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, why_meeting_title, "
      "why_quote, created_at, evidence_key) VALUES ('p2','p','d','f','n','m','t','q','c','k2');"
      "UPDATE proposed_updates SET why_quote = NULL WHERE 0;"));
  auto st = db.prepare(h::kSelectProposedUpdateById);
  ASSERT_TRUE(st);
  auto row = h::load_proposed_update_row(*st, "p1");
  ASSERT_TRUE(row) << row.error().text();
  // The stored value is 2, so sensitive is not limited to 1 for true.
  EXPECT_TRUE(row->sensitive);
  EXPECT_EQ(row->why_ts_start, 12.0);
  EXPECT_EQ(row->why_ts_end, std::nullopt);
  EXPECT_EQ(row->was, std::nullopt);
  EXPECT_EQ(row->confidence, 0.9);
  // An unknown id is an error that answers no_rows(), which lets callers tell it from a real
  // failure.
  EXPECT_TRUE(h::load_proposed_update_row(*st, "missing").error().no_rows());

  auto status = db.prepare(h::kSelectProposalStatus);
  // The lookup goes by evidence key, not id: k2 belongs to row p2, whose status is the default.
  EXPECT_EQ(*h::load_proposal_status(*status, "k2"), "pending");
  EXPECT_TRUE(h::load_proposal_status(*status, "none").error().no_rows());
  auto cols = db.prepare(h::kCountResolvedAtColumns);
  EXPECT_EQ(*h::count_resolved_at_columns(*cols), 1);

  // A NULL where text is required fails with the column-type error.
  sqlite::Db loose = *memory::storage::open_brain_db(tmp.path / "loose.db");
  // Columns without types or constraints let a NULL into why_quote. The other NULLs, in was and
  // the two times, are allowed, so the error must come from the quote at zero-based index 10.
  ASSERT_TRUE(loose.exec("CREATE TABLE proposed_updates (id, engram_path, display_name, field, was, now, "
                         "why_meeting_id, why_meeting_title, why_ts_start, why_ts_end, why_quote, confidence, "
                         "created_at, status, sensitive, evidence_key, resolved_at);"
                         "INSERT INTO proposed_updates VALUES ('p','e','d','f',NULL,'n','m','t',NULL,NULL,NULL,0.7,"
                         "'c','pending',0,'k',NULL);"));
  auto loose_st = loose.prepare(h::kSelectProposedUpdateById);
  EXPECT_EQ(h::load_proposed_update_row(*loose_st, "p").error().text(),
            "Invalid column type Null at index: 10, name: why_quote");
}

TEST(EntityIndex, RefreshesFromPersonAndTopicPages) {
  MemoryRoot m;
  memory::testing::TempDir tmp;
  sqlite::Db db = open_shaped(tmp.path / "brain.db");
  EXPECT_EQ(*h::upsert_entity_index(db), 0u);  // neither folder
  write_file(m.root / "topic/budget.md", "---\nname: Budget\naliases: [Money, 3, \"Funds\"]\nlast_seen: '2024-02-01'\n---\n");
  EXPECT_EQ(*h::upsert_entity_index(db), 1u);
  write_file(m.root / "person/ada.md", "---\nname: Ada\n---\n");
  write_file(m.root / "person/noname.md", "---\naliases: [x]\n---\n");
  // Its row is replaced by the topic's, yet it still counts as written.
  write_file(m.root / "person/budget.md", "---\nname: Budget\n---\n");  // same name: the topic is written last
  write_file(m.root / "person/broken.md", "no front matter");
  // Three writes are ada and the two Budget pages; noname and broken are skipped. The repeat below
  // gives the same count, and the table ends with two rows.
  ASSERT_EQ(*h::upsert_entity_index(db), 3u);
  ASSERT_EQ(*h::upsert_entity_index(db), 3u);
  EXPECT_EQ(sqlite3_cli(tmp.path / "brain.db", "SELECT * FROM entity_index ORDER BY canonical_name"),
            "Ada|[]|person/ada.md|\nBudget|[\"Money\",\"Funds\"]|topic/budget.md|2024-02-01\n");
}

TEST(EngramText, MarkersStrippingAndValueText) {
  EXPECT_EQ(h::parse_meeting_marker("  <!-- meeting: 2024-05-01_x -->  "), "2024-05-01_x");
  // The shortest marker there is, 17 characters, has an empty id, which differs from the nullopt
  // of a line that is no marker.
  EXPECT_EQ(h::parse_meeting_marker("<!-- meeting: -->"), "");
  EXPECT_EQ(h::parse_meeting_marker("<!--meeting: x -->"), std::nullopt);
  EXPECT_EQ(h::parse_meeting_marker("<!-- meeting: x"), std::nullopt);

  // White space before the opening fence is allowed, a closing fence may end in \r\n, and the
  // newline after Body is kept.
  EXPECT_EQ(h::strip_frontmatter("\n ---\nname: a\n---\r\n\n  Body\n"), "Body\n");
  EXPECT_EQ(h::strip_frontmatter("  no front matter\n"), "no front matter\n");
  EXPECT_EQ(h::strip_frontmatter("---\nname: a\nnever closed\n"), "---\nname: a\nnever closed\n");
  // "---x" is not a fence, so the "---" line after it closes nothing.
  EXPECT_EQ(h::strip_frontmatter("---x\n---\nb"), "---x\n---\nb");

  json::Value obj = json::Value::object();
  obj.set("a", 1);
  EXPECT_EQ(h::json_value_to_text(json::Value()), "");
  EXPECT_EQ(h::json_value_to_text(json::Value("text")), "text");
  EXPECT_EQ(h::json_value_to_text(json::Value(true)), "true");
  EXPECT_EQ(h::json_value_to_text(json::Value(12)), "12");
  EXPECT_EQ(h::json_value_to_text(json::Value(json::Array{1, 2})), "[1,2]");
  EXPECT_EQ(h::json_value_to_text(obj), R"({"a":1})");
}

}  // namespace
