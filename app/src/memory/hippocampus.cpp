/*
 * Keeps engram pages, Markdown files with YAML front matter in one folder per kind, and turns them
 * into listings, an index, histories and lint findings. A request for a single page passes
 * check_outside_path and then root_for, and its text, from disk or from a commit, ends in
 * parse_engram. Index, edited and migrated pages are written first; GIT_MUTEX is then taken to
 * open the repository and commit. init lays down the starting files, settles what an earlier run
 * left and last of all imports person pages from a separate people index. The file tree, its
 * repository and that mutex are the state the methods share.
 */
#include "memory/hippocampus.h"

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "memory/consolidation.h"
#include "memory/engram_text.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/encode_journal.h"
#include "memory/git.h"
#include "memory/names.h"
#include "memory/storage.h"
#include "text/text.h"
#include "yaml/quote.h"

namespace memory::hippocampus {

// The lists are static, so the returned reference stays valid for the whole run. lint checks pages
// against them, and they name the same fields as SCHEMA_MD: 7 for a person, 9 for a topic, 11 for
// a meeting. A field added here must be added there and in migrated_page if it is a person's. The
// return after the switch covers a value outside the enum.
const std::vector<std::string_view>& required_fields(EngramKind kind) {
  static const std::vector<std::string_view> person{"kind", "name", "aliases", "first_seen", "last_seen",
                                                    "encoding_version", "source_meetings"};
  static const std::vector<std::string_view> topic{"kind",      "name",      "cluster_id",       "related_people",
                                                   "first_seen", "last_seen", "encoding_version", "source_meetings",
                                                   "decision_timeline"};
  static const std::vector<std::string_view> meeting{"kind",           "meeting_id",  "title",       "date",
                                                     "duration_seconds", "speakers",   "clusters",    "summary_excerpt",
                                                     "encoding_version", "source_path", "meta_hash"};
  switch (kind) {
    case EngramKind::Person: return person;
    case EngramKind::Topic: return topic;
    case EngramKind::Meeting: return meeting;
  }
  return person;
}

namespace {

constexpr std::string_view kHippocampusTarget = "quorvane::memory::hippocampus";

// A relative path that is absolute or climbs out of the root is refused before any file is read.
std::expected<void, std::string> check_inside_root(std::string_view op, std::string_view rel) {
  const std::filesystem::path p{std::string(rel)};
  // A NUL inside the view is refused as well: system calls stop at it, so the file opened would
  // not be the path that was checked.
  bool climbs = rel.find('\0') != std::string_view::npos;
  // Whole components are compared, so "person/../x.md" is refused while "person/a..b.md" passes
  // this test.
  for (const auto& c : p)
    if (c == "..") climbs = true;
  // has_root_path also catches paths with a drive or root part that is_absolute does not count as
  // absolute on some platforms. The path goes into the message through lossy_utf8 because it may
  // hold invalid bytes.
  if (p.is_absolute() || p.has_root_path() || climbs)
    return std::unexpected(fmt::format("{}: path must be relative to the memory root: {}", op, text::lossy_utf8(rel)));
  return {};
}

// The slash is part of each prefix, so "persona/x.md" is not taken for a person page. The prefixes
// must stay equal to folder_name plus "/".
std::expected<EngramKind, std::string> kind_of(std::string_view rel) {
  if (rel.starts_with("person/")) return EngramKind::Person;
  if (rel.starts_with("topic/")) return EngramKind::Topic;
  if (rel.starts_with("meeting/")) return EngramKind::Meeting;
  return std::unexpected(fmt::format("parse_engram: unknown kind prefix in path: {}", text::lossy_utf8(rel)));
}

// What reads and commands accept as a page path: inside the root, one of the three folders, and
// a page name by the naming rule.
std::expected<void, std::string> check_outside_path(std::string_view op, std::string_view rel) {
  if (auto r = check_inside_root(op, rel); !r) return r;
  if (auto k = kind_of(rel); !k) return std::unexpected(k.error());
  if (auto r = check_page_path(rel); !r) return std::unexpected(fmt::format("{}: {}", op, r.error()));
  return {};
}

struct PageInfo {
  std::string name;
  std::string date;
};

// Name and date of a page for listings: front matter `name`, else `title`, else the file stem,
// else "unknown"; `last_seen`, else `date`, else empty.
PageInfo page_info(const json::Value& fm, const std::filesystem::path& path) {
  PageInfo info;
  if (const std::string* n = string_member(fm, "name"))
    info.name = *n;
  else if (const std::string* t = string_member(fm, "title"))
    info.name = *t;
  else if (const std::string stem = path.stem().string(); text::valid_utf8(stem))
    info.name = stem;
  else
    info.name = "unknown";
  if (const std::string* d = string_member(fm, "last_seen"))
    info.date = *d;
  else if (const std::string* d2 = string_member(fm, "date"))
    info.date = *d2;
  return info;
}

// The front matter of a page file, or an empty mapping when any step fails.
json::Value frontmatter_or_empty(const std::filesystem::path& root, const std::filesystem::path& path) {
  auto bytes = fsutil::read_page_text(root, path);
  if (!bytes) return json::Value::object();
  auto split = storage::parse_frontmatter_and_body(*bytes);
  if (!split) return json::Value::object();
  auto fm = parse_frontmatter_yaml(split->first);
  return fm ? std::move(*fm) : json::Value::object();
}

bool is_md(const std::filesystem::path& p) { return p.extension() == ".md"; }

// Follows symbolic links, and an error such as a missing path counts as "not a directory" instead
// of throwing.
bool is_dir(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_directory(p, ec);
}

// symlink_status looks at the entry itself, so a link whose target is gone still counts as
// present. init and the migration depend on this to leave any entry that already has the name
// alone.
bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// Puts the name of the calling operation in front of the error, so the caller can pass it on
// unchanged.
std::expected<std::filesystem::path, std::string> root_for(std::string_view op) {
  auto root = storage::checked_memory_root();
  if (!root) return std::unexpected(fmt::format("{}: {}", op, root.error()));
  return root;
}

// Declared ahead because init calls it; the body is in the second unnamed namespace, which within
// one source file is the same namespace as this one.
std::expected<void, std::string> migrate_people_books(const std::filesystem::path& root);

}  // namespace

// The returned word serves three purposes: the folder under the root, the expected value of `kind`
// in the front matter, and, with a capital first letter, the heading in the index. Renaming one
// would orphan existing pages.
std::string_view folder_name(EngramKind kind) {
  switch (kind) {
    case EngramKind::Person: return "person";
    case EngramKind::Topic: return "topic";
    case EngramKind::Meeting: return "meeting";
  }
  return "person";
}

// init writes this text only where SCHEMA.md is missing, so a change here does not reach roots
// that already have the file. lint reads required_fields and not this text.
const std::string_view SCHEMA_MD =
    "# Quorvane Memory Schema\n"
    "\n"
    "This file describes the frontmatter contract for all engram files in\n"
    "`~/Quorvane/memory/`. It is user-editable; changes trigger re-validation\n"
    "on the next `memory_lint()` call.\n"
    "\n"
    "---\n"
    "\n"
    "## `person/<slug>.md`\n"
    "\n"
    "Required fields:\n"
    "- `kind: person`\n"
    "- `name` (string) — display name\n"
    "- `aliases` (list of strings)\n"
    "- `first_seen` (YYYY-MM-DD)\n"
    "- `last_seen` (YYYY-MM-DD)\n"
    "- `encoding_version` (integer)\n"
    "- `source_meetings` (list of meeting ids)\n"
    "\n"
    "---\n"
    "\n"
    "## `topic/<slug>.md`\n"
    "\n"
    "Required fields:\n"
    "- `kind: topic`\n"
    "- `name` (string)\n"
    "- `cluster_id` (string)\n"
    "- `related_people` (list of slugs)\n"
    "- `first_seen` (YYYY-MM-DD)\n"
    "- `last_seen` (YYYY-MM-DD)\n"
    "- `encoding_version` (integer)\n"
    "- `source_meetings` (list of meeting ids)\n"
    "- `decision_timeline` (list, may be empty)\n"
    "\n"
    "---\n"
    "\n"
    "## `meeting/<date>-<slug>.md`\n"
    "\n"
    "Required fields:\n"
    "- `kind: meeting`\n"
    "- `meeting_id` (string)\n"
    "- `title` (string)\n"
    "- `date` (YYYY-MM-DD)\n"
    "- `duration_seconds` (integer)\n"
    "- `speakers` (list of strings)\n"
    "- `clusters` (list of strings)\n"
    "- `summary_excerpt` (string)\n"
    "- `encoding_version` (integer)\n"
    "- `source_path` (string) — relative path to raw meeting folder\n"
    "- `meta_hash` (string) — sha256 of source meeting/<id>/meta.md; idempotency check per §14.7\n"
    "\n"
    "---\n"
    "\n"
    "`encoding_version` is incremented when the encoding logic changes in a way\n"
    "that requires re-encoding. `rebuild_brain_db()` handles migrations.\n";

// Both texts are the starting content that init gives to a missing file; the next rebuild replaces
// the index, while the log grows by appended lines below its header.
const std::string_view INDEX_PLACEHOLDER = "# Memory Index\n\n*(no engrams yet)*\n";
const std::string_view LOG_HEADER = "# Encoding Log\n\n";

// The kind comes from the folder in rel_path, not from the front matter, whose `kind` may
// disagree; lint reports that. The kind is looked at last, so a page with broken front matter
// under an unknown folder reports the front matter.
std::expected<Engram, std::string> parse_engram(std::string_view rel_path, std::string_view text) {
  auto split = storage::parse_frontmatter_and_body(text);
  if (!split) return std::unexpected(split.error());
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::unexpected(fmt::format("parse_engram yaml at {}: {}", rel_path, fm.error()));
  auto kind = kind_of(rel_path);
  if (!kind) return std::unexpected(kind.error());
  return Engram{std::string(rel_path), *kind, std::move(*fm), std::move(split->second)};
}

std::expected<std::string, std::string> build_index_md(const std::filesystem::path& root) {
  std::vector<std::string> items{"# Memory Index\n", fmt::format("*Last rebuilt: {}*\n", utc_now_iso8601())};
  for (EngramKind kind : kAllKinds) {
    const std::string folder(folder_name(kind));
    const auto dir = root / folder;
    // A kind without a folder adds nothing, not even a heading, and the same holds for a folder
    // without Markdown files.
    if (!is_dir(dir)) continue;
    auto entries = fsutil::read_dir(dir);
    if (!entries) return std::unexpected("build_index_md: read_dir: " + entries.error());
    // Meetings newest first, people and topics by name: the order a reader looks for them in,
    // not the order the file system happens to list them.
    std::vector<std::pair<PageInfo, std::string>> pages;
    for (const auto& path : *entries) {
      if (!is_md(path)) continue;
      pages.emplace_back(page_info(frontmatter_or_empty(root, path), path), memory_relative_path(root, path));
    }
    // Dates are compared as text, which matches calendar order for YYYY-MM-DD: "2024-10-02" sorts
    // before "2024-09-30" here. Meetings without a date come last, meetings of the same date go by
    // name, and equal names keep the order in which the folder was read.
    std::stable_sort(pages.begin(), pages.end(), [&](const auto& a, const auto& b) {
      if (kind == EngramKind::Meeting && a.first.date != b.first.date) return a.first.date > b.first.date;
      return a.first.name < b.first.name;
    });
    std::vector<std::string> lines;
    for (const auto& [info, rel] : pages) lines.push_back(fmt::format("- [{}]({}) — {}", info.name, rel, info.date));
    if (lines.empty()) continue;
    std::string heading = folder;
    // ASCII arithmetic on the first letter: 'p' - 'a' + 'A' gives 'P', so "person" becomes
    // "Person". It holds because folder names start with a lower-case letter.
    heading[0] = static_cast<char>(heading[0] - 'a' + 'A');
    items.push_back(fmt::format("\n## {}\n", heading));
    for (auto& l : lines) items.push_back(std::move(l));
  }
  // Two items are the title and the time line alone, meaning no folder yielded a page.
  if (items.size() == 2) items.emplace_back("\n*(no engrams yet)*\n");
  std::string out;
  // Each item is separated by one newline, so an item that ends in its own newline leaves a blank
  // line behind it. The heading begins with one too and thus stands clear of the list above. Page
  // lines carry none, which keeps the list tight.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += items[i];
  }
  return out;
}

