/*
 * Turns the JSON reply of a command into text for a terminal. reply_as_text parses the reply,
 * picks a renderer by the command's name and returns its text with an exit code; a renderer that
 * returns an empty string has nothing to show, and the caller then gets none. The small readers at
 * the top turn a missing or wrongly typed field into an empty string, 0 or "?", so the renderers
 * need few checks of their own. A missed rename and a recall's citations may run get_meeting
 * through the Lookup to name what the reply gives only by id or not at all.
 */
#include "shell/cli_text.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"

namespace shell::cli {

namespace {

// Absent, null and non-string values all read as "", which callers take as "not given": a to-do
// whose assignee is null is owned by "nobody". The is_object test comes first so that `find` runs
// on objects alone.
std::string text_of(const json::Value& v, std::string_view key) {
  const json::Value* t = v.is_object() ? v.find(key) : nullptr;
  return t && t->is_string() ? t->as_string() : std::string();
}

// Fractions are cut off, so 75.9 counts as 75. The n > 0 test also catches negative numbers and
// NaN, whose conversion to an unsigned integer would be undefined.
std::uint64_t count_of(const json::Value& v, std::string_view key) {
  const json::Value* t = v.is_object() ? v.find(key) : nullptr;
  if (!t || !t->is_number()) return 0;
  const double n = t->number();
  return n > 0 ? static_cast<std::uint64_t>(n) : 0;
}

// Takes the pointer `find` returns, so a missing time shows as "?" rather than as 00:00:00.
// Fractions are dropped and hours are not wrapped at 24: 3725.0 gives 01:02:05.
std::string clock_of(const json::Value* seconds) {
  if (!seconds || !seconds->is_number()) return "?";
  const double v = seconds->number();
  const auto s = v > 0 ? static_cast<std::uint64_t>(v) : 0;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// "42s", "3:07", "1:02:05": a meeting's length as a list shows it.
std::string length_of(std::uint64_t s) {
  // The leading unit is not padded, those after it are: 75 gives "1:15". A missing duration
  // arrives as 0 and shows as "0s".
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

// Characters on a terminal, counted as code points (UTF-8 continuation bytes are not).
std::size_t width_of(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    // Continuation bytes have the form 10xxxxxx. "é" is C3 A9: C3 masks to C0 and is counted, A9
    // masks to 80 and is not, so the width is 1.
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// At most `max` characters, cut on a character boundary with "…" at the end.
std::string cut(std::string s, std::size_t max) {
  if (width_of(s) <= max) return s;
  std::size_t chars = 0, at = 0;
  // `chars` advances on the first byte of each character, and the loop stops where character
  // number `max` starts. With max 40, 39 characters stay and "…" is the 40th. `max` must be at
  // least 1, because max - 1 is unsigned.
  for (; at < s.size(); ++at)
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80 && chars++ == max - 1) break;
  s.resize(at);
  return s + "…";
}

// For reading only: a quote inside `s` is not escaped, so the result is not meant as a shell word.
std::string in_quotes(std::string_view s) { return "'" + std::string(s) + "'"; }

// The speakers' names of a meeting's front matter, in their order.
std::vector<std::string> speaker_names(const json::Value& meta) {
  std::vector<std::string> names;
  const json::Value* speakers = meta.is_object() ? meta.find("speakers") : nullptr;
  // Speakers without a display name are skipped, and two that share one are listed once, at the
  // place of the first.
  if (speakers && speakers->is_array())
    for (const auto& s : speakers->as_array())
      if (std::string n = text_of(s, "display_name"); !n.empty() && std::find(names.begin(), names.end(), n) == names.end())
        names.push_back(n);
  return names;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator = ", ") {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(separator)) + i;
  return out;
}

// Rows of text in columns, each as wide as its widest cell, the last one not padded.
std::string table(const std::vector<std::vector<std::string>>& rows) {
  // The first pass finds the widths, the second pads. `widths` grows as cells are met, so rows may
  // have different numbers of cells.
  std::vector<std::size_t> widths;
  for (const auto& r : rows)
    for (std::size_t c = 0; c < r.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], width_of(r[c]));
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (std::size_t c = 0; c < r.size(); ++c) {
      line += r[c];
      // The gap is two spaces after the widest cell. The subtraction cannot go below zero, because
      // widths[c] is the maximum over this same column. Using code points rather than bytes keeps
      // columns aligned after accented names.
      if (c + 1 < r.size()) line += std::string(widths[c] - width_of(r[c]) + 2, ' ');
    }
    while (line.ends_with(' ')) line.pop_back();
    out += line + "\n";
  }
  return out;
}

// A reply that is not a list gives "", which makes reply_as_text fall back to JSON; an empty list
// is an answer and gets a sentence of its own.
std::string meetings_table(const json::Value& list) {
  if (!list.is_array()) return {};
  if (list.as_array().empty()) return "no meetings yet: import a recording (quorvane invoke help import_audio)\n";
  std::vector<std::vector<std::string>> rows = {{"DATE", "TIME", "TITLE", "LENGTH", "STATUS", "SPEAKERS", "ID"}};
  for (const auto& entry : list.as_array()) {
    const json::Value* meta = entry.is_object() ? entry.find("meta") : nullptr;
    if (!meta) continue;
    // Titles and speaker lists are cut at 40 characters to keep rows short. The id stands last and
    // uncut, so it can be copied into another command.
    rows.push_back({text_of(*meta, "date"), text_of(*meta, "start_time"), cut(text_of(*meta, "title"), 40),
                    length_of(count_of(*meta, "duration_seconds")), text_of(*meta, "status"),
                    cut(joined(speaker_names(*meta)), 40), text_of(*meta, "meeting_id")});
  }
  return table(rows);
}

// `detail` must be an object, which reply_as_text checks before calling: `find` is used on it
// directly.
std::string meeting_text(const json::Value& detail) {
  const json::Value* meta = detail.find("meta");
  if (!meta) return {};
  std::string out = fmt::format("{} ({} {}, {}, {})\n", text_of(*meta, "title"), text_of(*meta, "date"),
                                text_of(*meta, "start_time"), length_of(count_of(*meta, "duration_seconds")),
                                text_of(*meta, "status"));
  if (const auto names = speaker_names(*meta); !names.empty()) out += "speakers: " + joined(names) + "\n";
  if (std::string error = text_of(detail, "pipeline_error"); !error.empty()) out += "processing failed: " + error + "\n";
  // Strips the line feeds at the end of the Markdown and adds exactly one, with a blank line in
  // front, so the spacing between sections does not depend on how the stored text ends.
  auto section = [&](std::string_view key, std::string_view missing) {
    std::string md = text_of(detail, key);
    while (md.ends_with('\n')) md.pop_back();
    out += "\n" + (md.empty() ? std::string(missing) : md) + "\n";
  };
  section("transcript_markdown", "(no transcript yet)");
  section("summary_markdown", "(no summary yet)");
  return out;
}

std::string todos_text(const json::Value& list, std::string_view category) {
  if (!list.is_array()) return {};
  if (list.as_array().empty()) return fmt::format("no {} to-dos\n", category.empty() ? "" : category);
  std::string out;
  for (const auto& t : list.as_array()) {
    std::string owner = text_of(t, "assignee");
    std::string due = text_of(t, "due");
    // `dueRaw` is the fallback when there is no `due`: a to-do with due null and dueRaw "by
    // Tuesday" shows "by Tuesday", and one with neither shows "no date".
    if (due.empty()) due = text_of(t, "dueRaw");
    out += fmt::format("- {}\n  owner: {}; due: {}; from {} ({})\n", text_of(t, "text"), owner.empty() ? "nobody" : owner,
                       due.empty() ? "no date" : due, in_quotes(text_of(t, "meetingTitle")), text_of(t, "meetingDate"));
  }
  return out;
}

// Names with the number of meetings each is in.
std::string counted_names(const json::Value& list, std::string_view name_key, std::string_view count_key,
                          std::string_view none) {
  if (!list.is_array()) return {};
  if (list.as_array().empty()) return std::string(none) + "\n";
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : list.as_array()) {
    const std::uint64_t n = count_of(row, count_key);
    rows.push_back({text_of(row, name_key), fmt::format("{} meeting{}", n, n == 1 ? "" : "s")});
  }
  return table(rows);
}

