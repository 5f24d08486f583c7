// What the Vessik commands share: the outcome pushed back to the Q9 after a meeting is processed,
// the device's state record, the Mac-side cache folders, capture ids, device file names and the
// small payloads sent to the front end.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.h"
#include "json/value.h"

namespace commands::vessik {

// ---- meeting outcome ----

struct MeetingOutcome {
  std::string text;  // the whole summary.md, else the body of meta.md
  std::optional<std::uint32_t> duration_seconds;
};

// "read <path>: <error>" when meta.md (or a summary.md that is a file) cannot be read as UTF-8.
std::expected<MeetingOutcome, std::string> read_meeting_outcome(const std::filesystem::path& meeting_folder);
// The same for a meeting id under the meetings root; the id must be one plain path component.
std::expected<MeetingOutcome, std::string> read_meeting_outcome_for(std::string_view meeting_id);
// `duration_seconds:` inside the front matter, as an unsigned 32-bit number.
std::optional<std::uint32_t> parse_duration_seconds(std::string_view meta_md);
// The first three usable lines, list markers and numbering removed, at most 48 characters each.
std::array<std::string, 3> split_outcome_lines(std::string_view outcome);
std::string build_sidecar_markdown(std::string_view meeting_id, std::string_view outcome);
// 1 to 12 characters of [a-z0-9-], or "note".
std::string short_id_from_meeting(std::string_view meeting_id);
// "m_" and the first 4 bytes of the id's SHA-256 in hex.
std::string ref_name_for_meeting(std::string_view meeting_id);

// ---- device state record ----

inline constexpr std::array<std::string_view, 7> kModes = {"idle", "room", "skimlet", "ear", "standby", "geomi", "sync"};

// Checks `mode` and brings `battery_pct` and `sync_pct` to whole numbers 0..100; other keys pass.
std::expected<json::Object, std::string> sanitize_vessik_state(json::Object state);
// "ROOM / 1 H 2 M / SYNCED" for a meeting of that length (none counts as 0 s).
std::string quiet_standby_line(std::optional<std::uint32_t> duration_seconds);
json::Object build_vessik_state_for_completed_meeting(const std::array<std::string, 3>& lines, std::string_view standby_quiet);

// ---- cache folders, capture ids, names ----

// <home>/Library/Caches/Quorvane, the home being the system's (HOME, else the account's).
std::expected<std::filesystem::path, std::string> cache_root();
std::expected<std::filesystem::path, std::string> q9_cache_dir();
std::expected<std::filesystem::path, std::string> q9_captures_dir();
// Where a device file's local copy lives; only names the device's rule accepts.
std::expected<std::filesystem::path, std::string> q9_cache_path(std::string_view remote_name);
// <home>/Library/Caches/quorvane-vessik, where the simulated flow keeps its downloads
// ("q9-downloads"), reads mirror copies ("q9-recordings") and keeps the audio it imported.
std::expected<std::filesystem::path, std::string> vessik_caches_dir();
// <q9-captures>/<capture id>.opus; only well-formed capture ids.
std::expected<std::filesystem::path, std::string> capture_audio_path(std::string_view capture_id);
// <q9>/<sha-256 hex>.opus, the content-addressed copy of a finished capture.
std::expected<std::filesystem::path, std::string> capture_copy_path(std::string_view sha256_hex);

struct CivilUtc {
  std::uint64_t year = 1970;
  std::uint32_t month = 1, day = 1, hour = 0, minute = 0, second = 0;
  friend bool operator==(const CivilUtc&, const CivilUtc&) = default;
};
CivilUtc civil_utc_from_unix_secs(std::uint64_t seconds);
// YYYY-MM-DDTHH:MM:SSZ
std::string format_civil_utc(const CivilUtc& t);
// YYYYMMDDTHHMMSSZ-xxxxxx from the clock (two readings: the second, then the sub-second part).
std::string vessik_capture_id();
std::string vessik_capture_id_at(std::chrono::system_clock::time_point first, std::chrono::system_clock::time_point second);
bool is_capture_id(std::string_view id);

std::string slugify_ascii(std::string_view text);
// kind-slug.ext in at most 31 bytes when kind and extension leave room; kind is note or rec.
std::string vessik_remote_name(std::string_view kind, std::string_view title, std::string_view extension);

// ---- payloads ----

struct VessikOtaProgress {
  std::string path;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};
struct VessikDeviceEntry {
  std::string device_id;
  std::string name;
  std::optional<std::int16_t> rssi;
  bool connected = false;
};
// What a recording brought in from the device became.
struct VessikIngestOutcome {
  std::string meeting_id;
  std::string q9_remote_name;
  std::vector<std::string> summary_lines;
};
std::string serialize_ota_progress(const VessikOtaProgress& p);
std::string serialize_device_entry(const VessikDeviceEntry& e);

}  // namespace commands::vessik

template <>
struct json::Record<commands::vessik::VessikOtaProgress> {
  using T = commands::vessik::VessikOtaProgress;
  static constexpr std::string_view name = "VessikOtaProgress";
  static constexpr auto fields =
      std::tuple{json::required("path", &T::path), json::required("done", &T::done), json::required("total", &T::total)};
};

template <>
struct json::Record<commands::vessik::VessikDeviceEntry> {
  using T = commands::vessik::VessikDeviceEntry;
  static constexpr std::string_view name = "VessikDeviceEntry";
  static constexpr auto fields = std::tuple{json::required("device_id", &T::device_id), json::required("name", &T::name),
                                            json::optional("rssi", &T::rssi), json::required("connected", &T::connected)};
};

template <>
struct json::Record<commands::vessik::VessikIngestOutcome> {
  using T = commands::vessik::VessikIngestOutcome;
  static constexpr std::string_view name = "VessikIngestOutcome";
  static constexpr auto fields = std::tuple{json::required("meeting_id", &T::meeting_id),
                                            json::required("q9_remote_name", &T::q9_remote_name),
                                            json::required("summary_lines", &T::summary_lines)};
};
