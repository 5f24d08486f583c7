// The writers of the contacts folder, the one rewrite of contacts.md, merge suggestions, speaker
// matching and the label evidence that speaker renames leave. Part of commands::contacts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <utf8proc.h>

#include "commands/speakers/contacts.h"
#include "commands/speakers/voiceprint.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/names.h"
#include "storage/meeting_lock.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::contacts {

namespace fsys = std::filesystem;
namespace sm = storage::meetings;

namespace {

// Log target shared by the log calls in this namespace, so they can be filtered together.
constexpr std::string_view kContactsDocumentsTarget = "quorvane::contacts";

// Folder that holds the meetings folder: "/data/meetings" gives "/data". A bare relative
// "meetings" has no parent path, so it is returned itself instead of an empty path.
fsys::path base_of_meetings_root() {
  const fsys::path meetings = sm::meeting_root();
  return meetings.has_parent_path() ? meetings.parent_path() : meetings;
}

// Code points of well-formed UTF-8 (ill-formed bytes are skipped).
std::vector<char32_t> document_code_points(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // utf8proc_iterate returns a negative code for an ill-formed sequence. Stepping one byte lets
    // decoding pick up again at the next valid lead byte, and treating zero the same way keeps the
    // loop from standing still.
    if (n <= 0) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char32_t>(cp));
    i += static_cast<std::size_t>(n);
  }
  return out;
}

// Letters and digits as Unicode defines them: the Alphabetic property, or a numeric category.
bool is_alphanumeric(char32_t c) {
  // ASCII is settled by range tests alone, so common names never reach the property tables.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  // Numbers lack the Alphabetic property as a rule, so the three numeric categories are asked for
  // separately. A digit of another script or a fraction such as "½" counts here.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Inline list in the form that parse_inline_list takes apart again: two items give ["a", "b"], and
// no items give [].
std::string quoted_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += items[i];
    out += '"';
  }
  return out + "]";
}

// Lines of a document, a CR before the LF dropped, each trimmed.
template <class F>
void for_each_trimmed_line(std::string_view text, F f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    f(text::trim(raw));
  }
}

// Takes the error number as an argument, so a caller can save errno before another system call
// overwrites it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace

fsys::path proposed_md_path() { return contacts_root() / "contacts" / "proposed.md"; }
fsys::path merge_dismissed_md_path() { return contacts_root() / "contacts" / "merge-dismissed.md"; }
// Sits beside the meetings folder, derived from base_of_meetings_root, while the two paths above
// are derived from contacts_root.
fsys::path pending_events_journal_path() { return base_of_meetings_root() / "contacts" / ".pending_events.jsonl"; }

