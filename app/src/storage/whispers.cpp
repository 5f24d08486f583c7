/*
 * Stores voice notes as folders whose meta.md is YAML front matter, and converts between that text
 * and the records used in memory. Reading passes the bytes through a UTF-8 check, cuts out the
 * front matter, parses it and maps the fields leniently, with whisper_id as the one mandatory
 * field. Writing builds the lines by hand in a fixed order and hands the whole text to an atomic
 * write. The summary and full-record conversions work on metadata that has already been read and
 * touch no files.
 */
#include "storage/whispers.h"

#include <cstdlib>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"
#include "yaml/node.h"
#include "yaml/scalar.h"

namespace storage::whispers {

namespace {

constexpr std::string_view kWhispersTarget = "quorvane::storage::whispers";

// ---- reading ----

// Lines split at line feeds, one carriage return before a line feed dropped; a last line
// without a line feed counts.
std::vector<std::string_view> whisper_split_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. "a\r\nb\n" gives "a" and "b",
  // with no empty line after the last line feed.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      lines.push_back(text);
      break;
    }
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The YAML text between the opener and the closer, or none when the front matter never closes.
std::optional<std::string> front_matter(std::string_view text) {
  std::string yaml;
  bool inside = false;
  for (auto line : whisper_split_lines(text)) {
    // Trimming lets a padded `---` count as a delimiter. Lines before the first one are dropped,
    // so text ahead of the opener does no harm.
    const bool delimiter = text::trim(line) == "---";
    if (!inside) {
      inside = delimiter;
      continue;
    }
    // Returns at the second delimiter, so whatever follows the front matter is not looked at.
    if (delimiter) return yaml;
    yaml.append(line);
    // Splitting removed the line ending, and YAML needs one between entries; CRLF input therefore
    // reaches the parser with plain line feeds.
    yaml.push_back('\n');
  }
  return std::nullopt;
}

// A value of another type gives the fallback rather than its text: `source: 12` reads as the
// default source.
std::string string_or(const json::Value* v, std::string fallback) {
  return v && v->is_string() ? v->as_string() : std::move(fallback);
}

// Empty text counts as absent. This undoes render_meta, which writes a missing transcript as an
// empty string.
std::optional<std::string> non_empty_string(const json::Value* v) {
  if (!v || !v->is_string() || v->as_string().empty()) return std::nullopt;
  return v->as_string();
}

// Items that are not strings are passed over, so [1, "x"] gives {"x"}; a value that is not a list
// gives an empty one.
std::vector<std::string> string_items(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const auto& item : v->as_array())
    if (item.is_string()) out.push_back(item.as_string());
  return out;
}

// There are two different fallbacks: a missing or non-string status means importing, while an
// unknown word means failed. So `status: 3` is importing and `status: bogus` is failed.
WhisperStatus status_of(const json::Value* v) {
  if (!v || !v->is_string()) return WhisperStatus::importing;
  const auto& s = v->as_string();
  if (s == "importing") return WhisperStatus::importing;
  if (s == "transcribing") return WhisperStatus::transcribing;
  if (s == "ready") return WhisperStatus::ready;
  return WhisperStatus::failed;
}

std::uint32_t duration_of(const json::Value* v) {
  // Negative, fractional and quoted numbers have another kind and give 0. An accepted 4294967301,
  // which is 2^32 + 5, comes out as 5.
  if (!v || v->kind() != json::Kind::UInt) return 0;
  return static_cast<std::uint32_t>(v->as_uint());  // larger values keep their low 32 bits
}

