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
  auto r = db.exec(BRAIN_DB_SCHEMA_PUB.substr(kWalLine));
  // A statement that failed inside the script leaves its transaction open.
  if (!r && !sqlite3_get_autocommit(db.raw())) (void)db.exec("ROLLBACK;");
  return r;
}

}  // namespace memory::hippocampus
