/*
 * Checks the proposal queue from its pure helpers up to real database files. The first two tests
 * need no database: they pin the evidence key, the trigram sets and the validator's refusals. The
 * other two work on files in a temporary directory, one following rows through insertion,
 * rejection and listing, the other upgrading a table built by hand without resolved_at. Rows are
 * made through input and new_validated, then resolved by direct SQL updates.
 */
#include "memory/proposals.h"

#include <gtest/gtest.h>

#include "memory/brain_schema.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::sqlite3_cli;
using memory::testing::TempDir;

// Opens the file and applies the schema. It also serves on a file that already has a
// proposed_updates table, whose rows the migration test expects to find afterwards.
sqlite::Db shaped(const std::filesystem::path& p) {
  auto db = memory::storage::open_brain_db(p);
  EXPECT_TRUE(db && h::enable_wal(*db) && h::apply_schema(*db));
  return std::move(*db);
}

// Path and meeting are fixed, so the evidence keys of two inputs differ only through field and
// quote. The default empty source switches the grounding check off for tests that are not about
// it.
h::ProposalInput input(std::string field, std::string now, std::string quote, std::string source = "") {
  h::ProposalInput in;
  in.engram_path = "person/ada.md";
  in.display_name = "Ada";
  in.field = std::move(field);
  in.now = std::move(now);
  in.why_meeting_id = "m1";
  in.why_meeting_title = "Sync";
  in.why_quote = std::move(quote);
  in.source_text = std::move(source);
  return in;
}

TEST(Proposals, EvidenceKeyAndTrigrams) {
  EXPECT_EQ(h::evidence_key_for("person/a.md", "role", "She leads it"),
            "b89dbe4f27e45e709a6fc28ffa8f56812e10b740597f97686d30fc012aeba8ba");
  // Joined without a separator, both sides would read "person/a.mdrolex" and hash alike.
  EXPECT_NE(h::evidence_key_for("person/a.md", "role", "x"), h::evidence_key_for("person/a.mdrole", "", "x"));
  EXPECT_TRUE(h::trigrams_proposal("ab").empty());
  // The windows at 0 and 1 are both "aaa", and the set keeps one.
  EXPECT_EQ(h::trigrams_proposal("aaaa"), (std::unordered_set<std::string>{"aaa"}));
  // Five bytes but three characters, hence a single window; counting bytes would give three and
  // split the "é".
  EXPECT_EQ(h::trigrams_proposal("éaé"), (std::unordered_set<std::string>{"éaé"}));
}

TEST(Proposals, ValidatorRefusesUngroundedRows) {
  const std::string source = "we agreed that ada will lead the migration project next quarter";
  const std::string forty(40, 'z');
  struct Case {
    h::ProposalInput in;
    std::string error_start;  // empty: accepted
  };
  // Forty-one times "z" holds one distinct trigram, "zzz", which the source lacks: 0 of 1 gives
  // the overlap of 0.00. One byte less and the check is skipped. The last quote has 48 bytes, so
  // it is checked, and passes because its lower-cased form occurs word for word in the source.
  const Case cases[] = {
      {input("role", "lead", "  \n", ""), "proposed_update(person/ada.md, role): why_quote is empty"},
      {input("role", "broken_citation: m1", "quote"), "proposed_update(person/ada.md, role): `now` value starts with"},
      {input("role", "broken_citation", "quote"), ""},
      {input("role", "lead", forty, source), ""},  // 40 bytes pass whatever the source says
      {input("role", "lead", forty + "z", source),
       "proposed_update(person/ada.md, role): why_quote failed 3-gram grounding check (overlap=0.00, need ≥0.30)"},
      {input("role", "lead", forty + "z", "   "), ""},  // a blank source turns the check off
      {input("role", "lead", "Ada Will Lead The Migration Project next quarter", source), ""},
  };
  for (const auto& c : cases) {
    auto r = h::new_validated(c.in);
    if (c.error_start.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r->status, "pending");
      // A UUID in text form: 32 hexadecimal digits and 4 hyphens.
      EXPECT_EQ(r->id.size(), 36u);
      EXPECT_EQ(r->evidence_key, h::evidence_key_for(c.in.engram_path, c.in.field, c.in.why_quote));
      // The length of a form such as 2024-01-02T00:00:00Z, so whole seconds with a closing Z.
      EXPECT_EQ(r->created_at.size(), 20u);
    } else {
      ASSERT_FALSE(r) << c.in.why_quote;
      EXPECT_TRUE(r.error().starts_with(c.error_start)) << r.error();
    }
  }
}