// Serialises read-change-write cycles on one document within this process. Hold the returned lock
// from the read until the write has finished, or two threads can each rewrite from the same old
// state. The mutex is not recursive: taking the same path twice on one thread deadlocks.
std::unique_lock<std::mutex> lock_document(const fsys::path& path) {
  static std::mutex registry_mutex;
  // Mutexes are held by pointer so that their addresses survive a rehash. Entries are not removed,
  // which keeps the pointer used after the registry is unlocked valid.
  static std::unordered_map<std::string, std::unique_ptr<std::mutex>> registry;
  std::mutex* m = nullptr;
  {
    std::lock_guard g(registry_mutex);
    // Normalising makes "contacts/./a.md" and "contacts/a.md" share one mutex. Relative and
    // absolute spellings of one file stay different keys.
    auto& slot = registry[path.lexically_normal().string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    m = slot.get();
  }
  // Waiting happens after the registry mutex is released, so a thread blocked on one document does
  // not hold up callers that want another.
  return std::unique_lock<std::mutex>(*m);
}

// Guards values that are written as one heading or list line. A line break inside such a value
// would be read back as a separate line and change the structure of the document.
std::expected<void, std::string> check_single_line(std::string_view what, std::string_view value) {
  // The explicit length 3 is needed: built from the literal alone, the view would end at the NUL
  // and that character would go untested.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos)
    return std::unexpected(fmt::format("{} must not contain control characters: {}", what, text::quote_debug(value)));
  return {};
}

// ---- proposed.md ----

std::expected<std::vector<ProposedContact>, std::string> read_proposed(const fsys::path& path) {
  std::vector<ProposedContact> out;
  std::error_code ec;
  if (const auto st = fsys::status(path, ec); ec || !fsys::exists(st)) return out;
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read proposed.md: {}", bytes.error()));
  if (!text::valid_utf8(*bytes)) return std::unexpected(std::string("read proposed.md: stream did not contain valid UTF-8"));
  int fences = 0;
  std::optional<ProposedContact> current;
  // Closes the entry being built. It runs at each new heading and once after the last line, and
  // entries without a name are dropped.
  auto flush = [&] {
    if (current && !current->name.empty()) out.push_back(std::move(*current));
    current.reset();
  };
  for_each_trimmed_line(*bytes, [&](const std::string& line) {
    // Only the first two "---" lines count as fences. A later one in the body is ordinary text and
    // doesn't switch parsing off again.
    if (fences < 2 && line == "---") {
      ++fences;
      return;
    }
    if (fences == 1) return;
    if (line.size() > 2 && line.starts_with("## ")) {
      flush();
      current.emplace();
      current->name = text::trim(std::string_view(line).substr(3));
      return;
    }
    // Fields count only below a heading; a list line before the first "## " has no entry to go to.
    if (!current || !line.starts_with("- ")) return;
    if (auto v = after(line, "- meetings: ")) {
      current->meetings = parse_inline_list(*v);
    } else if (auto v = after(line, "- first_seen: ")) {
      current->first_seen = unquote_yaml_scalar(*v);
    } else if (auto v = after(line, "- status: ")) {
      // Drops a trailing comment: "pending # ask again" becomes "pending". Without a '#', find
      // returns npos and the whole value is kept.
      current->status = text::trim(std::string_view(*v).substr(0, v->find('#')));
    }
  });
  // The last entry has no following heading to close it.
  flush();
  return out;
}

// Returns the first line that starts with "synced_at: " at column zero, wherever it stands; lines
// are not trimmed first. An unreadable file and a missing key both give nullopt, which lets
// rewrite_contacts_md fall back to the current time.
std::optional<std::string> read_synced_at(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::nullopt;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("synced_at: ")) return unquote_yaml_scalar(line.substr(11));
  }
  return std::nullopt;
}

// Renders the whole document from the list in the order given; sorting is left to the caller. An
// absent optional value is written as "~", and contact_count is taken from the list so that it
// can't drift from the entries.
std::string render_contacts_md(const std::vector<Contact>& contacts, std::string_view synced_at) {
  std::string out = fmt::format("---\nsynced_at: \"{}\"\napp_version: \"1.0\"\ncontact_count: {}\n---\n\n# Quorvane Contacts\n",
                                synced_at, contacts.size());
  auto opt_quoted = [](const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : std::string("~"); };
  for (const Contact& c : contacts) {
    out += "\n## " + c.full_name + "\n";
    out += "- mac_id: " + c.mac_id + "\n";
    out += "- email: " + (c.email ? *c.email : std::string("~")) + "\n";
    out += "- phone: ~\n";
    out += "- label_status: " + c.label_status + "\n";
    out += "- label_meetings: " + quoted_list(c.label_meetings) + "\n";
    out += "- label_confirmed_speaker: " + opt_quoted(c.label_confirmed_speaker) + "\n";
    out += "- label_confirmed_at: " + opt_quoted(c.label_confirmed_at) + "\n";
    out += "- color_slot: " + (c.color_slot ? std::to_string(*c.color_slot) : std::string("~")) + "\n";
    // Written only when there is something to list, unlike label_meetings, which appears as []
    // when empty.
    if (!c.rejected_meetings.empty()) out += "- rejected_meetings: " + quoted_list(c.rejected_meetings) + "\n";
  }
  return out;
}

std::string render_proposed_md(const std::vector<ProposedContact>& entries) {
  std::string out = "---\nversion: \"1.0\"\n---\n\n# Proposed Contacts\n";
  for (const ProposedContact& p : entries) {
    out += "\n## " + p.name + "\n";
    out += "- meetings: " + quoted_list(p.meetings) + "\n";
    out += "- first_seen: \"" + p.first_seen + "\"\n";
    out += "- status: " + p.status + "\n";
  }
  return out;
}