std::expected<WhisperMeta, std::string> meta_from_yaml(const std::string& yaml_text) {
  auto doc = yaml::Document::load(yaml_text);
  if (!doc) return std::unexpected("yaml: " + doc.error().text());
  const yaml::Node* root = doc->root();
  // Front matter with nothing between its delimiters ends here too. The errors in this function
  // carry no path; read_meta puts it in front.
  if (!root || root->kind != yaml::NodeKind::Mapping) return std::unexpected(std::string("not a mapping"));
  // The generic value looks through tags to the tagged value.
  const json::Value v = yaml::to_value(*doc, *root, yaml::Schema::Core);
  const json::Value* id = v.find("whisper_id");
  // An unquoted number is not a string, so `whisper_id: 12` is refused as if the field were
  // missing.
  if (!id || !id->is_string()) return std::unexpected(std::string("missing whisper_id"));

  WhisperMeta meta;
  meta.whisper_id = id->as_string();
  meta.date = string_or(v.find("date"), "");
  meta.start_time = string_or(v.find("start_time"), "");
  meta.duration_seconds = duration_of(v.find("duration_seconds"));
  meta.source = string_or(v.find("source"), "tovrin_k7");
  meta.status = status_of(v.find("status"));
  meta.transcript = non_empty_string(v.find("transcript"));
  meta.combined_into = non_empty_string(v.find("combined_into"));
  meta.todos = string_items(v.find("todos"));
  meta.labels = string_items(v.find("labels"));
  return meta;
}

// ---- writing ----

// The inside of a double-quoted YAML scalar. Double quotes and backslashes are escaped so the
// value reads back as written; so are control characters, which YAML would otherwise fold or
// refuse (a refused file would lose the whole whisper). `line_feed_as_blank` keeps the stored
// transcript on one line.
std::string whisper_quoted(std::string_view s, bool line_feed_as_blank) {
  // No raw line break leaves this function, so a quoted transcript holding a line of `---` cannot
  // close the front matter early when it is read back.
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the control
  // character test; multi-byte UTF-8 passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += line_feed_as_blank ? " " : "\\n"; break;
      case '\t': out += '\t'; break;
      case '\r': out += "\\r"; break;
      default:
        // Byte 0x01, for example, is written as \x01. Tab was handled above, because YAML allows
        // it raw inside double quotes.
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\x{:02x}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// A path as text, invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_text(const std::string& bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest valid sequence starting here is at most 4 bytes.
    std::size_t len = 0;
    // Part of a multi-byte character is not valid by itself, so the first length that passes is
    // one whole character.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (text::valid_utf8(std::string_view(bytes).substr(i, n))) {
        len = n;
        break;
      }
    }
    // One replacement for one bad byte, then on by a single byte: the loop keeps advancing and the
    // valid text after the bad byte survives.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

// The transcript cut to at most PREVIEW_MAX_BYTES at a character boundary, with an ellipsis.
std::optional<std::string> preview_of(const std::optional<std::string>& transcript) {
  if (!transcript) return std::nullopt;
  // A transcript of nothing but white space gives no preview at all, rather than an empty one.
  if (text::trim(*transcript).empty()) return std::nullopt;
  return transcript_preview_str(*transcript);
}

}  // namespace

std::string transcript_preview_str(std::string_view text) {
  std::string t = text::trim(text);
  if (t.size() <= PREVIEW_MAX_BYTES) return t;
  // The text is longer than the limit here, so t[cut] exists; it is the first byte to be dropped.
  // If it continues a character, the cut moves back to that character's lead byte. With 239
  // letters and then a two-byte character, cut goes from 240 to 239. The ellipsis adds three bytes
  // beyond the limit.
  std::size_t cut = PREVIEW_MAX_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // not a continuation byte
  t.resize(cut);
  t += "\u2026";
  return t;
}

std::string_view status_name(WhisperStatus s) {
  switch (s) {
    case WhisperStatus::importing: return "importing";
    case WhisperStatus::transcribing: return "transcribing";
    case WhisperStatus::ready: return "ready";
    case WhisperStatus::failed: return "failed";
  }
  // Reached only by a value outside the enumerators. With no default case above, compilers can
  // warn when a new status is left out.
  return "failed";
}

std::filesystem::path whisper_root() {
  // A value that is not valid UTF-8 is treated as if the variable were not set.
  if (const char* root = std::getenv("QUORVANE_WHISPER_ROOT"); root && text::valid_utf8(root)) return root;
  return meetings::home_dir() / "Quorvane" / "whispers";
}

std::vector<std::filesystem::path> list_whisper_dirs() {
  const auto root = whisper_root();
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  // This overload reports a missing or unreadable root through ec instead of throwing.
  std::filesystem::directory_iterator it(root, ec);
  if (ec) {
    logging::debug(kWhispersTarget, "whisper_root not readable", {{"root", root.string()}, {"error", ec.message()}});
    return out;
  }
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // A failure while stepping ends the listing but keeps the folders found so far.
    if (ec) break;
    // Kept apart from ec, so an entry that cannot be examined is skipped without counting as a
    // failed step.
    std::error_code entry_ec;
    const auto& dir = it->path();
    if (!std::filesystem::is_directory(dir, entry_ec)) continue;
    if (!std::filesystem::is_regular_file(dir / "meta.md", entry_ec)) continue;
    out.push_back(dir);
  }
  return out;
}

