#include "commands/books/page_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/books/cluster_index.h"
#include "commands/books/cluster_ops.h"
#include "commands/books/people_index.h"
#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::page_index {
namespace {

constexpr std::string_view kPageIndexTarget = "quorvane::commands::page_index";
namespace fsys = std::filesystem;
using cluster_ops::split_lines;

// The error_code overload makes a missing or unreachable path count as "no file" instead of
// throwing.
bool page_index_is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// Two or more "#"s make a heading, so a single-"#" title neither opens nor closes a section.
bool is_heading(std::string_view trimmed) { return trimmed.size() >= 2 && trimmed.starts_with("##"); }

// The trimmed line without its "#"s, then without the leading characters that are neither
// letters nor digits, lower-cased.
std::string heading_text(std::string_view trimmed) {
  while (trimmed.starts_with('#')) trimmed.remove_prefix(1);
  const std::u32string cps = text::code_points(text::trim(trimmed));
  // Skipping by code point rather than by byte drops a leading emoji whole: "## 🚀 Action Items"
  // gives "action items".
  std::size_t i = 0;
  while (i < cps.size() && !text::is_alphanumeric(cps[i])) ++i;
  std::string rest;
  for (; i < cps.size(); ++i) text::append_utf8(rest, cps[i]);
  return text::to_lower(rest);
}

// The blank is part of the marker, so "-not an item" is refused. Callers rely on the marker being
// two bytes when they cut it off with substr(2).
bool is_item(std::string_view t) { return t.starts_with("- ") || t.starts_with("* "); }

// A section's item lines: opened by a heading `opens` accepts, ended by any other heading.
template <class Opens, class Take>
void walk_section(std::string_view body, Opens opens, Take take) {
  bool open = false;
  for (std::string_view line : split_lines(body)) {
    const std::string t = text::trim(line);
    if (is_heading(t)) {
      if (opens(heading_text(t))) open = true;
      else if (open) return;
      continue;
    }
    // The callback sees a view into the local `t`, which dies with this iteration, so it must copy
    // whatever it keeps.
    if (open && is_item(t)) take(t);
  }
}

// Characters allowed in an owner's name. Brackets, commas and slashes are left out, so a colon
// further into a sentence is less likely to be taken for the end of an owner.
bool owner_char(char32_t c) {
  return text::is_alphanumeric(c) || c == U' ' || c == U'-' || c == U'.' || c == U'\'' || c == U'_';
}

std::string todo_text(std::string rest, bool& done) {
  done = false;
  auto starts = [&](std::string_view p) { return std::string_view(rest).starts_with(p); };
  if (rest.size() >= 4 && (starts("[x] ") || starts("[X] "))) {
    done = true;
    rest = rest.substr(4);
  } else if (starts("[x]") || starts("[X]")) {
    // Accepts a box with no blank behind it, such as "[x]Call Bo", or one that is the whole item
    // after trimming.
    done = true;
    rest = text::trim_start(std::string_view(rest).substr(3));
  } else if (rest.size() >= 4 && starts("[ ] ")) {
    rest = rest.substr(4);
  } else if (starts("[ ]")) {
    rest = text::trim_start(std::string_view(rest).substr(3));
  }
  // Only the first colon can end an owner. In "book a room (due: not specified)" the text before
  // it holds a "(", which owner_char refuses, so the item stays whole for the deadline step below.
  if (const std::size_t colon = rest.find(':'); colon != std::string::npos) {
    std::string owner = text::trim(std::string_view(rest).substr(0, colon));
    auto marker = [](char c) { return c == '*' || c == '_' || c == '`'; };
    while (!owner.empty() && marker(owner.front())) owner.erase(owner.begin());
    while (!owner.empty() && marker(owner.back())) owner.pop_back();
    const std::u32string cps = text::code_points(owner);
    // The colon must be followed by a blank or by nothing. "Meet at 10:30 sharp" has "3" after it
    // and is kept, although "Meet at 10" would pass as an owner.
    const std::string_view after = std::string_view(rest).substr(colon + 1);
    if (!owner.empty() && std::all_of(cps.begin(), cps.end(), owner_char) &&
        (after.empty() || after.front() == ' ' || after.front() == '\t'))
      rest = text::trim_start(after);
  }
  const std::string r = text::trim_end(rest);
  if (!r.empty() && r.back() == ')')
    if (const std::size_t lp = r.rfind('('); lp != std::string::npos) {
      // The length leaves out both brackets: everything up to and including "(" is lp + 1
      // characters, and the ")" is one more.
      const std::string inner = text::to_lower(text::trim(std::string_view(r).substr(lp + 1, r.size() - lp - 2)));
      for (std::string_view word : {"deadline", "due", "target"}) {
        if (!std::string_view(inner).starts_with(word)) continue;
        std::string_view tail = std::string_view(inner).substr(word.size());
        while (tail.starts_with(':')) tail.remove_prefix(1);
        // Cuts the bracket only when it holds no real date; "(deadline: 2024-05-01)" stays in the
        // text for the reader.
        if (text::trim(tail) == "not specified") rest = text::trim_end(std::string_view(r).substr(0, lp));
        break;
      }
    }
  return text::trim(rest);
}

// Applied to topic and person ids alike, before either is used to build a path.
std::expected<void, std::string> check_id(std::string_view what, std::string_view id) {
  if (!cluster_index::valid_cluster_id(id)) return std::unexpected(fmt::format("{}: invalid id {}", what, text::quote_debug(id)));
  return {};
}

// The `name:` of a person book's front matter, read from the raw text.
std::optional<std::string> person_book_name(std::string_view text) {
  bool opened = false;
  for (std::string_view line : split_lines(text)) {
    const std::string t = text::trim(line);
    if (!opened) {
      // Blank lines may come before the opening "---"; any other text there means there is no
      // front matter.
      if (t.empty()) continue;
      if (t != "---") return std::nullopt;
      opened = true;
      continue;
    }
    if (t == "---") return std::nullopt;
    // An empty `name:` does not end the search, so a later filled one still counts. Quotes are
    // removed after trimming, which leaves blanks inside them in place; the caller trims again
    // before comparing.
    if (t.size() > 4 && t.starts_with("name:")) {
      std::string value = text::trim(std::string_view(t).substr(5));
      while (!value.empty() && value.front() == '"') value.erase(value.begin());
      while (!value.empty() && value.back() == '"') value.pop_back();
      if (!value.empty()) return value;
    }
  }
  return std::nullopt;
}

}  // namespace