// Returning false guarantees that both the split and the YAML parse succeeded, and
// migrate_people_books dereferences those results on the strength of it. member_count must be an
// unsigned number above zero: a missing one, the string "3" or a negative number all make the page
// skippable.
bool people_page_is_skippable(std::string_view text, std::string_view stem) {
  if (consolidation::is_denied_slug_consolidation(stem)) return true;
  auto split = storage::parse_frontmatter_and_body(text);
  if (!split) return true;
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return true;
  const json::Value* count = fm->find("member_count");
  return !count || count->kind() != json::Kind::UInt || count->as_uint() == 0;
}

std::expected<Engram, std::string> HippocampusFs::read_engram(std::string_view rel_path) const {
  if (auto ok = check_outside_path("read_engram", rel_path); !ok) return std::unexpected(ok.error());
  auto root = root_for("read_engram");
  if (!root) return std::unexpected(root.error());
  auto text = fsutil::read_page_text(*root, *root / std::string(rel_path));
  if (!text) return std::unexpected(fmt::format("read_engram {}: {}", rel_path, text.error()));
  return parse_engram(rel_path, *text);
}

std::expected<std::vector<EngramSummary>, std::string> HippocampusFs::list_engrams(EngramKind kind) const {
  auto root = root_for("list_engrams");
  if (!root) return std::unexpected(root.error());
  const auto dir = *root / std::string(folder_name(kind));
  // A folder that does not exist yet is an empty list, not an error; failing to read an existing
  // one is an error.
  if (!is_dir(dir)) return std::vector<EngramSummary>{};
  auto entries = fsutil::read_dir(dir);
  if (!entries) return std::unexpected(fmt::format("list_engrams: read_dir {}: {}", dir.string(), entries.error()));
  std::vector<EngramSummary> out;
  for (const auto& path : *entries) {
    if (!is_md(path)) continue;
    // One bad page must not hide the others, so each failure is logged with its path and the loop
    // goes on. lint reports the same failures as issues to the user.
    auto text = fsutil::read_page_text(*root, path);
    if (!text) {
      logging::warn(kHippocampusTarget, "list_engrams: skipping unreadable", {{"path", path.string()}, {"error", text.error()}});
      continue;
    }
    auto split = storage::parse_frontmatter_and_body(*text);
    if (!split) {
      logging::warn(kHippocampusTarget, "list_engrams: skipping unparseable", {{"path", path.string()}, {"error", split.error()}});
      continue;
    }
    auto fm = parse_frontmatter_yaml(split->first);
    if (!fm) {
      logging::warn(kHippocampusTarget, "list_engrams: skipping bad YAML", {{"path", path.string()}, {"error", fm.error()}});
      continue;
    }
    PageInfo info = page_info(*fm, path);
    std::string last_seen;
    if (const std::string* d = string_member(*fm, "last_seen"))
      last_seen = *d;
    else if (const std::string* d2 = string_member(*fm, "date"))
      last_seen = *d2;
    // A page without an unsigned encoding_version is taken as version 1, the number migrated_page
    // also writes.
    std::uint32_t version = 1;
    if (const json::Value* v = fm->find("encoding_version"); v && v->kind() == json::Kind::UInt)
      version = static_cast<std::uint32_t>(v->as_uint());
    out.push_back({memory_relative_path(*root, path), kind, std::move(info.name), std::move(last_seen), version});
  }
  // Newest first by text comparison; entries with no date are the smallest and go to the end.
  std::stable_sort(out.begin(), out.end(), [](const EngramSummary& a, const EngramSummary& b) { return a.last_seen > b.last_seen; });
  return out;
}