TEST(Proposals, DedupTombstonesAndLists) {
  TempDir tmp;
  const auto path = tmp.path / "brain.db";
  sqlite::Db db = shaped(path);
  // The first two share field and quote, and so the evidence key, though their values differ. The
  // third has the same quote under another field, which makes it new evidence.
  auto first = *h::new_validated(input("role", "lead", "ada leads"));
  auto same_quote_other_value = *h::new_validated(input("role", "chair", "ada leads"));
  auto other_field = *h::new_validated(input("team", "core", "ada leads"));
  EXPECT_TRUE(*h::insert_proposed_update(db, first));
  EXPECT_FALSE(*h::insert_proposed_update(db, same_quote_other_value));
  EXPECT_TRUE(*h::insert_proposed_update(db, other_field));
  // Stands for the user's rejection. The fixed date also places this row in the ordering checked
  // further down.
  ASSERT_TRUE(db.execute("UPDATE proposed_updates SET status='rejected', resolved_at=?2 WHERE id=?1", first.id,
                         "2024-01-02T00:00:00Z"));
  EXPECT_FALSE(*h::insert_proposed_update(db, same_quote_other_value));  // the tombstone keeps it out
  // A fresh quote gets past the evidence check, so the borrowed id makes the INSERT itself fail.
  // The result has to be an error, not the false of a duplicate.
  auto collision = *h::new_validated(input("x", "y", "another quote"));
  collision.id = other_field.id;
  EXPECT_TRUE(h::insert_proposed_update(db, collision).error().starts_with("insert_proposed_update: INSERT: "));

  auto pending = h::list_pending_proposed_updates(db);
  ASSERT_TRUE(pending) << pending.error();
  // Only other_field is left: first is rejected, its rival was turned away twice, and the
  // collision was never stored.
  ASSERT_EQ(pending->size(), 1u);
  // Compares the whole row, so a column written or read in the wrong position shows up here.
  EXPECT_EQ((*pending)[0], other_field);

  // Resolved: latest resolution first, a missing resolved_at sorts by created_at, ties by
  // later insertion.
  for (auto [q, at] : {std::pair{"q1", "2024-01-03T00:00:00Z"}, std::pair{"q2", "2024-01-03T00:00:00Z"}}) {
    // Each quote is new, so neither row is stopped as a duplicate.
    auto r = *h::new_validated(input("f", "v", q));
    ASSERT_TRUE(*h::insert_proposed_update(db, r));
    ASSERT_TRUE(db.execute("UPDATE proposed_updates SET status='accepted', resolved_at=?2 WHERE id=?1", r.id, at));
  }
  auto resolved = h::list_resolved_proposed_updates(db, 10);
  ASSERT_TRUE(resolved);
  // q1 and q2 were resolved at the same moment, so the later insertion, q2, leads. The rejected
  // row follows with its date one day earlier.
  ASSERT_EQ(resolved->size(), 3u);
  EXPECT_EQ((*resolved)[0].why_quote, "q2");
  EXPECT_EQ((*resolved)[1].why_quote, "q1");
  EXPECT_EQ((*resolved)[2].id, first.id);
  EXPECT_EQ(h::list_resolved_proposed_updates(db, 1)->size(), 1u);
  EXPECT_EQ(sqlite3_cli(path, "PRAGMA integrity_check"), "ok\n");
}

TEST(Proposals, ResolvedAtMigration) {
  TempDir tmp;
  const auto path = tmp.path / "old.db";
  // The old layout, lacking only resolved_at. The row leaves out was, both timestamps, confidence
  // and sensitive, so the JSON expected below also shows how NULLs and column defaults come
  // through: null, 0.7 and false.
  sqlite3_cli(path, "CREATE TABLE proposed_updates (id TEXT PRIMARY KEY, engram_path TEXT NOT NULL, display_name TEXT "
                    "NOT NULL, field TEXT NOT NULL, was TEXT, now TEXT NOT NULL, why_meeting_id TEXT NOT NULL, "
                    "why_meeting_title TEXT NOT NULL, why_ts_start REAL, why_ts_end REAL, why_quote TEXT NOT NULL, "
                    "confidence REAL NOT NULL DEFAULT 0.7, created_at TEXT NOT NULL, status TEXT NOT NULL DEFAULT "
                    "'pending', sensitive INTEGER NOT NULL DEFAULT 0, evidence_key TEXT NOT NULL);"
                    "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, "
                    "why_meeting_title, why_quote, created_at, status, evidence_key) VALUES "
                    "('old','person/a.md','A','f','v','m','t','q','2023-01-01T00:00:00Z','accepted','k');");
  sqlite::Db db = shaped(path);
  ASSERT_TRUE(h::migrate_resolved_at_column(db));
  ASSERT_TRUE(h::migrate_resolved_at_column(db));  // already there: nothing to do
  auto resolved = h::list_resolved_proposed_updates(db, 20);
  ASSERT_TRUE(resolved) << resolved.error();
  ASSERT_EQ(resolved->size(), 1u);
  // The added column is NULL for a row that was resolved before it existed.
  EXPECT_EQ((*resolved)[0].resolved_at, std::nullopt);
  EXPECT_EQ(json::write(h::to_front_end_json((*resolved)[0])),
            R"({"id":"old","engramPath":"person/a.md","displayName":"A","field":"f","was":null,"now":"v",)"
            R"("why":{"meetingId":"m","meetingTitle":"t","tsStart":null,"tsEnd":null,"quote":"q"},"confidence":0.7,)"
            R"("createdAt":"2023-01-01T00:00:00Z","status":"accepted","sensitive":false,"resolvedAt":null})");

  // Opened without applying the schema, so there is no table. Migration and listing must both
  // report that as an error, each under its own prefix, instead of passing it off as nothing to do
  // or an empty list.
  sqlite::Db empty = *memory::storage::open_brain_db(tmp.path / "empty.db");
  EXPECT_TRUE(h::migrate_resolved_at_column(empty).error().starts_with("migrate_resolved_at_column: ALTER TABLE: "));
  EXPECT_TRUE(h::list_pending_proposed_updates(empty).error().starts_with("list_pending_proposed_updates: prepare: "));
}

}  // namespace
