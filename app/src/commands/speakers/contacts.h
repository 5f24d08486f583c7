// The contacts document (`contacts/contacts.md` beside the meetings root): where it lies, its
// reader, the contact rows of the front end and the `get_contacts` command; and the UTC stamp the
// contacts code writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "types/meeting_meta.h"

namespace shell {
class AppHandle;
}

namespace commands::contacts {

// The rest of `line` after `prefix`, trimmed; none when the line does not start with it.
std::optional<std::string> after(const std::string& line, std::string_view prefix);

struct Contact {
  std::string mac_id;
  std::string full_name;
  std::optional<std::string> email;
  std::string label_status = "none";
  std::vector<std::string> label_meetings;
  std::optional<std::string> label_confirmed_speaker;
  std::optional<std::string> label_confirmed_at;
  std::optional<std::uint32_t> color_slot;
  std::vector<std::string> rejected_meetings;
  bool operator==(const Contact&) const = default;
};

// QUORVANE_CONTACTS_ROOT when set (to anything), else the meetings root's parent (the root itself
// when it has none).
std::filesystem::path contacts_root();
std::filesystem::path contacts_md_path();

// A missing document gives no contacts; an unreadable one "read contacts.md: <error>". Keyed by
// mac_id; a contact needs a heading and a mac_id line to count.
std::expected<std::map<std::string, Contact>, std::string> read_contacts(const std::filesystem::path& path);

// Trimmed; the inside of a pair of double quotes around it (escapes are not interpreted).
std::string unquote_yaml_scalar(std::string_view text);
// `["a", "b"]`, `[a, b]` and `a, b` all give a, b; empty pieces are dropped.
std::vector<std::string> parse_inline_list(std::string_view text);

// The value of the "audio_hash:" line of the meeting folder's meta.md (trimmed, unquoted); none
// when the file or the line is missing.
std::optional<std::string> read_audio_hash(const std::filesystem::path& meeting_folder);

// Prunes one contact's label meetings before they are counted: a meeting stays when its folder
// exists, it has audio, and its recording was not already kept for this contact.
struct LabelMeetingFilter {
  std::filesystem::path meetings_root;
  std::string contact;
  std::vector<std::string> seen_hashes;  // starts empty for every contact
};
bool keep_enrollable_label_meeting(LabelMeetingFilter& filter, const std::string& meeting_id);

// The contacts sorted by full_name byte by byte, stable.
std::expected<std::vector<Contact>, std::string> get_contacts();

// ---- the documents of the contacts folder ----

struct ProposedContact {
  std::string name;
  std::vector<std::string> meetings;
  std::string first_seen;
  std::string status = "proposed";
  bool operator==(const ProposedContact&) const = default;
};

std::filesystem::path proposed_md_path();
std::filesystem::path merge_dismissed_md_path();
// <meetings root's parent>/contacts/.pending_events.jsonl (never the contacts-root override: the
// idle rebuild drains it there).
std::filesystem::path pending_events_journal_path();

// Every command that reads, changes and rewrites one of the documents holds its lock from the
// read to the write, so two commands never drop each other's change. One mutex per path.
std::unique_lock<std::mutex> lock_document(const std::filesystem::path& path);

// A missing document gives no entries; an unreadable one "read proposed.md: <error>".
std::expected<std::vector<ProposedContact>, std::string> read_proposed(const std::filesystem::path& path);
// The value of the first line that begins "synced_at: ", unquoted; none without one.
std::optional<std::string> read_synced_at(const std::filesystem::path& path);
// The documents as the writers lay them out; values are written as they are.
std::string render_contacts_md(const std::vector<Contact>& contacts, std::string_view synced_at);
std::string render_proposed_md(const std::vector<ProposedContact>& entries);

// The one way a changed contact map reaches contacts.md: synced_at kept (now when there is none),
// sorted by full_name, written atomically. The caller holds lock_document(contacts_md_path()).
// Errors: "create contacts.md parent: {}", "atomic write contacts.md: {}".
std::expected<void, std::string> rewrite_contacts_md(const std::map<std::string, Contact>& contacts);

// Gives the contact the smallest colour slot no contact holds; false when it has one already or
// is not in the map.
bool assign_color_slot(std::map<std::string, Contact>& contacts, const std::string& mac_id);

// Names and ids are written into line-based documents unescaped: a line feed, carriage return
// or NUL in one would add lines of its own. Refused at the command boundary:
// "<what> must not contain control characters: <quoted value>".
std::expected<void, std::string> check_single_line(std::string_view what, std::string_view value);

// ---- JSON rows ----

struct MergeSuggestion {
  std::string keep_mac_id;
  std::string keep_name;
  std::uint64_t keep_meeting_count = 0;
  std::string drop_mac_id;
  std::string drop_name;
  std::uint64_t drop_meeting_count = 0;
  std::string reason;
  bool operator==(const MergeSuggestion&) const = default;
};

std::string serialize_contact(const Contact& c);
std::string serialize_merge_suggestion(const MergeSuggestion& m);
std::string serialize_proposed_contact(const ProposedContact& p);

// ---- merge suggestions ----

// "## " headings of merge-dismissed.md, in document order; unreadable: none.
std::vector<std::string> read_dismissed_merges(const std::filesystem::path& path);
std::expected<std::vector<MergeSuggestion>, std::string> find_merge_suggestions();
std::expected<void, std::string> dismiss_merge_suggestion(const std::string& a_mac_id, const std::string& b_mac_id);

// ---- speaker matching ----

// "SPEAKER_NN" for an id "spk_<u32>" (an optional "+" before the digits); none otherwise.
std::optional<std::string> speaker_label_for_id(std::string_view spk_id);
// Speaker 2, SPEAKER_00, speaker12: names diarization makes up, not people.
bool is_generic_speaker_placeholder(std::string_view name);
std::optional<std::string> match_speaker_from_rename(const std::vector<types::SpeakerMeta>& speakers,
                                                     std::string_view full_name, std::string_view first_word);
std::optional<std::string> match_speaker_from_contacts(const types::MeetingMeta& meta, std::string_view full_name);

struct LoadedMeeting {
  types::MeetingMeta meta;
  std::string sort_key;  // date "T" start_time
};
std::optional<LoadedMeeting> load_meeting_for_confidence(const std::filesystem::path& meetings_root,
                                                         const std::string& meeting_id);
struct ContactConfidence {
  std::optional<std::string> confidence;
  std::optional<std::string> match_source;
  bool operator==(const ContactConfidence&) const = default;
};
ContactConfidence resolve_contact_confidence(std::string_view contact_name, const std::vector<std::string>& label_meetings,
                                             const std::filesystem::path& meetings_root);

struct SpeakerMeetingMatch {
  std::string meeting_id;
  std::string speaker_label;
  std::string date;
  std::string match_source;
  bool operator==(const SpeakerMeetingMatch&) const = default;
};
std::expected<std::vector<SpeakerMeetingMatch>, std::string> find_candidate_meetings(
    const std::string& contact_name, const std::vector<std::string>& exclude_meeting_ids);
std::expected<void, std::string> reevaluate_skipped_meeting(const std::string& meeting_id, const std::string& contact_name);

// ---- label evidence ----

// "local:" and the name's slug (lower-cased; every character but a letter or digit a "-";
// dashes at the ends removed; "anon" when nothing is left).
std::string local_contact_id(std::string_view name);
// Counts the meeting as evidence that the person of `new_name` speaks in it; true when this call
// made the contact pending confirmation (a journal line then waits for the idle rebuild).
std::expected<bool, std::string> accumulate_label_meeting_from_rename(const std::string& new_name,
                                                                      const std::string& meeting_id);

// ---- label states, confirmation and merges ----

struct PendingLabel {
  std::string mac_id;
  std::string contact_name;
  std::optional<std::string> email;
  std::vector<std::string> meeting_ids;
  std::string label_status;
  std::optional<std::string> confidence;
  std::optional<std::string> match_source;
  std::optional<std::uint32_t> color_slot;
  bool operator==(const PendingLabel&) const = default;
};

// Enrollable meetings a contact needs before the user is asked to confirm its label.
inline constexpr std::size_t kEnrollBar = 3;

// Promotes and demotes contacts by their enrollable label meetings, prunes what cannot serve,
// tidies colour slots and placeholders; contacts.md is rewritten only when something changed.
std::expected<std::vector<PendingLabel>, std::string> get_pending_labels();
std::expected<void, std::string> merge_contacts(const std::string& keep_mac_id, const std::string& drop_mac_id);

std::expected<void, std::string> confirm_speaker_label(const shell::AppHandle& app, const std::string& mac_id,
                                                       const std::string& confirmed_speaker_id);
std::expected<void, std::string> reject_speaker_label(const shell::AppHandle& app, const std::string& mac_id,
                                                      const std::string& rejected_meeting_id);
std::expected<void, std::string> mark_meeting_rejected_for_enrollment(const std::string& mac_id, const std::string& meeting_id);

// The speaker `from` (the confirmed speaker id) renamed to the contact's name in each of the
// contact's unrejected label meetings, by the bulk per-meeting rename; failures are logged and
// skipped.
void rename_speaker_all_meetings(const Contact& contact, const std::string& from);

// Starts `mordane voiceprint-enroll` (for one contact, or --all-missing) detached, output
// appended to ~/Library/Logs/quorvane/voiceprint-enroll.log; does not wait.
std::expected<void, std::string> spawn_voiceprint_enroll(const std::optional<std::string>& mac_id);

// ---- address-book sync and proposed contacts ----

struct ContactsSyncResult {
  std::uint32_t added = 0;
  std::uint32_t updated = 0;
  std::uint32_t archived = 0;
  std::uint32_t contact_count = 0;
  std::string synced_at;
  bool permission_denied = false;
  bool operator==(const ContactsSyncResult&) const = default;
};
std::string serialize_sync_result(const ContactsSyncResult& r);

// QUORVANE_CONTACTS_CLI; peoplix beside the executable; the development build above it; else
// /usr/local/bin/peoplix.
std::filesystem::path find_peoplix();
// The whole text of the file QUORVANE_CONTACTS_MOCK names, when it can be read.
std::optional<std::string> contacts_mock_text();
// How long a peoplix run may take: long enough for the user to answer a permission prompt.
void set_peoplix_time_limit_for_testing(std::chrono::milliseconds limit);

std::expected<ContactsSyncResult, std::string> sync_contacts();

std::expected<std::vector<ProposedContact>, std::string> get_proposed_contacts();
std::expected<std::uint32_t, std::string> get_proposed_contacts_count();
std::expected<std::string, std::string> save_proposed_contact(const shell::AppHandle& app, const std::string& name);
std::expected<void, std::string> dismiss_proposed_contact(const shell::AppHandle& app, const std::string& name);
std::expected<std::uint32_t, std::string> get_pending_label_count();
std::expected<std::uint32_t, std::string> get_attention_count();
// The address-book privacy pane, through the desktop opener; waits for the opener to end.
std::expected<void, std::string> open_system_settings_contacts();
inline constexpr std::string_view kContactsPrivacyUrl =
    "x-apple.systempreferences:com.apple.settings.PrivacySecurity.extension?Privacy_Contacts";

}  // namespace commands::contacts