std::expected<void, std::string> HippocampusFs::rebuild_index() const {
  auto root = root_for("rebuild_index");
  if (!root) return std::unexpected(root.error());
  auto text = build_index_md(*root);
  if (!text) return std::unexpected(text.error());
  if (auto w = storage::atomic_write(*root / "index.md", *text); !w)
    return std::unexpected("rebuild_index: write index.md: " + w.error());
  // Taken after the index has been built and written, so reading all the pages does not hold up
  // other git work. The commit stages the whole tree, so other uncommitted changes on disk go in
  // with the index. A result without a commit id, for an unchanged tree, still counts as success.
  std::lock_guard lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(*root);
  if (!repo) return std::unexpected(repo.error());
  auto c = git::commit_with_message(*repo, "rebuild: index.md");
  if (!c) return std::unexpected(c.error());
  return {};
}

std::expected<Engram, std::string> HippocampusFs::read_engram_at(std::string_view rel_path, const CommitRef& commit) const {
  if (auto ok = check_outside_path("read_engram_at", rel_path); !ok) return std::unexpected(ok.error());
  auto root = root_for("read_engram_at");
  if (!root) return std::unexpected(root.error());
  // Declared outside the block so the text outlives the lock: the mutex covers opening and
  // reading, and parsing runs after its release. The page need not exist on disk any more, since
  // the text comes from the commit.
  std::string text;
  {
    std::lock_guard lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(*root);
    if (!repo) return std::unexpected(repo.error());
    auto t = git::read_at_commit(*repo, rel_path, commit.oid);
    if (!t) return std::unexpected(t.error());
    text = std::move(*t);
  }
  return parse_engram(rel_path, text);
}

