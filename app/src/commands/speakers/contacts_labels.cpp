// What the user does with a contact's speaker label: the pending-label evaluation, confirmation,
// rejection, the per-meeting enrolment veto, merging two contacts, and the voiceprint enrolment
// child. Part of commands::contacts.
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/speakers/contacts.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speaker_rename.h"
#include "commands/speakers/speakers.h"
#include "fs/fs.h"
#include "fs/id_file_stem.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/names.h"
#include "proc/proc.h"
#include "shell/app.h"
#include "pipeline/idle_rebuild.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "text/text.h"
#include "pipeline/pipeline_queue.h"

namespace commands::contacts::detail {
struct LabelConfirmed {
  std::string mac_id, contact_name, confirmed_speaker_id;
};
struct LabelRejected {
  std::string mac_id, rejected_meeting_id;
};
}  // namespace commands::contacts::detail

// The strings, not the C++ member names, are the keys of the event payload that
// confirm_speaker_label emits. Changing one changes what the event's listeners have to read.
template <>
struct json::Record<commands::contacts::detail::LabelConfirmed> {
  using R = commands::contacts::detail::LabelConfirmed;
  static constexpr std::string_view name = "LabelConfirmed";
  static constexpr auto fields = std::tuple{json::required("mac_id", &R::mac_id), json::required("contact_name", &R::contact_name),
                                            json::required("confirmed_speaker_id", &R::confirmed_speaker_id)};
};
template <>
struct json::Record<commands::contacts::detail::LabelRejected> {
  using R = commands::contacts::detail::LabelRejected;
  static constexpr std::string_view name = "LabelRejected";
  // Both fields are declared required, like those of LabelConfirmed, and reject_speaker_label
  // fills both before it emits.
  static constexpr auto fields =
      std::tuple{json::required("mac_id", &R::mac_id), json::required("rejected_meeting_id", &R::rejected_meeting_id)};
};

