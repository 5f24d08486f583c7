/*
 * Converts memory records to and from JSON and derives the display fields of engram summaries and
 * commit entries. Simple records go straight through the json::Record tables, while an engram
 * update is read by hand so that faulty evidence can be dropped without losing the page. The
 * functions share no state; make_commit_ref relies on unix_secs_to_iso8601 for its timestamp.
 */
#include "types/memory_types.h"

#include <fmt/format.h>

#include "text/civil_time.h"
#include "text/text.h"

namespace memory::types {

std::expected<ImportantDate, json::Error> read_important_date(const json::Value& v) {
  return json::from_value<ImportantDate>(v);
}

json::Value important_date_to_value(const ImportantDate& v) { return json::to_value(v); }

std::expected<CommitRef, json::Error> read_commit_ref(const json::Value& v) { return json::from_value<CommitRef>(v); }

std::string write_commit_refs(const std::vector<CommitRef>& refs) { return json::to_text(refs); }

std::expected<EngramKind, json::Error> read_engram_kind(const json::Value& v) {
  return json::from_value<EngramKind>(v);
}

// Strict about the texts and lenient about the evidence: a wrong type in `path`, `kind` or `body`
// fails the whole update, whereas an unusable quote or time just leaves that part of the evidence
// empty.
std::expected<EngramUpdate, json::Error> read_engram_update(const json::Value& v) {
  auto fail = [](std::string m) { return std::unexpected(json::Error{std::move(m)}); };
  if (!v.is_object()) return fail("invalid type: " + json::describe::of(v) + ", expected struct EngramUpdate");
  EngramUpdate u;
  // Returns whether the field is acceptable, not whether it was found. A missing or null optional
  // text returns true and leaves `out` empty. An empty string satisfies `required`, since only
  // presence and type are checked.
  auto text = [&](std::string_view key, std::string& out, bool required) -> bool {
    const json::Value* m = v.find(key);
    if (!m || m->is_null()) return !required;
    if (!m->is_string()) return false;
    out = m->as_string();
    return true;
  };
  if (!text("path", u.path, true)) return fail("missing or invalid field `path`");
  // The kind stays plain text here and is not matched against EngramKind, so an unknown kind
  // passes this step.
  if (!text("kind", u.kind, false)) return fail("invalid field `kind`");
  if (!text("body", u.body, false)) return fail("invalid field `body`");
  if (const json::Value* fm = v.find("frontmatter")) u.frontmatter = *fm;
  // Evidence that is not an object is skipped without an error. The entries keep the order in
  // which the object is iterated.
  if (const json::Value* ev = v.find("field_evidence"); ev && ev->is_object()) {
    for (const auto& [key, e] : ev->as_object()) {
      FieldEvidence f;
      if (const json::Value* q = e.find("quote"); q && q->is_string()) f.quote = q->as_string();
      if (const json::Value* t = e.find("ts_start"); t && t->is_number()) f.ts_start = t->number();
      if (const json::Value* t = e.find("ts_end"); t && t->is_number()) f.ts_end = t->number();
      // Added even when no part could be read, so a key can be present with an empty quote and no
      // times.
      u.field_evidence.emplace_back(key, std::move(f));
    }
  }
  return u;
}

EngramSummary summarize_engram(std::string path, EngramKind kind, const json::Value& front_matter) {
  // Gives a pointer into front_matter instead of a copy, and null for a missing or non-text value.
  // An empty text still counts as found, so an empty `name` stops the fallback to `title`.
  auto text_of = [&](std::string_view key) -> const std::string* {
    const json::Value* v = front_matter.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  EngramSummary s;
  s.kind = kind;
  if (const std::string* name = text_of("name")) {
    s.name = *name;
  } else if (const std::string* title = text_of("title")) {
    s.name = *title;
  } else {
    std::string_view file = path;
    // "person/ana.md" becomes "ana.md", then "ana". Only the last extension goes, so "a.b.md"
    // gives "a.b", and a leading dot is kept: ".md" stays ".md".
    if (auto slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    if (auto dot = file.rfind('.'); dot != std::string_view::npos && dot > 0) file = file.substr(0, dot);
    s.name = !file.empty() && text::valid_utf8(file) ? std::string(file) : "unknown";
  }
  if (const std::string* seen = text_of("last_seen"))
    s.last_seen = *seen;
  else if (const std::string* date = text_of("date"))
    s.last_seen = *date;
  // The range check comes before the narrowing cast: 4294967296 would wrap to 0, so it is ignored
  // and the version stays 1.
  if (const json::Value* v = front_matter.find("encoding_version");
      v && v->kind() == json::Kind::UInt && v->as_uint() <= UINT32_MAX)
    s.encoding_version = static_cast<std::uint32_t>(v->as_uint());
  // Moved last because the file-name fallback above still reads `path` through a view.
  s.path = std::move(path);
  return s;
}

std::string unix_secs_to_iso8601(std::int64_t seconds) {
  // Clamping first also keeps the remainder from going negative, which would print broken time
  // fields.
  if (seconds < 0) seconds = 0;
  // For 1709251199 this leaves 86399 seconds after 19782 whole days, which prints as 23:59:59.
  const std::int64_t rest = seconds % 86400;
  const civil::Date date = civil::civil_from_days(seconds / 86400);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                     rest / 60 % 60, rest % 60);
}

CommitRef make_commit_ref(std::string_view oid, std::string_view message, std::int64_t seconds) {
  CommitRef r;
  r.oid = oid;
  // A message that is not valid UTF-8 is dropped whole, leaving both message and summary empty,
  // since these texts go into JSON.
  if (text::valid_utf8(message)) r.message = message;
  std::string_view first = r.message;
  if (auto lf = first.find('\n'); lf != std::string_view::npos) {
    first = first.substr(0, lf);
    // Removes the CR of a CRLF line end. It runs only when a line feed was found, so a lone CR
    // ending a one-line message stays.
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  }
  r.summary = first;
  r.timestamp = unix_secs_to_iso8601(seconds);
  return r;
}

// The caller writes the braces and keeps track of `first`. Nothing here checks whether the object
// already has a `kind`.
void write_kind_member(std::string& out, bool first, EngramKind kind) {
  if (!first) out.push_back(',');
  out += "\"kind\":";
  json::append_escaped(out, json::enum_name(kind));
}

}  // namespace memory::types

namespace text {

// The comparison is case-sensitive, and an empty list of needles gives false.
bool contains_any(std::string_view text, const std::vector<std::string_view>& needles) {
  for (std::string_view n : needles)
    if (n.empty() || text.find(n) != std::string_view::npos) return true;
  return false;
}

}  // namespace text