std::expected<std::vector<CommitRef>, std::string> HippocampusFs::history(std::string_view rel_path) const {
  if (auto ok = check_outside_path("history", rel_path); !ok) return std::unexpected(ok.error());
  auto root = root_for("history");
  if (!root) return std::unexpected(root.error());
  std::lock_guard lock(git::GIT_MUTEX);
  auto repo = git::init_if_absent(*root);
  if (!repo) return std::unexpected(repo.error());
  // The list is complete before the lock is released, because the return value is built before the
  // local variables are destroyed. The page is not looked for on disk, so a deleted page still has
  // its history, and one never committed has an empty list.
  return git::log_for_path(*repo, rel_path);
}

std::expected<void, std::string> HippocampusFs::init() const {
  auto root = root_for("memory init");
  if (!root) return std::unexpected(root.error());
  std::error_code ec;
  std::filesystem::create_directories(*root, ec);
  if (ec) return std::unexpected(fmt::format("memory init: create_dir_all {}: {}", root->string(), ec.message()));
  // Every commit stages the whole working tree, so what is not memory is kept out by name: the
  // temporary files of writers (a page being written, a write cut off) and the consolidation
  // pass's marker.
  constexpr std::string_view kGitignore =
      "# Not memory: temporary files of writers and the consolidation marker.\n"
      "*.tmp\n"
      ".consolidation_due\n";
  const std::pair<std::string_view, std::string_view> files[] = {{"SCHEMA.md", SCHEMA_MD},
                                                                 {"index.md", INDEX_PLACEHOLDER},
                                                                 {"log.md", LOG_HEADER},
                                                                 {".gitignore", kGitignore}};
  // Entries an earlier run appended and did not commit (a stop between a line and its commit)
  // go in under their own name, never as this commit's.
  const bool earlier_log = path_exists(*root / ".git") && path_exists(*root / "log.md");
  for (const auto& [name, initial] : files) {
    const auto path = *root / std::string(name);
    // Existing files are kept as they are, so a SCHEMA.md or .gitignore changed by the user
    // survives each start, and one that was deleted comes back.
    if (path_exists(path)) continue;
    if (auto w = storage::atomic_write(path, initial); !w)
      return std::unexpected(fmt::format("memory init: write {}: {}", name, w.error()));
  }
  {
    std::lock_guard lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(*root);
    if (!repo) return std::unexpected(repo.error());
    // Before anything commits: pages of an encoding that a stop cut short are not the store's.
    recover_stopped_encodes(*root);
    if (earlier_log)
      if (auto l = commit_log_lines_locked(*root, "log: entries an earlier run left uncommitted"); !l)
        return std::unexpected(l.error());
    // Runs on each start, but makes a commit only if something differs from HEAD. After a normal
    // stop the tree is unchanged and the call returns none.
    auto c = git::commit_with_message(*repo, "init: SCHEMA.md + index.md + log.md");
    if (!c) return std::unexpected(c.error());
  }
  // Called after the block has released GIT_MUTEX, because the migration locks it again itself and
  // the mutex is not recursive.
  return migrate_people_books(*root);
}

