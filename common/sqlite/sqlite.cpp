/*
 * Wraps SQLite's C handles in owning objects and turns result codes into Error values. A Db opens
 * the connection and prepares statements; a Statement is then bound, stepped, read column by
 * column and reset before its next use. A Transaction issues its SQL through Db::exec and rolls
 * back in its destructor unless commit() succeeded. Error text is copied out of the connection at
 * the point of failure, because a later SQLite call on that connection may overwrite it.
 */
#include "sqlite/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <limits>

#include "text/text.h"

namespace sqlite {
namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// SQLITE_DONE is the code Error::no_rows() tests, which lets callers tell an absent row from a
// real failure.
Error no_rows_error() { return {SQLITE_DONE, "Query returned no rows"}; }

Error invalid_column_type(int index, std::string_view name, int type) {
  return {SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}", type_name(type), index, name)};
}

Error conversion_failure(int index, std::string_view name) {
  return {SQLITE_MISMATCH,
          fmt::format("Conversion error from type Text at index: {}, name: {}: invalid utf-8", index, name)};
}

Error out_of_range(int index, std::int64_t value) {
  return {SQLITE_RANGE, fmt::format("Integer {} out of range at index {}", value, index)};
}

Error invalid_parameter_count(int given, int expected) {
  return {SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got {}, needed {}", given, expected)};
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    // The statement already held is finalized before the handle is overwritten, or it would leak
    // and keep its connection from closing fully.
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Error Statement::last_error() const { return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

std::string_view Statement::column_name(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

static Result<void> bind_rc(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(Error{rc, sqlite3_errmsg(db)});
}

Result<void> Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the caller's buffer need
  // not outlive the bind.
  return bind_rc(db_, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, double v) { return bind_rc(db_, sqlite3_bind_double(stmt_, index, v)); }
Result<void> Statement::bind(int index, std::int64_t v) { return bind_rc(db_, sqlite3_bind_int64(stmt_, index, v)); }
Result<void> Statement::bind(int index, Blob v) {
  // An empty span may have no data pointer, which SQLite would store as NULL.
  if (v.bytes.empty()) return bind_rc(db_, sqlite3_bind_zeroblob(stmt_, index, 0));
  return bind_rc(db_, sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, Null) { return bind_rc(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error());
}

Result<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) {
      // r already holds a copy of the message, so resetting here cannot lose it.
      reset();
      return std::unexpected(r.error());
    }
    if (!*r) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  // sqlite3_reset keeps the bound values, so they are cleared separately. After a reset every
  // parameter is NULL until bound again, and a value from an earlier use cannot slip into the
  // next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<std::string> Statement::text(int col) const {
  // The type is read before the value because sqlite3_column_text may convert the column, after
  // which its reported type is undefined.
  const int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_TEXT) return std::unexpected(invalid_column_type(col, column_name(col), t));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // The byte count is asked after the text pointer, so it measures the UTF-8 form. Using it
  // instead of a terminator keeps NUL bytes inside the value.
  std::string s(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  if (!text::valid_utf8(s)) return std::unexpected(conversion_failure(col, column_name(col)));
  return s;
}

Result<std::optional<std::string>> Statement::optional_text(int col) const {
  // NULL is answered here because text() would reject it as a wrong type.
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(col);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<double> Statement::real(int col) const {
  const int t = sqlite3_column_type(stmt_, col);
  if (t == SQLITE_FLOAT) return sqlite3_column_double(stmt_, col);
  // Integers beyond 2^53 in magnitude may be rounded to the nearest double.
  if (t == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt_, col));
  return std::unexpected(invalid_column_type(col, column_name(col), t));
}

Result<std::optional<double>> Statement::optional_real(int col) const {
  if (sqlite3_column_type(stmt_, col) == SQLITE_NULL) return std::optional<double>();
  auto r = real(col);
  if (!r) return std::unexpected(r.error());
  return std::optional<double>(*r);
}

Result<std::int64_t> Statement::int64(int col) const {
  const int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_INTEGER) return std::unexpected(invalid_column_type(col, column_name(col), t));
  return sqlite3_column_int64(stmt_, col);
}

Result<std::int32_t> Statement::int32(int col) const {
  auto v = int64(col);
  if (!v) return std::unexpected(v.error());
  // The check comes before the cast, which would wrap: 2147483648 is reported as out of range
  // instead of becoming -2147483648.
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max())
    return std::unexpected(out_of_range(col, *v));
  return static_cast<std::int32_t>(*v);
}

Result<std::vector<std::uint8_t>> Statement::blob(int col) const {
  const int t = sqlite3_column_type(stmt_, col);
  if (t != SQLITE_BLOB) return std::unexpected(invalid_column_type(col, column_name(col), t));
  // A zero-length blob yields a null pointer and a size of 0, which makes the range below empty.
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
  return std::vector<std::uint8_t>(p, p + n);
}

// ---- Db ----

Result<Db> Db::open(const std::filesystem::path& path, int flags) {
  const std::string& p = path.native();
  // c_str() is read up to the first NUL, so a path of "a.db", NUL, "x" would otherwise open
  // "a.db".
  if (p.find('\0') != std::string::npos)
    return std::unexpected(Error{SQLITE_MISUSE, "path holds a NUL byte and cannot be passed to SQLite"});
  // The databases hold the user's own data: only the user may read them. SQLite creates a new
  // file with the usual mode of new files and gives its journals the database's mode, so the
  // file is made (or, from an earlier version, narrowed to) 0600 before SQLite opens it.
  const bool on_disk = !p.empty() && p != ":memory:" && !p.starts_with("file:") && (flags & SQLITE_OPEN_MEMORY) == 0;
  if (on_disk && (flags & SQLITE_OPEN_CREATE) != 0) {
    // A failure here is not reported: the mode step is skipped and sqlite3_open_v2 decides whether
    // the path opens. O_NOFOLLOW makes this open fail when the last path component is a symbolic
    // link.
    const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      struct stat st {};
      // The mode changes only on a regular file owned by the effective user that grants group or
      // others something. Masking with 0700 keeps the owner's bits: 0644 becomes 0600.
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
        ::fchmod(fd, st.st_mode & 0700);
      ::close(fd);
    }
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(p.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still leaves a handle that holds the message and must be closed. The
    // message is copied first, and closing a null handle does nothing.
    Error e{rc, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Db(db);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    // sqlite3_close_v2 defers the real close while statements remain unfinalized, so a Statement
    // may be destroyed after its Db.
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Error Db::last_error() const { return {sqlite3_extended_errcode(db_), sqlite3_errmsg(db_)}; }

Result<void> Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a string_view does not promise.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  // SQLite allocates msg, so it is copied into the Error and then released with sqlite3_free,
  // which accepts null.
  Error e{rc, msg ? msg : sqlite3_errmsg(db_)};
  sqlite3_free(msg);
  return std::unexpected(std::move(e));
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // Blank or comment-only SQL compiles without error to a null statement, which is refused here so
  // that callers never step one.
  if (!st) return std::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  return Statement(db_, st);
}

// ---- Transaction ----

Result<Transaction> Transaction::begin(Db& db) {
  if (auto r = db.exec("BEGIN;"); !r) return std::unexpected(r.error());
  // The transaction keeps a pointer to the Db, which must stay alive and unmoved until the
  // transaction ends.
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_immediate(Db& db) {
  if (auto r = db.exec("BEGIN IMMEDIATE;"); !r) return std::unexpected(r.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // db_ is null after a commit or a move, so just the object still owning an open transaction
  // rolls back. A destructor cannot return the outcome, hence the discard.
  if (db_) (void)db_->exec("ROLLBACK;");
}

Result<void> Transaction::commit() {
  auto r = db_->exec("COMMIT;");
  // A failed COMMIT, for example on a busy database, keeps db_, so the caller may try again or let
  // the destructor roll back. After success db_ is null and commit() must not be called again.
  if (r) db_ = nullptr;
  return r;
}

// With first = 3 and two values, ?3 and ?4 are bound. The first failure ends the loop and leaves
// the earlier values bound.
Result<void> Statement::bind_each(int first, std::span<const std::string> values) {
  for (std::size_t i = 0; i < values.size(); ++i)
    if (auto b = bind(first + static_cast<int>(i), values[i]); !b) return b;
  return {};
}

// For first = 2 and n = 3 this gives "?2, ?3, ?4", matching the indexes bind_each uses; n = 0
// gives an empty string.
std::string numbered_placeholders(int first, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}?{}", i ? ", " : "", static_cast<std::size_t>(first) + i);
  return out;
}

std::string like_containing(std::string_view text) {
  std::string out = "%";
  for (char c : text) {
    // The backslash is escaped too, or one in the text would act on the character after it. The
    // text 5%_a becomes %5\%\_a%.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace sqlite
