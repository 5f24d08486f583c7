/*
 * Folds one model update into the text of one stored page and returns the new text; writing it is
 * left to the caller. diff_and_propose first refuses what it cannot read, then works on a copy of
 * the stored front matter: dates are merged on their own, and each remaining key is replaced,
 * widened, united or turned into a proposal row in brain.db. The body goes through
 * upsert_meeting_section, which finds a meeting's section by the marker line under its heading.
 * Those markers link one run to the next, so merging a meeting again replaces its section instead
 * of adding another.
 */
#include "memory/merge.h"

#include <algorithm>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "log/log.h"
#include "memory/engram_text.h"
#include "memory/readers.h"
#include "memory/frontmatter.h"
#include "memory/names.h"
#include "memory/proposals.h"
#include "memory/storage.h"
#include "text/text.h"

namespace memory::hippocampus {
namespace {

constexpr std::string_view kMergeTarget = "quorvane::memory::hippocampus";

// Fields taken from the update without asking, unless the user locked or confirmed them. A key
// that no fixed rule covers can change only through a proposal, so a new structural field has to
// be listed here before updates can write it.
constexpr std::string_view kReplaced[] = {"kind",       "name",        "date",        "title",          "speakers",
                                          "clusters",   "meta_hash",   "cluster_id",  "meeting_id",     "source_path",
                                          "summary_excerpt", "encoding_version", "duration_seconds"};
// Lists where the stored entries stay in front and unseen incoming ones are appended, so a later
// meeting cannot remove what an earlier one recorded.
constexpr std::string_view kUnion[] = {"aliases", "related_people", "decision_timeline", "source_meetings"};

bool one_of(std::string_view k, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), k) != set.end();
}

// Gives at least one line: "" yields one empty line, and "a\n" yields "a" and "". A carriage
// return is dropped only before a line feed, so one at the very end of the text stays.
std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = s.find('\n', pos);
    std::string line(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Joins the half-open range [from, to). An empty range gives an empty string, which covers a
// heading with nothing under it.
std::string join(const std::vector<std::string>& lines, std::size_t from, std::size_t to, std::string_view sep = "\n") {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += lines[i];
  }
  return out;
}

// Looks at the first ten characters and only at their shape: "2024-07-01" passes, and so does
// "2024-99-99" or a longer text that begins with a date.
bool is_ymd(std::string_view s) {
  if (s.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? s[i] != '-' : (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}


// Only the keys count; the values are ignored. A missing or non-map value gives an empty set, so
// nothing is then locked or confirmed.
std::set<std::string> map_keys(const json::Value* v) {
  std::set<std::string> out;
  if (v && v->is_object())
    for (const auto& [k, _] : v->as_object()) out.insert(k);
  return out;
}

// One line of the memory's journal for a page update that was not merged.
void journal_warn(std::string_view meeting_id, std::string_view detail) {
  // The journal is best effort: without a usable root, or when the append fails, the outcome of
  // the merge is the same.
  auto root = storage::checked_memory_root();
  if (!root) return;
  // The journal holds one entry per line, while an error text may span several.
  std::string one_line(detail);
  std::replace(one_line.begin(), one_line.end(), '\n', ' ');
  (void)append_log_line(*root, fmt::format("{}  {}  WARN  {}\n", utc_now_iso8601(), meeting_id, one_line));
}

// Each refusal ends here. The stored text goes back with the flag, so a caller that writes it
// anyway changes nothing.
MergeResult skip(std::string_view existing, std::string_view meeting_id, const std::string& path, std::string_view why,
                 std::string_view error) {
  logging::warn(kMergeTarget, why, {{"engram", path}, {"error", error}});
  journal_warn(meeting_id, fmt::format("{} ({}): {}", why, path, error));
  return {0, std::string(existing), true};
}

}  // namespace

// A missing or non-array value gives no entries and no warning. A bad entry costs only itself, and
// the index in its warning is its place in the original array.
std::vector<types::ImportantDate> read_important_dates(const json::Value* value, std::string_view origin,
                                                       std::string_view path, std::vector<std::string>& warnings) {
  std::vector<types::ImportantDate> out;
  if (!value || !value->is_array()) return out;
  const auto& items = value->as_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto d = types::read_important_date(items[i]);
    if (!d) {
      warnings.push_back(fmt::format("important_dates[{}][{}]: deserialize error in {}: {}; entry skipped", origin, i,
                                     path, d.error().text()));
      continue;
    }
    // Comes before the shape check, so a blank date is reported as missing rather than malformed.
    // Trimming serves this test alone: the label is kept as it came.
    if (text::trim(d->date).empty() || text::trim(d->label).empty()) {
      warnings.push_back(fmt::format("important_dates[{}][{}]: missing date or label in {}; entry skipped", origin, i, path));
      continue;
    }
    // is_ymd accepts a longer text that starts with a date, so the length test is what turns away
    // "2024-07-01T09:00". The sort in merge_important_dates relies on this exact form.
    if (d->date.size() != 10 || !is_ymd(d->date)) {
      warnings.push_back(
          fmt::format("important_dates[{}][{}]: date '{}' is not YYYY-MM-DD in {}; entry skipped", origin, i, d->date, path));
      continue;
    }
    out.push_back(std::move(*d));
  }
  return out;
}