std::expected<std::vector<LintIssue>, std::string> HippocampusFs::lint() const {
  auto root = root_for("lint");
  if (!root) return std::unexpected(root.error());
  std::vector<LintIssue> issues;
  for (EngramKind kind : kAllKinds) {
    const std::string folder(folder_name(kind));
    const auto dir = *root / folder;
    // Tests for any entry, not for a directory: a plain file named "person" goes on to read_dir
    // here, where list_engrams would treat it as an empty folder.
    if (!path_exists(dir)) continue;
    auto entries = fsutil::read_dir(dir);
    if (!entries) return std::unexpected(fmt::format("lint: read_dir {}: {}", dir.string(), entries.error()));
    for (const auto& path : *entries) {
      if (!is_md(path)) continue;
      const std::string rel = memory_relative_path(*root, path);
      auto text = fsutil::read_page_text(*root, path);
      // Each page stops at its first failed stage and gives one issue for it, since the later
      // checks need the result of the earlier ones. The call itself fails only if the root or a
      // folder cannot be read.
      if (!text) {
        issues.push_back({rel, "cannot read file: " + text.error()});
        continue;
      }
      auto split = storage::parse_frontmatter_and_body(*text);
      if (!split) {
        issues.push_back({rel, "frontmatter parse error: " + split.error()});
        continue;
      }
      auto fm = parse_frontmatter_yaml(split->first);
      if (!fm) {
        issues.push_back({rel, "YAML parse error: " + fm.error()});
        continue;
      }
      // Presence alone is tested, not type or content: an empty `aliases` list passes. One page
      // can give several issues.
      for (std::string_view field : required_fields(kind))
        if (!fm->find(field)) issues.push_back({rel, fmt::format("missing required field: {}", field)});
      // An absent `kind` was already reported by the loop above, so this compares only when there
      // is a string.
      if (const std::string* k = string_member(*fm, "kind"); k && *k != folder)
        issues.push_back({rel, fmt::format("kind field '{}' does not match directory '{}/'", *k, folder)});
    }
  }
  return issues;
}

