/*
 * Finds, reads and renders the Markdown books of clusters. Reading goes in two steps: the front
 * matter is cut out of the file as text, then parsed into the page type, and errors of both steps
 * start with or name the path. Rendering builds the whole file text and leaves the writing to the
 * caller.
 */
#include "commands/cluster_index.h"

#include <fmt/format.h>

#include "fs/fs.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::cluster_index {

namespace fsys = std::filesystem;

fsys::path clusters_index_dir() {
  const fsys::path root = storage::meetings::meeting_root();
  return (root.has_parent_path() ? root.parent_path() : root) / "index" / "clusters";
}

fsys::path cluster_index_path(std::string_view id) { return clusters_index_dir() / (std::string(id) + ".md"); }

// For example, a"b\c becomes "a\"b\\c". A line feed is written as the two characters \n, so a
// value always stays on one line of the page.
std::string quoted_form(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (c != '\r') out += c;
  }
  return out + "\"";
}

std::expected<std::string, std::string> book_front_matter(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("open {}: {}", path.string(), bytes.error()));
  // The check covers the whole file, so a bad byte in the notes below the front matter fails the
  // read too.
  if (!text::valid_utf8(*bytes)) return std::unexpected(fmt::format("open {}: stream did not contain valid UTF-8", path.string()));
  std::string_view text = *bytes;
  std::string yaml;
  bool opened = false;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // At a last line without a line feed this passes the end of the text and stops the loop, after
    // that line has been handled; a closing "---" there still counts.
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
  // Reached when no closing line was found, which includes an empty file and one of blank lines
  // only.
  return std::unexpected(fmt::format("{}: frontmatter not closed (missing trailing '---')", path.string()));
}

std::expected<types::ClusterIndexFrontmatter, std::string> read_cluster_frontmatter(const fsys::path& path) {
  auto yaml = book_front_matter(path);
  if (!yaml) return std::unexpected(yaml.error());
  auto page = types::read_cluster_index_frontmatter(*yaml);
  if (!page) return std::unexpected(fmt::format("{}: yaml parse error: {}", path.string(), page.error().text()));
  return std::move(*page);
}

std::string render_cluster_frontmatter(const types::ClusterIndexFrontmatter& p) {
  std::string aliases;
  for (const auto& a : p.aliases) {
    std::string q = "\"";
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
      p.kind, p.id, quoted_form(p.name), quoted_form(p.color), quoted_form(p.description), aliases, p.created, p.last_seen,
      p.member_count, p.centroid_version);
  // The two lines go together: next_expected is written only beside a cadence, and is empty when
  // unset.
  if (p.cadence && !p.cadence->empty())
    out += fmt::format("cadence: {}\nnext_expected: \"{}\"\n", *p.cadence, p.next_expected.value_or(""));
  if (!p.prompt.empty()) out += fmt::format("prompt: {}\n", quoted_form(p.prompt));
  if (!p.backfill_status.empty())
    out += fmt::format("backfill_status: {}\nbackfill_error: {}\n", p.backfill_status, quoted_form(p.backfill_error));
  // The body is always this stock heading; notes in an existing book are not part of the page
  // record.
  return out + "---\n# Optional notes (user-editable, free-form)\n";
}

}  // namespace commands::cluster_index