std::vector<types::ImportantDate> merge_important_dates(const json::Value* incoming, const json::Value* stored,
                                                        std::string_view path, std::vector<std::string>& warnings) {
  auto out = read_important_dates(stored, "existing", path, warnings);
  auto in = read_important_dates(incoming, "incoming", path, warnings);
  std::set<std::pair<std::string, std::string>> seen;
  auto key = [](const types::ImportantDate& d) { return std::pair{d.date, unicode_lower(text::trim(d.label))}; };
  // Stored facts enter the set first and all stay, so on a clash the stored wording wins:
  // "Birthday " on the page and "birthday" in the update, both on 2024-05-01, leave "Birthday ".
  for (const auto& d : out) seen.insert(key(d));
  for (auto& d : in)
    if (seen.insert(key(d)).second) out.push_back(std::move(d));
  // Dates of this form sort in time order when compared as text. The stable sort keeps stored
  // facts ahead of incoming ones on the same day.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.date < b.date; });
  return out;
}

// Works in two halves: it builds the section from new_text, then cuts the stored body into blocks
// and swaps or appends that section. Everything from this meeting's heading to the next "## " line
// is replaced; other blocks keep their text, apart from blank lines at their end.
std::string upsert_meeting_section(std::string_view existing_body, std::string_view meeting_id,
                                   std::string_view meeting_date, std::string_view meeting_title,
                                   std::string_view new_text) {
  std::string title(meeting_title);
  // A line break in the title would push the marker off the line right below the heading, where
  // the next run looks for it.
  std::replace(title.begin(), title.end(), '\n', ' ');
  std::replace(title.begin(), title.end(), '\r', ' ');
  const std::string heading = meeting_date.empty() ? "## " + title : fmt::format("## {} — {}", meeting_date, title);

  // The new content: this meeting's text, without sections that name other meetings.
  const auto lines = split_lines(new_text);
  const std::size_t n = lines.size();
  auto marker_at = [&](std::size_t i) -> std::optional<std::string> {
    return i < n ? parse_meeting_marker(lines[i]) : std::nullopt;
  };
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < n; ++i)
    if (readers::is_dated_entry_heading(lines, i)) starts.push_back(i);
  std::vector<std::string> kept;
  // Text before the first dated heading belongs to this meeting; without such a heading that is
  // the whole text.
  const std::size_t first = starts.empty() ? n : starts[0];
  if (std::string pre = text::trim(join(lines, 0, first)); !pre.empty()) kept.push_back(std::move(pre));
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t begin = starts[s];
    const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : n;
    const auto marker = marker_at(begin + 1);
    // Sections of other meetings come only from the stored body, so a copied or altered one in the
    // update cannot reach the page. A dated section with no marker is taken as part of this
    // meeting.
    if (marker && *marker != meeting_id) continue;
    const std::size_t from = std::min(end, begin + 1 + (marker ? 1 : 0));
    if (std::string part = text::trim(join(lines, from, end)); !part.empty()) kept.push_back(std::move(part));
  }
  std::string joined = join(kept, 0, kept.size(), "\n\n");
  std::vector<std::string> content_lines;
  for (auto& l : split_lines(joined)) {
    if (parse_meeting_marker(l)) continue;
    // The stored body is cut at "## " lines, so one inside the content would split the section,
    // and its tail would survive the next replacement. "## Sub" becomes "### Sub"; deeper headings
    // do not match and stay as they are.
    if (l.starts_with("## ")) l = "#" + l;
    content_lines.push_back(std::move(l));
  }
  std::string content;
  int blank_run = 0;
  for (std::size_t i = 0; i < content_lines.size(); ++i) {
    const bool blank = content_lines[i].empty();
    blank_run = blank ? blank_run + 1 : 0;
    if (blank && blank_run > 1) continue;  // at most two line feeds in a row
    if (i) content += '\n';
    content += content_lines[i];
  }
  // Removing marker lines can leave empty lines at either edge, so the text is trimmed once more.
  content = text::trim(content);
  const std::string section = fmt::format("{}\n<!-- meeting: {} -->\n\n{}", heading, meeting_id, content);

  // The stored blocks: each "## " line starts one.
  const auto body = split_lines(existing_body);
  std::vector<std::size_t> block_starts;
  for (std::size_t i = 0; i < body.size(); ++i)
    if (body[i].starts_with("## ")) block_starts.push_back(i);
  std::vector<std::string> blocks;
  bool replaced = false;
  const std::size_t first_block = block_starts.empty() ? body.size() : block_starts[0];
  if (std::string pre = text::trim(join(body, 0, first_block)); !pre.empty()) blocks.push_back(std::move(pre));
  for (std::size_t b = 0; b < block_starts.size(); ++b) {
    const std::size_t begin = block_starts[b];
    std::size_t end = b + 1 < block_starts.size() ? block_starts[b + 1] : body.size();
    // Only the line directly under the heading identifies a block. A heading with no line after it
    // has no marker and is kept as it is.
    const auto marker = begin + 1 < end ? parse_meeting_marker(body[begin + 1]) : std::nullopt;
    if (marker && *marker == meeting_id) {
      // The section takes the place of the old one, which keeps the order of the page. Matching is
      // by id, so a changed title or date still finds it.
      blocks.push_back(section);
      replaced = true;
      continue;
    }
    while (end > begin + 1 && text::trim(body[end - 1]).empty()) --end;
    blocks.push_back(join(body, begin, end));
  }
  // A meeting new to the page goes to the end, whatever its date.
  if (!replaced) blocks.push_back(section);
  return join(blocks, 0, blocks.size(), "\n\n") + "\n";
}