std::expected<Engram, std::string> HippocampusFs::user_edit_engram_impl(std::string_view rel_path,
                                                                       std::string_view field,
                                                                       std::string_view value) const {
  // Everything is checked before anything is written: the page path, the field and the file.
  if (auto ok = check_outside_path("user_edit_engram", rel_path); !ok) return std::unexpected(ok.error());
  // A NUL in the field name is refused along with an empty one, as the name becomes a YAML key and
  // part of the commit message.
  if (field.empty() || field.find('\0') != std::string_view::npos)
    return std::unexpected(std::string("user_edit_engram: field must be a non-empty name"));
  auto root = root_for("user_edit_engram");
  if (!root) return std::unexpected(root.error());
  const auto page = *root / std::string(rel_path);
  if (!path_exists(page)) return std::unexpected(fmt::format("user_edit_engram: engram not found: {}", rel_path));
  auto text = fsutil::read_page_text(*root, page);
  if (!text) return std::unexpected(fmt::format("user_edit_engram: read {}: {}", rel_path, text.error()));
  auto split = storage::parse_frontmatter_and_body(*text);
  if (!split) return std::unexpected(split.error());
  auto fm = parse_frontmatter_yaml(split->first);
  if (!fm) return std::unexpected(fmt::format("user_edit_engram: yaml parse {}: {}", rel_path, fm.error()));
  // The value is stored as a string whatever type the field held before, and a field the page
  // lacks is added.
  fm->set(field, std::string(value));
  // Taken once, so the lock entry in the page, the commit message and the log record carry the
  // same time.
  const std::string edited_at = utc_now_iso8601();
  // Looked up after the set above, so the pointer refers to the mapping in its final form. The
  // lock map is created on the first edit; editing the same field again overwrites its time. An
  // entry of this name that is not a mapping is left as it is.
  json::Value* locked = fm->find("human_locked_fields");
  if (!locked) locked = &fm->set("human_locked_fields", json::Value::object());
  if (locked->is_object()) locked->set(field, edited_at);
  // The body's own leading blank lines are dropped: the blank line after the fence is written here,
  // and keeping both would grow the page by one line at every edit.
  const std::string new_text = "---\n" + frontmatter_to_yaml(*fm) + "---\n\n" + trim_start(split->second);
  if (auto w = storage::atomic_write(page, new_text); !w)
    return std::unexpected(fmt::format("user_edit_engram: write {}: {}", rel_path, w.error()));
  {
    std::lock_guard lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(*root);
    if (!repo) return std::unexpected(repo.error());
    // The subject line is what history shows as summary, for example "edit(person/a.md): name —
    // user edit"; the details follow after a blank line.
    auto c = git::commit_with_message(
        *repo, fmt::format("edit({}): {} — user edit\n\nhuman_locked: true\nfield: {}\nedited_at: {}", rel_path, field,
                           field, edited_at));
    if (!c) return std::unexpected("user_edit_engram: git commit: " + c.error());
  }
  logging::info(kHippocampusTarget, "user_edit_engram: committed", {{"path", rel_path}, {"field", field}, {"ts", edited_at}});
  // Parses the text just written instead of reading the file again, so the caller gets its own
  // edit even if another writer has replaced the page since.
  return parse_engram(rel_path, new_text);
}