// Replaces the whole file with the map given, so a contact left out of the map is gone from the
// document. It takes no lock itself: the caller should hold lock_document on contacts_md_path from
// its read of the map until this returns, as accumulate_label_meeting_from_rename does.
std::expected<void, std::string> rewrite_contacts_md(const std::map<std::string, Contact>& contacts) {
  const fsys::path path = contacts_md_path();
  // Local edits keep the stored sync time; the current time is used only when the file has none.
  // This must be read before the write replaces the file.
  const std::string synced_at = read_synced_at(path).value_or(util::now_utc_datetime_text());
  std::vector<Contact> list;
  list.reserve(contacts.size());
  for (const auto& [id, c] : contacts) list.push_back(c);
  // The map is ordered by id, so the stable sort leaves contacts with equal names in id order and
  // repeated rewrites give the same text. Names compare by bytes, which puts upper case before
  // lower case.
  std::stable_sort(list.begin(), list.end(), [](const Contact& a, const Contact& b) { return a.full_name < b.full_name; });
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create contacts.md parent: {}", ec.message()));
  if (auto w = sm::atomic_write(path, render_contacts_md(list, synced_at)); !w)
    return std::unexpected(fmt::format("atomic write contacts.md: {}", w.error()));
  return {};
}

// Gives the contact the lowest free slot: with 0, 1 and 3 taken it gets 2. False means that the id
// is unknown or already has a slot. Only the map changes, so after true the caller has to write it
// out to keep the slot.
bool assign_color_slot(std::map<std::string, Contact>& contacts, const std::string& mac_id) {
  auto it = contacts.find(mac_id);
  if (it == contacts.end() || it->second.color_slot) return false;
  std::set<std::uint32_t> taken;
  for (const auto& [id, c] : contacts)
    if (c.color_slot) taken.insert(*c.color_slot);
  std::uint32_t slot = 0;
  while (taken.contains(slot)) ++slot;
  it->second.color_slot = slot;
  return true;
}

std::string serialize_contact(const Contact& c) { return json::to_text(c); }
std::string serialize_merge_suggestion(const MergeSuggestion& m) { return json::to_text(m); }
std::string serialize_proposed_contact(const ProposedContact& p) { return json::to_text(p); }

// ---- merge suggestions ----

namespace {

// Comparison form of a name: lowercased, with spaces and punctuation removed. "Anne-Marie" and
// "anne marie" both become "annemarie". A name made of punctuation alone gives an empty key.
std::vector<char32_t> name_key(std::string_view full_name) {
  std::vector<char32_t> key;
  for (char32_t c : document_code_points(::memory::hippocampus::unicode_lower(full_name)))
    if (is_alphanumeric(c)) key.push_back(c);
  return key;
}

// Puts the smaller id first, so a pair has one key whichever way round it is passed.
// find_merge_suggestions builds the same text and relies on this order.
std::string pair_key(const std::string& a, const std::string& b) {
  return a < b ? fmt::format("{} + {}", a, b) : fmt::format("{} + {}", b, a);
}

}  // namespace

// Each "## " heading is one declined pair in the form that pair_key makes. A file that can't be
// read counts as no declined pairs.
std::vector<std::string> read_dismissed_merges(const fsys::path& path) {
  std::vector<std::string> keys;
  auto bytes = fs::read_file(path);
  if (!bytes) return keys;
  for_each_trimmed_line(*bytes, [&](const std::string& line) {
    if (line.size() > 2 && line.starts_with("## ")) keys.push_back(text::trim(std::string_view(line).substr(3)));
  });
  return keys;
}