std::string extract_section(std::string_view body, std::string_view heading) {
  const std::string want = fmt::format("## {}", heading);
  const auto lines = split_lines(body);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("## ")) continue;
    const std::string t = text::trim(lines[i]);
    // Compared as a prefix, so "Background" also finds "## Background notes". The first match in
    // the body wins.
    if (!t.starts_with(want)) continue;
    std::size_t end = i + 1;
    while (end < lines.size() && !lines[end].starts_with("## ")) ++end;
    return text::trim(join(lines, i + 1, end));
  }
  return {};
}

namespace {

// The name a proposal shows for the page: the stored page's, else the update's, else the file's.
std::string page_display_name(const json::Value& stored, const json::Value& incoming, const std::string& path) {
  if (const std::string* n = string_member(stored, "name")) return *n;
  if (const std::string* n2 = string_member(incoming, "name")) return *n2;
  std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // "person/ada.md" gives "ada"; a file name without the ending falls back to the full path.
  return last.ends_with(".md") ? last.substr(0, last.size() - 3) : path;
}

// The page's important dates merged with the update's (each warning logged); none left removes
// the field.
void merge_dates_into(json::Value& merged, const json::Value& incoming, const json::Value& stored, const std::string& path) {
  std::vector<std::string> warnings;
  auto dates = merge_important_dates(incoming.find("important_dates"), stored.find("important_dates"), path, warnings);
  for (const auto& w : warnings) logging::warn(kMergeTarget, w, {{"engram", path}});
  // The merged map starts as a copy of the stored one, so the field has to be erased here or the
  // old entries would stay.
  if (dates.empty()) {
    auto& obj = merged.as_object();
    obj.erase(std::remove_if(obj.begin(), obj.end(), [](const auto& m) { return m.first == "important_dates"; }),
              obj.end());
  } else {
    json::Value list = json::Value::array();
    for (const auto& d : dates) list.push(types::important_date_to_value(d));
    merged.set("important_dates", std::move(list));
  }
}

// The page and meeting a proposal is made for.
struct ProposalSource {
  // Borrows from the arguments and locals of diff_and_propose, so it must not outlive that call;
  // propose_change copies what the row needs.
  const std::string& path;
  const std::string& display_name;
  std::string_view meeting_id, meeting_title, transcript;
};

// A changed content field (or a confirmed one) becomes a proposal in brain.db, never a change of
// the page: with its evidence from the update (or the transcript's line that says the new value),
// validated first. True when a new proposal was stored; a failure is logged and drops it.
bool propose_change(const ProposalSource& src, const types::EngramUpdate& update, const std::string& key,
                    const std::string& was, const std::string& now, sqlite::Db* db) {
  const std::string& path = src.path;
  ProposalInput in;
  auto ev = std::find_if(update.field_evidence.begin(), update.field_evidence.end(),
                         [&](const auto& e) { return e.first == key; });
  // A blank quote counts as no evidence. The quote is then looked for in the transcript, and the
  // start and end times stay unset.
  if (ev != update.field_evidence.end() && !text::trim(ev->second.quote).empty()) {
    in.why_quote = ev->second.quote;
    in.why_ts_start = ev->second.ts_start;
    in.why_ts_end = ev->second.ts_end;
  } else {
    in.why_quote = fallback_quote(src.transcript, now);
  }
  in.engram_path = path;
  in.display_name = src.display_name;
  in.field = key;
  // Left unset for a field the page does not have yet, which keeps "no earlier value" apart from
  // an empty one.
  if (!was.empty()) in.was = was;
  in.now = now;
  in.confidence = 0.7;
  in.why_meeting_id = std::string(src.meeting_id);
  in.why_meeting_title = std::string(src.meeting_title);
  in.source_text = std::string(src.transcript);
  auto row = new_validated(in);
  if (!row) {
    logging::warn(kMergeTarget, "diff_and_propose: proposal rejected by validator; field skipped",
                  {{"engram", path}, {"field", key}, {"error", row.error()}});
    return false;
  }
  // Without a place to keep the proposal the change is dropped: the model's value never
  // overwrites the page on its own.
  if (!db) {
    logging::warn(kMergeTarget, "diff_and_propose: brain.db unavailable; proposal dropped, field unchanged",
                  {{"engram", path}, {"field", key}});
    return false;
  }
  auto stored_row = insert_proposed_update(*db, *row);
  if (!stored_row) {
    logging::warn(kMergeTarget, "diff_and_propose: insert_proposed_update failed; proposal dropped, field unchanged",
                  {{"engram", path}, {"field", key}, {"error", stored_row.error()}});
    return false;
  }
  // False here means that no new row was added, as when the same update is merged twice, and the
  // caller's count stays as it is.
  return *stored_row;
}

}  // namespace

