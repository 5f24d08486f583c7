/*
 * Runs the sqlite wrapper against real SQLite databases and compares the values, error texts and
 * file modes that come back. Tests on tables take a fresh in-memory database from memory_db, fill
 * it, then prepare, bind and step statements or let query_row do so; the test of file modes works
 * in a temporary folder instead. Calls that can fail return a result, so a star unwraps the value
 * and error() gives the failure.
 */
#include "sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

// The move is spelled out because *db is an lvalue inside the result; returning it plainly would
// ask for a copy.
sqlite::Db memory_db() {
  auto db = sqlite::Db::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(db) << db.error().text();
  return std::move(*db);
}

TEST(Sqlite, ColumnRulesAcceptOnlyTheirStorageClasses) {
  sqlite::Db db = memory_db();
  // The column has no declared type, so each value keeps the storage class it was written with.
  // The cast relabels the byte ff as TEXT without checking it, which gives a text value that is
  // not valid UTF-8.
  ASSERT_TRUE(db.exec("CREATE TABLE t (v); INSERT INTO t VALUES (NULL), (12), (2.5), ('x'), (x'ff'), (3000000000), "
                      "(CAST(x'ff' AS TEXT));"));
  auto st = db.prepare("SELECT v FROM t WHERE rowid = ?1");
  ASSERT_TRUE(st);
  // Each name is the rowid of its value, counted from 1, so this order must follow that of the
  // INSERT.
  enum Row { Null = 1, Int, Real, Text, Blob, Big, BadUtf8 };
  auto at = [&](int row, auto read) {
    return sqlite::query_row(*st, read, static_cast<std::int64_t>(row));
  };
  auto text = [](const sqlite::Statement& s) { return s.text(0); };
  auto opt_text = [](const sqlite::Statement& s) { return s.optional_text(0); };
  auto real = [](const sqlite::Statement& s) { return s.real(0); };
  auto opt_real = [](const sqlite::Statement& s) { return s.optional_real(0); };
  auto i32 = [](const sqlite::Statement& s) { return s.int32(0); };
  auto i64 = [](const sqlite::Statement& s) { return s.int64(0); };
  auto blob = [](const sqlite::Statement& s) { return s.blob(0); };

  EXPECT_EQ(*at(Text, text), "x");
  EXPECT_EQ(at(Null, text).error().text(), "Invalid column type Null at index: 0, name: v");
  EXPECT_EQ(at(Int, text).error().text(), "Invalid column type Integer at index: 0, name: v");
  EXPECT_NE(at(BadUtf8, text).error().text().find("Conversion error"), std::string::npos);
  EXPECT_EQ(*at(Null, opt_text), std::nullopt);
  EXPECT_EQ(**at(Text, opt_text), "x");
  EXPECT_EQ(*at(Int, real), 12.0);
  EXPECT_EQ(*at(Real, real), 2.5);
  EXPECT_FALSE(at(Text, real));
  EXPECT_EQ(*at(Null, opt_real), std::nullopt);
  EXPECT_EQ(**at(Int, opt_real), 12.0);
  // 3000000000 is above 2147483647, the largest signed 32-bit value, so this row reads as int64
  // and is refused as int32 below.
  EXPECT_EQ(*at(Big, i64), 3000000000);
  EXPECT_FALSE(at(Real, i64));
  EXPECT_EQ(*at(Int, i32), 12);
  EXPECT_EQ(at(Big, i32).error().text(), "Integer 3000000000 out of range at index 0");
  EXPECT_EQ(*at(Blob, blob), std::vector<std::uint8_t>{0xff});
  EXPECT_FALSE(at(Text, blob));
}

TEST(Sqlite, QueryRowChecksParametersAndRows) {
  sqlite::Db db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT, v INTEGER);"));
  auto count = db.prepare("SELECT COUNT(*) FROM t");
  auto one = [](const sqlite::Statement& s) { return s.int64(0); };
  EXPECT_EQ(*sqlite::query_row(*count, one), 0);  // a count of an empty table is a row
  auto by_key = db.prepare("SELECT v FROM t WHERE k = ?1");
  auto none = sqlite::query_row(*by_key, one, "a");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().no_rows());
  EXPECT_EQ(none.error().text(), "Query returned no rows");
  EXPECT_EQ(sqlite::query_row(*by_key, one).error().text(), "Wrong number of parameters passed to query. Got 0, needed 1");
  EXPECT_EQ(sqlite::query_row(*by_key, one, "a", "b").error().text(),
            "Wrong number of parameters passed to query. Got 2, needed 1");
  // Bound values are data, never SQL.
  const std::string hostile = "a'); DROP TABLE t; --";
  ASSERT_TRUE(db.execute("INSERT INTO t (k, v) VALUES (?1, ?2)", hostile, 7));
  // The statement has already met a missing row and two wrong parameter counts, so this also shows
  // that it can be used again after them.
  EXPECT_EQ(*sqlite::query_row(*by_key, one, hostile), 7);
  EXPECT_EQ(*sqlite::query_row(*count, one), 1);
}