// Compares each pair of contacts once, so the work grows with the square of their number. Nothing
// is merged or written; the result is a list of proposals with a contact to keep and one to drop.
std::expected<std::vector<MergeSuggestion>, std::string> find_merge_suggestions() {
  auto map = read_contacts(contacts_md_path());
  if (!map) return std::unexpected(std::move(map.error()));
  const std::vector<std::string> declined = read_dismissed_merges(merge_dismissed_md_path());
  // The pointers refer into map, which must stay alive and unchanged until the rows are built.
  // Entry i of all and entry i of keys belong to the same contact.
  std::vector<const Contact*> all;  // the map is ordered by mac_id already
  std::vector<std::vector<char32_t>> keys;
  for (const auto& [id, c] : *map) {
    all.push_back(&c);
    keys.push_back(name_key(c.full_name));
  }
  std::vector<MergeSuggestion> rows;
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      const auto& ka = keys[i];
      const auto& kb = keys[j];
      // Equal keys are passed over too: names that differ only in case or punctuation are not
      // suggested here.
      if (ka.empty() || kb.empty() || ka == kb) continue;
      std::string reason;
      // Same letters in another order, such as swapped name parts: "martasilva" and "silvamarta"
      // sort to the same sequence. Keys under five characters are left out because short names
      // match this way too easily.
      if (ka.size() == kb.size() && ka.size() >= 5) {
        // Sorting works on copies, since the edit distance below and later pairs need the keys in
        // their original order.
        auto sa = ka, sb = kb;
        std::sort(sa.begin(), sa.end());
        std::sort(sb.begin(), sb.end());
        if (sa == sb) reason = "anagram";
      }
      // Tried only when the anagram test failed, so a pair gets one reason. "jonsmith" and
      // "johnsmith" are one insertion apart and qualify; with a shorter key under six characters
      // the pair is not considered.
      if (reason.empty() && std::min(ka.size(), kb.size()) >= 6 && text::edit_distance(ka, kb) < 2) reason = "one_edit";
      if (reason.empty()) continue;
      const Contact& a = *all[i];
      const Contact& b = *all[j];
      // Index i comes before j in a map ordered by id, so a.mac_id is the smaller one and the text
      // matches pair_key without a swap.
      if (std::find(declined.begin(), declined.end(), fmt::format("{} + {}", a.mac_id, b.mac_id)) != declined.end()) continue;
      const bool ca = a.label_status == "confirmed", cb = b.label_status == "confirmed";
      bool keep_b;
      // A confirmed contact is kept over an unconfirmed one whatever their meeting counts. With
      // equal standing the one with more labelled meetings stays, and on a tie a, the smaller id,
      // is kept.
      if (ca != cb)
        keep_b = cb;
      else
        keep_b = b.label_meetings.size() > a.label_meetings.size();
      const Contact& keep = keep_b ? b : a;
      const Contact& drop = keep_b ? a : b;
      rows.push_back({keep.mac_id, keep.full_name, keep.label_meetings.size(), drop.mac_id, drop.full_name,
                      drop.label_meetings.size(), reason});
    }
  }
  // Reasons sort as text, which puts "anagram" before "one_edit", then by the kept name. Remaining
  // ties stay in pair order.
  std::stable_sort(rows.begin(), rows.end(), [](const MergeSuggestion& x, const MergeSuggestion& y) {
    if (x.reason != y.reason) return x.reason < y.reason;
    return x.keep_name < y.keep_name;
  });
  logging::info(kContactsDocumentsTarget, "find_merge_suggestions: ok", {{"suggestions", std::to_string(rows.size())}});
  return rows;
}

// Records that two contacts are to stay separate, so that find_merge_suggestions leaves the pair
// out. The order of the ids doesn't matter, and repeating a dismissal succeeds without a write.
std::expected<void, std::string> dismiss_merge_suggestion(const std::string& a_mac_id, const std::string& b_mac_id) {
  for (const auto* id : {&a_mac_id, &b_mac_id})
    if (auto ok = check_single_line("mac_id", *id); !ok) return ok;
  const std::string key = pair_key(a_mac_id, b_mac_id);
  const fsys::path path = merge_dismissed_md_path();
  // Taken before the read, so that keys added by a concurrent dismissal are not lost when the full
  // document is written back.
  auto lock = lock_document(path);
  std::vector<std::string> keys = read_dismissed_merges(path);
  if (std::find(keys.begin(), keys.end(), key) != keys.end()) return {};
  keys.push_back(key);
  std::stable_sort(keys.begin(), keys.end());
  std::string doc = "---\nversion: \"1.0\"\n---\n\n# Dismissed Merges\n";
  for (const auto& k : keys) doc += fmt::format("\n## {}\n", k);
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create contacts/ dir: {}", ec.message()));
  if (auto w = sm::atomic_write(path, doc); !w) return std::unexpected(fmt::format("atomic write merge-dismissed.md: {}", w.error()));
  logging::info(kContactsDocumentsTarget, "dismiss_merge_suggestion: kept separate", {{"pair", key}});
  return {};
}

// ---- speaker matching ----

