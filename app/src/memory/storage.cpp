/*
 * Works out where the memory tree, the cortex and brain.db live, opens that database, replaces
 * files atomically and splits pages into frontmatter and body. Locations are worked out afresh on
 * each call, from an environment variable where one is read and otherwise from the home or config
 * directory. Failures come back as values in std::expected or the SQLite result.
 */
#include "memory/storage.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "memory/git.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace memory::storage {
namespace {

// A variable that is unset or not valid UTF-8 counts as unset.
const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to an empty string passes this test, so callers get "" rather than nullptr.
  if (!v || !text::valid_utf8(v)) return nullptr;
  return v;
}

std::filesystem::path home() { return ::storage::meetings::home_dir(); }

constexpr int kBusyStepMs = 20;

// SQLite's busy handler: retry in short steps until the timeout, saying once per wait that the
// connection waits for another writer.
int wait_for_writer(void*, int count) {
  if (count == 0) logging::info("quorvane::memory::storage", "brain.db: busy, waiting for the other writer");
  // SQLite passes the number of earlier calls for the same lock, so the product is the time slept
  // so far: 60 ms at count 3. Returning 0 ends the retries, and the blocked statement then fails
  // as busy.
  if (count * kBusyStepMs >= kBrainDbBusyTimeoutMs) return 0;
  std::this_thread::sleep_for(std::chrono::milliseconds(kBusyStepMs));
  return 1;
}

}  // namespace

std::filesystem::path memory_root() {
  if (const char* v = env_text("QUORVANE_MEMORY_ROOT")) return v;
  return home() / "Quorvane" / "memory";
}

std::expected<std::filesystem::path, std::string> checked_memory_root() {
  auto root = memory_root();
  // An empty variable gives an empty path instead of the home default, which this turns into an
  // error.
  if (root.empty()) return std::unexpected(std::string("memory root: QUORVANE_MEMORY_ROOT is set but empty"));
  return root;
}

std::filesystem::path app_support_dir() { return ::storage::user_config::config_dir(); }

std::filesystem::path brain_db_path() { return app_support_dir() / "brain.db"; }

std::filesystem::path brain_cortex_root() {
  if (const char* v = env_text("QUORVANE_BRAIN_ROOT")) return std::filesystem::path(v) / "cortex";
  return home() / "Quorvane" / "brain" / "cortex";
}

std::filesystem::path phase2b_people_index_root() {
  const std::filesystem::path root = memory_root();
  std::filesystem::path parent = root.parent_path();
  // A root like "/" is its own parent; a bare relative name has an empty one.
  if (root.empty() || parent.empty() || parent == root || !root.has_relative_path()) parent = home() / "Quorvane";
  // A root of "/data/memory" gives "/data/index/people", a sibling of the memory tree.
  return parent / "index" / "people";
}

sqlite::Result<sqlite::Db> open_brain_db(const std::filesystem::path& path) {
  auto db = sqlite::Db::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  // With SQLITE_OPEN_NOMUTEX, SQLite does not serialise calls, so two threads must not use this
  // connection at once.
  if (db) sqlite3_busy_handler(db->raw(), wait_for_writer, nullptr);
  return db;
}

std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes) {
  const std::filesystem::path parent = dest.parent_path();
  // A bare "page.md" is refused for its empty parent, and "dir/" for its missing filename.
  if (parent.empty() || !dest.has_filename()) return std::unexpected(std::string("dest has no parent dir"));
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  const git::TreeWrite writing;  // a commit never stages the page half-replaced
  return fs::atomic_write(dest, bytes);
}

std::expected<std::pair<std::string, std::string>, std::string> parse_frontmatter_and_body(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // A final newline adds no empty last line.
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  std::size_t i = 0;
  while (i < lines.size() && text::trim(lines[i]).empty()) ++i;
  const std::string not_closed = "frontmatter not closed (missing trailing '---')";
  if (i == lines.size()) return std::unexpected(not_closed);
  if (text::trim(lines[i]) != "---")
    return std::unexpected("expected '---' frontmatter opener, got: " + text::quote_debug(lines[i]));
  std::string yaml;
  for (++i; i < lines.size(); ++i) {
    // The first such line closes the block, even when indented; later ones stay in the body.
    if (text::trim(lines[i]) == "---") {
      std::string body;
      for (std::size_t k = i + 1; k < lines.size(); ++k) {
        // Newlines go only between lines, so "---\na: 1\n---\n\nHi\n" yields "a: 1\n" and "\nHi".
        if (k > i + 1) body += '\n';
        body += lines[k];
      }
      return std::pair{std::move(yaml), std::move(body)};
    }
    yaml += lines[i];
    yaml += '\n';
  }
  return std::unexpected(not_closed);
}

}  // namespace memory::storage
