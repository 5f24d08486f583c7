/*
 * Carries one stored proposal from pending to a final status, touching the page tree, git and the
 * database in that order. Control enters at resolve_proposed_update_impl, which loads the row,
 * checks its status and the verdict, and hands an accepted row to one of two helpers: one rewrites
 * a page's front matter, the other moves the page. Both helpers finish through commit_locked.
 * Because the row is updated after that work, a failed write, move or commit returns an error and
 * leaves the row pending. Errors travel up as strings.
 */
#include "memory/resolve.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "memory/engram_text.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/git.h"
#include "memory/names.h"
#include "memory/rows.h"
#include "memory/storage.h"
#include "text/text.h"

namespace memory::hippocampus {
namespace {

constexpr std::string_view kResolveTarget = "quorvane::memory::hippocampus";

// Looks at the entry itself without following links, so a dangling symlink counts as present. When
// the status cannot be determined the error code is dropped and the answer is false.
bool resolve_path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

std::string compact_utc_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // Fourteen digits such as 20240101000000 plus the terminating null take 15 bytes, so 16 are
  // enough.
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Holds GIT_MUTEX across both opening the repository and committing. Only a commit failure goes
// through wrap; an init failure is returned as it came. wrap is a plain function pointer, so
// callers can pass only lambdas without captures.
std::expected<void, std::string> commit_locked(const std::filesystem::path& root, const std::string& message,
                                               std::string (*wrap)(std::string_view)) {
  std::lock_guard lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(root);
  if (!repo) return std::unexpected(repo.error());
  if (auto c = git::commit_with_message(*repo, message); !c) return std::unexpected(wrap(c.error()));
  return {};
}

std::expected<void, std::string> accept_field(const std::filesystem::path& root, const types::ProposedUpdateRow& row) {
  const auto page = root / row.engram_path;
  if (!resolve_path_exists(page))
    return std::unexpected(fmt::format("accept_proposed_update: engram file not found: {}", page.string()));
  auto text = fsutil::read_page_text(root, page);
  if (!text) return std::unexpected(fmt::format("accept_proposed_update: read {}: {}", page.string(), text.error()));
  auto split = storage::parse_frontmatter_and_body(*text);
  if (!split) return std::unexpected(split.error());
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::unexpected("accept_proposed_update: yaml parse: " + fm.error());
  // Replaces the value, or adds the key when the page does not have it yet.
  fm->set(row.field, row.now);
  // Taken once so that the page, the commit message and the log line carry the same time.
  const std::string confirmed_at = utc_now_iso8601();
  json::Value* confirmed = fm->find("confirmed_fields");
  // The first confirmation on a page creates the map; later ones add their field to it.
  if (!confirmed) confirmed = &fm->set("confirmed_fields", json::Value::object());
  if (confirmed->is_object()) confirmed->set(row.field, confirmed_at);
  const std::string yaml = frontmatter_to_yaml(*fm);
  // Trimming the body's leading whitespace leaves exactly one blank line after the closing marker,
  // however many the page had, so repeated accepts do not pile up blank lines.
  const std::string page_text = fmt::format("---\n{}---\n\n{}", yaml, trim_start(split->second));
  if (auto w = storage::atomic_write(page, page_text); !w) return std::unexpected(accept_write_error(page.string(), w.error()));
  if (auto c = commit_locked(root,
                             fmt::format("confirm({}): {} — via Brain Inbox\n\nhuman_confirmed: true\nfield: {}\n"
                                         "confirmed_at: {}",
                                         row.engram_path, row.field, row.field, confirmed_at),
                             [](std::string_view e) { return accept_git_commit_error(e); });
      !c)
    return c;
  logging::info(kResolveTarget, "proposed_update: accepted + committed",
                {{"engram", row.engram_path}, {"field", row.field}, {"ts", confirmed_at}});
  return {};
}

std::expected<void, std::string> accept_retire(const std::filesystem::path& root, const types::ProposedUpdateRow& row) {
  const auto page = root / row.engram_path;
  // A missing page is the state a retire aims for, so it reports success and the caller can still
  // mark the row.
  if (!resolve_path_exists(page)) {
    logging::info(kResolveTarget, "proposed_update: retire accept — file already absent (idempotent)",
                  {{"engram", row.engram_path}});
    return {};
  }
  std::error_code ec;
  std::filesystem::create_directories(root / "_retired", ec);
  if (ec) return std::unexpected("accept_proposed_update: create _retired dir: " + ec.message());
  std::string name = page.filename().string();
  std::string stem = page.stem().string();
  // The name ends up in the commit message and the log through dest, so a name that is not valid
  // UTF-8 is swapped for a fixed one.
  if (!text::valid_utf8(name)) name = "unknown.md";
  if (!text::valid_utf8(stem)) stem = "unknown";
  std::filesystem::path dest = root / "_retired" / name;
  // rename replaces an existing file on POSIX, so a taken name gets a UTC stamp: a second anna.md
  // becomes anna-20240101000000.md and the older page survives.
  if (resolve_path_exists(dest)) dest = root / "_retired" / fmt::format("{}-{}.md", stem, compact_utc_now());
  {
    // The guard covers the rename alone; its scope closes before commit_locked takes GIT_MUTEX.
    const git::TreeWrite moving;
    std::filesystem::rename(page, dest, ec);
  }
  if (ec) return std::unexpected(fmt::format("accept_proposed_update: rename {}: {}", page.string(), ec.message()));
  const std::string retired_at = utc_now_iso8601();
  // The commit stages the removal as well as the addition, so the page stays gone at HEAD.
  if (auto c = commit_locked(root,
                             fmt::format("retire({}): identity-unresolvable — via Brain Inbox\n\nhuman_confirmed: true\n"
                                         "retired_at: {}\ndest: {}",
                                         row.engram_path, retired_at, dest.string()),
                             [](std::string_view e) { return accept_git_commit_retire_error(e); });
      !c)
    return c;
  logging::info(kResolveTarget, "proposed_update: retire accepted — page moved to _retired/",
                {{"engram", row.engram_path}, {"dest", dest.string()}, {"ts", retired_at}});
  return {};
}

// status is formatted into the SQL text, so it must stay a fixed word from this code, as both
// callers pass. id and the time are bound as parameters.
std::expected<void, std::string> mark(sqlite::Db& db, std::string_view id, std::string_view status, const std::string& at) {
  auto r = db.execute(fmt::format("UPDATE proposed_updates SET status='{}', resolved_at=?2 WHERE id=?1", status), id, at);
  if (!r) return std::unexpected(r.error().text());
  return {};
}

}  // namespace

std::expected<types::ProposedUpdateRow, std::string> resolve_proposed_update_impl(sqlite::Db& db, std::string_view id,
                                                                                  std::string_view verdict) {
  auto st = db.prepare(kSelectProposedUpdateById);
  if (!st) return std::unexpected("resolve_proposed_update: prepare: " + st.error().text());
  auto row = load_proposed_update_row(*st, id);
  if (!row) return std::unexpected(fmt::format("resolve_proposed_update: row not found (id={}): {}", id, row.error().text()));
  // A resolved row is final: neither verdict can be applied to it again.
  if (row->status != "pending")
    return std::unexpected(fmt::format("resolve_proposed_update: proposal {} is already {}", id, row->status));
  const std::string resolved_at = utc_now_iso8601();
  // Rejecting returns before the path check, so a row with an unusable path can still be cleared
  // from the queue.
  if (verdict == "reject") {
    if (auto m = mark(db, id, "rejected", resolved_at); !m) return std::unexpected(resolve_rejected_error(m.error()));
    row->status = "rejected";
    row->resolved_at = resolved_at;
    return *row;
  }
  if (verdict != "accept") return std::unexpected(fmt::format("resolve_proposed_update: unknown verdict '{}'", verdict));

  // The stored path is checked again before any file is touched: rows can come from any writer
  // of brain.db.
  if (auto ok = check_page_path(row->engram_path); !ok)
    return std::unexpected(fmt::format("accept_proposed_update: {}", ok.error()));
  auto root = storage::checked_memory_root();
  if (!root) return std::unexpected("accept_proposed_update: " + root.error());
  // Both parts must match. A row for the field "page" with any other value is handled as an
  // ordinary front matter field.
  const bool retire = row->field == "page" && row->now == "retire";
  if (auto a = retire ? accept_retire(*root, *row) : accept_field(*root, *row); !a) return std::unexpected(a.error());
  if (auto m = mark(db, id, "accepted", resolved_at); !m) return std::unexpected(resolve_accepted_error(m.error()));
  // The loaded copy is updated to match what was just stored, which saves reading the row again.
  row->status = "accepted";
  row->resolved_at = resolved_at;
  return *row;
}

}  // namespace memory::hippocampus