std::optional<std::string> speaker_label_for_id(std::string_view id) {
  if (!id.starts_with("spk_")) return std::nullopt;
  id.remove_prefix(4);
  // from_chars accepts no plus sign, so one is removed first. A minus sign is still refused, as
  // the target is unsigned.
  if (id.starts_with('+')) id.remove_prefix(1);
  if (id.empty()) return std::nullopt;
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  // The end check rejects trailing text: "spk_3x" parses a 3 but does not consume the whole id.
  if (ec != std::errc() || end != id.data() + id.size()) return std::nullopt;
  return fmt::format("SPEAKER_{:02}", n);
}

// True for "Speaker 1", "speaker_02" and "SPEAKER3". Plain "Speaker" has no digits and "Speaker
// Jones" has other text after the prefix, so both are false and may be used as contact names.
bool is_generic_speaker_placeholder(std::string_view name) {
  const std::string lower = ::memory::hippocampus::unicode_lower(text::trim(name));
  if (lower.size() <= 6 || !lower.starts_with("speaker")) return false;
  std::string_view rest = std::string_view(lower).substr(7);
  while (!rest.empty() && (rest.front() == '_' || rest.front() == ' ')) rest.remove_prefix(1);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Looks for the contact in the display names of the speakers. full_name and first_word must
// already be lowercased, since only the display name is folded here. The first hit decides: if its
// id can't be turned into a label the search ends with nullopt.
std::optional<std::string> match_speaker_from_rename(const std::vector<types::SpeakerMeta>& speakers,
                                                     std::string_view full_name, std::string_view first_word) {
  for (const auto& s : speakers) {
    const std::string shown = ::memory::hippocampus::unicode_lower(s.display_name);
    // A display name hits when it equals the full name or contains its first word, so "maria"
    // finds "maria lopez". The empty check matters because find with an empty string succeeds on
    // any name.
    const bool hit = shown == full_name || shown == first_word ||
                     (!first_word.empty() && shown.find(first_word) != std::string::npos);
    if (!hit) continue;
    if (auto label = speaker_label_for_id(s.id)) return label;
    logging::debug(kContactsDocumentsTarget, "match_speaker_from_rename: unexpected speaker id format", {{"spk_id", s.id}});
    return std::nullopt;
  }
  return std::nullopt;
}

// Second route to a label, through the speaker_contacts entries: find the entry that names the
// contact, then the speaker whose display name corresponds to its key. full_name must be
// lowercased and not empty, because an entry without a contact name is compared as "".
std::optional<std::string> match_speaker_from_contacts(const types::MeetingMeta& meta, std::string_view full_name) {
  if (!meta.speaker_contacts) return std::nullopt;
  for (const auto& [key, entry] : *meta.speaker_contacts) {
    if (::memory::hippocampus::unicode_lower(entry.contact_name.value_or("")) != full_name) continue;
    const std::string plain = ::memory::hippocampus::unicode_lower(key);
    // Keys may have underscores where the display name has blanks: the key "Speaker_1" matches
    // both "speaker_1" and "speaker 1".
    std::string blanks = key;
    std::replace(blanks.begin(), blanks.end(), '_', ' ');
    blanks = ::memory::hippocampus::unicode_lower(blanks);
    for (const auto& s : meta.speakers) {
      const std::string shown = ::memory::hippocampus::unicode_lower(s.display_name);
      if (shown != plain && shown != blanks) continue;
      // An id that gives no label doesn't stop the search here; further speakers and entries are
      // still tried.
      if (auto label = speaker_label_for_id(s.id)) return label;
    }
  }
  return std::nullopt;
}

// The id is checked before it is joined to the root as a path. An invalid id or unreadable
// metadata is logged at debug level and gives nullopt, so one bad meeting does not fail the whole
// lookup.
std::optional<LoadedMeeting> load_meeting_for_confidence(const fsys::path& meetings_root, const std::string& meeting_id) {
  if (auto ok = sm::check_meeting_id(meeting_id); !ok) {
    logging::debug(kContactsDocumentsTarget, "resolve_contact_confidence: meta read failed — skipping",
                   {{"meeting_id", meeting_id}, {"error", ok.error()}});
    return std::nullopt;
  }
  auto meta = sm::read_meta(meetings_root / meeting_id);
  if (!meta) {
    logging::debug(kContactsDocumentsTarget, "resolve_contact_confidence: meta read failed — skipping",
                   {{"meeting_id", meeting_id}, {"error", meta.error()}});
    return std::nullopt;
  }
  // Date and start time joined into one string that is compared as text.
  std::string key = meta->date + "T" + meta->start_time;
  return LoadedMeeting{std::move(*meta), std::move(key)};
}

// Takes confidence and match source from the meeting with the greatest sort key that has an entry
// for the contact. The name must match exactly, case included. Without any matching entry the
// result is default-constructed.
ContactConfidence resolve_contact_confidence(std::string_view contact_name, const std::vector<std::string>& label_meetings,
                                             const fsys::path& meetings_root) {
  std::vector<LoadedMeeting> meetings;
  for (const auto& id : label_meetings)
    if (auto m = load_meeting_for_confidence(meetings_root, id)) meetings.push_back(std::move(*m));
  std::stable_sort(meetings.begin(), meetings.end(), [](const auto& a, const auto& b) { return a.sort_key > b.sort_key; });
  for (const auto& m : meetings) {
    if (!m.meta.speaker_contacts) continue;
    for (const auto& [key, e] : *m.meta.speaker_contacts) {
      if (!e.contact_name || *e.contact_name != contact_name) continue;
      ContactConfidence out;
      // The first matching entry settles the answer even when it carries no confidence; earlier
      // meetings are not searched to fill the gap.
      if (e.confidence) {
        switch (*e.confidence) {
          case types::ConfidenceLevel::high: out.confidence = "high"; break;
          case types::ConfidenceLevel::medium: out.confidence = "medium"; break;
          case types::ConfidenceLevel::low: out.confidence = "low"; break;
        }
      }
      out.match_source = e.match_source;
      return out;
    }
  }
  return {};
}

// Lists meetings in which the contact seems to speak, each with the speaker label to use, the
// greatest date and time first. Unreadable meetings are skipped, and so are those marked
// enrollment_skipped until reevaluate_skipped_meeting clears the flag.
std::expected<std::vector<SpeakerMeetingMatch>, std::string> find_candidate_meetings(
    const std::string& contact_name, const std::vector<std::string>& exclude_meeting_ids) {
  if (text::trim(contact_name).empty()) return std::unexpected(std::string("contact_name must not be empty"));
  // Folded once here, because both match functions compare it with lowercased text.
  const std::string full_name = ::memory::hippocampus::unicode_lower(contact_name);
  const auto words = text::split_whitespace(full_name);
  const std::string first_word = words.empty() ? std::string() : std::string(words.front());
  const std::set<std::string> excluded(exclude_meeting_ids.begin(), exclude_meeting_ids.end());
  std::vector<std::pair<std::string, SpeakerMeetingMatch>> rows;
  for (const auto& d : sm::list_meeting_dirs()) {
    if (!text::valid_utf8(d.id) || excluded.contains(d.id)) continue;
    auto meta = sm::read_meta(d.path);
    if (!meta) {
      logging::debug(kContactsDocumentsTarget, "find_candidate_meetings: meta read failed — skipping", {{"meeting_id", d.id}, {"error", meta.error()}});
      continue;
    }
    if (meta->enrollment_skipped) continue;
    // A display name match takes precedence; the entries in speaker_contacts are consulted only
    // without one. source tells the caller which route gave the label.
    std::string source = "rename";
    auto label = match_speaker_from_rename(meta->speakers, full_name, first_word);
    if (!label) {
      label = match_speaker_from_contacts(*meta, full_name);
      source = "llm";
    }
    if (!label) continue;
    rows.emplace_back(meta->date + "T" + meta->start_time, SpeakerMeetingMatch{d.id, *label, meta->date, source});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<SpeakerMeetingMatch> out;
  out.reserve(rows.size());
  for (auto& [k, r] : rows) out.push_back(std::move(r));
  logging::info(kContactsDocumentsTarget, "find_candidate_meetings: ok",
                {{"contact_name", contact_name},
                 {"excluded", std::to_string(exclude_meeting_ids.size())},
                 {"candidates", std::to_string(out.size())}});
  return out;
}

namespace {

// Whether the front matter of meta.md holds the top-level line "enrollment_skipped: true".
bool front_matter_flag_set(std::string_view text) {
  int fences = 0;
  bool found = false;
  for_each_trimmed_line(text, [&](const std::string& line) {
    if (found || fences >= 2) return;
    if (line == "---") {
      ++fences;
      return;
    }
    if (fences != 1) return;
    if (auto v = after(line, "enrollment_skipped:"); v && *v == "true") found = true;
  });
  return found;
}

}  // namespace

// Clears enrollment_skipped so that find_candidate_meetings considers the meeting again. A flag
// that isn't set is a success without a write. contact_name is used only for logging.
std::expected<void, std::string> reevaluate_skipped_meeting(const std::string& meeting_id, const std::string& contact_name) {
  if (auto ok = voiceprint::check_meeting_id(meeting_id); !ok)
    return std::unexpected(fmt::format("reevaluate_skipped_meeting: {}", ok.error()));
  const fsys::path folder = sm::meeting_root() / meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec))
    return std::unexpected(fmt::format("reevaluate_skipped_meeting: meeting dir not found: {}", folder.string()));
  if (!fsys::is_regular_file(folder / "meta.md", ec))
    return std::unexpected(fmt::format("reevaluate_skipped_meeting: meta.md not found for meeting: {}", meeting_id));
  // The flag is read under the lock that also covers the write, so the decision and the change are
  // based on the same state of meta.md.
  auto lock = sm::lock_meeting(meeting_id);
  auto textv = sm::read_text_file(folder / "meta.md");
  if (!textv) return std::unexpected(fmt::format("reevaluate_skipped_meeting: read meta.md: {}", textv.error()));
  if (!front_matter_flag_set(*textv)) {
    logging::info(kContactsDocumentsTarget, "reevaluate_skipped_meeting: flag was not set — no-op",
                  {{"meeting_id", meeting_id}, {"contact_name", contact_name}});
    return {};
  }
  // The metadata must parse before anything is changed; a damaged meta.md is reported and left as
  // it was.
  if (auto meta = sm::read_meta(folder); !meta)
    return std::unexpected(fmt::format("reevaluate_skipped_meeting: meta.md parse error: {}", meta.error()));
  // Only the flag's own line of the front matter changes; the body and every other line stay.
  if (auto w = sm::set_meta_key(folder, "enrollment_skipped", "false"); !w)
    return std::unexpected(fmt::format("reevaluate_skipped_meeting: atomic write meta.md: {}", w.error()));
  logging::info(kContactsDocumentsTarget, "reevaluate_skipped_meeting: enrollment_skipped flag cleared",
                {{"meeting_id", meeting_id}, {"contact_name", contact_name}});
  return {};
}

