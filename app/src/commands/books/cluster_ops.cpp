/*
 * Changes clusters in the places that name them: the clusters list in each meeting's meta.md, the
 * cluster's index page and its topic engram. Meeting edits work on front matter lines instead of
 * rendering the file anew, and rewrite_text writes only when the bytes differ. Merge, rename,
 * recolour and retire check the id, visit the meetings under one meeting lock at a time, and then
 * edit or remove the page under its book lock. In the first three, a failed meeting edit ends the
 * command before that last stage, whose own failures are only logged. Backfill adds the cluster to
 * meetings that score high enough in a search.
 */
#include "commands/books/cluster_ops.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "commands/books/cluster_index.h"
#include "fs/fs.h"
#include "log/log.h"
#include "memory/hippocampus.h"
#include "memory/storage.h"
#include "storage/meeting_lock.h"
#include "text/ascii.h"
#include "text/lines.h"
#include "text/text.h"
#include "yaml/quote.h"
#include "yaml/writer.h"

namespace commands::cluster_ops {

namespace fsys = std::filesystem;
namespace sm = storage::meetings;

namespace {

constexpr std::string_view kClusterOpsTarget = "quorvane::commands::cluster_ops";
using Place = text::FrontPlace;

// A lookup error reads as false, so callers treat a file that can't be examined as absent.
bool cluster_ops_is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

bool is_delim(std::string_view line) { return text::trim(line) == "---"; }
bool is_blank(std::string_view line) { return text::trim(line).empty(); }
// A line of spaces counts as indented but an empty one does not, so the list editors test for
// empty lines as well before they take a line as the end of the block.
bool indented(std::string_view line) { return !line.empty() && text::trim_start(line).size() != line.size(); }
std::string indentation(std::string_view line) { return std::string(line.substr(0, line.size() - text::trim_start(line).size())); }

// Takes off every double quote at both ends, not just one pair, so it also accepts a value with a
// quote on one side only.
std::string strip_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out.append(l).push_back('\n');
  return out;
}

bool lists(const types::MeetingMeta& m, std::string_view id) {
  return std::any_of(m.clusters.begin(), m.clusters.end(), [&](const auto& c) { return c.id == id; });
}

// Reads errors.front(), so the list must not be empty; callers test that first.
std::string failed_walk(std::string_view what, const std::vector<std::string>& errors) {
  return fmt::format("{}: {} file(s) failed; first error: {}", what, errors.size(), errors.front());
}

// Each meeting of `dirs` that has a meta.md, visited under the meeting's lock with what reading
// its meta.md gave: `visit(dir, meta_path, meta)`.
template <class Visit>
void walk_metas(const std::vector<sm::MeetingDir>& dirs, Visit visit) {
  for (const auto& dir : dirs) {
    const fsys::path meta_path = dir.path / "meta.md";
    if (!cluster_ops_is_file(meta_path)) continue;
    // Locked before the read, so that what visit learns from the meta still holds, among users of
    // this lock, when it rewrites the file. The lock ends with each turn, so the walk holds one
    // meeting at a time.
    auto held = sm::lock_meeting(dir.id);
    // The meta is passed on even when reading it failed, so each visitor has to test it before
    // use.
    visit(dir, meta_path, sm::read_meta(dir.path));
  }
}

// One meeting's rewrite in a walk: counted when it changed the file; a failure is logged as
// `failure` and kept for the walk's error.
void tally_rewrite(const std::expected<bool, std::string>& changed, std::string_view failure, const fsys::path& meta_path,
                   std::uint64_t& touched, std::vector<std::string>& errors) {
  // There are three outcomes: an error is kept, true is counted, and false (nothing to change)
  // leaves both the count and the errors alone.
  if (!changed) {
    logging::warn(kClusterOpsTarget, failure, {{"path", meta_path.string()}, {"error", changed.error()}});
    errors.push_back(changed.error());
  } else if (*changed) {
    ++touched;
  }
}

// Accepts #1A2b3C; refuses #fff for its length and 1A2b3C0 for the missing #. The cast keeps bytes
// above 0x7f from reaching isxdigit as negative values, for which its behaviour is undefined.
bool hex_color(std::string_view k) {
  return k.size() == 7 && k[0] == '#' &&
         std::all_of(k.begin() + 1, k.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

// ---- line model ----

std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the given text, which must outlive them. A final line feed adds no empty
  // line, so "a\nb\n" and "a\nb" both give a and b, and empty text gives no lines.
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // Only a CR before a line feed is part of the line end; one at the very end of the text stays
    // in the line.
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Recognises a list item by its first line, which must start with the id key at any indentation:
// both "  - id: cl_a" and the same with cl_a in quotes give cl_a. Callers get the whole id, so
// they can compare it exactly.
std::optional<std::string> item_id(std::string_view line) {
  const std::string rest = text::trim_start(line);
  if (!rest.starts_with("- id:")) return std::nullopt;
  return strip_quotes(text::trim(std::string_view(rest).substr(5)));
}

// Trailing line feeds are cut so the value can be set on a single "key: value" line.
std::string yaml_scalar(std::string_view text) {
  std::string s = yaml::display_name_to_string(text);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

bool has_control(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Without the cast, a platform with signed char would see the bytes of non-ASCII characters as
    // negative and report them as control characters.
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// ---- toolkit ----

bool cluster_exists(std::string_view cluster_id) {
  // Meetings are asked first and the page second, so a cluster known only by its page still
  // counts. The id is checked before it becomes part of a path.
  for (const auto& dir : sm::list_meeting_dirs())
    if (auto meta = sm::read_meta(dir.path); meta && lists(*meta, cluster_id)) return true;
  return cluster_index::valid_cluster_id(cluster_id) && cluster_ops_is_file(cluster_index::cluster_index_path(cluster_id));
}

std::optional<std::string> frontmatter_value(std::string_view text, std::string_view key) {
  // The colon belongs to the prefix, so looking for "name" does not match a longer key such as
  // "name_x".
  const std::string prefix = std::string(key) + ":";
  bool inside = false;
  for (std::string_view line : split_lines(text)) {
    if (!inside) {
      // Lines are skipped up to and including the first delimiter; the key is then sought only
      // until the next one, so the page's body can't supply a value.
      inside = is_delim(line);
      continue;
    }
    if (is_delim(line)) return std::nullopt;
    const std::string rest = text::trim_start(line);
    if (rest.starts_with(prefix)) return strip_quotes(text::trim(std::string_view(rest).substr(prefix.size())));
  }
  return std::nullopt;
}

// Replaces the first line that has the key, keeping its indentation. A missing key is not added.
// The value goes in as given, so the caller must already have made it a YAML scalar.
std::string set_frontmatter_key(std::string_view text, std::string_view key, std::string_view value) {
  const std::string prefix = std::string(key) + ":";
  bool done = false;
  std::vector<std::string> out;
  text::walk_frontmatter(split_lines(text), [&](Place at, std::string_view line) {
    if (at == Place::inside && !done && text::trim_start(line).starts_with(prefix)) {
      out.push_back(indentation(line) + prefix + " " + std::string(value));
      done = true;
    } else {
      out.emplace_back(line);
    }
    return true;
  });
  return joined(out);
}

// Edits one item of the clusters list by walking lines with two nested states: inside the list,
// and inside the wanted item. With Rename to Beta and target cl_a, "- id: cl_a" switches in_target
// on, its "name: Alpha" becomes "name: Beta", and "- id: cl_b" switches it off again, so the
// second item's name stays as it is.
std::optional<std::string> edit_cluster_entry(std::string_view text, std::string_view target_id, const ClusterEntryEdit& edit) {
  bool in_block = false, in_target = false, name_due = false, color_due = false;
  std::vector<std::string> out;
  // The line that stands for `line` in the edited text.
  auto edited = [&](std::string_view line) -> std::string {
    const std::string rest = text::trim_start(line);
    if (!in_block) {
      in_block = rest == "clusters:";
      return std::string(line);
    }
    // A non-blank line at the left margin is the next top-level key and closes the list. Blank
    // lines don't, so a list with gaps is followed to its end.
    if (!indented(line) && !is_blank(line)) {
      in_target = false;
      in_block = rest == "clusters:";
      return std::string(line);
    }
    // An id line starts a new item whichever edit is asked for, so in_target has to be set again
    // here; otherwise the edit would run on into the next item.
    if (auto id = item_id(line)) {
      in_target = *id == target_id;
      if (const auto* r = std::get_if<Retarget>(&edit); r && in_target) {
        // Both flags are set by the item's id line, so a retarget replaces one name and one colour
        // for each matching item.
        name_due = color_due = true;
        return indentation(line) + "- id: " + yaml_scalar(r->id);
      }
      return std::string(line);
    }
    if (!in_target) return std::string(line);
    const bool name_line = rest.starts_with("name:"), color_line = rest.starts_with("color:");
    if (const auto* r = std::get_if<Rename>(&edit); r && name_line) return indentation(line) + "name: " + yaml_scalar(r->name);
    if (const auto* c = std::get_if<Recolor>(&edit); c && color_line)
      return indentation(line) + "color: " + yaml::double_quoted(c->color);
    if (const auto* t = std::get_if<Retarget>(&edit)) {
      if (name_line && name_due) {
        name_due = false;
        return indentation(line) + "name: " + yaml_scalar(t->name);
      }
      if (color_line && color_due) {
        color_due = false;
        return indentation(line) + "color: " + yaml::double_quoted(t->color);
      }
    }
    return std::string(line);
  };
  const bool fronted = text::walk_frontmatter(split_lines(text), [&](Place at, std::string_view line) {
    // Text ahead of the opening delimiter means there is no front matter to edit; the walk is
    // stopped and the caller gets no result.
    if (at == Place::before && !is_blank(line)) return false;
    out.push_back(at == Place::inside ? edited(line) : std::string(line));
    return true;
  });
  if (!fronted) return std::nullopt;
  return joined(out);
}

// Reads, edits and writes one file. It takes no lock, so the caller must hold the one that guards
// the file, or a change made between read and write is lost. True means written; false means the
// edit declined or gave the same bytes.
std::expected<bool, std::string> rewrite_text(const fsys::path& path,
                                              const std::function<std::optional<std::string>(std::string_view)>& edit,
                                              std::string_view what) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}{}: {}", what, path.string(), text.error()));
  const std::optional<std::string> out = edit(*text);
  if (!out || *out == *text) return false;
  if (auto w = sm::atomic_write(path, *out); !w)
    return std::unexpected(fmt::format("atomic_write {}{}: {}", what, path.string(), w.error()));
  return true;
}

std::expected<bool, std::string> rewrite_cluster_entry(const fsys::path& meta_path, std::string_view target_id,
                                                       const ClusterEntryEdit& edit) {
  return rewrite_text(meta_path, [&](std::string_view text) { return edit_cluster_entry(text, target_id, edit); });
}

// Builds the file name from the cluster's name: ASCII letters and digits stay, and each run of
// other characters becomes one hyphen. "Café  Bar!" gives caf-bar. Different names can share a
// file, as "Q3 Plan" and "q3/plan" do, which callers must allow for.
fsys::path topic_engram_path(std::string_view cluster_name) {
  const std::string lower = text::to_lower(text::trim(cluster_name));
  std::string slug;
  bool prev_sep = false;
  for (unsigned char c : lower) {
    if (c < 0x80 && std::isalnum(c)) {
      slug.push_back(static_cast<char>(c));
      prev_sep = false;
    } else if ((c & 0xC0) == 0x80) {
      continue;  // the rest of a non-ASCII character already counted as one separator
    } else {
      // The empty test keeps a hyphen from coming first, and prev_sep keeps two from standing
      // together.
      if (!slug.empty() && !prev_sep) slug.push_back('-');
      prev_sep = true;
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // A name with no ASCII letter or digit would otherwise give a file called just ".md".
  if (slug.empty()) slug = "topic";
  return ::memory::storage::memory_root() / "topic" / (slug + ".md");
}

// Gives the cluster's name as written in the first listed meeting that has it, so the order of
// dirs decides when the names differ. Meetings that can't be read are passed over.
std::optional<std::string> next_meeting_in_cluster(const std::vector<sm::MeetingDir>& dirs, std::string_view cluster_id) {
  for (const auto& dir : dirs) {
    auto meta = sm::read_meta(dir.path);
    if (!meta) continue;
    for (const auto& c : meta->clusters)
      if (c.id == cluster_id) return c.name;
  }
  return std::nullopt;
}

// ---- merge ----

std::string remove_cluster_entry(std::string_view text, std::string_view cluster_id) {
  bool in_block = false, dropping = false;
  std::vector<std::string> out;
  text::walk_frontmatter(split_lines(text), [&](Place at, std::string_view line) {
    if (at == Place::inside) {
      if (!in_block) {
        in_block = text::trim_start(line) == "clusters:";
      } else if (!indented(line) && !is_blank(line)) {
        dropping = false;
        in_block = text::trim_start(line) == "clusters:";
      } else {
        // The choice made at an id line lasts until the next id line or the end of the list, so
        // the item's name, colour and blank lines go with it. The "clusters:" line itself stays,
        // which suits merge_clusters: it calls this only where the destination's item remains in
        // the list.
        if (auto id = item_id(line)) dropping = *id == cluster_id;
        if (dropping) return true;
      }
    }
    out.emplace_back(line);
    return true;
  });
  return joined(out);
}

// Returns what follows the second delimiter, with line feeds as line ends and one at the end.
// "---", "name: X", "---", "", "Fact" gives "\nFact\n". Text without two delimiters has no body
// here.
std::string engram_body(std::string_view text) {
  int delims = 0;
  std::string out;
  bool first = true;
  for (std::string_view line : split_lines(text)) {
    if (delims < 2) {
      if (is_delim(line)) ++delims;
      continue;
    }
    // Uses a flag and not out.empty(), because a blank first line leaves out empty and its line
    // break would be lost.
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  }
  if (delims < 2) return {};
  if (!out.empty()) out.push_back('\n');
  return out;
}

// Returns how many engram files were affected: 0 when there is no source file or both names lead
// to one file, 1 when only the source existed and was removed, and 2 when the destination was
// rewritten and the source removed.
std::expected<std::uint64_t, std::string> merge_topic_engrams(std::string_view src_name, std::string_view dst_name) {
  const fsys::path src = topic_engram_path(src_name), dst = topic_engram_path(dst_name);
  if (!cluster_ops_is_file(src)) return 0;
  // Two names of one engram file: it is already the merged engram, and removing the "source"
  // would delete it.
  if (src == dst) return 0;
  std::error_code ec;
  if (!cluster_ops_is_file(dst)) {
    // remove returns false with no error set when the file was already gone, so both results are
    // tested and the message has its own wording for that case.
    if (!fsys::remove(src, ec) || ec)
      return std::unexpected(fmt::format("remove src engram {}: {}", src.string(), ec ? ec.message() : "not removed"));
    return 1;
  }
  auto src_text = fs::read_file(src);
  if (!src_text) return std::unexpected(fmt::format("read src engram {}: {}", src.string(), src_text.error()));
  auto dst_text = fs::read_file(dst);
  if (!dst_text) return std::unexpected(fmt::format("read dst engram {}: {}", dst.string(), dst_text.error()));
  // The destination's body comes first, so on a repeated line its copy is the one that stays.
  // Bodies "A, B" and "B, C" become A, B, a blank line and C.
  const std::string combined = engram_body(*dst_text) + "\n" + engram_body(*src_text);
  std::set<std::string, std::less<>> seen;
  std::string body;
  for (std::string_view line : split_lines(combined)) {
    // Blank lines are exempt from the duplicate test; otherwise all but the first would vanish and
    // paragraphs would run together.
    if (!is_blank(line) && !seen.emplace(line).second) continue;
    body.append(line).push_back('\n');
  }
  std::string head;
  int delims = 0;
  // Takes the destination's front matter with its opening delimiter, stopping at the second one,
  // which is added back at the write. The source's front matter is not carried over.
  for (std::string_view line : split_lines(*dst_text)) {
    if (is_delim(line) && ++delims == 2) break;
    head.append(line).push_back('\n');
  }
  if (auto w = sm::atomic_write(dst, head + "---\n" + body); !w)
    return std::unexpected(fmt::format("atomic_write dst engram {}: {}", dst.string(), w.error()));
  // Removed only after the merged file is written, so a failed write leaves the source's text on
  // disk.
  if (!fsys::remove(src, ec) || ec)
    return std::unexpected(fmt::format("remove src engram {}: {}", src.string(), ec ? ec.message() : "not removed"));
  return 2;
}

std::expected<types::MergeClustersResult, std::string> merge_clusters(const std::string& src_id, const std::string& dst_id) {
  const std::string& S = src_id;
  const std::string& D = dst_id;
  if (text::trim(S).empty() || text::trim(D).empty())
    return std::unexpected(std::string("src_id and dst_id must be non-empty"));
  if (S == D) return std::unexpected(std::string("src_id and dst_id must be different"));
  if (auto ok = cluster_index::check_cluster_id(S); !ok) return std::unexpected(ok.error());
  if (auto ok = cluster_index::check_cluster_id(D); !ok) return std::unexpected(ok.error());
  if (!cluster_exists(S)) return std::unexpected(fmt::format("src_id '{}' not found in any meeting or index", S));
  if (!cluster_exists(D)) return std::unexpected(fmt::format("dst_id '{}' not found in any meeting or index", D));

  const auto dirs = sm::list_meeting_dirs();
  // The destination's identity: its entry in the meeting with the greatest date.
  std::optional<std::pair<std::string, std::string>> identity;
  std::string identity_date;
  for (const auto& dir : dirs) {
    auto meta = sm::read_meta(dir.path);
    if (!meta) continue;
    auto it = std::find_if(meta->clusters.begin(), meta->clusters.end(), [&](const auto& c) { return c.id == D; });
    if (it == meta->clusters.end()) continue;
    // Strictly greater, so on equal dates the first listed meeting wins. The test for no identity
    // yet lets in an undated meeting, whose empty date would never compare as greater.
    if (!identity || meta->date > identity_date) {
      identity = {it->name, it->color};
      identity_date = meta->date;
    }
  }
  // No readable meeting names the destination, so its page has to supply the identity; the id
  // stands in for a missing name and a grey for a missing colour.
  if (!identity) {
    const fsys::path page = cluster_index::cluster_index_path(D);
    if (!cluster_ops_is_file(page)) return std::unexpected(fmt::format("dst_id '{}' not found in any meeting or index", D));
    auto text = fs::read_file(page);
    if (!text) return std::unexpected(fmt::format("read dst index {}: {}", page.string(), text.error()));
    identity = {frontmatter_value(*text, "name").value_or(D), frontmatter_value(*text, "color").value_or("#888888")};
  }
  const auto [dst_name, dst_color] = *identity;
  // The source's name and page must be taken before the walk. Afterwards no rewritten meeting
  // names the source, so its name could not be found and a missing page could not be built from
  // evidence.
  const std::optional<std::string> src_name = next_meeting_in_cluster(dirs, S);
  auto src_page = cluster_index::get_cluster_index(S);

  types::MergeClustersResult result;
  std::vector<std::string> errors;
  walk_metas(dirs, [&](const sm::MeetingDir& dir, const fsys::path& meta_path, const auto& meta) {
    if (!meta) {
      logging::warn(kClusterOpsTarget, "merge_clusters: skipping bad meta", {{"dir", dir.path.string()}, {"error", meta.error()}});
      return;
    }
    if (!lists(*meta, S)) return;
    // A meeting already in the destination loses the source's item; any other has it retargeted.
    const bool both = lists(*meta, D);
    // With meetings [S], [S, D] and [D], the first becomes [D] through the retarget, the second
    // loses S, and the third was passed over above. Retargeting the second would list D twice.
    auto changed = both ? rewrite_text(meta_path, [&](std::string_view text) { return remove_cluster_entry(text, S); })
                        : rewrite_cluster_entry(meta_path, S, Retarget{D, dst_name, dst_color});
    tally_rewrite(changed, both ? "merge_clusters: remove failed" : "merge_clusters: replace failed", meta_path,
                  result.meetings_touched, errors);
  });
  // Comes after the whole walk, so the other meetings are already changed. The source's page and
  // engram are still there and the failed meetings still name the source, so the merge can be run
  // again.
  if (!errors.empty()) return std::unexpected(failed_walk("merge_clusters", errors));

  {
    // Each book is locked in a block of its own and never together with the other, so merging A
    // into B while B goes into A can't leave each waiting for the other's book.
    auto held = cluster_index::lock_book(S);
    const fsys::path src_path = cluster_index::cluster_index_path(S);
    std::error_code ec;
    if (cluster_ops_is_file(src_path) && (!fsys::remove(src_path, ec) || ec))
      logging::warn(kClusterOpsTarget, "merge_clusters: failed to remove src index (non-fatal)",
                    {{"path", src_path.string()}, {"error", ec ? ec.message() : std::string("not removed")}});
  }
  if (src_name) {
    if (auto n = merge_topic_engrams(*src_name, dst_name))
      result.engrams_rewritten = *n;
    else
      logging::warn(kClusterOpsTarget, "merge_clusters: engram merge failed (non-fatal)", {{"error", n.error()}});
  }

  {
    // Held across the read and the update, so that aliases saved by another command in between are
    // not overwritten. The two calls inside take the same lock again, which the recursive mutex
    // allows.
    auto held = cluster_index::lock_book(D);
    auto dst_page = cluster_index::get_cluster_index(D);
    if (!dst_page) {
      logging::warn(kClusterOpsTarget, "merge_clusters: alias-learning skipped (dst index unavailable)",
                    {{"dst_id", D}, {"error", dst_page.error()}});
    } else {
      std::vector<std::string> aliases = dst_page->aliases;
      std::vector<std::string> candidates;
      // Candidates are the source's page name, its aliases, and its name from the meetings, which
      // may differ from the page. Merging Finance (alias money) into Budget (alias Money) adds
      // only Finance, as case is ignored for ASCII letters.
      if (src_page) {
        candidates.push_back(src_page->name);
        candidates.insert(candidates.end(), src_page->aliases.begin(), src_page->aliases.end());
      }
      if (src_name) candidates.push_back(*src_name);
      const std::size_t before = aliases.size();
      for (const auto& raw : candidates) {
        const std::string c = text::trim(raw);
        // Compares with the growing list, not the stored one, so a candidate that occurs twice is
        // added once.
        if (c.empty() || text::ascii_iequal(c, dst_page->name) ||
            std::any_of(aliases.begin(), aliases.end(), [&](const auto& a) { return text::ascii_iequal(a, c); }))
          continue;
        aliases.push_back(c);
      }
      // Aliases are only ever added here, so comparing sizes is enough to tell whether a write is
      // needed.
      if (aliases.size() != before)
        if (auto u = cluster_index::update_cluster_index(D, dst_page->description, aliases); !u)
          logging::warn(kClusterOpsTarget, "merge_clusters: alias-learning write failed (non-fatal)", {{"dst_id", D}, {"error", u.error()}});
    }
  }
  logging::info(kClusterOpsTarget, "merge_clusters: complete",
                {{"src_id", S}, {"dst_id", D}, {"meetings_touched", std::to_string(result.meetings_touched)},
                 {"engrams_rewritten", std::to_string(result.engrams_rewritten)}});
  return result;
}

// ---- rename and colour ----

std::expected<types::MeetingsTouched, std::string> rename_cluster(const std::string& cluster_id, const std::string& new_name) {
  // The trimmed name is the one checked, stored and compared from here on, so a name of blanks is
  // refused as empty.
  const std::string N = text::trim(new_name);
  const std::string& C = cluster_id;
  if (N.empty()) return std::unexpected(std::string("new_name must be non-empty"));
  if (text::trim(C).empty()) return std::unexpected(std::string("cluster_id must be non-empty"));
  if (has_control(N)) return std::unexpected(std::string("new_name must not contain control characters"));
  if (auto ok = cluster_index::check_cluster_id(C); !ok) return std::unexpected(ok.error());
  if (!cluster_exists(C)) return std::unexpected(fmt::format("cluster_id '{}' not found in any meeting or index", C));

  const auto dirs = sm::list_meeting_dirs();
  // Read before the walk, which puts the new name into the meetings. The old one is needed later
  // as an alias and to find the engram.
  const std::optional<std::string> old_name = next_meeting_in_cluster(dirs, C);
  types::MeetingsTouched result;
  std::vector<std::string> errors;
  walk_metas(dirs, [&](const sm::MeetingDir&, const fsys::path& meta_path, const auto& meta) {
    if (!meta || !lists(*meta, C)) return;
    auto changed = rewrite_cluster_entry(meta_path, C, Rename{N});
    tally_rewrite(changed, "rename_cluster: skipping", meta_path, result.meetings_touched, errors);
  });
  // Stops before the page and engram are touched; the meetings that could be rewritten already
  // have the new name.
  if (!errors.empty()) return std::unexpected(failed_walk("rename_cluster", errors));

  {
    auto held = cluster_index::lock_book(C);
    const fsys::path page = cluster_index::cluster_index_path(C);
    if (cluster_ops_is_file(page)) {
      // The page's own name is set before the aliases are updated, because update_cluster_index
      // keeps the stored name of series and folder pages. For topics it takes the name from the
      // meetings, which the walk has already changed.
      auto step = rewrite_text(
          page, [&](std::string_view text) { return set_frontmatter_key(text, "name", yaml::double_quoted_dropping_cr(N)); },
          "cluster index ");
      if (!step)
        logging::warn(kClusterOpsTarget, "rename_cluster: cluster index update failed (non-fatal)", {{"cluster_id", C}, {"error", step.error()}});
    }
    // Creates the page from the renamed meetings when there was none, so the old name can be kept
    // as an alias in that case too.
    auto index = cluster_index::get_cluster_index(C);
    if (!index) {
      logging::warn(kClusterOpsTarget, "rename_cluster: alias-learning skipped (index unavailable)", {{"cluster_id", C}, {"error", index.error()}});
    } else {
      std::vector<std::string> aliases;
      // The new name is dropped from the aliases and the old one joins them. Renaming Alpha, with
      // the alias beta, to Beta leaves Alpha as the only alias. A rename that changes only ASCII
      // case adds none.
      for (const auto& a : index->aliases)
        if (!text::ascii_iequal(a, N)) aliases.push_back(a);
      if (old_name) {
        const std::string o = text::trim(*old_name);
        if (!o.empty() && !text::ascii_iequal(o, N) &&
            std::none_of(aliases.begin(), aliases.end(), [&](const auto& a) { return text::ascii_iequal(a, o); }))
          aliases.push_back(o);
      }
      // Compares contents and not sizes, since one alias may go while another comes and the count
      // stays the same.
      if (aliases != index->aliases)
        if (auto u = cluster_index::update_cluster_index(C, index->description, aliases); !u)
          logging::warn(kClusterOpsTarget, "rename_cluster: alias-learning write failed (non-fatal)", {{"cluster_id", C}, {"error", u.error()}});
    }
  }

  if (old_name) {
    // The engram is found by the old name and keeps its file name; only the name key inside it
    // changes.
    const fsys::path engram = topic_engram_path(*old_name);
    if (cluster_ops_is_file(engram)) {
      auto step = rewrite_text(
          engram, [&](std::string_view text) { return set_frontmatter_key(text, "name", yaml_scalar(N)); }, "topic engram ");
      if (!step)
        logging::warn(kClusterOpsTarget, "rename_cluster: memory engram update failed (non-fatal)", {{"old_name", *old_name}, {"error", step.error()}});
    }
  }
  logging::info(kClusterOpsTarget, "rename_cluster: complete",
                {{"cluster_id", C}, {"new_name", N}, {"meetings_touched", std::to_string(result.meetings_touched)}});
  return result;
}

std::expected<void, std::string> set_index_color(std::string_view cluster_id, std::string_view color) {
  if (auto ok = cluster_index::check_cluster_id(cluster_id); !ok) return std::unexpected(ok.error());
  auto held = cluster_index::lock_book(cluster_id);
  const fsys::path page = cluster_index::cluster_index_path(cluster_id);
  // A missing page is a success: when get_cluster_index creates it later, it takes the colour from
  // the meetings.
  if (!cluster_ops_is_file(page)) return {};
  auto step = rewrite_text(
      page, [&](std::string_view text) { return set_frontmatter_key(text, "color", yaml::double_quoted(color)); },
      "cluster index ");
  if (!step) return std::unexpected(step.error());
  return {};
}

std::expected<void, std::string> set_cluster_color(const std::string& cluster_id, const std::string& color) {
  // Checked before anything is read or written, so a bad value can't end up in some of the
  // meetings.
  if (!hex_color(color)) return std::unexpected(fmt::format("color must be a 7-char hex string like #RRGGBB; got '{}'", color));
  const std::string& C = cluster_id;
  if (text::trim(C).empty()) return std::unexpected(std::string("cluster_id must be non-empty"));
  if (auto ok = cluster_index::check_cluster_id(C); !ok) return std::unexpected(ok.error());
  if (!cluster_exists(C)) return std::unexpected(fmt::format("cluster_id '{}' not found in any meeting or index", C));
  std::vector<std::string> errors;
  for (const auto& dir : sm::list_meeting_dirs()) {
    const fsys::path meta_path = dir.path / "meta.md";
    if (!cluster_ops_is_file(meta_path)) continue;
    auto held = sm::lock_meeting(dir.id);
    auto meta = sm::read_meta(dir.path);
    if (!meta || !lists(*meta, C)) continue;
    if (auto changed = rewrite_cluster_entry(meta_path, C, Recolor{color}); !changed) {
      logging::warn(kClusterOpsTarget, "set_cluster_color: skipping", {{"path", meta_path.string()}, {"error", changed.error()}});
      errors.push_back(changed.error());
    }
  }
  // Reported after all meetings were tried, so some may already have the new colour while the page
  // still has the old one.
  if (!errors.empty()) return std::unexpected(failed_walk("set_cluster_color", errors));
  if (auto r = set_index_color(C, color); !r)
    logging::warn(kClusterOpsTarget, "set_cluster_color: cluster index update failed (non-fatal)", {{"cluster_id", C}, {"error", r.error()}});
  logging::info(kClusterOpsTarget, "set_cluster_color: complete", {{"cluster_id", C}, {"color", color}});
  return {};
}

// ---- series retirement ----

std::optional<std::string> strip_series_entry(std::string_view text, std::string_view series_id) {
  bool in_block = false, skipping = false, removed = false, opt_seen = false;
  std::size_t kept = 0;
  std::optional<std::size_t> key_pos, close_pos;
  std::vector<std::string> out;
  // Keeps, drops or replaces one front-matter line.
  auto inside = [&](std::string_view line) {
    // An indented line belongs to the list only while the list is open, and an empty line inside
    // the list belongs to it too. Another line at the left margin is a top-level key and is
    // handled first.
    const bool block_line = indented(line) ? in_block : (in_block && line.empty());
    if (!indented(line) && !block_line) {
      skipping = false;
      if (line.substr(0, 9) == "clusters:") {
        key_pos = out.size();
        out.emplace_back(line);
        in_block = true;
        return;
      }
      in_block = false;
      if (line.substr(0, 15) == "series_opt_out:") {
        // An existing key is overwritten whatever its value, and opt_seen then keeps a second one
        // from being added at the end.
        out.emplace_back("series_opt_out: true");
        opt_seen = true;
        return;
      }
      out.emplace_back(line);
      return;
    }
    if (!block_line) {
      out.emplace_back(line);
      return;
    }
    if (auto id = item_id(line)) {
      if (*id == series_id) {
        // Skipping lasts until the next id line or top-level key, so the item's other lines are
        // dropped with it.
        skipping = removed = true;
        return;
      }
      skipping = false;
      ++kept;
      out.emplace_back(line);
      return;
    }
    if (!skipping) out.emplace_back(line);
  };
  const bool fronted = text::walk_frontmatter(split_lines(text), [&](Place at, std::string_view line) {
    if (at == Place::before && !is_blank(line)) return false;
    // Noted before the closing delimiter is added, so it is the position at which a new key
    // becomes the last line of the front matter.
    if (at == Place::closing) close_pos = out.size();
    if (at == Place::inside)
      inside(line);
    else
      out.emplace_back(line);
    return true;
  });
  if (!fronted || !removed) return std::nullopt;
  // A bare "clusters:" would read as null in YAML, so an emptied list is written as []. For a
  // meeting whose only item is the series, "clusters:" becomes "clusters: []" and "series_opt_out:
  // true" follows before the closing "---". The key comes ahead of the insertion point, so its
  // index is still right.
  if (kept == 0 && key_pos) out[*key_pos] = "clusters: []";
  if (close_pos && !opt_seen) out.insert(out.begin() + static_cast<std::ptrdiff_t>(*close_pos), "series_opt_out: true");
  std::string result;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result.push_back('\n');
    result += out[i];
  }
  // Lines are joined with breaks only between them, so the final one is put back just where the
  // text had it.
  if (text.ends_with('\n')) result.push_back('\n');
  return result;
}

std::expected<types::MeetingsTouched, std::string> retire_series(const std::string& cluster_id) {
  const std::string& C = cluster_id;
  // The prefix test keeps topic and folder clusters from being retired through this command.
  if (C.size() < 10 || !C.starts_with("cl_series_"))
    return std::unexpected(fmt::format("retire_series: '{}' is not a series cluster (cl_series_*)", C));
  if (auto ok = cluster_index::check_cluster_id(C); !ok) return std::unexpected(ok.error());
  types::MeetingsTouched result;
  std::vector<std::string> errors;
  for (const auto& dir : sm::list_meeting_dirs()) {
    const fsys::path meta_path = dir.path / "meta.md";
    if (!cluster_ops_is_file(meta_path)) continue;
    auto held = sm::lock_meeting(dir.id);
    // Works on the text without parsing the meta first, so an entry is also removed from a meeting
    // whose other fields can't be read.
    auto changed = rewrite_text(meta_path, [&](std::string_view text) { return strip_series_entry(text, C); });
    if (!changed)
      errors.push_back(changed.error());
    else if (*changed)
      ++result.meetings_touched;
  }
  {
    // Runs even when some meetings failed, and a failed removal joins the same list, so the one
    // message covers both.
    auto held = cluster_index::lock_book(C);
    const fsys::path page = cluster_index::cluster_index_path(C);
    std::error_code ec;
    if (cluster_ops_is_file(page) && (!fsys::remove(page, ec) || ec))
      errors.push_back(fmt::format("remove {}: {}", page.string(), ec ? ec.message() : std::string("not removed")));
  }
  if (!errors.empty()) {
    std::string all;
    for (const auto& e : errors) all += (all.empty() ? "" : "; ") + e;
    return std::unexpected(
        fmt::format("retire_series: {} meetings updated, but {} error(s): {}", result.meetings_touched, errors.size(), all));
  }
  logging::info(kClusterOpsTarget, "retire_series: complete",
                {{"cluster_id", C}, {"meetings_touched", std::to_string(result.meetings_touched)}});
  return result;
}

// ---- membership backfill ----

MeetingQuery memory_meeting_query() {
  // Searches the memory store limited to one meeting and passes on only the scores, in the order
  // of the hits. The caller looks at the first one.
  return [](std::string_view query, std::string_view meeting_id) -> std::expected<std::vector<float>, std::string> {
    auto hits = ::memory::hippocampus::HippocampusFs{}.query_impl(query, ::memory::types::ScopeMeeting{std::string(meeting_id)});
    if (!hits) return std::unexpected(std::move(hits.error().message));
    std::vector<float> scores;
    for (const auto& h : *hits) scores.push_back(h.score);
    return scores;
  };
}

// Picks meetings worth a query: readable, not yet in the cluster, and with a status of processed,
// failed or complete. Returns the folder with the meeting id from the meta, which the query uses
// as its scope.
std::optional<std::pair<fsys::path, std::string>> backfill_candidate(std::string_view cluster_id, const fsys::path& folder) {
  auto meta = sm::read_meta(folder);
  if (!meta) return std::nullopt;
  if (lists(*meta, cluster_id)) return std::nullopt;
  using S = types::MeetingStatus;
  if (meta->status != S::processed && meta->status != S::failed && meta->status != S::complete) return std::nullopt;
  return std::pair{folder, meta->meeting_id};
}

// Adds one item as the last of the clusters list, creating the list when there is none. The entry
// must be whole lines ended by a line feed, as it is pasted in unchanged.
std::optional<std::string> append_cluster_entry(std::string_view text, std::string_view entry) {
  bool in_block = false, inserted = false, key_seen = false;
  std::string out;
  const bool fronted = text::walk_frontmatter(split_lines(text), [&](Place at, std::string_view line) {
    if (at == Place::before && !is_blank(line)) return false;
    if (at == Place::closing) {
      // The list ends with the front matter, or the meeting has none yet.
      if (!inserted && (in_block || !key_seen)) {
        if (!key_seen) out += "clusters:\n";
        out += entry;
        inserted = true;
      }
    } else if (at == Place::inside && in_block) {
      if (!indented(line) && !is_blank(line)) {
        // The first top-level key after the list marks its end. With "clusters:", one item and
        // then "date:", the entry goes in just before "date:".
        if (!inserted) out += entry, inserted = true;
        in_block = false;
      }
    } else if (at == Place::inside && !indented(line) && line.starts_with("clusters:")) {
      key_seen = true;
      const std::string value = text::trim(line.substr(9));
      // A bare key opens a block list and [] is turned into one. Any other value on the same line
      // is left alone, and the function then gives no result.
      if (!inserted && value.empty()) {
        in_block = true;
      } else if (!inserted && value == "[]") {
        out += "clusters:\n";
        out += entry;
        inserted = true;
        // Skips the copy at the end, since the "[]" line has been replaced by a block list.
        return true;
      }
    }
    out.append(line).push_back('\n');
    return true;
  });
  if (!fronted || !inserted) return std::nullopt;
  return out;
}

std::expected<types::MembershipBackfillResult, std::string> backfill_cluster_membership(const std::string& cluster_id,
                                                                                        const MeetingQuery& query) {
  const std::string& C = cluster_id;
  if (text::trim(C).empty()) return std::unexpected(std::string("cluster_id must be non-empty"));
  if (auto ok = cluster_index::check_cluster_id(C); !ok) return std::unexpected(ok.error());
  types::MembershipBackfillResult result;
  std::error_code ec;
  (void)fsys::status(::memory::storage::brain_db_path(), ec);
  if (ec) {
    logging::info(kClusterOpsTarget, "backfill_cluster_membership: brain.db not present — skipping", {{"cluster_id", C}});
    // Reported as a success with a flag and not as an error, so the caller can tell a skipped
    // search from one that found nothing.
    result.brain_db_empty = true;
    return result;
  }
  const fsys::path page = cluster_index::cluster_index_path(C);
  std::string name, extra;
  if (cluster_ops_is_file(page)) {
    auto text = fs::read_file(page);
    if (!text) return std::unexpected(fmt::format("read cluster index {}: {}", page.string(), text.error()));
    name = frontmatter_value(*text, "name").value_or(C);
    extra = frontmatter_value(*text, "evidence_quote").value_or("");
  } else {
    name = next_meeting_in_cluster(sm::list_meeting_dirs(), C).value_or(C);
  }
  // A page with name Alpha and quote "weekly sync" asks for "Alpha weekly sync"; without a quote
  // the name is the whole query. When neither page nor meeting gives a name, the id is used.
  const std::string query_text = extra.empty() ? name : name + " " + extra;

  // Collected before the queries start, with no lock held, so a meeting may change in the
  // meantime; the edit below checks the id again under the lock.
  std::vector<std::pair<sm::MeetingDir, std::string>> candidates;
  for (const auto& dir : sm::list_meeting_dirs())
    if (auto c = backfill_candidate(C, dir.path)) candidates.emplace_back(dir, c->second);

  for (const auto& [dir, meeting_id] : candidates) {
    auto scores = query(query_text, meeting_id);
    if (!scores) {
      logging::warn(kClusterOpsTarget, "backfill_cluster_membership: query failed — skipping meeting",
                    {{"meeting_id", meeting_id}, {"error", scores.error()}});
      continue;
    }
    // Only the first score counts. The negated comparison also turns away a NaN, which a plain
    // "less than" test would let through.
    if (scores->empty() || !(scores->front() >= kBackfillMinScore)) continue;
    // Looked up for each accepted meeting: the page's colour first, then that of the first listed
    // meeting with the cluster, then a grey.
    std::optional<std::string> color;
    if (cluster_ops_is_file(page))
      if (auto text = fs::read_file(page)) color = frontmatter_value(*text, "color");
    if (!color)
      for (const auto& other : sm::list_meeting_dirs()) {
        auto meta = sm::read_meta(other.path);
        if (!meta) continue;
        auto it = std::find_if(meta->clusters.begin(), meta->clusters.end(), [&](const auto& c) { return c.id == C; });
        if (it == meta->clusters.end()) continue;
        color = it->color;
        break;
      }
    // The item is indented by two spaces because the line editors here take an unindented line as
    // the end of the list. The id comes first, as item_id expects it there.
    const std::string entry =
        fmt::format("  - id: {}\n    name: {}\n    color: {}\n", yaml_scalar(C), yaml_scalar(name),
                    yaml::double_quoted(color.value_or("#888888")));
    const fsys::path meta_path = dir.path / "meta.md";
    // Taken only now, so no meeting is locked while its query runs.
    auto held = sm::lock_meeting(dir.id);
    auto step = rewrite_text(meta_path, [&](std::string_view text) -> std::optional<std::string> {
      // The id compared whole, item by item, so cl_a is not taken for cl_ab.
      const auto lines = split_lines(text);
      if (std::any_of(lines.begin(), lines.end(), [&](std::string_view l) { return item_id(l) == C; })) return std::nullopt;
      return append_cluster_entry(text, entry);
    });
    if (!step) {
      logging::warn(kClusterOpsTarget, "backfill_cluster_membership: append failed", {{"meeting_id", meeting_id}, {"error", step.error()}});
      continue;
    }
    if (!*step) {
      logging::warn(kClusterOpsTarget, "backfill_cluster_membership: clusters list not editable — meeting left as it was",
                    {{"meeting_id", meeting_id}, {"cluster_id", C}});
      continue;
    }
    ++result.meetings_backfilled;
    logging::info(kClusterOpsTarget, "backfill_cluster_membership: tagged", {{"meeting_id", meeting_id}, {"cluster_id", C}});
  }
  logging::info(kClusterOpsTarget, "backfill_cluster_membership: complete",
                {{"cluster_id", C}, {"meetings_backfilled", std::to_string(result.meetings_backfilled)}});
  return result;
}

std::expected<types::MembershipBackfillResult, std::string> backfill_cluster_membership(const std::string& cluster_id) {
  return backfill_cluster_membership(cluster_id, memory_meeting_query());
}

}  // namespace commands::cluster_ops
