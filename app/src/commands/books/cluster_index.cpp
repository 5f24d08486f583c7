/*
 * Keeps one Markdown page per cluster, found by cluster id, and hands its front matter to the rest
 * of the program. Creating or updating a page takes its dates and member count from the meetings;
 * the rest comes from the caller, the old page or the meetings, depending on the field and the
 * kind of cluster. Commands check the id before a path is built from it, and creating or updating
 * holds the book's lock from the first look at the file until the write. Pages are written by one
 * renderer and read back through the front matter splitter and the YAML parser.
 */
#include "commands/books/cluster_index.h"

#include <fmt/format.h>

#include <map>

#include "commands/base/system.h"
#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "text/text.h"
#include "yaml/quote.h"

namespace commands::cluster_index {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kClusterIndexTarget = "quorvane::commands::cluster_index";

// Uses the error_code form, so a lookup that fails counts as "not a file" instead of throwing.
bool cluster_index_is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// Expects a checked id and the book's lock held by the caller: the path is built from page.id with
// no further test, and unlocked writers could undo each other's changes.
std::expected<void, std::string> write_book(const types::ClusterIndexFrontmatter& page) {
  const fsys::path dir = clusters_index_dir();
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create_dir_all {}: {}", dir.string(), ec.message()));
  const fsys::path path = cluster_index_path(page.id);
  if (auto w = storage::meetings::atomic_write(path, render_cluster_frontmatter(page)); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

}  // namespace

bool valid_cluster_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find("..") != std::string_view::npos) return false;
  // Bytes are read as unsigned, so those of non-ASCII UTF-8 characters (0x80 and up) pass. As
  // signed values they would fall below 0x20 and be refused.
  for (unsigned char c : id)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::expected<void, std::string> check_cluster_id(std::string_view id) {
  if (!valid_cluster_id(id)) return std::unexpected(fmt::format("invalid cluster_id: {}", text::quote_debug(id)));
  return {};
}

// The returned lock is the hold itself: the book stays locked until the caller's variable goes out
// of scope, so the result has to be kept in a named variable.
std::unique_lock<std::recursive_mutex> lock_book(std::string_view id) {
  static std::mutex registry_mu;
  // Books are few (one per cluster), so their mutexes simply stay.
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>, std::less<>> registry;
  std::recursive_mutex* m = nullptr;
  {
    // Guards only the map and is released before the book's own mutex is locked. Waiting for one
    // busy book therefore doesn't stop callers that want another.
    std::lock_guard g(registry_mu);
    auto it = registry.find(id);
    if (it == registry.end()) it = registry.emplace(std::string(id), std::make_unique<std::recursive_mutex>()).first;
    // The pointer stays good after the registry is unlocked, because each mutex has its own heap
    // allocation and entries are never erased.
    m = it->second.get();
  }
  return std::unique_lock(*m);
}

// With a meetings root of /data/meetings this gives /data/index/clusters, a sibling of the
// meetings folder.
fsys::path clusters_index_dir() {
  const fsys::path root = storage::meetings::meeting_root();
  return (root.has_parent_path() ? root.parent_path() : root) / "index" / "clusters";
}

// The id goes into the file name unescaped, so an id from outside must pass check_cluster_id
// first; a separator in it would lead to another folder.
fsys::path cluster_index_path(std::string_view id) { return clusters_index_dir() / (std::string(id) + ".md"); }

// Works line by line and returns the lines between the two delimiters, each ended by a plain line
// feed. For example, "---", "id: a", "---" with CRLF ends gives "id: a\n". Text other than blank
// lines ahead of the opener is an error.
std::expected<std::string, std::string> book_front_matter(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("open {}: {}", path.string(), bytes.error()));
  if (!text::valid_utf8(*bytes)) return std::unexpected(fmt::format("open {}: stream did not contain valid UTF-8", path.string()));
  std::string_view text = *bytes;
  std::string yaml;
  bool opened = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // When the last line has no line feed, end is the text's size, so this steps past it and ends
    // the loop.
    start = end + 1;
    if (!opened) {
      if (text::trim(line).empty()) continue;
      if (text::trim(line) != "---")
        return std::unexpected(fmt::format("{}: expected '---' opener, got {}", path.string(), text::quote_debug(line)));
      opened = true;
      continue;
    }
    if (text::trim(line) == "---") return yaml;
    yaml.append(line).push_back('\n');
  }
  // An empty or wholly blank file also ends here, since no opener was met.
  return std::unexpected(fmt::format("{}: frontmatter not closed (missing trailing '---')", path.string()));
}