// A list longer than a batch is asked batch by batch, after parameters of its own, and every
// value is found once.
TEST(Sqlite, InListsAreAskedInBatches) {
  EXPECT_EQ(sqlite::numbered_placeholders(1, 0), "");
  EXPECT_EQ(sqlite::numbered_placeholders(1, 1), "?1");
  EXPECT_EQ(sqlite::numbered_placeholders(3, 3), "?3, ?4, ?5");
  sqlite::Db db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (k TEXT, tag TEXT);"));
  std::vector<std::string> keys;
  // Numbers 0 to 1200 hold 600 odd and 601 even ones, so the batches must add up to 600 for the
  // tag "odd".
  for (int i = 0; i < 1201; ++i) {
    keys.push_back(fmt::format("k{}", i));
    ASSERT_TRUE(db.execute("INSERT INTO t (k, tag) VALUES (?1, ?2)", keys.back(), i % 2 ? "odd" : "even"));
  }
  std::size_t found = 0, batches = 0;
  for (std::size_t from = 0; from < keys.size(); from += sqlite::IN_LIST_BATCH, ++batches) {
    const auto batch = std::span(keys).subspan(from, std::min(sqlite::IN_LIST_BATCH, keys.size() - from));
    // ?1 is taken by the tag, so the list starts at ?2 and a batch of n keys ends at ?n+1, the
    // parameter count asserted below.
    auto st = db.prepare("SELECT COUNT(*) FROM t WHERE tag = ?1 AND k IN (" +
                         sqlite::numbered_placeholders(2, batch.size()) + ")");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(st->bind(1, "odd"));
    ASSERT_TRUE(st->bind_each(2, batch));
    ASSERT_EQ(st->parameter_count(), static_cast<int>(batch.size()) + 1);
    ASSERT_TRUE(*st->step());
    found += static_cast<std::size_t>(*st->int64(0));
  }
  // 1201 keys make three batches only while IN_LIST_BATCH is between 401 and 600.
  EXPECT_EQ(batches, 3u);
  EXPECT_EQ(found, 600u);
}

// A pattern made of outside text matches that text and nothing more: "%" and "_" in it are the
// letters themselves, never "anything".
TEST(Sqlite, LikeContainingMatchesOnlyTheTextItself) {
  sqlite::Db db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v TEXT);"));
  for (const char* v : {"we grew 5% today", "we grew 50 units", "ana_lima said", "anaxlima said", "a\\b here", "ab here"})
    ASSERT_TRUE(db.execute("INSERT INTO t (v) VALUES (?1)", v));
  struct Case {
    const char* text;
    std::vector<std::string> want;
  };
  // The rows hold near misses that a live wildcard would let in: "5%" would also find "we grew 50
  // units", and "ana_lima" would also find "anaxlima said".
  const Case cases[] = {
      {"5%", {"we grew 5% today"}},
      {"%", {"we grew 5% today"}},
      {"ana_lima", {"ana_lima said"}},
      {"_", {"ana_lima said"}},
      {"a\\b", {"a\\b here"}},
      {"grew", {"we grew 5% today", "we grew 50 units"}},
  };
  for (const auto& c : cases) {
    // SQL receives a single backslash as its escape character. Ordering by rowid gives the rows as
    // inserted, so they can be compared with the wanted list in order.
    auto st = db.prepare("SELECT v FROM t WHERE v LIKE ?1 ESCAPE '\\' ORDER BY rowid");
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(st->bind(1, sqlite::like_containing(c.text)));
    std::vector<std::string> got;
    while (true) {
      auto row = st->step();
      ASSERT_TRUE(row);
      if (!*row) break;
      got.push_back(*st->text(0));
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
  EXPECT_EQ(sqlite::like_containing("5%_\\x"), "%5\\%\\_\\\\x%");
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  sqlite::Db db = memory_db();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v INTEGER);"));
  {
    // Leaving the block without a commit must undo the insert of 1; otherwise the final list would
    // hold both values.
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", 1));
  }
  {
    auto tx = sqlite::Transaction::begin(db);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (?1)", 2));
    ASSERT_TRUE(tx->commit());
  }
  auto st = db.prepare("SELECT group_concat(v) FROM t");
  EXPECT_EQ(*sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.text(0); }), "2");
}

TEST(Sqlite, OpenReportsErrors) {
  // The explicit length of 8 keeps the zero byte inside the path. Cut at that byte, the path would
  // name /tmp/a, so the open has to fail instead.
  EXPECT_FALSE(sqlite::Db::open(std::string("/tmp/a\0b", 8), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
  auto missing = sqlite::Db::open("/nonexistent-folder/x.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SQLITE_CANTOPEN);
  sqlite::Db db = memory_db();
  EXPECT_NE(db.exec("SELEC 1").error().text().find("syntax error"), std::string::npos);
  EXPECT_FALSE(db.prepare("SELECT * FROM missing_table"));
}

// A database holds the user's data: created 0600 whatever the umask, its WAL and shared-memory
// files with it, and one from before that others could read is narrowed when it is opened.
TEST(Sqlite, DatabaseFilesArePrivate) {
  std::string t = (std::filesystem::temp_directory_path() / "sqlite-mode-XXXXXX").string();
  const std::filesystem::path dir = ::mkdtemp(t.data());
  // This umask leaves read permission for others in place, so the 0600 expected below cannot come
  // from it. It applies to the whole process and is therefore restored at the end.
  const mode_t old_mask = ::umask(022);
  // A failed stat gives 07777, so a missing file cannot pass for a private one.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };
  {
    auto db = sqlite::Db::open(dir / "brain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db) << db.error().text();
    // SQLite normally removes the -wal and -shm files when the last connection closes, so their
    // modes are read while db is still open.
    ASSERT_TRUE(db->exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
    EXPECT_EQ(mode(dir / "brain.db"), 0600u);
    EXPECT_EQ(mode(dir / "brain.db-wal"), 0600u);
    EXPECT_EQ(mode(dir / "brain.db-shm"), 0600u);
  }
  ::chmod((dir / "brain.db").c_str(), 0644);
  {
    auto db = sqlite::Db::open(dir / "brain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db) << db.error().text();
    EXPECT_EQ(mode(dir / "brain.db"), 0600u);
  }
  ::umask(old_mask);
  std::filesystem::remove_all(dir);
}

}  // namespace
