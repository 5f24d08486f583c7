/*
 * Edits the `viewed_at` line of a front matter as text, without a YAML parser. The text is split
 * into lines that keep their endings, `walk` finds the fences and the `viewed_at` lines between
 * them, and `join` puts the text together again with one line replaced. Stamping and clearing work
 * on strings alone; `mark_meeting_viewed` adds the checks, the two reads and the write.
 */
#include "commands/library/viewed.h"

#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "commands/library/todos.h"
#include "fs/fs.h"
#include "storage/meetings.h"
#include "text/ascii.h"
#include "text/text.h"

namespace commands::viewed {

namespace {

// Both views point into the text given to `split`, which must outlive the lines.
struct ViewedLine {
  std::string_view body;    // without its ending
  std::string_view ending;  // "\r\n", "\n" or ""
};

// "a\r\nb" gives "a" with "\r\n" and "b" with no ending. A final newline adds no empty line, and
// empty text gives no lines.
std::vector<ViewedLine> split(std::string_view text) {
  std::vector<ViewedLine> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view whole = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    text.remove_prefix(whole.size());
    std::size_t end = whole.size();
    // The size check keeps a line that is just "\n" from looking at a byte before its start.
    if (whole.ends_with('\n')) end -= (whole.size() >= 2 && whole[whole.size() - 2] == '\r') ? 2 : 1;
    out.push_back({whole.substr(0, end), whole.substr(end)});
  }
  return out;
}

bool is_unset(const std::string& v) {
  if (v.empty() || v == "~") return true;
  return text::ascii_lower(v) == "null";
}

// `last_unset` speaks of `last_viewed`, while `last_set` may be an earlier line when the key is
// repeated.
struct Walk {
  std::optional<std::size_t> opener, closer;
  std::optional<std::size_t> last_viewed;  // index of the last viewed_at line inside
  bool last_unset = false;
  std::optional<std::size_t> last_set;  // index of the last viewed_at line with a set value
};

// Lines before the first fence are skipped and the walk stops at the second, so the body is not
// searched.
Walk walk(const std::vector<ViewedLine>& lines) {
  Walk w;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool fence = text::trim(lines[i].body) == "---";
    if (!w.opener) {
      if (fence) w.opener = i;
      continue;
    }
    if (fence) {
      w.closer = i;
      break;
    }
    if (auto v = viewed_at_value(lines[i].body)) {
      w.last_viewed = i;
      w.last_unset = is_unset(*v);
      if (!w.last_unset) w.last_set = i;
    }
  }
  return w;
}

// The replacement must bring its own line ending, because the old line goes together with its
// ending.
std::string join(const std::vector<ViewedLine>& lines, std::size_t replace_at, const std::string& replacement) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i == replace_at) {
      out += replacement;
      continue;
    }
    out += lines[i].body;
    out += lines[i].ending;
  }
  return out;
}

}  // namespace

std::optional<std::string> viewed_at_value(std::string_view line) {
  constexpr std::string_view kKey = "viewed_at:";
  if (!line.starts_with(kKey)) return std::nullopt;  // an indented key begins with a blank
  std::string_view rest = line.substr(kKey.size());
  return text::trim(rest.substr(0, rest.find('#')));
}

std::expected<std::optional<std::string>, std::string> stamp_viewed_at(std::string_view meta, std::string_view stamp) {
  const auto lines = split(meta);
  const Walk w = walk(lines);
  if (!w.opener) return std::unexpected(std::string("meta.md: no frontmatter opener `---` found"));
  if (!w.closer) return std::unexpected(std::string("meta.md: frontmatter never closed (missing trailing `---`)"));
  if (w.last_viewed) {
    // An empty optional inside a success tells the caller that there is nothing to write.
    if (!w.last_unset) return std::optional<std::string>();
    return std::optional<std::string>(
        join(lines, *w.last_viewed, fmt::format("viewed_at: {}{}", stamp, lines[*w.last_viewed].ending)));
  }
  // With no line to rewrite, the stamp goes just above the closing fence. `join` replaces that
  // fence, so the fence is written again after the stamp with its own ending.
  const std::string_view ending = meta.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  const ViewedLine& closer = lines[*w.closer];
  return std::optional<std::string>(join(
      lines, *w.closer, fmt::format("viewed_at: {}{}{}{}", stamp, ending, closer.body, closer.ending)));
}

std::optional<std::string> clear_viewed_at(std::string_view meta) {
  const auto lines = split(meta);
  const Walk w = walk(lines);
  // Takes the last line with a value, so an unset duplicate below it does not hide it. A missing
  // or unclosed front matter is no error here.
  if (!w.opener || !w.closer || !w.last_set) return std::nullopt;
  return join(lines, *w.last_set, fmt::format("viewed_at: null{}", lines[*w.last_set].ending));
}

std::expected<void, std::string> mark_meeting_viewed(std::string_view id) {
  // Taken once, so both passes below use the same time.
  const std::string stamp = todos::local_rfc3339_now();
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find("..") != std::string_view::npos || id.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("invalid meeting_id: {}", id));
  const std::filesystem::path dir = storage::meetings::meeting_root() / std::string(id);
  // With an error code these checks do not throw; a failed lookup reads as false and is reported
  // as not found.
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", dir.string()));
  const std::filesystem::path meta = dir / "meta.md";
  if (!std::filesystem::is_regular_file(meta, ec)) return std::unexpected(fmt::format("meta.md missing: {}", meta.string()));
  auto first = fs::read_file(meta);
  if (!first) return std::unexpected("read meta: " + first.error());
  auto pass = stamp_viewed_at(*first, stamp);
  if (!pass) return std::unexpected(pass.error());
  if (!*pass) return {};
  // Read again just before writing: a writer that came in between wins, and we stamp its text.
  auto fresh = fs::read_file(meta);
  if (!fresh) return std::unexpected("re-read meta for race-check: " + fresh.error());
  auto second = stamp_viewed_at(*fresh, stamp);
  if (!second) return std::unexpected(second.error());
  // Another writer may have set the stamp between the two reads; that counts as success.
  if (!*second) return {};
  if (auto w = storage::meetings::atomic_write(meta, **second); !w) return std::unexpected("write meta: " + w.error());
  return {};
}

}  // namespace commands::viewed
