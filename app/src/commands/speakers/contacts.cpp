/*
 * Reads the line-based contacts document and decides which label meetings count for a contact.
 * read_contacts skips the front matter, starts a contact at each "## " heading, fills it from the
 * "- key: value" lines below and stores it when the next heading or the end arrives; get_contacts
 * turns that map into a sorted list. keep_enrollable_label_meeting works on meeting folders
 * instead, and uses read_audio_hash and the hashes gathered in the caller's filter to recognise a
 * recording it has already kept.
 */
#include "commands/speakers/contacts.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::contacts {

namespace {

// Absent for "" and "~"; otherwise the text as `f` makes it.
template <class F>
auto optional_value(const std::string& t, F f) -> std::optional<decltype(f(t))> {
  // The test sees the text before any unquoting, so a bare ~ is absent while a quoted "~" is a
  // value.
  if (t.empty() || t == "~") return std::nullopt;
  return f(t);
}

// from_chars takes no plus sign, so one is removed first. The whole text must be a number that
// fits: "12a", "-1" and "4294967296" all give none.
std::optional<std::uint32_t> parse_slot(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) return std::nullopt;
  return v;
}


// Stores the contact if it has both a name and a mac_id, and drops it otherwise. A later contact
// with the same mac_id replaces the earlier one. current is emptied either way.
void flush_parsed_contact(std::optional<Contact>& current, std::map<std::string, Contact>& out) {
  if (current && !current->full_name.empty() && !current->mac_id.empty()) {
    // The key is a copy because the contact, its mac_id included, is moved away in the next
    // statement.
    std::string key = current->mac_id;
    out.insert_or_assign(std::move(key), std::move(*current));
  }
  current.reset();
}

}  // namespace

// The rest of `line` after `prefix`, trimmed; none when the line does not start with it.
std::optional<std::string> after(const std::string& line, std::string_view prefix) {
  if (!line.starts_with(prefix)) return std::nullopt;
  return text::trim(std::string_view(line).substr(prefix.size()));
}

std::filesystem::path contacts_root() {
  if (const char* root = std::getenv("QUORVANE_CONTACTS_ROOT")) return root;
  const std::filesystem::path meetings = storage::meetings::meeting_root();
  return meetings.has_parent_path() ? meetings.parent_path() : meetings;
}

std::filesystem::path contacts_md_path() { return contacts_root() / "contacts" / "contacts.md"; }

std::string unquote_yaml_scalar(std::string_view text) {
  std::string t = text::trim(text);
  // The size check keeps a lone quote character from serving as both the opening and the closing
  // one.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') return t.substr(1, t.size() - 2);
  return t;
}

