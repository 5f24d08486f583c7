// The contacts document (`contacts/contacts.md` beside the meetings root): where it lies, its
// reader, the contact rows of the front end and the `get_contacts` command; and the UTC stamp the
// contacts code writes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace commands::contacts {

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