namespace commands::contacts {

namespace fsys = std::filesystem;
namespace sm = storage::meetings;

namespace {

constexpr std::string_view kContactsLabelsTarget = "quorvane::contacts";
constexpr std::string_view kModule = "quorvane::commands::contacts";

bool contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The contact's speaker label in a meeting: by the name its speakers carry, else through the
// meeting's speaker-contact links.
std::optional<std::string> contact_label_in(const types::MeetingMeta& meta, const std::string& full_name) {
  // The full name is lowered once and both lookups get the lowered form. For "Jane Doe" the rename
  // lookup receives "jane doe" and the first word "jane". An empty name gives an empty first word
  // instead of reading the front of an empty list.
  const std::string lower = ::memory::hippocampus::unicode_lower(full_name);
  const auto words = text::split_whitespace(lower);
  const std::string first = words.empty() ? std::string() : std::string(words.front());
  if (auto l = match_speaker_from_rename(meta.speakers, lower, first)) return l;
  return match_speaker_from_contacts(meta, lower);
}

bool enrollable(const fsys::path& root, const Contact& c, const std::string& meeting_id) {
  // Tells whether a meeting can supply voice material for this contact. The tests run from cheap
  // to costly: the user's veto and the id check need no disk, then meta.md is read, and the
  // segment file comes last.
  if (contains(c.rejected_meetings, meeting_id)) return false;
  // The id becomes a path component on the next line, so it has to pass the check before it is
  // joined to the root.
  if (!sm::check_meeting_id(meeting_id)) return false;
  const fsys::path folder = root / meeting_id;
  auto meta = sm::read_meta(folder);
  // Metadata that cannot be read counts the same as a meeting whose enrolment was skipped: not
  // enrollable, and no error is raised.
  if (!meta || meta->enrollment_skipped) return false;
  auto label = contact_label_in(*meta, c.full_name);
  if (!label) return false;
  std::error_code ec;
  const fsys::path rttm = folder / "segments.rttm";
  // The error_code overload turns a missing or unreachable segment file into a plain false instead
  // of an exception.
  if (!fsys::is_regular_file(rttm, ec)) return false;
  // kEnrollBar does double duty. Here it is the least number of eligible segments within one
  // meeting; in get_pending_labels it is the least number of such meetings for one contact.
  // Changing it moves both thresholds.
  return speaker_clips::select_eligible_segments(speakers::read_rttm_segments(rttm), *label, 3.0).size() >= kEnrollBar;
}

// The contact blocks of the document text in order: the first mac_id line under each heading.
std::vector<std::string> mac_ids_in_file_order(const fsys::path& path) {
  std::vector<std::string> out;
  auto bytes = fs::read_file(path);
  // An unreadable document gives an empty order. The caller then falls back to the order of its
  // map.
  if (!bytes) return out;
  bool in_block = false, have_id = false;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line = text::trim(rest.substr(0, nl));
    // The last line may lack a newline. Then find gives npos, the substr above takes the whole
    // rest, and rest is emptied here so that the loop ends.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Only second-level headings open a block: "### x" fails because its third character is not a
    // space. Each heading also resets have_id, so that the next block can supply its own id.
    if (line.size() > 2 && line.starts_with("## ")) {
      in_block = true;
      have_id = false;
      continue;
    }
    // Lines before the first heading, and a second mac_id line in the same block, are passed over.
    if (in_block && !have_id && line.starts_with("- mac_id: ")) {
      // The prefix "- mac_id: " is 10 characters long, so the id starts at offset 10. The two must
      // change together.
      out.push_back(text::trim(std::string_view(line).substr(10)));
      have_id = true;
    }
  }
  return out;
}

std::string home_folder() {
  // A HOME that is set but empty is treated as unset and the password database is asked instead.
  // When neither yields a folder the result is empty, which spawn_voiceprint_enroll reports as an
  // error.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

// A contact id reaches a child as one "--mac-id=<id>" word: nothing it holds can read as an option
// of its own, and it may only hold what contacts.md can carry on one line.
std::expected<void, std::string> check_mac_id(std::string_view id) {
  if (id.empty()) return std::unexpected(std::string("mac_id must be non-empty"));
  // The loop variable is unsigned on purpose. With a signed char, the UTF-8 byte 0xC3 would be
  // -61, below 0x20, and every id with an accented letter would be refused.
  for (unsigned char ch : id)
    if (ch < 0x20 || ch == 0x7f) return std::unexpected(fmt::format("mac_id must not contain control characters: {}", text::quote_debug(id)));
  return {};
}

}  // namespace

// ---- pending labels ----

std::expected<std::vector<PendingLabel>, std::string> get_pending_labels() {
  // Reading the list also maintains it. The steps run in this order: drop label meetings that no
  // longer qualify, promote or demote, purge placeholders, hand out colour slots, write
  // contacts.md if anything changed, and only then build the rows. The rows therefore show the
  // state after the evaluation, not the one that was read.
  const fsys::path path = contacts_md_path();
  // Called often, by several front-end views: the read-change-write is one step under the lock.
  auto lock = lock_document(path);
  auto read = read_contacts(path);
  if (!read) return std::unexpected(std::move(read.error()));
  std::map<std::string, Contact> contacts = std::move(*read);
  const fsys::path root = sm::meeting_root();
  bool changed = false;

  for (auto& [id, c] : contacts) {
    // Only confirmed and pending contacts have their meeting list pruned. An accumulating contact
    // keeps its list as it is and is judged by the enrollable count further down.
    if (c.label_status == "confirmed" || c.label_status == "pending_confirmation") {
      // The warnings name the contact by the name the user gave them, not by the address-book id.
      LabelMeetingFilter filter{root, c.full_name.empty() ? id : c.full_name, {}};
      std::vector<std::string> kept;
      for (const auto& m : c.label_meetings)
        if (keep_enrollable_label_meeting(filter, m)) kept.push_back(m);
      if (kept.size() != c.label_meetings.size()) {
        c.label_meetings = std::move(kept);
        changed = true;
      }
      // With too few meetings left on the list, the enrollable count cannot reach the bar either,
      // so the contact is demoted without opening a meeting. The next block then passes over it,
      // because its list is below the bar.
      if (c.label_status == "pending_confirmation" && c.label_meetings.size() < kEnrollBar) {
        c.label_status = "accumulating";
        changed = true;
      }
    }
    // The list length is tested first because enrollable() reads files for each meeting. A contact
    // with a list shorter than the bar costs no disk access here.
    if ((c.label_status == "accumulating" || c.label_status == "pending_confirmation") && c.label_meetings.size() >= kEnrollBar) {
      std::size_t count = 0;
      for (const auto& m : c.label_meetings)
        if (enrollable(root, c, m)) ++count;
      // Promotion and demotion use the same count and the same bar, so a contact ends this block
      // on the side its files support. A confirmed contact never enters the block and keeps its
      // status.
      if (c.label_status == "accumulating" && count >= kEnrollBar) {
        logging::info(kContactsLabelsTarget, "get_pending_labels: enrollable meetings reached the bar — promoting",
                      {{"contact", id}, {"enrollable", static_cast<std::int64_t>(count)}});
        c.label_status = "pending_confirmation";
        changed = true;
      } else if (c.label_status == "pending_confirmation" && count < kEnrollBar) {
        logging::info(kContactsLabelsTarget, "get_pending_labels: fewer than 3 enrollable meetings — demoting (label_meetings kept)",
                      {{"contact", id},
                       {"matched", static_cast<std::int64_t>(c.label_meetings.size())},
                       {"enrollable", static_cast<std::int64_t>(count)}});
        // Only the status goes back. The meetings stay on the list, so the contact can be promoted
        // by a later call once enough of them are enrollable.
        c.label_status = "accumulating";
        changed = true;
      }
    }
  }

  // This runs after the demotions, so a placeholder that was demoted above is purged in the same
  // call. Placeholders that are pending or confirmed stay. erase returns the next iterator, hence
  // no increment in that branch.
  for (auto it = contacts.begin(); it != contacts.end();) {
    if (it->second.label_status == "accumulating" && is_generic_speaker_placeholder(it->second.full_name)) {
      // The log line has to come before the erase, which destroys the key it prints.
      logging::info(kContactsLabelsTarget, "get_pending_labels: purging generic speaker placeholder from contacts.md", {{"contact", it->first}});
      it = contacts.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }

  // Slots are handed out in the order of this list: first the contacts as contacts.md lists them,
  // then by mac_id those the document scan did not yield. The document still holds the text from
  // before this call, so an id purged above can turn up in it and is skipped because the map no
  // longer has it.
  std::vector<std::string> need_slot;
  for (const auto& id : mac_ids_in_file_order(path)) {
    auto it = contacts.find(id);
    // The contains test keeps an id that stands twice in the document from being queued twice.
    if (it != contacts.end() && it->second.label_status == "confirmed" && !it->second.color_slot && !contains(need_slot, id))
      need_slot.push_back(id);
  }
  for (const auto& [id, c] : contacts)  // the map is ordered by mac_id already
    if (c.label_status == "confirmed" && !c.color_slot && !contains(need_slot, id)) need_slot.push_back(id);
  for (const auto& id : need_slot)
    if (assign_color_slot(contacts, id)) changed = true;

  // A call that changed nothing leaves the file untouched, which matters because front-end views
  // call this often. A failed write is only logged: the rows below come from memory, and the next
  // call evaluates the old file again.
  if (changed) {
    std::error_code ec;
    fsys::create_directories(path.parent_path(), ec);
    if (ec) {
      logging::warn(kContactsLabelsTarget, "get_pending_labels: create contacts dir failed — skip write", {{"error", ec.message()}});
    } else if (auto w = rewrite_contacts_md(contacts); !w) {
      logging::warn(kContactsLabelsTarget, "get_pending_labels: contacts.md rewrite failed — returning in-memory list", {{"error", w.error()}});
    }
  }

  std::vector<PendingLabel> rows;
  for (const auto& [id, c] : contacts) {
    if (c.label_status != "pending_confirmation" && c.label_status != "confirmed") continue;
    PendingLabel row;
    row.mac_id = c.mac_id;
    row.contact_name = c.full_name;
    row.email = c.email;
    // The row shows the meetings without the vetoed ones, and the confidence below is worked out
    // from that shorter list. The contact itself keeps both lists.
    for (const auto& m : c.label_meetings)
      if (!contains(c.rejected_meetings, m)) row.meeting_ids.push_back(m);
    row.label_status = c.label_status;
    auto conf = resolve_contact_confidence(c.full_name, row.meeting_ids, root);
    row.confidence = std::move(conf.confidence);
    row.match_source = std::move(conf.match_source);
    row.color_slot = c.color_slot;
    rows.push_back(std::move(row));
  }
  // The names are compared byte by byte, so "Zoe" sorts before "adam". Contacts with equal names
  // keep the mac_id order of the map because the sort is stable.
  std::stable_sort(rows.begin(), rows.end(), [](const PendingLabel& a, const PendingLabel& b) { return a.contact_name < b.contact_name; });
  return rows;
}

std::expected<std::uint32_t, std::string> get_pending_label_count() {
  // Counting goes through the full evaluation, so this call can also promote contacts, purge
  // placeholders and rewrite contacts.md. Confirmed rows are in the list too and are filtered out
  // of the count.
  auto rows = get_pending_labels();
  if (!rows) return std::unexpected(std::move(rows.error()));
  return static_cast<std::uint32_t>(
      std::count_if(rows->begin(), rows->end(), [](const PendingLabel& r) { return r.label_status == "pending_confirmation"; }));
}

std::expected<std::uint32_t, std::string> get_attention_count() {
  // Both counts have to succeed; a failure in either one is returned instead of a partial sum.
  // With 2 pending labels and 3 proposed contacts the result is 5.
  auto pending = get_pending_label_count();
  if (!pending) return std::unexpected(std::move(pending.error()));
  auto proposed = get_proposed_contacts_count();
  if (!proposed) return std::unexpected(std::move(proposed.error()));
  return *pending + *proposed;
}

// ---- merges ----

namespace {

// A merged-away contact's voiceprint would go on naming speakers of new meetings with a contact
// that no longer exists. It becomes the kept contact's voiceprint, or goes when the kept contact
// has one of its own (that one was enrolled for it).
std::expected<void, std::string> fold_voiceprint(const Contact& keep, const std::string& drop_id) {
  const fsys::path dir = contacts_root() / "contacts" / "voiceprints";
  const fsys::path from = dir / (fs::id_file_stem(drop_id) + ".json");
  const fsys::path to = dir / (fs::id_file_stem(keep.mac_id) + ".json");
  std::error_code ec;
  // Two ids can lead to the same file name. Without the first test the kept contact's voiceprint
  // would be the very file removed below. symlink_status does not follow links, so a link whose
  // target is gone still counts as present.
  if (from == to || !fsys::exists(fsys::symlink_status(from, ec))) return {};
  if (!fsys::exists(fsys::symlink_status(to, ec))) {
    // One that does not read is no voiceprint the matching would use: it only goes.
    if (auto bytes = fs::read_file_bounded(from, 1u << 20))
      if (auto doc = json::parse(*bytes); doc && doc->is_object()) {
        // Only the identity is rewritten; the other members of the document go over to the new
        // file as they are.
        doc->set("mac_id", keep.mac_id);
        doc->set("full_name", keep.full_name);
        // The new file is written before the old one is removed. If the write fails the function
        // returns here and the dropped contact's file is still in place.
        if (auto w = storage::meetings::atomic_write(to, json::write(*doc) + "\n"); !w)
          return std::unexpected(fmt::format("write voiceprint {}: {}", to.string(), w.error()));
      }
  }
  // remove also returns false when the file is already gone, and then ec is clear. Only a false
  // result with an error set is reported.
  if (!fsys::remove(from, ec) && ec) return std::unexpected(fmt::format("remove voiceprint {}: {}", from.string(), ec.message()));
  return {};
}

}  // namespace

// Folds one contact into another under the document lock: the drop entry is taken out of the map,
// its data fills the gaps of the kept entry, contacts.md is written, and the voiceprint follows
// last.
std::expected<void, std::string> merge_contacts(const std::string& keep_id, const std::string& drop_id) {
  if (keep_id == drop_id) return std::unexpected(std::string("cannot merge a contact into itself"));
  const fsys::path path = contacts_md_path();
  auto lock = lock_document(path);
  auto read = read_contacts(path);
  if (!read) return std::unexpected(std::move(read.error()));
  auto& contacts = *read;
  auto dit = contacts.find(drop_id);
  // A dropped contact that is not there counts as already merged. The call succeeds without
  // writing, and keep_id is not looked up in that case.
  if (dit == contacts.end()) return {};
  // The record is moved out first, because erasing the entry would destroy it while its lists are
  // still needed below.
  Contact drop = std::move(dit->second);
  contacts.erase(dit);
  auto kit = contacts.find(keep_id);
  // At this point the erase has happened in memory only, so returning here leaves contacts.md with
  // both states as they were read.
  if (kit == contacts.end()) return std::unexpected(fmt::format("contact not found for mac_id: {}", keep_id));
  Contact& keep = kit->second;
  // The lists are joined without duplicates, the kept contact's entries first: [m1, m2] and [m2,
  // m3] become [m1, m2, m3].
  for (const auto& m : drop.label_meetings)
    if (!contains(keep.label_meetings, m)) keep.label_meetings.push_back(m);
  // Vetoes are carried over as well. A meeting refused for the dropped contact is from now on
  // refused for the kept one, even if the kept one lists it as a label meeting.
  for (const auto& m : drop.rejected_meetings)
    if (!contains(keep.rejected_meetings, m)) keep.rejected_meetings.push_back(m);
  // Speaker, time and status move as a set, and only when the kept contact has no confirmed
  // speaker. A confirmation of its own is not overwritten.
  if (!keep.label_confirmed_speaker && drop.label_confirmed_speaker) {
    keep.label_confirmed_speaker = drop.label_confirmed_speaker;
    keep.label_confirmed_at = drop.label_confirmed_at;
    keep.label_status = "confirmed";
  }
  if (!keep.color_slot) keep.color_slot = drop.color_slot;
  if (!keep.email) keep.email = drop.email;
  const auto meetings = static_cast<std::int64_t>(keep.label_meetings.size());
  // The document goes first. If this write fails, the voiceprint has not been touched and still
  // matches the contact that remains in the file.
  if (auto w = rewrite_contacts_md(contacts); !w) return std::unexpected(w.error());
  logging::info(kModule, "merge_contacts: merged", {{"keep", keep_id}, {"dropped", drop_id}, {"meetings", meetings}});
  // keep still points into the map, which has not changed since the lookup. The merge is already
  // on disk here, so the error text says that the contacts were merged and only the voiceprint was
  // not.
  if (auto f = fold_voiceprint(keep, drop_id); !f) {
    logging::error(kModule, "merge_contacts: the dropped contact's voiceprint stays", {{"dropped", drop_id}, {"error", f.error()}});
    return std::unexpected(fmt::format("contacts merged, but the voiceprint of {} was not moved: {}", drop_id, f.error()));
  }
  return {};
}

// ---- confirmation and rejection ----

void rename_speaker_all_meetings(const Contact& contact, const std::string& from) {
  const fsys::path root = sm::meeting_root();
  std::error_code ec;
  if (!fsys::is_directory(root, ec)) {
    // ec is clear when the path exists but is something other than a folder, hence the fallback
    // text.
    logging::warn(kContactsLabelsTarget, "rename_speaker_all_meetings: can't read meeting root — skip",
                  {{"error", ec ? ec.message() : std::string("not a folder")}});
    return;
  }
  // Only the meetings the user tied to this person, never every meeting: a generic name like
  // "Speaker 2" stands for a different person in each recording.
  for (const auto& id : contact.label_meetings) {
    // A meeting vetoed for this contact is not renamed, although it may still be on the label
    // list. The id is checked before it is joined to the root.
    if (contains(contact.rejected_meetings, id) || id.starts_with('.') || !sm::check_meeting_id(id)) continue;
    const fsys::path folder = root / id;
    // The folder itself must be a real directory, since a symbolic link is not followed, and it
    // needs a transcript.md.
    if (!fsys::is_directory(fsys::symlink_status(folder, ec)) || !fsys::is_regular_file(folder / "transcript.md", ec))
      continue;
    // The speaker as the meeting's files name it: what the user confirmed, renamed everywhere
    // in the meeting (transcript turns, meta.md, summary, to-do assignees and their lists).
    speaker_rename::RenameRequest req;
    req.meeting_id = id;
    req.from = from;
    req.to = contact.full_name;
    req.mode = speaker_rename::RenameMode::bulk;
    // One meeting's failure is logged and the loop goes on, so the remaining meetings still get
    // the name. Re-encoding is queued only when the rename counted a change in the transcript or
    // in the metadata.
    if (auto r = speaker_rename::rename_in_meeting(std::move(req)); !r)
      logging::warn(kContactsLabelsTarget, "confirm_speaker_label: rename_speaker failed for meeting — continuing",
                    {{"meeting_id", id}, {"error", r.error()}});
    else if (r->transcript + r->meta > 0)
      pipeline_queue::reencode_after_name_change(id);
  }
}

std::expected<void, std::string> confirm_speaker_label(const shell::AppHandle& app, const std::string& mac_id,
                                                       const std::string& confirmed_speaker_id) {
  // The id is written into contacts.md and into a table row of profiles.md; a line break in it
  // would split either one.
  if (auto ok = check_single_line("confirmed speaker id", confirmed_speaker_id); !ok) return ok;
  const fsys::path path = contacts_md_path();
  // These two are filled under the lock and used after it is released, so the renames and the
  // child process do not hold up other users of contacts.md.
  Contact contact;
  std::string now;
  {
    auto lock = lock_document(path);
    auto read = read_contacts(path);
    if (!read) return std::unexpected(std::move(read.error()));
    auto& contacts = *read;
    // The result is not needed: for an unknown mac_id the lookup below returns before anything is
    // written.
    assign_color_slot(contacts, mac_id);
    auto it = contacts.find(mac_id);
    if (it == contacts.end()) return std::unexpected(fmt::format("contact not found for mac_id: {}", mac_id));
    now = util::now_utc_datetime_text();
    it->second.label_status = "confirmed";
    it->second.label_confirmed_speaker = confirmed_speaker_id;
    it->second.label_confirmed_at = now;
    // The copy is taken after the edits, so the later steps work with the confirmed state. The
    // same timestamp goes into contacts.md and into the profile row.
    contact = it->second;
    if (auto w = rewrite_contacts_md(contacts); !w) return std::unexpected(w.error());
  }

  const fsys::path profiles = contacts_root() / "contacts" / "profiles.md";
  {
    // The lock on contacts.md has been released by now, so this function does not hold the two
    // document locks at once.
    auto lock = lock_document(profiles);
    std::error_code ec;
    fsys::create_directories(profiles.parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create contacts/ dir: {}", ec.message()));
    // A row looks like "| Speaker 2 | Jane Doe | <id> | <time> | ~ |". The last column,
    // embedding_b64, gets "~". Rows are only added here, so confirming the same contact again
    // appends another one.
    const std::string row = fmt::format("| {} | {} | {} | {} | ~ |\n", confirmed_speaker_id, contact.full_name, contact.mac_id, now);
    if (!fsys::exists(fsys::symlink_status(profiles, ec))) {
      const std::string doc =
          "## Speaker profiles\n\n| Speaker ID | Display Name | Contact MAC ID | Confirmed At | embedding_b64 |\n|---|---|---|---|---|\n" + row;
      if (auto w = sm::atomic_write(profiles, doc); !w) return std::unexpected(fmt::format("create profiles.md: {}", w.error()));
    } else {
      auto old = fs::read_file(profiles);
      if (!old) return std::unexpected(fmt::format("read profiles.md: {}", old.error()));
      std::string doc = std::move(*old);
      // Without this, a file that does not end in a newline would have the new row glued to its
      // last line.
      if (!doc.empty() && !doc.ends_with('\n')) doc += '\n';
      doc += row;
      if (auto w = sm::atomic_write(profiles, doc); !w) return std::unexpected(fmt::format("write profiles.md: {}", w.error()));
    }
  }

  // The files are renamed before the enrolment child starts. Failures inside either step are
  // logged and do not undo the confirmation, which is already stored.
  rename_speaker_all_meetings(contact, confirmed_speaker_id);
  if (auto s = spawn_voiceprint_enroll(mac_id); !s)
    logging::warn(kContactsLabelsTarget, "confirm_speaker_label: voiceprint-enroll spawn failed (will retry at startup)",
                  {{"error", s.error()}, {"mac_id", mac_id}});
  // If this fails, the caller gets an error and no event is sent, although contacts.md and
  // profiles.md already hold the confirmation.
  if (auto f = storage::idle_rebuild::schedule_rebuild_flag(); !f) return std::unexpected(f.error());
  app.emit("speaker_label_confirmed", detail::LabelConfirmed{mac_id, contact.full_name, confirmed_speaker_id});
  logging::info(kContactsLabelsTarget, "confirm_speaker_label: complete", {{"mac_id", mac_id}, {"confirmed_speaker_id", confirmed_speaker_id}});
  return {};
}

namespace {

// One contact of contacts.md changed under the document's lock and written back; "contact not
// found" when there is none with that mac_id.
template <class Edit>
std::expected<void, std::string> edit_contact(const std::string& mac_id, Edit edit) {
  const fsys::path path = contacts_md_path();
  auto lock = lock_document(path);
  auto read = read_contacts(path);
  if (!read) return std::unexpected(std::move(read.error()));
  auto it = read->find(mac_id);
  if (it == read->end()) return std::unexpected(fmt::format("contact not found for mac_id: {}", mac_id));
  // The edit works on the entry inside the map, and the whole map is then written. It has no way
  // to refuse, so whatever must be checked has to be checked before the call.
  edit(it->second);
  if (auto w = rewrite_contacts_md(*read); !w) return std::unexpected(w.error());
  return {};
}

}  // namespace

std::expected<void, std::string> reject_speaker_label(const shell::AppHandle& app, const std::string& mac_id,
                                                      const std::string& rejected_meeting_id) {
  auto edited = edit_contact(mac_id, [&](Contact& c) {
    // Only the label list is shortened; the veto list belongs to
    // mark_meeting_rejected_for_enrollment. An id that is not on the list removes nothing, yet the
    // status is still worked out again.
    std::erase(c.label_meetings, rejected_meeting_id);
    // A confirmed contact keeps its status. Any other goes to "none" when its list is empty and to
    // "accumulating" otherwise, even if 4 meetings are left. get_pending_labels decides whether it
    // is promoted again.
    if (c.label_status != "confirmed") c.label_status = c.label_meetings.empty() ? "none" : "accumulating";
  });
  if (!edited) return edited;
  // The event goes out after the write has succeeded, so a listener that reads the contacts again
  // finds the change.
  app.emit("speaker_label_rejected", detail::LabelRejected{mac_id, rejected_meeting_id});
  logging::info(kContactsLabelsTarget, "reject_speaker_label: complete", {{"mac_id", mac_id}, {"rejected_meeting_id", rejected_meeting_id}});
  return {};
}

// Unlike a rejection, this leaves the label list and the status alone. The veto takes effect where
// rejected_meetings is consulted: in enrollable(), in the pending rows and in the bulk rename.
std::expected<void, std::string> mark_meeting_rejected_for_enrollment(const std::string& mac_id, const std::string& meeting_id) {
  if (auto ok = check_single_line("meeting_id", meeting_id); !ok) return ok;
  auto edited = edit_contact(mac_id, [&](Contact& c) {
    // Marking a meeting twice keeps one entry, though the document is written again.
    if (!contains(c.rejected_meetings, meeting_id)) c.rejected_meetings.push_back(meeting_id);
  });
  if (!edited) return edited;
  logging::info(kContactsLabelsTarget, "mark_meeting_rejected_for_enrollment: persisted", {{"mac_id", mac_id}, {"meeting_id", meeting_id}});
  return {};
}

// ---- voiceprint enrolment ----

std::expected<void, std::string> spawn_voiceprint_enroll(const std::optional<std::string>& mac_id) {
  // With no id the child is started for all contacts that lack a voiceprint, through
  // "--all-missing". An id is checked before any file is opened.
  if (mac_id)
    if (auto ok = check_mac_id(*mac_id); !ok) return ok;
  const std::string home = home_folder();
  if (home.empty()) return std::unexpected(std::string("home dir not resolvable"));
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string(::storage::sidecars::kMordaneNotFound));
  const fsys::path dir = fsys::path(home) / "Library" / "Logs" / "quorvane";
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create log dir {}: {}", dir.string(), ec.message()));
  const fsys::path log = dir / "voiceprint-enroll.log";
  // Append mode lets several children write to the same log without overwriting one another.
  // Close-on-exec keeps this descriptor out of unrelated processes started meanwhile.
  const int out = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (out < 0) return std::unexpected(fmt::format("open voiceprint-enroll.log: {}", std::strerror(errno)));
  // The child gets separate descriptors for output and errors, both on the same log. A plain dup
  // would clear the close-on-exec flag on the copy, so fcntl is used.
  const int err = ::fcntl(out, F_DUPFD_CLOEXEC, 0);
  if (err < 0) {
    // The message is saved first because the close that follows can change errno.
    const std::string e = std::strerror(errno);
    ::close(out);
    return std::unexpected(fmt::format("clone log fd: {}", e));
  }
  // Id and option are joined into one word. Even an id spelled "--all-missing" arrives as
  // "--mac-id=--all-missing" and stays a value.
  std::vector<std::string> args{"voiceprint-enroll", mac_id ? "--mac-id=" + *mac_id : std::string("--all-missing")};
  storage::sidecars::MordaneRun run{.args = std::move(args), .program = *mordane};
  run.env.emplace_back("MORDANE_LOG", "info");
  run.env.push_back(storage::sidecars::meeting_root_env());
  // The child is told which contacts folder this process uses, so both work on the same one.
  run.env.emplace_back("QUORVANE_CONTACTS_ROOT", contacts_root().string());
  run.own_session = true;
  // Both descriptors are closed right after the start, whether it worked or not, and the result is
  // looked at only afterwards. That way the failure path leaks neither.
  auto child = storage::sidecars::start_mordane_process(run, out, err);
  ::close(out);
  ::close(err);
  if (!child) return std::unexpected(fmt::format("spawn mordane voiceprint-enroll: {}", child.error().text));
  // The pid is read now because the process object is moved into the waiter thread below.
  const auto pid = static_cast<std::int64_t>(child->pid());
  logging::info(kContactsLabelsTarget, "voiceprint-enroll: spawned", {{"pid", pid}, {"mac_id", mac_id.value_or("--all-missing")}});
  // Its status is never looked at; a waiter only keeps it from lingering as a zombie.
  std::thread([p = std::move(*child)]() mutable { p.reap(); }).detach();
  return {};
}

}  // namespace commands::contacts