// Text without a closed front matter block comes back unchanged, leading blanks included.
std::string strip_frontmatter(std::string_view text) {
  const std::string t = text::trim_start(text);
  if (!t.starts_with("---")) return std::string(text);
  // Starting at 3 steps over the opening marker but still sees the line break right behind it, so
  // an empty block, "---" followed at once by "---", is recognised too.
  const std::size_t at = t.find("\n---", 3);
  if (at == std::string::npos) return std::string(text);
  std::size_t from = at + 4;
  while (from < t.size() && t[from] == '\n') ++from;
  return t.substr(from);
}

std::vector<std::string> section_items(std::string_view body, std::string_view heading) {
  const std::string wanted = text::to_lower(heading);
  std::vector<std::string> items;
  walk_section(body, [&](const std::string& h) { return h == wanted; },
               [&](std::string_view t) {
                 // An item that is blank after its marker is left out, so an empty result means
                 // the section has nothing to show. get_page depends on this for its fallback.
                 if (std::string item = text::trim(t.substr(2)); !item.empty()) items.push_back(std::move(item));
               });
  return items;
}

std::vector<types::PageTodo> todo_items(std::string_view body) {
  std::vector<types::PageTodo> items;
  walk_section(body, [](const std::string& h) { return h == "todo list" || h == "action items"; },
               [&](std::string_view t) {
                 bool done = false;
                 std::string item = todo_text(text::trim(t.substr(2)), done);
                 if (!item.empty()) items.push_back({std::move(item), done});
               });
  return items;
}