// Every comma separates, even one inside quotes, so items must not contain any.
std::vector<std::string> parse_inline_list(std::string_view text) {
  std::string t = text::trim(text);
  std::vector<std::string> out;
  if (t.empty() || t == "[]") return out;
  std::string_view v = t;
  while (v.starts_with('[')) v.remove_prefix(1);
  while (v.ends_with(']')) v.remove_suffix(1);
  while (true) {
    const std::size_t comma = v.find(',');
    // For the last piece comma is npos, and substr then takes all that is left.
    std::string piece = unquote_yaml_scalar(v.substr(0, comma));
    if (!piece.empty()) out.push_back(std::move(piece));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::expected<std::map<std::string, Contact>, std::string> read_contacts(const std::filesystem::path& path) {
  std::map<std::string, Contact> out;
  std::error_code ec;
  if (const auto st = std::filesystem::status(path, ec); ec || !std::filesystem::exists(st)) return out;  // no metadata: no document yet
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read contacts.md: {}", bytes.error()));
  if (!text::valid_utf8(*bytes)) return std::unexpected(std::string("read contacts.md: stream did not contain valid UTF-8"));

  // 0 is before the front matter, 1 inside it, 2 after it. A document without fences is read from
  // its first line, while one whose fence is never closed gives no contacts from there on.
  int fences = 0;  // "---" lines seen while the front matter is not over
  std::optional<Contact> current;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string line = text::trim(raw);
    if (fences < 2 && line == "---") {
      ++fences;
      continue;
    }
    if (fences == 1) continue;  // inside the front matter
    // The line is already trimmed, so a heading without a name has shrunk to "##" and does not
    // start a contact.
    if (line.size() > 2 && line.starts_with("## ")) {
      flush_parsed_contact(current, out);
      current.emplace();
      current->full_name = text::trim(std::string_view(line).substr(3));
      continue;
    }
    if (!current || !line.starts_with("- ")) continue;
    Contact& c = *current;
    // The prefixes end in a space, which trimming removes from a line with no value. Such a line
    // matches nothing and the field keeps its default, for example "none" for label_status.
    if (auto v = after(line, "- mac_id: ")) {
      c.mac_id = *v;
    } else if (auto v = after(line, "- email: ")) {
      c.email = optional_value(*v, [](const std::string& s) { return s; });
    } else if (auto v = after(line, "- label_status: ")) {
      c.label_status = *v;
    } else if (auto v = after(line, "- label_meetings: ")) {
      c.label_meetings = parse_inline_list(*v);
    } else if (auto v = after(line, "- rejected_meetings: ")) {
      c.rejected_meetings = parse_inline_list(*v);
    } else if (auto v = after(line, "- label_confirmed_speaker: ")) {
      c.label_confirmed_speaker = optional_value(*v, [](const std::string& s) { return unquote_yaml_scalar(s); });
    } else if (auto v = after(line, "- label_confirmed_at: ")) {
      c.label_confirmed_at = optional_value(*v, [](const std::string& s) { return unquote_yaml_scalar(s); });
    } else if (auto v = after(line, "- color_slot: ")) {
      // parse_slot itself returns an optional, so value_or flattens the two levels: "~" and an
      // unreadable number both give none.
      c.color_slot = optional_value(*v, [](const std::string& s) { return parse_slot(s); }).value_or(std::nullopt);
    }
  }
  // No heading follows the last contact, so it has to be stored here.
  flush_parsed_contact(current, out);
  return out;
}

std::optional<std::string> read_audio_hash(const std::filesystem::path& meeting_folder) {
  auto bytes = fs::read_file(meeting_folder / "meta.md");
  if (!bytes) return std::nullopt;
  std::string_view rest = *bytes;
  int fences = 0;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line = text::trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Stopping at the second fence keeps a body line that begins with "audio_hash:" from being
    // taken for the real one.
    if (line == "---" && ++fences == 2) return std::nullopt;  // the front matter is over
    if (line.starts_with("audio_hash:")) {
      std::string_view v = line;
      // 11 is the length of "audio_hash:".
      v.remove_prefix(11);
      std::string t = text::trim(v);
      std::string_view q = t;
      while (q.starts_with('"')) q.remove_prefix(1);
      while (q.ends_with('"')) q.remove_suffix(1);
      if (q.empty()) return std::nullopt;
      return std::string(q);
    }
  }
  return std::nullopt;
}

// Use one filter per contact and call this in order of preference, since the first meeting with a
// given hash stays and later ones go. The hash is recorded only on success, so a meeting dropped
// for its folder or audio does not block another copy.
bool keep_enrollable_label_meeting(LabelMeetingFilter& f, const std::string& meeting_id) {
  constexpr std::string_view kContactsTarget = "quorvane::commands::contacts";
  // An id that is not one plain name names no folder of the library.
  const bool plain = storage::meetings::check_meeting_id(meeting_id).has_value();
  const std::filesystem::path folder = f.meetings_root / meeting_id;
  std::error_code ec;
  // plain is tested first, so the disk is not asked about a folder built from a bad id.
  if (!plain || !std::filesystem::is_directory(folder, ec)) {
    logging::warn(kContactsTarget, "get_pending_labels: meeting dir missing — dropping", {{"contact", f.contact}, {"meeting_id", meeting_id}});
    return false;
  }
  if (!storage::meetings::find_audio_path(folder)) {
    logging::warn(kContactsTarget, "get_pending_labels: no audio file in meeting dir — dropping",
                  {{"contact", f.contact}, {"meeting_id", meeting_id}});
    return false;
  }
  auto hash = read_audio_hash(folder);
  // Without a hash there is nothing to compare, so the meeting stays.
  if (!hash) return true;
  if (std::find(f.seen_hashes.begin(), f.seen_hashes.end(), *hash) != f.seen_hashes.end()) {
    logging::warn(kContactsTarget, "get_pending_labels: duplicate recording (same audio_hash) — dropping",
                  {{"contact", f.contact}, {"meeting_id", meeting_id}});
    return false;
  }
  f.seen_hashes.push_back(std::move(*hash));
  return true;
}

std::expected<std::vector<Contact>, std::string> get_contacts() {
  auto map = read_contacts(contacts_md_path());
  if (!map) return std::unexpected(std::move(map.error()));
  std::vector<Contact> list;
  list.reserve(map->size());
  for (auto& [id, c] : *map) list.push_back(std::move(c));
  // The map hands the contacts over by mac_id, and the stable sort keeps that order among equal
  // names.
  std::stable_sort(list.begin(), list.end(), [](const Contact& a, const Contact& b) { return a.full_name < b.full_name; });
  return list;
}

}  // namespace commands::contacts

namespace util {
std::string now_utc_datetime_text() { return storage::meetings::iso8601_now(); }
}  // namespace util
