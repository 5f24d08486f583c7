/*
 * Refreshes the entity_index table from the Markdown pages under person/ and topic/, and holds
 * small stateless functions that take engram text apart or word an error. The refresh makes two
 * passes over one database handle: pages that parse and have a name are upserted, then rows whose
 * page no longer exists are deleted. No transaction is opened here, so an error return can leave
 * earlier writes in place.
 */
#include "memory/engram_text.h"

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "memory/frontmatter.h"
#include "memory/fsutil.h"
#include "memory/names.h"
#include "memory/storage.h"
#include "text/text.h"

namespace memory::hippocampus {
namespace {

}  // namespace

std::expected<std::size_t, std::string> upsert_entity_index(sqlite::Db& db) {
  auto root = storage::checked_memory_root();
  if (!root) return std::unexpected("upsert_entity_index: " + root.error());
  std::size_t written = 0;
  // The order decides ties: when a person page and a topic page are both named Budget, the topic's
  // row is written last and replaces the person's. Both writes count.
  for (std::string_view folder : {"person", "topic"}) {
    const auto dir = *root / std::string(folder);
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) continue;
    auto entries = fsutil::read_dir(dir);
    if (!entries) return std::unexpected(fmt::format("upsert_entity_index: read {} dir: {}", folder, entries.error()));
    for (const auto& path : *entries) {
      if (path.extension() != ".md") continue;
      auto bytes = fsutil::read_page_text(*root, path);
      // A page that cannot be read, split or parsed, or that has no text name, is passed over
      // instead of failing the whole refresh.
      if (!bytes) continue;
      auto split = storage::parse_frontmatter_and_body(*bytes);
      if (!split) continue;
      auto fm = parse_frontmatter_yaml(split->first);
      if (!fm) continue;
      const std::string* name = string_member(*fm, "name");
      if (!name) continue;
      json::Value aliases = json::Value::array();
      // Items that are not text are dropped, so [Money, 3, "Funds"] is stored as
      // ["Money","Funds"]; without a list the column holds [].
      if (const json::Value* a = fm->find("aliases"); a && a->is_array())
        for (const auto& item : a->as_array())
          if (item.is_string()) aliases.push(item);
      std::string rel = memory_relative_path(*root, path);
      // A path that could not be made relative is stored as empty. The prefix test of the second
      // pass then leaves such a row alone.
      if (rel == "?" || rel == path.generic_string()) rel.clear();
      const std::string* last_seen = string_member(*fm, "last_seen");
      auto r = db.execute(
          "INSERT OR REPLACE INTO entity_index (canonical_name, aliases, engram_path, last_seen) VALUES (?1, ?2, ?3, ?4)",
          *name, json::write(aliases), rel, last_seen ? *last_seen : std::string());
      if (!r) return std::unexpected(fmt::format("upsert_entity_index: INSERT {}: {}", *name, r.error().text()));
      ++written;
    }
  }
  // A page gone (folded into another, or removed by the user) leaves the index too, so no
  // question is led to it; a page that is there but cannot be read now keeps its row.
  std::vector<std::string> gone;
  // Paths are gathered first and deleted once this statement is out of scope, so the table is not
  // changed while it is being read.
  if (auto st = db.prepare("SELECT DISTINCT engram_path FROM entity_index")) {
    for (;;) {
      auto row = st->step();
      if (!row || !*row) break;
      auto path = st->text(0);
      if (!path || !(path->starts_with("person/") || path->starts_with("topic/")) || !check_page_path(*path)) continue;
      std::error_code ec;
      // Only a definite "not there" counts as gone; if the lookup itself fails, ec is set and the
      // row stays.
      if (!std::filesystem::exists(*root / *path, ec) && !ec) gone.push_back(std::move(*path));
    }
  }
  for (const auto& path : gone)
    if (auto r = db.execute("DELETE FROM entity_index WHERE engram_path = ?1", path); !r)
      return std::unexpected(fmt::format("upsert_entity_index: DELETE {}: {}", path, r.error().text()));
  return written;
}

// Leading white space removed (Unicode white space included), the right end kept.
std::string trim_start(std::string_view s) {
  const std::string t = text::trim(s);
  if (t.empty()) return {};
  // The trimmed text starts with a character that is not white space, so its first occurrence
  // is where the leading white space ends.
  return std::string(s.substr(s.find(t)));
}

std::optional<std::string> parse_meeting_marker(std::string_view line) {
  const std::string t = text::trim(line);
  const std::string_view v(t);
  // 17 is the 14 characters of the opening plus the 3 of "-->", so "<!-- meeting: -->" is the
  // shortest marker and gives an empty id.
  if (v.size() < 17 || !v.starts_with("<!-- meeting: ") || !v.ends_with("-->")) return std::nullopt;
  return text::trim(v.substr(14, v.size() - 14 - 3));
}

std::string strip_frontmatter(std::string_view input) {
  const std::string t = trim_start(input);
  const std::string_view v(t);
  std::size_t pos;
  // The opening fence must be a whole line: "---x" does not open a block, and the text comes back
  // with only its leading white space gone.
  if (v.starts_with("---\n"))
    pos = 4;
  else if (v.starts_with("---\r\n"))
    pos = 5;
  else
    return t;
  while (pos < v.size()) {
    std::size_t nl = v.find('\n', pos);
    // A last line without a newline ends at the end of the text, so a closing "---" there still
    // closes the block.
    const std::size_t end = nl == std::string_view::npos ? v.size() : nl + 1;
    std::string_view line = v.substr(pos, end - pos);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line == "---") return trim_start(v.substr(end));
    pos = end;
  }
  // The block was never closed, so nothing is cut and the "---" line stays in the text.
  return t;
}

std::string json_value_to_text(const json::Value& v) {
  // Strings lose their JSON quotes here, so the text "12" and the number 12 come out alike and the
  // result cannot be turned back into its type.
  if (v.is_null()) return {};
  if (v.is_string()) return v.as_string();
  return json::write(v);
}

std::string resolve_rejected_error(std::string_view e) { return fmt::format("resolve: update rejected: {}", e); }
std::string resolve_accepted_error(std::string_view e) { return fmt::format("resolve: update accepted: {}", e); }
std::string accept_git_commit_error(std::string_view e) { return fmt::format("accept_proposed_update: git commit: {}", e); }
std::string accept_git_commit_retire_error(std::string_view e) {
  return fmt::format("accept_proposed_update: git commit (retire): {}", e);
}
std::string accept_write_error(std::string_view path, std::string_view e) {
  return fmt::format("accept_proposed_update: write {}: {}", path, e);
}

}  // namespace memory::hippocampus