// Gathers the first paragraph outside the "about meeting" section, then cuts it into at most two
// sentences. "One. Two. Three." gives "One. Two": the separators are consumed by the split and ".
// " is put back only between the parts.
std::string excerpt_of(std::string_view body) {
  std::vector<std::string> collected;
  bool skipping = false;
  for (std::string_view line : split_lines(body)) {
    const std::string t = text::trim(line);
    if (t.empty()) {
      // A blank line ends the paragraph once there is one. While skipping, blanks are passed over,
      // because the "about meeting" section runs until the next heading, not just to its first
      // gap.
      if (!collected.empty() && !skipping) break;
      continue;
    }
    if (t.starts_with('#')) {
      if (!collected.empty()) break;
      skipping = t.starts_with("##") && heading_text(t) == "about meeting";
      continue;
    }
    if (skipping) continue;
    if (t.size() > 3 && t.starts_with("<!--")) continue;
    collected.push_back(t);
  }
  std::string para;
  for (const auto& l : collected) para += (para.empty() ? "" : " ") + l;
  std::vector<std::string> sentences;
  std::string_view rest = para;
  while (sentences.size() < 2) {
    // A full stop counts only with a blank behind it, so "3.5" is not split. The ideographic full
    // stop needs no blank.
    const std::size_t dot = rest.find(". "), ideo = rest.find("\u3002");
    if (dot == std::string_view::npos && ideo == std::string_view::npos) {
      if (std::string s = text::trim(rest); !s.empty()) sentences.push_back(std::move(s));
      break;
    }
    // The earlier of the two marks wins. For "We met。We spoke. More" the first cut is at the
    // ideographic mark and the second at ". ", giving "We met. We spoke".
    const bool by_dot = ideo == std::string_view::npos || (dot != std::string_view::npos && dot < ideo);
    const std::size_t at = by_dot ? dot : ideo;
    if (std::string s = text::trim(rest.substr(0, at)); !s.empty()) sentences.push_back(std::move(s));
    // The ideographic mark is several bytes in UTF-8, so its real length is removed; a fixed 2
    // would leave part of a character behind.
    rest.remove_prefix(at + (by_dot ? 2 : std::string_view("\u3002").size()));
  }
  std::string out;
  for (const auto& s : sentences) out += (out.empty() ? "" : ". ") + s;
  return text::trim(out);
}

std::optional<types::PageRow> page_row(const fsys::path& folder) {
  auto meta = storage::meetings::read_meta(folder);
  if (!meta) {
    logging::warn(kPageIndexTarget, "page_index: skipping unreadable meta.md", {{"dir", folder.string()}, {"error", meta.error()}});
    return std::nullopt;
  }
  std::string excerpt;
  // A missing, unreadable or non-UTF-8 summary only leaves the excerpt empty; the meeting still
  // gets its row.
  if (auto summary = fs::read_file(folder / "summary.md"); summary && text::valid_utf8(*summary))
    excerpt = excerpt_of(strip_frontmatter(*summary));
  return types::PageRow{meta->meeting_id, meta->title, meta->date, meta->duration_seconds, std::move(excerpt)};
}