std::expected<types::ClusterIndexFrontmatter, std::string> read_cluster_frontmatter(const fsys::path& path) {
  auto yaml = book_front_matter(path);
  if (!yaml) return std::unexpected(yaml.error());
  auto page = types::read_cluster_index_frontmatter(*yaml);
  if (!page) return std::unexpected(fmt::format("{}: yaml parse error: {}", path.string(), page.error().text()));
  return std::move(*page);
}

// Writes the keys in a fixed order. Name, colour, description, prompt and the backfill error go
// through the YAML quoting helper, while kind, id, dates and cadence are written as they are and
// so must already be plain values.
std::string render_cluster_frontmatter(const types::ClusterIndexFrontmatter& p) {
  std::string aliases;
  for (const auto& a : p.aliases) {
    std::string q = "\"";
    // Escapes character by character, so an added backslash is not escaped again: a"b becomes
    // "a\"b", and two aliases A and B come out as "A", "B".
    for (char c : a) {
      if (c == '\\') q += "\\\\";
      else if (c == '"') q += "\\\"";
      else q += c;
    }
    aliases += (aliases.empty() ? "" : ", ") + q + "\"";
  }
  std::string out = fmt::format(
      "---\nkind: {}\nid: {}\nname: {}\ncolor: {}\ndescription: {}\naliases: [{}]\ncreated: \"{}\"\nlast_seen: \"{}\"\n"
      "member_count: {}\ncentroid_version: \"{}\"\n",
      p.kind, p.id, yaml::double_quoted_dropping_cr(p.name), yaml::double_quoted_dropping_cr(p.color), yaml::double_quoted_dropping_cr(p.description), aliases,
      p.created, p.last_seen, p.member_count, p.centroid_version);
  // The two scheduling keys appear together or not at all; a cadence without a next date writes an
  // empty string for it.
  if (p.cadence && !p.cadence->empty())
    out += fmt::format("cadence: {}\nnext_expected: \"{}\"\n", *p.cadence, p.next_expected.value_or(""));
  if (!p.prompt.empty()) out += fmt::format("prompt: {}\n", yaml::double_quoted_dropping_cr(p.prompt));
  if (!p.backfill_status.empty())
    out += fmt::format("backfill_status: {}\nbackfill_error: {}\n", p.backfill_status,
                       yaml::double_quoted_dropping_cr(p.backfill_error));
  return out + "---\n# Optional notes (user-editable, free-form)\n";
}

// One pass over the meetings collects the earliest and latest dates, the count, and the name and
// colour from the latest dated entry. Dates are compared as text, so their order is right only for
// a fixed-width form with the largest unit first.
std::optional<ClusterEvidence> gather_cluster_evidence(std::string_view id) {
  ClusterEvidence ev;
  bool have_first = false;
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) {
      logging::warn(kClusterIndexTarget, "cluster_index: skipping bad meta", {{"dir", dir.path.string()}, {"error", meta.error()}});
      continue;
    }
    const std::string& d = meta->date;
    for (const auto& c : meta->clusters) {
      if (c.id != id) continue;
      // Strictly greater, so among entries with the same date the first one listed gives the name
      // and colour. An undated entry never passes this test but is still counted below.
      if (d > ev.last_seen) {
        ev.last_seen = d;
        ev.name = c.name;
        ev.color = c.color;
      }
      // created starts empty and no date sorts before an empty string, so have_first lets the
      // first dated entry in.
      if (!d.empty() && (!have_first || d < ev.created)) {
        ev.created = d;
        have_first = true;
      }
      ++ev.member_count;
    }
  }
  if (ev.member_count == 0) return std::nullopt;
  return ev;
}

std::expected<types::ClusterIndexFrontmatter, std::string> get_cluster_index(const std::string& id) {
  if (auto ok = check_cluster_id(id); !ok) return std::unexpected(ok.error());
  // Taken before the file test, so that of two callers who both find the page missing, the second
  // waits and then reads the page the first one wrote.
  auto held = lock_book(id);
  const fsys::path path = cluster_index_path(id);
  if (cluster_index_is_file(path)) return read_cluster_frontmatter(path);
  auto ev = gather_cluster_evidence(id);
  if (!ev) return std::unexpected(fmt::format("cluster_index: id '{}' not found in any meeting", id));
  types::ClusterIndexFrontmatter page;
  page.kind = "topic";
  page.id = id;
  page.name = ev->name;
  page.color = ev->color;
  page.created = ev->created;
  page.last_seen = ev->last_seen;
  page.member_count = ev->member_count;
  if (auto w = write_book(page); !w) return std::unexpected(w.error());
  logging::info(kClusterIndexTarget, "cluster_index: lazily created index file", {{"cluster_id", id}});
  return page;
}