// Lets rename_text compare the two names without outer blanks: "Bo " and " Bo" both become "Bo".
std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// The names a rename can match in a meeting: its speakers' names, then those its transcript's
// turns carry ("[00:00:05] **Ana Ruiz**: …"), each once.
std::vector<std::string> names_in_meeting(const json::Value& detail) {
  std::vector<std::string> names;
  if (const json::Value* m = detail.find("meta")) names = speaker_names(*m);
  const std::string transcript = text_of(detail, "transcript_markdown");
  // Walks the transcript line by line. A last line without a line feed ends at size(), and `at`
  // then becomes size() + 1, which ends the loop.
  for (std::size_t at = 0; at < transcript.size();) {
    std::size_t end = transcript.find('\n', at);
    if (end == std::string::npos) end = transcript.size();
    const std::string_view line(transcript.data() + at, end - at);
    // Moves on before the checks below, since each `continue` would otherwise read the same line
    // again forever.
    at = end + 1;
    if (!line.starts_with("[")) continue;
    const std::size_t open = line.find("] **");
    if (open == std::string_view::npos) continue;
    // In "[00:00:05] **Ana Ruiz**: Hello." `open` is 9, the name starts at 13 and `close` is 21,
    // so its length is 21 - 9 - 4 = 8.
    const std::size_t close = line.find("**: ", open + 4);
    if (close == std::string_view::npos || close == open + 4) continue;
    std::string name(line.substr(open + 4, close - open - 4));
    // A '*' inside means that the closing mark found belongs to a later bold run, as in "**a** and
    // **b**: ", so the text between is not one name.
    if (name.find('*') == std::string::npos && std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

// Reports success when something was counted, then the case of equal names, and last the failure.
// The order matters: the meeting is looked up on failure alone, so the other outcomes cost no
// second command.
TextReply rename_text(const json::Value& args, const json::Value& outcome, const Lookup& lookup) {
  const json::Value* req = args.is_object() ? args.find("req") : nullptr;
  const json::Value none;
  // `none` takes the place of an absent "req", so that the fields below read as "". It is a named
  // local because `r` refers to it until the function returns.
  const json::Value& r = req ? *req : none;
  const std::string from = trimmed(text_of(r, "from")), to = trimmed(text_of(r, "to")), id = text_of(r, "meeting_id");
  const std::uint64_t lines = count_of(outcome, "transcript"), summary = count_of(outcome, "summary"),
                      meta = count_of(outcome, "meta");
  if (lines + summary + meta > 0)
    return {fmt::format("renamed {} to {} in meeting {}: {} transcript line{}, {} in the summary, {} in meta.md\n",
                        in_quotes(from), in_quotes(to), in_quotes(id), lines, lines == 1 ? "" : "s", summary, meta),
            "", 0};
  // Nothing was changed because nothing had to be, so this is exit code 0 and not a failure.
  if (from == to) return {fmt::format("nothing to rename: {} is the name already\n", in_quotes(from)), "", 0};
  // Stays empty when the meeting could not be read, and the message then leaves out the list of
  // speakers. "none" means that it was read and holds no names.
  std::string names;
  if (lookup) {
    json::Value get = json::Value::object();
    get.as_object().emplace_back("id", json::Value(id));
    if (auto detail = lookup("get_meeting", get); detail && detail->is_object()) {
      std::vector<std::string> q;
      for (const auto& n : names_in_meeting(*detail)) q.push_back(in_quotes(n));
      names = q.empty() ? "none" : joined(q);
    }
  }
  return {"", fmt::format("nothing renamed: meeting {} has no speaker {}{}\n", in_quotes(id), in_quotes(from),
                          names.empty() ? "" : "; its speakers: " + names),
          1};
}

// The id a command of one meeting was called with, when it takes one.
std::optional<std::string> meeting_id_of(const json::Value& args) {
  if (!args.is_object()) return std::nullopt;
  // "id" wins over "meetingId" when both are texts. Only top-level keys are looked at, so an id
  // inside "req" does not count.
  for (std::string_view key : {"id", "meetingId"})
    if (const json::Value* v = args.find(key); v && v->is_string()) return v->as_string();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> recall_as_text(std::string_view reply_json, const Lookup& lookup) {
  auto v = json::parse(reply_json);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* themes = v->find("themes");
  // Both keys must be there for the reply to count as a recall, but "synthesis" may be empty: the
  // themes are printed in its place.
  if (!themes || !themes->is_array() || !v->find("synthesis")) return std::nullopt;
  if (themes->as_array().empty()) return std::string("nothing in the memory answers this");
  std::string out;
  std::string synthesis = text_of(*v, "synthesis");
  // The answer as written (its Markdown emphasis dropped: this is read on a terminal), else each
  // theme's headline and body; then every excerpt it cites, with the meeting it comes from. The
  // id says when the recording came in, not when it was made: the recorded date is the meeting's.
  for (std::size_t at; (at = synthesis.find("**")) != std::string::npos;) synthesis.erase(at, 2);
  if (!synthesis.empty()) out += synthesis + "\n";
  std::map<std::string, std::string> about;  // meeting id -> "title, recorded <date>"
  // Looks each meeting up once, however often it is cited. A failed lookup is kept too, as "", so
  // it is not tried again. The returned reference stays valid because inserting into a std::map
  // does not move its other entries.
  auto meeting = [&](const std::string& id) -> const std::string& {
    auto it = about.find(id);
    if (it != about.end()) return it->second;
    std::string said;
    if (lookup) {
      json::Value get = json::Value::object();
      get.as_object().emplace_back("id", json::Value(id));
      if (auto detail = lookup("get_meeting", get); detail && detail->is_object())
        if (const json::Value* m = detail->find("meta"))
          said = fmt::format("{}, recorded {}", in_quotes(text_of(*m, "title")), text_of(*m, "date"));
    }
    return about.emplace(id, said).first->second;
  };
  std::string cited;
  for (const auto& t : themes->as_array()) {
    if (!t.is_object()) continue;
    // Headlines and bodies stand in for a missing synthesis; the citations are gathered in either
    // case and printed after all themes.
    if (synthesis.empty()) out += fmt::format("{}: {}\n", text_of(t, "headline"), text_of(t, "body"));
    const json::Value* cites = t.find("citations");
    if (!cites || !cites->is_array()) continue;
    for (const auto& c : cites->as_array()) {
      if (!c.is_object()) continue;
      const std::string id = text_of(c, "meeting_id");
      const std::string& said = meeting(id);
      // With a known meeting the line reads "[id 00:00:05-00:00:12] 'standup', recorded
      // 2026-12-15: excerpt"; without one the excerpt follows the bracket directly.
      cited += fmt::format("  [{} {}-{}]{} {}\n", id, clock_of(c.find("ts_start")), clock_of(c.find("ts_end")),
                           said.empty() ? "" : " " + said + ":", text_of(c, "excerpt"));
    }
  }
  if (!cited.empty()) out += "\ncited:\n" + cited;
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::optional<TextReply> reply_as_text(std::string_view command, const json::Value& args, std::string_view reply_json,
                                       const Lookup& lookup) {
  // A reply that is not valid JSON gives none, the same result as a command without a text form.
  auto reply = json::parse(reply_json);
  if (!reply) return std::nullopt;
  // A question about one meeting that names none: the id matched nothing.
  if (reply->is_null() && command.starts_with("get_"))
    if (auto id = meeting_id_of(args)) return TextReply{"", fmt::format("no meeting {}\n", in_quotes(*id)), 1};
  std::string out;
  if (command == "list_meetings") out = meetings_table(*reply);
  else if (command == "get_meeting" && reply->is_object()) out = meeting_text(*reply);
  else if (command == "list_todos") out = todos_text(*reply, args.is_object() ? text_of(args, "category") : "");
  else if (command == "list_speakers") out = counted_names(*reply, "display_name", "meeting_count", "no speakers yet");
  else if (command == "list_people") out = counted_names(*reply, "name", "member_count", "no people yet");
  else if (command == "rename_speaker" && reply->is_object()) return rename_text(args, *reply, lookup);
  else if (command == "recall_memory") {
    // The text comes without a line feed at its end, so one is added here to keep what TextReply
    // promises for `out`.
    if (auto text = recall_as_text(reply_json, lookup)) out = *text + "\n";
  }
  // Reached with "" by commands not named above and by replies whose shape the renderer did not
  // accept.
  if (out.empty()) return std::nullopt;
  return TextReply{out, "", 0};
}

// The original error is kept after the hint, so its details are not lost.
std::string error_as_text(std::string_view command, std::string_view error) {
  // A fresh home has no index of what was said until the first meeting is encoded.
  if (command == "recall_memory" && error.find("brain.db not found") != std::string_view::npos)
    return "the memory is empty: import a recording first; " + std::string(error);
  return std::string(error);
}

}  // namespace shell::cli