std::expected<types::MeetingPage, std::string> get_page(const std::string& meeting_id) {
  // Must come before the id is joined to the root, since an id like "../m1" would otherwise lead
  // out of it.
  if (auto ok = storage::meetings::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  // Checked apart from read_meta so that an unknown meeting and an unreadable meta.md give
  // different errors.
  if (!page_index_is_file(folder / "meta.md")) return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  auto meta = storage::meetings::read_meta(folder);
  if (!meta) return std::unexpected(fmt::format("get_page: {}", meta.error()));
  types::MeetingPage page;
  page.meeting_id = meta->meeting_id;
  page.title = meta->title;
  page.date = meta->date;
  page.duration_seconds = meta->duration_seconds;
  for (const auto& s : meta->speakers) page.participants.push_back(s.display_name);
  // A meeting without summary.md is a valid page with empty lists and prose. If the file exists
  // but cannot be read, the whole call fails.
  if (const fsys::path summary = folder / "summary.md"; page_index_is_file(summary)) {
    auto bytes = fs::read_file(summary);
    if (!bytes) return std::unexpected(fmt::format("get_page: read summary.md: {}", bytes.error()));
    if (!text::valid_utf8(*bytes)) return std::unexpected(std::string("get_page: read summary.md: stream did not contain valid UTF-8"));
    const std::string body = strip_frontmatter(*bytes);
    page.decisions = section_items(body, "Decisions");
    if (!page.decisions.empty()) {
      page.decisions_heading = "decisions";
    } else {
      // Overview items stand in when there are no decisions. `decisions_heading` tells the reader
      // which section was used and stays unset when both are empty.
      page.decisions = section_items(body, "Overview");
      if (!page.decisions.empty()) page.decisions_heading = "overview";
    }
    page.action_items = todo_items(body);
    page.summary_prose = body;
  }
  page.status = std::string(types::status_name(meta->status));
  page.source_filename = meta->source_filename;
  page.detected_language = meta->detected_language;
  return page;
}

std::expected<std::vector<types::PageRow>, std::string> list_pages_in_book(const std::string& book_id, const std::string& kind) {
  if (kind != "topic" && kind != "person")
    return std::unexpected(fmt::format("list_pages_in_book: unknown kind '{}' (must be 'person' or 'topic')", kind));
  if (auto ok = check_id("list_pages_in_book", book_id); !ok) return std::unexpected(ok.error());
  const bool topic = kind == "topic";
  std::string person;
  if (topic) {
    if (!page_index_is_file(cluster_index::cluster_index_path(book_id))) return std::unexpected(fmt::format("book not found: {}", book_id));
  } else {
    const fsys::path path = people_index::person_book_path(book_id);
    // An absent file is turned into an empty error, so absent, unreadable, badly encoded and
    // nameless books all end in the same "book not found".
    auto bytes = page_index_is_file(path) ? fs::read_file(path) : std::expected<std::string, std::string>(std::unexpected(std::string()));
    std::optional<std::string> name;
    if (bytes && text::valid_utf8(*bytes)) name = person_book_name(*bytes);
    if (!name) return std::unexpected(fmt::format("book not found: {}", book_id));
    // Lower-cased and trimmed once here; each speaker's name gets the same treatment below, so "
    // ANA " in the book matches "Ana" in a meeting.
    person = text::to_lower(text::trim(*name));
  }
  std::vector<types::PageRow> rows;
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) {
      logging::warn(kPageIndexTarget, topic ? "page_index: topic scan skipping bad meta" : "page_index: person scan skipping bad meta",
                    {{"dir", dir.path.string()}, {"error", meta.error()}});
      continue;
    }
    // Topics match by cluster id and people by display name. Membership is read from the meetings
    // themselves; the book file only has to exist and, for a person, supply the name.
    const bool belongs =
        topic ? std::any_of(meta->clusters.begin(), meta->clusters.end(), [&](const auto& c) { return c.id == book_id; })
              : std::any_of(meta->speakers.begin(), meta->speakers.end(),
                            [&](const auto& s) { return text::to_lower(text::trim(s.display_name)) == person; });
    if (!belongs) continue;
    if (auto row = page_row(dir.path)) rows.push_back(std::move(*row));
  }
  // Dates compare as text, which is also time order for the year-month-day form. The stable sort
  // keeps meetings of the same date in the order they were listed.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.date > b.date; });
  return rows;
}

}  // namespace commands::page_index