namespace util {
// Now in UTC as YYYY-MM-DDTHH:MM:SSZ, whole seconds; a clock before 1970 counts as the epoch.
std::string now_utc_datetime_text();
}  // namespace util

template <>
struct json::Record<commands::contacts::Contact> {
  using R = commands::contacts::Contact;
  static constexpr std::string_view name = "Contact";
  static constexpr auto fields = std::tuple{
      json::required("mac_id", &R::mac_id),
      json::required("full_name", &R::full_name),
      json::optional("email", &R::email),
      json::required("label_status", &R::label_status),
      json::required("label_meetings", &R::label_meetings),
      json::optional("label_confirmed_speaker", &R::label_confirmed_speaker),
      json::optional("label_confirmed_at", &R::label_confirmed_at),
      json::optional("color_slot", &R::color_slot),
      json::required("rejected_meetings", &R::rejected_meetings),
  };
};

template <>
struct json::Record<commands::contacts::ProposedContact> {
  using R = commands::contacts::ProposedContact;
  static constexpr std::string_view name = "ProposedContact";
  static constexpr auto fields = std::tuple{
      json::required("name", &R::name),
      json::required("meetings", &R::meetings),
      json::required("first_seen", &R::first_seen),
      json::required("status", &R::status),
  };
};
template <>
struct json::Record<commands::contacts::MergeSuggestion> {
  using R = commands::contacts::MergeSuggestion;
  static constexpr std::string_view name = "MergeSuggestion";
  static constexpr auto fields = std::tuple{
      json::required("keep_mac_id", &R::keep_mac_id),
      json::required("keep_name", &R::keep_name),
      json::required("keep_meeting_count", &R::keep_meeting_count),
      json::required("drop_mac_id", &R::drop_mac_id),
      json::required("drop_name", &R::drop_name),
      json::required("drop_meeting_count", &R::drop_meeting_count),
      json::required("reason", &R::reason),
  };
};
template <>
struct json::Record<commands::contacts::SpeakerMeetingMatch> {
  using R = commands::contacts::SpeakerMeetingMatch;
  static constexpr std::string_view name = "SpeakerMeetingMatch";
  static constexpr auto fields = std::tuple{
      json::required("meeting_id", &R::meeting_id),
      json::required("speaker_label", &R::speaker_label),
      json::required("date", &R::date),
      json::required("match_source", &R::match_source),
  };
};
template <>
struct json::Record<commands::contacts::PendingLabel> {
  using R = commands::contacts::PendingLabel;
  static constexpr std::string_view name = "PendingLabel";
  static constexpr auto fields = std::tuple{
      json::required("mac_id", &R::mac_id),
      json::required("contact_name", &R::contact_name),
      json::optional("email", &R::email),
      json::required("meeting_ids", &R::meeting_ids),
      json::required("label_status", &R::label_status),
      json::optional("confidence", &R::confidence),
      json::optional("match_source", &R::match_source),
      json::optional("color_slot", &R::color_slot),
  };
};
template <>
struct json::Record<commands::contacts::ContactsSyncResult> {
  using R = commands::contacts::ContactsSyncResult;
  static constexpr std::string_view name = "ContactsSyncResult";
  static constexpr auto fields = std::tuple{
      json::required("added", &R::added),
      json::required("updated", &R::updated),
      json::required("archived", &R::archived),
      json::required("contact_count", &R::contact_count),
      json::required("synced_at", &R::synced_at),
      json::required("permission_denied", &R::permission_denied),
  };
};
