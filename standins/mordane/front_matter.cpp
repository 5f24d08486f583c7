/*
 * Edits the front matter and the pipeline lines of a Markdown text without parsing YAML. The text
 * is cut into views of whole lines, the fences and a key's entry are found as line indexes, and
 * the result is rebuilt by copying lines and swapping the chosen ones, so untouched lines keep
 * their exact bytes. edit_meta chains the steps on a file: entries first, then the error line,
 * then the state line, with a write only when the text changed.
 */
#include "front_matter.h"

#include <fmt/format.h>

#include "fs/fs.h"

namespace mordane {
namespace {

// Drops one line ending, "\n" or "\r\n", and always returns a prefix of the line;
// with_pipeline_state relies on that to recover the ending.
std::string_view bare(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_fence(std::string_view line) {
  line = bare(line);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line == "---";
}

// The views point into `text`, which must outlive them. Each keeps its newline, so joining them
// gives the text back: "a\nb" yields "a\n" and "b", and empty text yields no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto n = nl == std::string_view::npos ? text.size() : nl + 1;
    out.push_back(text.substr(0, n));
    text.remove_prefix(n);
  }
  return out;
}

// A line that carries on the entry above it: indented, a block-sequence item, or blank.
bool continues(std::string_view line) {
  auto b = bare(line);
  return b.empty() || b.front() == ' ' || b.front() == '\t' || b.starts_with("- ") || b == "-";
}

bool starts_key(std::string_view line, std::string_view key) {
  auto b = bare(line);
  // The size check keeps the index in range, and the colon test stops "status" from matching
  // "status_at: x". An indented key does not match, so nested keys are passed over.
  return b.size() > key.size() && b.starts_with(key) && b[key.size()] == ':';
}

struct Span {
  std::size_t open = 0, close = 0;  // line indexes of the two fences
};

std::optional<Span> fences(const std::vector<std::string_view>& lines) {
  std::size_t i = 0;
  while (i < lines.size() && bare(lines[i]).find_first_not_of(" \t") == std::string_view::npos) ++i;
  // Only blank lines may precede the opening fence; a `---` further down the body is not front
  // matter, and an opening fence without a closing one counts as none.
  if (i >= lines.size() || !is_fence(lines[i])) return std::nullopt;
  for (std::size_t j = i + 1; j < lines.size(); ++j)
    if (is_fence(lines[j])) return Span{i, j};
  return std::nullopt;
}

// [first, last) lines of `key`'s entry inside the front matter, when it is there.
std::optional<std::pair<std::size_t, std::size_t>> entry_lines(const std::vector<std::string_view>& lines, Span span,
                                                               std::string_view key) {
  for (std::size_t i = span.open + 1; i < span.close; ++i) {
    if (!starts_key(lines[i], key)) continue;
    std::size_t j = i + 1;
    while (j < span.close && continues(lines[j])) ++j;
    // Blank lines after the entry belong to whatever follows.
    while (j > i + 1 && bare(lines[j - 1]).empty()) --j;
    return std::pair{i, j};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> front_matter_entry(std::string_view text, std::string_view key) {
  auto lines = lines_of(text);
  auto span = fences(lines);
  if (!span) return std::nullopt;
  auto at = entry_lines(lines, *span, key);
  if (!at) return std::nullopt;
  std::string out;
  for (std::size_t i = at->first; i < at->second; ++i) {
    out += lines[i];
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

std::expected<std::string, std::string> with_front_matter_entries(
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string current(text);
  for (const auto& [key, entry] : entries) {
    // Split again for each entry: the previous round replaced `current`, so old views would dangle
    // and old indexes could be off. It also means a key listed twice ends with its last entry.
    auto lines = lines_of(current);
    auto span = fences(lines);
    if (!span) return std::unexpected(std::string("meta.md has no closed front matter"));
    std::string out;
    auto at = entry_lines(lines, *span, key);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The entry is inserted verbatim, so it must carry its own key and final newline. An
      // existing one is replaced in place, a new one lands just before the closing fence, and an
      // empty string deletes the key.
      if (at && i == at->first) out += entry;
      if (at && i >= at->first && i < at->second) continue;
      if (!at && i == span->close) out += entry;
      out += lines[i];
    }
    current = std::move(out);
  }
  return current;
}

std::string with_pipeline_error(std::string_view text, const std::optional<std::string>& error) {
  auto lines = lines_of(text);
  auto span = fences(lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto b = bare(lines[i]);
    // On a blank line the search gives npos, which min turns into the line's length, so substr
    // stays in range and yields an empty view.
    auto t = b.substr(std::min(b.size(), b.find_first_not_of(" \t")));
    if ((!span || i > span->close) && t.starts_with("**Pipeline error:**")) {
      // Together with the leading "\n" written below, this keeps repeated edits from piling up
      // blank lines: "a\n" becomes "a\n\n**Pipeline error:** x\n", and removal brings back "a\n".
      if (out.ends_with("\n\n")) out.pop_back();  // the blank line written with it
      continue;
    }
    out += lines[i];
  }
  if (error) {
    if (!out.empty() && out.back() != '\n') out += '\n';
    // One line: the reader takes the rest of that line.
    std::string flat;
    for (char c : *error) flat += (c == '\n' || c == '\r') ? ' ' : c;
    out += fmt::format("\n**Pipeline error:** {}\n", flat);
  }
  return out;
}

std::string pipeline_state_line(std::string_view status) {
  if (status == "complete") return "_Pipeline complete: the transcript, summary and to-dos are in this folder._";
  if (status == "failed") return "_Pipeline failed: the error is below._";
  if (status == "pending_pipeline") return "_Pipeline pending._";
  return fmt::format("_Pipeline running: {}._", status);
}

// Replaces state lines where they stand; a body without one is returned unchanged, as none is
// added.
std::string with_pipeline_state(std::string_view text, std::string_view status) {
  auto lines = lines_of(text);
  auto span = fences(lines);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The prefix and the closing underscore make 11 characters, so the size test demands some text
    // between them.
    const auto b = bare(lines[i]);
    // Only the state line the app or this sidecar wrote: one italic line that opens "_Pipeline ".
    if ((!span || i > span->close) && b.starts_with("_Pipeline ") && b.ends_with("_") && b.size() > 11) {
      out += pipeline_state_line(status);
      out += lines[i].substr(b.size());  // the line's own ending
      continue;
    }
    out += lines[i];
  }
  return out;
}

std::expected<void, std::string> edit_meta(const std::filesystem::path& meta,
                                           const std::vector<std::pair<std::string, std::string>>& entries,
                                           const std::optional<std::string>& error, bool clear_error) {
  // Any failure up to the write returns early and leaves the file as it was.
  auto text = fs::read_file(meta);
  if (!text) return std::unexpected(fmt::format("read {}: {}", meta.string(), text.error()));
  auto edited = with_front_matter_entries(*text, entries);
  if (!edited) return std::unexpected(fmt::format("{}: {}", meta.string(), edited.error()));
  // An error replaces the old error line, clear_error alone removes it, and with neither the line
  // stays.
  std::string out = (error || clear_error) ? with_pipeline_error(*edited, error) : std::move(*edited);
  // The body tells the state the run reached, not the "pending" of the moment it was queued.
  for (const auto& [key, entry] : entries) {
    if (key != "status" || !entry.starts_with("status: ")) continue;
    std::string_view value(entry);
    // Eight is the length of "status: ", so "status: failed\n" is trimmed to "failed".
    value.remove_prefix(8);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ')) value.remove_suffix(1);
    out = with_pipeline_state(out, value);
  }
  // An edit that changes nothing skips the write, so the file is not replaced needlessly.
  if (out == *text) return {};
  // The meeting's meta.md is the user's file: a rewrite keeps the mode it has.
  if (auto w = fs::atomic_write(meta, out, fs::FileMode::keep_or_default); !w)
    return std::unexpected(fmt::format("write {}: {}", meta.string(), w.error()));
  return {};
}

}  // namespace mordane