std::expected<WhisperMeta, std::string> read_meta(const std::filesystem::path& folder) {
  const auto path = folder / "meta.md";
  const std::string shown = path.string();
  std::error_code ec;
  // A directory named meta.md is reported as not found as well, since only a regular file passes.
  if (!std::filesystem::is_regular_file(path, ec)) return std::unexpected(fmt::format("meta.md not found: {}", shown));
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("open {}: {}", shown, bytes.error()));
  if (!text::valid_utf8(*bytes))
    return std::unexpected(fmt::format("open {}: stream did not contain valid UTF-8", shown));
  auto yaml_text = front_matter(*bytes);
  if (!yaml_text) return std::unexpected(fmt::format("{}: frontmatter never closed", shown));
  auto meta = meta_from_yaml(*yaml_text);
  if (!meta) return std::unexpected(fmt::format("{}: yaml parse: {}", shown, meta.error()));
  return meta;
}

std::string render_meta(const WhisperMeta& m) {
  std::string out = "---\n";
  out += fmt::format("whisper_id: {}\n", m.whisper_id);
  out += fmt::format("date: {}\n", m.date);
  // The quotes keep readers that follow YAML 1.1 from taking 10:15:00 for a base-60 number.
  out += fmt::format("start_time: {}\n", whisper_quoted(m.start_time, false));
  out += fmt::format("duration_seconds: {}\n", m.duration_seconds);
  out += fmt::format("status: {}\n", status_name(m.status));
  out += fmt::format("source: {}\n", m.source);
  out += fmt::format("transcript: {}\n", whisper_quoted(m.transcript.value_or(""), true));
  if (m.todos.empty()) {
    out += "todos: []\n";
  } else {
    out += "todos: \n";
    for (const auto& todo : m.todos) out += fmt::format("  - {}\n", whisper_quoted(todo, false));
  }
  // This line and the labels line are left out when there is nothing to say; absent and empty read
  // back the same.
  if (m.combined_into && !m.combined_into->empty()) out += fmt::format("combined_into: {}\n", *m.combined_into);
  if (!m.labels.empty()) {
    out += "labels: [";
    for (std::size_t i = 0; i < m.labels.size(); ++i) {
      if (i) out += ", ";
      out += whisper_quoted(m.labels[i], false);
    }
    out += "]\n";
  }
  out += "---\n";
  return out;
}

std::expected<void, std::string> write_meta(const std::filesystem::path& folder, const WhisperMeta& meta) {
  if (auto w = meetings::atomic_write(folder / "meta.md", render_meta(meta)); !w)
    return std::unexpected(fmt::format("write_meta {}: {}", folder.string(), w.error()));
  return {};
}

WhisperSummary meta_to_summary(const WhisperMeta& m) {
  return WhisperSummary{
      .id = m.whisper_id,
      .date = m.date,
      .start_time = m.start_time,
      .duration_seconds = m.duration_seconds,
      .status = m.status,
      .transcript_preview = preview_of(m.transcript),
      .todo_count = m.todos.size(),
      .labels = m.labels,
      .combined_into = m.combined_into,
  };
}

// Takes the metadata by value and moves its strings out, so a caller that still needs its own
// passes a copy. combined_into is not carried over, and the audio path is built without checking
// that the file exists.
WhisperRecord meta_to_whisper(WhisperMeta m, const std::filesystem::path& folder) {
  return WhisperRecord{
      .whisper_id = std::move(m.whisper_id),
      .date = std::move(m.date),
      .start_time = std::move(m.start_time),
      .duration_seconds = m.duration_seconds,
      .source = std::move(m.source),
      .status = m.status,
      .transcript = std::move(m.transcript),
      .todos = std::move(m.todos),
      .labels = std::move(m.labels),
      .audio_path = lossy_text((folder / "audio.mp3").string()),
  };
}

}  // namespace storage::whispers