// ---- label evidence ----

std::string local_contact_id(std::string_view name) {
  const std::string lower = ::memory::hippocampus::unicode_lower(text::trim(name));
  std::string slug;
  for (char32_t c : document_code_points(lower)) {
    if (is_alphanumeric(c))
      text::append_utf8(slug, c);
    else
      slug.push_back('-');
  }
  const std::size_t b = slug.find_first_not_of('-');
  // Nothing but dashes or an empty name: such names share one fixed id.
  if (b == std::string::npos) return "local:anon";
  const std::size_t e = slug.find_last_not_of('-');
  return "local:" + slug.substr(b, e - b + 1);
}

namespace {

std::optional<std::string> audio_hash_of(const std::string& meeting_id) {
  if (!sm::check_meeting_id(meeting_id)) return std::nullopt;  // no folder of the library
  return read_audio_hash(sm::meeting_root() / meeting_id);
}

// Appends one JSON object per line. The line is built in full first, so a single write on an
// O_APPEND descriptor puts it at the end of the file together with its newline.
std::expected<void, std::string> append_journal_line(const std::string& contact_name, const std::string& meeting_id) {
  const fsys::path path = pending_events_journal_path();
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("create contacts dir: {}", ec.message()));
  std::string line = "{";
  json::append_escaped(line, "contact_name");
  line += ':';
  json::append_escaped(line, contact_name);
  line += ',';
  json::append_escaped(line, "meeting_id");
  line += ':';
  json::append_escaped(line, meeting_id);
  line += "}\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(fmt::format("open pending_events.jsonl: {}", errno_text(errno)));
  const ssize_t n = ::write(fd, line.data(), line.size());
  // Saved before close, which may set errno itself.
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(fmt::format("write pending_events.jsonl: {}", errno_text(write_errno)));
  if (static_cast<std::size_t>(n) != line.size())
    return std::unexpected(std::string("write pending_events.jsonl: short write"));
  return {};
}

}  // namespace