std::expected<types::ClusterIndexFrontmatter, std::string> update_cluster_index(const std::string& id,
                                                                               const std::string& description,
                                                                               const std::vector<std::string>& aliases) {
  if (auto ok = check_cluster_id(id); !ok) return std::unexpected(ok.error());
  // An alias is written raw between quotes, so a line break in it could end the front matter;
  // the description is escaped, but YAML admits no other control character in it.
  auto control = [](std::string_view s, bool breaks_ok) {
    for (unsigned char c : s)
      if ((c < 0x20 && !(breaks_ok && (c == '\n' || c == '\r' || c == '\t'))) || c == 0x7f) return true;
    return false;
  };
  if (control(description, true))
    return std::unexpected(std::string("update_cluster_index: description must not contain control characters"));
  for (const auto& a : aliases)
    if (control(a, false)) return std::unexpected(std::string("update_cluster_index: aliases must not contain control characters"));
  // Held from gathering the evidence to the write, so fields copied from the old page cannot be
  // changed by another holder of this lock in between.
  auto held = lock_book(id);
  auto ev = gather_cluster_evidence(id);
  if (!ev) return std::unexpected(fmt::format("update_cluster_index: id '{}' not found in any meeting", id));
  const fsys::path path = cluster_index_path(id);
  std::optional<types::ClusterIndexFrontmatter> old;
  if (cluster_index_is_file(path))
    if (auto r = read_cluster_frontmatter(path)) old = std::move(*r);
  types::ClusterIndexFrontmatter page;
  page.kind = old ? old->kind : "topic";
  page.id = id;
  // Series and folder pages own their name and colour, and the meetings only fill in what is
  // empty. For other kinds the meetings' latest entry wins, so a new name has to reach the
  // meetings before this runs.
  const bool keeps_own = old && (old->kind == "series" || old->kind == "folder");
  page.name = keeps_own && !old->name.empty() ? old->name : ev->name;
  page.color = keeps_own && !old->color.empty() ? old->color : ev->color;
  page.description = description;
  page.aliases = aliases;
  page.created = ev->created;
  page.last_seen = ev->last_seen;
  page.member_count = ev->member_count;
  // These fields can't be derived from meetings or arguments, so they are copied over; the page is
  // rendered anew and would lose them otherwise.
  if (old) {
    page.centroid_version = old->centroid_version;
    page.prompt = old->prompt;
    page.backfill_status = old->backfill_status;
    page.backfill_error = old->backfill_error;
    page.cadence = old->cadence;
    page.next_expected = old->next_expected;
  }
  if (auto w = write_book(page); !w) return std::unexpected(w.error());
  return page;
}

std::expected<std::string, std::string> open_cluster_index_file(const std::string& id) {
  if (auto ok = check_cluster_id(id); !ok) return std::unexpected(ok.error());
  const fsys::path path = cluster_index_path(id);
  // get_cluster_index takes the book's lock itself and writes the page, so after success there is
  // a file to open. An id that no meeting names fails here.
  if (!cluster_index_is_file(path))
    if (auto made = get_cluster_index(id); !made) return std::unexpected(made.error());
  const std::string text = path.string();
  if (!text::valid_utf8(text)) return std::unexpected(fmt::format("open_cluster_index_file: non-UTF-8 path for '{}'", id));
  // The desktop's opener takes the one path (no shell sees it); one that hangs is killed.
  auto run = proc::run(commands::system::opener_program(), {text}, proc::Options{.timeout = commands::system::kOpenerLimit});
  if (!run) return std::unexpected(fmt::format("open_cluster_index_file: spawn `open` failed: {}", run.error().reason));
  if (!run->ok()) {
    // The number is shown only for a run that ended by itself; a time-out or a negative code is
    // reported as having none.
    const std::string code = run->exit_code >= 0 && !run->timed_out ? std::to_string(run->exit_code) : std::string("without a code (killed by a signal)");
    return std::unexpected(fmt::format("open_cluster_index_file: `open -a TextEdit` exited {}", code));
  }
  logging::info(kClusterIndexTarget, "open_cluster_index_file: opened in TextEdit", {{"cluster_id", id}, {"path", text}});
  return text;
}

}  // namespace commands::cluster_index