namespace {

// Builds a person page from a people index page. Every field that required_fields asks of a person
// is written even when the source lacks it, with "Unknown" for the name and empty strings for the
// dates, so lint finds none missing. `created` becomes `first_seen`.
std::string migrated_page(const json::Value& fm, std::string_view body) {
  const std::string* name = string_member(fm, "name");
  const std::string* created = string_member(fm, "created");
  const std::string* last_seen = string_member(fm, "last_seen");
  std::string notes;
  {
    std::vector<std::string_view> kept;
    std::size_t pos = 0;
    // The bound is <= so that the empty piece after a final newline is still taken: "a\n" gives
    // "a" and "", joined again to "a\n". With no further newline the loop ends by break, which
    // also handles an empty body.
    while (pos <= body.size()) {
      std::size_t nl = body.find('\n', pos);
      std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      // The line is trimmed for the comparison only, so an indented template hint is dropped too,
      // while the lines that stay keep their indentation.
      if (!text::trim(line).starts_with("# Optional notes (user-editable")) kept.push_back(line);
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
    std::string joined;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      if (i) joined += '\n';
      joined += kept[i];
    }
    notes = text::trim(joined);
  }
  std::string page = "---\nkind: person\n";
  // Quoted and escaped because a name may hold a quote or a colon, which would otherwise end the
  // value or change how the YAML reads.
  page += fmt::format("name: \"{}\"\n", yaml::escape_double_quoted(name ? *name : "Unknown"));
  page += "aliases: []\n";
  page += fmt::format("first_seen: \"{}\"\n", yaml::escape_double_quoted(created ? *created : ""));
  page += fmt::format("last_seen: \"{}\"\n", yaml::escape_double_quoted(last_seen ? *last_seen : ""));
  page += "encoding_version: 1\nsource_meetings: []\n---\n";
  // A source with nothing but the hint line or blank lines gets no Background section at all.
  if (!notes.empty()) page += "\n## Background\n\n" + notes + "\n";
  return page;
}

std::expected<void, std::string> migrate_people_books(const std::filesystem::path& root) {
  const auto source = storage::phase2b_people_index_root();
  // Without a people index there is nothing to import, and init succeeds.
  if (!is_dir(source)) return {};
  auto entries = fsutil::read_dir(source);
  if (!entries) return std::unexpected("migration: read_dir source: " + entries.error());
  const auto person_dir = root / "person";
  auto text_or_empty = [&](const std::filesystem::path& p) {
    auto t = fsutil::read_page_text(source, p);
    return t ? std::move(*t) : std::string();
  };
  // A first pass only looks for work, so an ordinary start creates no folder, writes no log line
  // and makes no commit. A source that cannot be read counts as empty text here and does not by
  // itself start a migration.
  bool pending = false;
  for (const auto& src : *entries) {
    if (path_exists(person_dir / src.filename())) continue;
    if (!people_page_is_skippable(text_or_empty(src), src.stem().string())) {
      pending = true;
      break;
    }
  }
  if (!pending) return {};
  std::error_code ec;
  std::filesystem::create_directories(person_dir, ec);
  if (ec) return std::unexpected("migration: create person dir: " + ec.message());

  std::vector<std::string> written;
  for (const auto& src : *entries) {
    const auto dest = person_dir / src.filename();
    // A person page that already exists is never overwritten, so edits made since an earlier
    // migration stay and a second run carries on with what is missing.
    if (path_exists(dest)) continue;
    auto text = fsutil::read_page_text(source, src);
    // Unlike in the first pass, a read failure now ends the migration, with a line in log.md
    // naming the source.
    if (!text) {
      (void)append_log_line(root, fmt::format("{}  migration FAIL: read {}: {}\n", utc_now_iso8601(), src.string(),
                                              text.error()));
      return std::unexpected(fmt::format("migration: read {}: {}", src.string(), text.error()));
    }
    if (people_page_is_skippable(*text, src.stem().string())) {
      logging::debug(kHippocampusTarget, "migration: skipped phase2b source (generic label or zero member_count)",
                     {{"path", src.string()}});
      continue;
    }
    auto split = storage::parse_frontmatter_and_body(*text);
    // Neither result is checked again: people_page_is_skippable returned false for this same text,
    // which it does only when both steps succeed.
    auto fm = parse_frontmatter_yaml(split->first);
    if (auto w = storage::atomic_write(dest, migrated_page(*fm, split->second)); !w) {
      (void)append_log_line(root, fmt::format("{}  migration FAIL: write {}: {}\n", utc_now_iso8601(), dest.string(),
                                              w.error()));
      return std::unexpected(fmt::format("migration: write {}: {}", dest.string(), w.error()));
    }
    // Collected relative to the root, the form that reset_hard_head expects; the count goes into
    // the log line.
    written.push_back(memory_relative_path(root, dest));
  }
  if (written.empty()) return {};
  {
    std::lock_guard lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(root);
    if (!repo) return std::unexpected(repo.error());
    // The log line goes into the commit it reports; a commit that fails takes it back.
    std::error_code size_ec;
    // The length before the success line is added, kept so that the line can be cut off again. If
    // it cannot be read, size_ec is set and the file is not shortened later.
    const auto log_size = std::filesystem::file_size(root / "log.md", size_ec);
    if (auto a = append_log_line(root, fmt::format("{}  migrated: {} people from index/people/\n", utc_now_iso8601(),
                                                   written.size()));
        !a)
      return std::unexpected(a.error());
    auto c = git::commit_with_message(*repo, "migration: Phase 2B index/people/ → memory/person/");
    if (!c) {
      // The order matters: the pages are taken out of the index, the success line is cut off, and
      // only then is the failure line appended. Cutting afterwards would remove the failure line
      // as well. With a log of 500 bytes and a success line of 60, the file goes from 560 back to
      // 500 before it grows again.
      git::reset_hard_head(*repo, written);
      if (!size_ec) std::filesystem::resize_file(root / "log.md", log_size, size_ec);
      (void)append_log_line(root, fmt::format("{}  migration FAIL: git commit: {}\n", utc_now_iso8601(), c.error()));
      (void)commit_log_lines_locked(root, "log: migration FAIL");
      return std::unexpected("migration git commit failed: " + c.error());
    }
  }
  logging::info(kHippocampusTarget, "memory: Phase 2B migration complete", {{"count", written.size()}});
  return {};
}

}  // namespace

}  // namespace memory::hippocampus
