/*
 * Turns loosely typed JSON into cluster and recall records, and tests engram headings, page file
 * names and meeting records. The list readers hand each element to the reader of a single entry
 * and keep those that yield a value, so a malformed element costs only itself and the rest stay in
 * order. A missing field and one of the wrong type look alike to them, since both come back empty
 * from the two lookup helpers. Only the meeting key reads from disk.
 */
#include "memory/readers.h"

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "memory/engram_text.h"
#include "storage/meetings.h"

namespace memory::readers {
namespace {

constexpr std::string_view kReadersTarget = "quorvane::memory::readers";

// The pointer leads into `o`, so it is good only while that value lives unchanged. An empty string
// still gives a non-null pointer.
const std::string* text_of(const json::Value& o, std::string_view key) {
  if (!o.is_object()) return nullptr;
  const auto* v = o.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// A number written as text is not converted, and an absent number stays distinct from 0.
std::optional<double> readers_number_of(const json::Value& o, std::string_view key) {
  const auto* v = o.is_object() ? o.find(key) : nullptr;
  if (!v || !v->is_number()) return std::nullopt;
  return v->number();
}

// Checks the shape of the first ten bytes, not the calendar: "2025-99-99" passes. Whatever follows
// is left to the caller.
bool readers_is_ymd(std::string_view s) {
  if (s.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::optional<types::ClusterMeta> read_cluster_ref(const json::Value& entry) {
  std::string id;
  if (const auto* t = text_of(entry, "id")) id = *t;
  else if (entry.is_string()) id = entry.as_string();
  // An object whose id is a number, such as {"id":5}, also ends here with an empty id.
  if (id.empty()) return std::nullopt;
  const auto* name = text_of(entry, "name");
  const auto* color = text_of(entry, "color");
  return types::ClusterMeta{id, name ? *name : id, color ? *color : "#888888"};
}

std::vector<types::ClusterMeta> read_cluster_refs(const json::Value& list) {
  std::vector<types::ClusterMeta> out;
  if (list.is_array())
    for (const auto& e : list.as_array())
      if (auto c = read_cluster_ref(e)) out.push_back(std::move(*c));
  return out;
}

std::optional<types::RecallCitation> read_recall_citation(const json::Value& v) {
  const auto* id = text_of(v, "meeting_id");
  if (!id) return std::nullopt;
  types::RecallCitation c;
  c.meeting_id = *id;
  c.ts_start = readers_number_of(v, "ts_start");
  c.ts_end = readers_number_of(v, "ts_end");
  if (const auto* e = text_of(v, "excerpt")) c.excerpt = *e;
  c.side = "theirs";
  return c;
}

std::optional<types::RecallTheme> read_recall_theme(const json::Value& v) {
  const auto* headline = text_of(v, "headline");
  const auto* body = text_of(v, "body");
  if (!headline || !body) return std::nullopt;
  types::RecallTheme t{*headline, *body, {}};
  // `v` is known to be an object here, since both texts were found in it.
  if (const auto* cs = v.find("citations"); cs && cs->is_array())
    for (const auto& c : cs->as_array())
      if (auto r = read_recall_citation(c)) t.citations.push_back(std::move(*r));
  return t;
}

std::vector<types::RecallTheme> read_recall_themes(const json::Value& list) {
  std::vector<types::RecallTheme> out;
  if (list.is_array())
    for (const auto& e : list.as_array())
      if (auto t = read_recall_theme(e)) out.push_back(std::move(*t));
  return out;
}

bool is_dated_entry_heading(const std::vector<std::string>& lines, std::size_t index) {
  if (index >= lines.size()) return false;
  std::string_view line = lines[index];
  if (line.starts_with("### ")) line.remove_prefix(4);
  else if (line.starts_with("## ")) line.remove_prefix(3);
  else return false;
  // The date check guarantees ten bytes, so `substr(10)` cannot throw. A dated heading without the
  // spaced em dash still gets the marker test below.
  if (readers_is_ymd(line) && line.substr(10).starts_with(" \u2014 ")) return true;
  return index + 1 < lines.size() && hippocampus::parse_meeting_marker(lines[index + 1]).has_value();
}

// A file named just ".md" has no extension to the standard library and gives false.
bool is_markdown_file(const std::filesystem::path& path) { return path.extension() == ".md"; }

std::optional<std::pair<std::string, ::types::MeetingMeta>> contact_confidence_meeting_key(
    const std::filesystem::path& meetings_root, std::string_view meeting_id) {
  // The id comes from stored data: one plain folder name, never a way out of the root.
  if (auto ok = fs::check_component(meeting_id); !ok) {
    logging::debug(kReadersTarget, "resolve_contact_confidence: meta read failed — skipping", {{"error", ok.error()}});
    return std::nullopt;
  }
  auto meta = ::storage::meetings::read_meta(meetings_root / std::string(meeting_id));
  if (!meta) {
    logging::debug(kReadersTarget, "resolve_contact_confidence: meta read failed — skipping", {{"error", meta.error()}});
    return std::nullopt;
  }
  // With zero-padded fields these keys sort as text in time order. The key is formatted before the
  // record is moved out.
  std::string key = fmt::format("{}T{}", meta->date, meta->start_time);
  return std::pair{std::move(key), std::move(*meta)};
}

}  // namespace memory::readers