// Counts a rename as evidence that the named person speaks in this meeting. Returns true only when
// this call moves the contact to pending_confirmation. False covers input that is no contact, a
// meeting already counted and evidence stored without that change; only the last of these writes
// the file.
std::expected<bool, std::string> accumulate_label_meeting_from_rename(const std::string& new_name, const std::string& meeting_id) {
  const std::string name = text::trim(new_name);
  if (name.empty()) return false;
  if (is_generic_speaker_placeholder(name)) {
    logging::info(kContactsDocumentsTarget, "accumulate_label_meeting_from_rename: generic speaker placeholder — not a contact", {{"contact", name}});
    return false;
  }
  const std::string id = text::trim(meeting_id);
  if (id.empty()) return false;
  if (auto ok = check_single_line("contact name", name); !ok) return std::unexpected(ok.error());
  if (auto ok = check_single_line("meeting_id", id); !ok) return std::unexpected(ok.error());

  const fsys::path path = contacts_md_path();
  // Held through the rewrite and the journal line, so that concurrent renames can't overwrite each
  // other's meetings.
  auto lock = lock_document(path);
  std::map<std::string, Contact> contacts;
  std::error_code ec;
  // Without a contacts.md the map starts empty and the rewrite creates the file. An existing file
  // that can't be parsed is an error, so it is not replaced by a nearly empty one.
  if (fsys::is_regular_file(path, ec)) {
    auto read = read_contacts(path);
    if (!read) return std::unexpected(std::move(read.error()));
    contacts = std::move(*read);
  }
  const std::string lower = ::memory::hippocampus::unicode_lower(name);
  std::string key;
  // Reuses a contact with the same name, ignoring case and outer blanks, whatever kind of id it
  // has. If several match, the first in id order is taken.
  for (const auto& [mac, c] : contacts) {
    if (::memory::hippocampus::unicode_lower(text::trim(c.full_name)) == lower) {
      key = mac;
      break;
    }
  }
  if (key.empty()) key = local_contact_id(name);
  // A derived id may already belong to a contact with another spelling. try_emplace then returns
  // that contact untouched and the meeting is added to it; only a new entry gets its fields filled
  // below.
  auto [it, added] = contacts.try_emplace(key);
  Contact& c = it->second;
  if (added) {
    c.mac_id = key;
    c.full_name = name;
    c.label_status = "accumulating";
  }
  if (std::find(c.label_meetings.begin(), c.label_meetings.end(), id) != c.label_meetings.end()) return false;
  // The same recording can be present under two meeting ids and must count once. Without a hash
  // for the new meeting no comparison is made, and an earlier meeting without one never equals a
  // hash that exists.
  if (auto hash = audio_hash_of(id)) {
    for (const auto& earlier : c.label_meetings) {
      if (audio_hash_of(earlier) == hash) {
        logging::info(kContactsDocumentsTarget, "accumulate_label_meeting_from_rename: duplicate recording already counted — skipping",
                      {{"contact", c.full_name}, {"meeting_id", id}});
        return false;
      }
    }
  }
  c.label_meetings.push_back(id);
  bool newly_pending = false;
  // Archived and confirmed contacts gather meetings too, but their status is left alone.
  if (c.label_status != "archived" && c.label_status != "confirmed") {
    // The third distinct meeting is the threshold. Counts of one and two stay "accumulating"; at
    // three the status changes and newly_pending is true; at four it was pending already, so no
    // second event is raised.
    if (c.label_meetings.size() > 2) {
      newly_pending = c.label_status != "pending_confirmation";
      c.label_status = "pending_confirmation";
    } else {
      c.label_status = "accumulating";
    }
  }
  // The journal and the log use the spelling in the contact, which may differ in case from the
  // name just typed.
  const std::string stored_name = c.full_name;
  if (auto w = rewrite_contacts_md(contacts); !w) return std::unexpected(w.error());
  // Journaled only after contacts.md has been written, so an event never announces a status that
  // failed to reach the file. If the journal write fails, the caller gets an error although the
  // contact is already stored.
  if (newly_pending)
    if (auto j = append_journal_line(stored_name, id); !j) return std::unexpected(j.error());
  logging::info(kContactsDocumentsTarget, "accumulate_label_meeting_from_rename: ok",
                {{"contact", stored_name}, {"meeting_id", id}, {"newly_pending", newly_pending ? "true" : "false"}});
  return newly_pending;
}

}  // namespace commands::contacts
