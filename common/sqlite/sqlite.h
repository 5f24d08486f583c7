// The one SQLite layer of the app: an owning connection, an owning prepared statement, values
// bound by position only (never SQL built from input), and column reads with strict type rules.
//
// Column rules (SQLite storage classes): text wants TEXT (NULL fails; bytes that are not UTF-8
// fail with a conversion error); optional text takes NULL or TEXT; real takes REAL or INTEGER;
// optional real also NULL; int64 wants INTEGER; int32 an INTEGER in the signed 32-bit range;
// blob wants BLOB. A connection or statement is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sqlite {

struct Error {
  int code = SQLITE_ERROR;  // the primary or extended result code; SQLITE_ERROR for our own checks
  std::string message;
  const std::string& text() const { return message; }
  bool no_rows() const { return code == SQLITE_DONE; }
};

template <class T>
using Result = std::expected<T, Error>;

// Texts of the errors this layer makes itself.
Error no_rows_error();                                   // "Query returned no rows"
Error invalid_column_type(int index, std::string_view name, int type);
Error conversion_failure(int index, std::string_view name);
Error out_of_range(int index, std::int64_t value);
Error invalid_parameter_count(int given, int expected);

struct Blob {
  std::span<const std::uint8_t> bytes;
};
struct Null {};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  // Binding: index from 1, as ?1, ?2 …
  Result<void> bind(int index, std::string_view v);
  Result<void> bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Result<void> bind(int index, double v);
  Result<void> bind(int index, std::int64_t v);
  Result<void> bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Result<void> bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Result<void> bind(int index, Blob v);
  Result<void> bind(int index, Null);
  template <class T>
  Result<void> bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, Null{});
  }

  // Binds every value to ?1 … ?n in order; a count that differs from the statement's fails.
  template <class... A>
  Result<void> bind_all(const A&... args) {
    if (static_cast<int>(sizeof...(A)) != parameter_count())
      return std::unexpected(invalid_parameter_count(static_cast<int>(sizeof...(A)), parameter_count()));
    Result<void> r;
    int i = 0;
    ((r = r ? bind(++i, args) : r), ...);
    return r;
  }

  // Binds the texts to ?first, ?first+1 … in order: the values of an IN list.
  Result<void> bind_each(int first, std::span<const std::string> values);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps a statement that returns no rows (or ignores them) to its end.
  Result<void> run();
  void reset();

  // Column reads, index from 0, with the rules above.
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> optional_text(int col) const;
  Result<double> real(int col) const;
  Result<std::optional<double>> optional_real(int col) const;
  Result<std::int64_t> int64(int col) const;
  Result<std::int32_t> int32(int col) const;
  Result<std::vector<std::uint8_t>> blob(int col) const;
  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  Error last_error() const;
  std::string_view column_name(int col) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class Db {
 public:
  // Opens with the given flags (SQLITE_OPEN_*). A path holding a NUL byte is refused.
  static Result<Db> open(const std::filesystem::path& path, int flags);

  Db() = default;
  Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Runs a batch of statements without parameters (pragmas, schema scripts).
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // Prepares, binds and runs one statement; answers the number of rows it changed.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return changes();
  }
  int changes() const { return sqlite3_changes(db_); }
  void busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }
  sqlite3* raw() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  Error last_error() const;
  sqlite3* db_ = nullptr;
};

// Binds the values to ?1 … ?n, steps to the first row, maps it with `map(const Statement&)` and
// resets the statement. No row fails with the no-rows error.
template <class F, class... A>
auto query_row(Statement& st, F&& map, const A&... args) -> decltype(map(std::as_const(st))) {
  using R = decltype(map(std::as_const(st)));
  st.reset();
  if (auto b = st.bind_all(args...); !b) return R(std::unexpect, b.error());
  auto row = st.step();
  if (!row) {
    st.reset();
    return R(std::unexpect, row.error());
  }
  if (!*row) {
    st.reset();
    return R(std::unexpect, no_rows_error());
  }
  R out = map(std::as_const(st));
  st.reset();
  return out;
}

// The most values one IN list of ours binds, so that a statement's parameters stay far below
// SQLite's limit; a longer list is asked in batches of this many.
inline constexpr std::size_t IN_LIST_BATCH = 500;
// The placeholders of an IN list of `n` values bound from ?first on: "?first, ?first+1, …".
std::string numbered_placeholders(int first, std::size_t n);

// A LIKE pattern that matches `text` anywhere in a value, its own "%", "_" and backslash matching
// only themselves: "%" + the text with each of them after a backslash + "%", for a statement that
// says `LIKE ? ESCAPE '\'` (text from outside never widens what the pattern matches).
std::string like_containing(std::string_view text);

// One transaction that rolls back unless committed.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  // Takes the write lock at once (waiting through the busy timeout), for a transaction that
  // reads before it writes: a deferred one could not upgrade once another writer committed.
  static Result<Transaction> begin_immediate(Db& db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

}  // namespace sqlite