// Proposals are inserted during this call, before the returned text can be written. A proposal
// that is dropped does not stop the rest: the structural fields and the body are still merged.
MergeResult diff_and_propose(const types::EngramUpdate& update, std::string_view existing_text,
                             std::string_view meeting_id, std::string_view meeting_title, std::string_view meeting_date,
                             std::string_view transcript, sqlite::Db* db) {
  const std::string& path = update.path;
  // The page path comes from model output: anything but a page of the store is refused.
  if (auto ok = check_page_path(path); !ok)
    return skip(existing_text, meeting_id, path, "diff_and_propose: engram path refused; update skipped", ok.error());
  // A stored page that cannot be read is never rewritten from model output alone.
  auto split = storage::parse_frontmatter_and_body(existing_text);
  if (!split)
    return skip(existing_text, meeting_id, path, "diff_and_propose: parse existing failed; update skipped", split.error());
  auto stored = parse_frontmatter_yaml(split->first);
  if (!stored)
    return skip(existing_text, meeting_id, path, "diff_and_propose: YAML parse existing failed; update skipped",
                stored.error());
  if (!update.frontmatter.is_object())
    return skip(existing_text, meeting_id, path, "diff_and_propose: incoming front matter is not a map; update skipped",
                json::describe::of(update.frontmatter));

  // Starting from the stored map keeps the fields that the update does not name.
  json::Value merged = *stored;
  const std::string display_name = page_display_name(*stored, update.frontmatter, path);
  // Both maps are read from the stored page, never from the update, so model output cannot unlock
  // a field or confirm one.
  const std::set<std::string> locked = map_keys(stored->find("human_locked_fields"));
  const std::set<std::string> confirmed = map_keys(stored->find("confirmed_fields"));

  if (locked.contains("important_dates")) {
    logging::debug(kMergeTarget, "diff_and_propose: important_dates is human_locked; keeping existing array", {{"engram", path}});
  } else {
    merge_dates_into(merged, update.frontmatter, *stored, path);
  }

  std::size_t count = 0;
  for (const auto& [key, incoming] : update.frontmatter.as_object()) {
    // The dates are settled above, and the two maps belong to the user: an update that carries an
    // empty human_locked_fields leaves the stored locks in place.
    if (key == "important_dates" || key == "confirmed_fields" || key == "human_locked_fields") continue;
    // A field the user edited by hand is never changed by the system, whatever its kind.
    if (locked.contains(key)) {
      logging::debug(kMergeTarget, "diff_and_propose: field is human_locked; skipping entirely (M3 invariant)",
                     {{"engram", path}, {"field", key}});
      continue;
    }
    const json::Value* old = stored->find(key);
    const bool is_confirmed = confirmed.contains(key);
    // Confirmation switches off this rule and the next two, so even a name or an alias list then
    // goes on to the proposal step.
    if (!is_confirmed && one_of(key, kReplaced)) {
      merged.set(key, incoming);
      continue;
    }
    if (!is_confirmed && (key == "first_seen" || key == "last_seen")) {
      // The span only widens: with 2024-03-01 stored for both, an incoming first_seen of
      // 2024-01-15 is taken and a last_seen of 2024-02-01 is not. The order is that of text, which
      // fits ISO dates. An incoming value that is no string never displaces a stored string.
      if (old && old->is_string() && incoming.is_string()) {
        const bool take_new = key == "first_seen" ? incoming.as_string() < old->as_string()
                                                  : incoming.as_string() > old->as_string();
        if (take_new) merged.set(key, incoming);
      } else if (!(old && old->is_string())) {
        merged.set(key, incoming);
      }
      continue;
    }
    if (!is_confirmed && one_of(key, kUnion)) {
      json::Value list = json::Value::array();
      // Entries count as equal when their text forms are: [alpha, beta] and [beta, gamma] give
      // [alpha, beta, gamma].
      std::set<std::string> seen;
      for (const json::Value* src : {old, &incoming})
        if (src && src->is_array())
          for (const auto& e : src->as_array())
            if (seen.insert(json_value_to_text(e)).second) list.push(e);
      merged.set(key, std::move(list));
      continue;
    }
    // A content field (or a confirmed one): equal values pass, changes become proposals only.
    const std::string now = json_value_to_text(incoming);
    // Comparing text forms lets a stored '3' equal an incoming 3, so a mere change of type is not
    // proposed. A missing field compares as empty text.
    const std::string was = old ? json_value_to_text(*old) : std::string();
    if (now == was) continue;
    if (is_confirmed)
      logging::debug(kMergeTarget, "diff_and_propose: field is confirmed; emitting proposal but NOT overwriting",
                     {{"engram", path}, {"field", key}});
    if (propose_change({path, display_name, meeting_id, meeting_title, transcript}, update, key, was, now, db)) ++count;
  }

  // The update's body may open with front matter of its own, which must not end up inside the
  // section.
  const std::string body =
      upsert_meeting_section(split->second, meeting_id, meeting_date, meeting_title, strip_frontmatter(update.body));
  // The closing fence follows the YAML directly, so frontmatter_to_yaml has to end its text with a
  // line feed.
  return {count, fmt::format("---\n{}---\n\n{}", frontmatter_to_yaml(merged), body), false};
}

}  // namespace memory::hippocampus
