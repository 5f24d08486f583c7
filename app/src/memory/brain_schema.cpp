#include "memory/brain_schema.h"

namespace memory::hippocampus {

namespace {
constexpr std::size_t kWalLine = 24;  // "PRAGMA journal_mode=WAL;"
}

sqlite::Result<void> enable_wal(sqlite::Db& db) { return db.exec(BRAIN_DB_SCHEMA_PUB.substr(0, kWalLine)); }

std::mutex& brain_db_write_lock() {
  static std::mutex mu;
  return mu;
}

sqlite::Result<void> apply_schema(sqlite::Db& db) {
  std::lock_guard writer(brain_db_write_lock());
  // The script's transaction takes the write lock when it begins: begun deferred, it would read
  // the schema first, and SQLite never waits to turn a read into a write (another writer's lock
  // would answer "database is locked" at once).
  constexpr std::string_view kBegin = "\nBEGIN;\n";
  std::string_view script = BRAIN_DB_SCHEMA_PUB.substr(kWalLine);
  sqlite::Result<void> r;
  if (script.starts_with(kBegin)) {
    r = db.exec("BEGIN IMMEDIATE;");
    script.remove_prefix(kBegin.size());
  }
  if (r) r = db.exec(script);
  // A statement that failed inside the script leaves its transaction open.
  if (!r && !sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK;");
  return r;
}

}  // namespace memory::hippocampus
