/*
 * Turns a finished meeting into the short texts shown on the device, and makes the names and paths
 * that captures and cached files use. A meeting folder is read into a text and a duration; the
 * text is cut to three short lines, the duration becomes a status line, and both fit into one
 * state object. Cache paths grow from a single root, and a remote name, capture id or digest is
 * checked before it is joined to a folder. Failures come back as text in the expected result, and
 * nothing is remembered between calls.
 */
#include "commands/vessik/vessik.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "q9lib/names.h"
#include "storage/meetings.h"
#include "storage/q9_source.h"
#include "text/ascii.h"
#include "text/civil_time.h"
#include "text/text.h"
#include "text/hex.h"

namespace commands::vessik {
namespace fsys = std::filesystem;

namespace {

// Lines split at LF, a CR before the LF belonging to the ending; no line after a final LF.
std::vector<std::string_view> vessik_lines_of(std::string_view text) {
  // The views point into the caller's buffer, which must outlive them. "a\r\n\nb" gives "a", ""
  // and "b"; empty text gives no lines.
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t lf = text.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : lf - pos);
    // Only a CR followed by LF is dropped: a CR at the very end of unterminated text stays part of
    // the line.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    pos = last ? text.size() : lf + 1;
  }
  return out;
}

std::expected<std::string, std::string> vessik_read_utf8(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  if (!text::valid_utf8(*bytes)) return std::unexpected(fmt::format("read {}: stream did not contain valid UTF-8", path.string()));
  return std::move(*bytes);
}

// Accepts one optional plus sign and then decimal digits only; a minus sign, a fraction or inner
// spaces give nullopt.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Ten digits reach at most 9999999999, so the 64-bit sum below cannot overflow. Leading zeros
  // count towards the ten.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too many: 4294967295 passes and 4294967296 is refused, not wrapped.
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

using text::first_chars;

std::string strip_dashes(std::string_view s) {
  const std::size_t a = s.find_first_not_of('-');
  // A string of nothing but hyphens, or an empty one, has to leave here, because substr throws
  // when it starts at npos.
  if (a == std::string_view::npos) return {};
  return std::string(s.substr(a, s.find_last_not_of('-') - a + 1));
}

}  // namespace

// ---- meeting outcome ----

std::expected<MeetingOutcome, std::string> read_meeting_outcome(const fsys::path& folder) {
  // meta.md is required even when summary.md supplies the text, because the duration is read from
  // nowhere else.
  auto meta = vessik_read_utf8(folder / "meta.md");
  if (!meta) return std::unexpected(meta.error());
  MeetingOutcome out;
  out.duration_seconds = parse_duration_seconds(*meta);
  std::error_code ec;
  const fsys::path summary = folder / "summary.md";
  // A missing summary, or one whose status cannot be read, falls through to the body of meta.md. A
  // summary that is there but unreadable fails the whole call instead of falling back.
  if (fsys::is_regular_file(summary, ec)) {
    auto text = vessik_read_utf8(summary);
    if (!text) return std::unexpected(text.error());
    out.text = std::move(*text);
    return out;
  }
  const auto lines = vessik_lines_of(*meta);
  std::size_t first_body = 0;
  if (!lines.empty() && text::trim(lines[0]) == "---") {
    first_body = lines.size();  // never closed: no body
    for (std::size_t i = 1; i < lines.size(); ++i)
      if (text::trim(lines[i]) == "---") {
        first_body = i + 1;
        break;
      }
  }
  // Lines are joined again with a bare LF, so CRLF endings are normalised and the last line gains
  // a newline if it had none.
  for (std::size_t i = first_body; i < lines.size(); ++i) {
    out.text.append(lines[i]);
    out.text.push_back('\n');
  }
  return out;
}

std::expected<MeetingOutcome, std::string> read_meeting_outcome_for(std::string_view meeting_id) {
  // The check has to come before the join: operator/ drops the left side when the right side is an
  // absolute path, and ".." would climb out of the root.
  if (auto ok = fs::check_component(meeting_id); !ok) return std::unexpected("meeting id: " + ok.error());
  return read_meeting_outcome(storage::meetings::meeting_root() / std::string(meeting_id));
}

// Looser than the body search in read_meeting_outcome: the opening "---" may come after other
// lines, and the closing one may be absent. A key outside the fences is ignored.
std::optional<std::uint32_t> parse_duration_seconds(std::string_view meta_md) {
  bool open = false;
  for (std::string_view raw : vessik_lines_of(meta_md)) {
    const std::string line = text::trim(raw);
    if (line == "---") {
      if (open) return std::nullopt;
      open = true;
      continue;
    }
    if (!open) continue;
    constexpr std::string_view key = "duration_seconds:";
    // The first line with the key decides. If its value does not parse, the result is nullopt and
    // later lines are not tried.
    if (line.starts_with(key)) return parse_u32(text::trim(std::string_view(line).substr(key.size())));
  }
  return std::nullopt;
}

// Slots without a usable line stay empty strings, so callers can index all three.
std::array<std::string, 3> split_outcome_lines(std::string_view outcome) {
  std::array<std::string, 3> out;
  std::size_t taken = 0;
  for (std::string_view raw : vessik_lines_of(outcome)) {
    if (taken == 3) break;
    std::string line = text::trim(raw);
    // Blank lines and lines that start with '#' take up no slot.
    if (line.empty() || line.front() == '#') continue;
    std::string_view rest = line;
    // The bullet goes before the number, so "- 1. Call back" loses both and becomes "Call back".
    // One bullet is removed at most.
    if (rest.size() >= 2 && (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ "))) rest.remove_prefix(2);
    // Only digits before the first ". " count as numbering: "12. Ship" becomes "Ship", while "v2.
    // Ship" is kept whole. A line such as "2024. Budget" loses its number too.
    if (const std::size_t dot = rest.find(". "); dot != std::string_view::npos && dot > 0 &&
                                                 rest.substr(0, dot).find_first_not_of("0123456789") == std::string_view::npos)
      rest.remove_prefix(dot + 2);
    out[taken++] = first_chars(rest, 48);
  }
  return out;
}

std::string build_sidecar_markdown(std::string_view meeting_id, std::string_view outcome) {
  std::string doc = fmt::format("# Quorvane outcome\n\nMeeting: `{}`\n\n---\n\n", meeting_id);
  doc += text::trim_end(outcome);
  // The fixed heading means back() has a character to look at even for an empty outcome; the
  // heading then already ends in a newline and none is added.
  if (doc.back() != '\n') doc.push_back('\n');
  return doc;
}

// The tail of the slug is kept, not its start. Hyphens are stripped before the cut, so the result
// can begin with one: "ab-12345678901" gives "-12345678901".
std::string short_id_from_meeting(std::string_view meeting_id) {
  const std::string slug = strip_dashes(slugify_ascii(meeting_id));
  if (slug.empty()) return "note";
  return slug.size() <= 12 ? slug : slug.substr(slug.size() - 12);
}

// Four digest bytes make eight hex digits, so the name is ten characters long and the same for the
// same id. With 32 bits, two ids can in principle share a name.
std::string ref_name_for_meeting(std::string_view meeting_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(meeting_id.data(), meeting_id.size(), digest, &len, EVP_sha256(), nullptr);
  return "m_" + util::hex_encode(std::span<const std::uint8_t>(digest, 4));
}

// ---- device state record ----

namespace {

std::string mode_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kModes.size(); ++i) {
    if (i) out += ", ";
    out += text::quote_debug(kModes[i]);
  }
  return out + "]";
}

// Expects a value that is_number() has already accepted, since the default branch reads it as a
// float.
std::int64_t vessik_percent(const json::Value& v) {
  switch (v.kind()) {
    // The comparison is made on the unsigned value; casting first would turn very large numbers
    // negative.
    case json::Kind::UInt: return v.as_uint() > 100 ? 100 : static_cast<std::int64_t>(v.as_uint());
    case json::Kind::Int: return 0;  // the reader keeps only negative integers signed
    default: {
      const double r = std::round(v.as_float());  // halves away from zero
      // Limits are applied before the cast, so 1e300 becomes 100 without being converted. 99.5
      // rounds to 100 and 0.4 to 0.
      return r <= 0 ? 0 : r >= 100 ? 100 : static_cast<std::int64_t>(r);
    }
  }
}

}  // namespace

// Works on its own copy of the record and stops at the first bad key. An absent key is no error,
// so a partial update such as sync_pct alone passes.
std::expected<json::Object, std::string> sanitize_vessik_state(json::Object state) {
  // Returns the first entry with the key. The pointer stays good because values are replaced in
  // place and no entry is added or removed.
  auto find = [&](std::string_view key) -> json::Value* {
    for (auto& [k, v] : state)
      if (k == key) return &v;
    return nullptr;
  };
  if (const json::Value* mode = find("mode")) {
    if (!mode->is_string()) return std::unexpected("vessik_state.mode must be a string, got " + json::write(*mode));
    bool known = false;
    for (auto m : kModes) known = known || m == mode->as_string();
    if (!known)
      return std::unexpected("vessik_state.mode " + text::quote_debug(mode->as_string()) + " not in " + mode_list());
  }
  for (std::string_view key : {"battery_pct", "sync_pct"}) {
    json::Value* v = find(key);
    if (v == nullptr) continue;
    if (!v->is_number()) return std::unexpected(fmt::format("vessik_state.{} must be a number, got {}", key, json::write(*v)));
    *v = json::Value(vessik_percent(*v));
  }
  return state;
}

std::string quiet_standby_line(std::optional<std::uint32_t> duration_seconds) {
  const std::uint32_t s = duration_seconds.value_or(0);
  // Left-over seconds are dropped, not rounded: 3720 s gives 1 H 2 M, and 59 s gives 0 M.
  const std::uint32_t h = s / 3600, m = (s / 60) % 60;
  return s >= 3600 ? fmt::format("ROOM / {} H {} M / SYNCED", h, m) : fmt::format("ROOM / {} M / SYNCED", m);
}

// The keys outcome1 to outcome3 are present even when a line is empty.
json::Object build_vessik_state_for_completed_meeting(const std::array<std::string, 3>& lines, std::string_view standby_quiet) {
  return json::Object{{"mode", json::Value("standby")},     {"outcome1", json::Value(lines[0])},
                      {"outcome2", json::Value(lines[1])},  {"outcome3", json::Value(lines[2])},
                      {"standby_quiet", json::Value(standby_quiet)}, {"sync_pct", json::Value(100)}};
}

// ---- cache folders, capture ids, names ----

std::expected<fsys::path, std::string> cache_root() {
  // The system's home, not the app's own override: caches belong to the account. The home
  // lookup stands in "." when it finds none, which is no place for caches.
  if (storage::meetings::home_dir() == fsys::path(".")) return std::unexpected(std::string("home dir not resolvable"));
  return storage::q9_source::caches_root();
}

std::expected<fsys::path, std::string> vessik_caches_dir() {
  auto root = cache_root();
  if (!root) return root;
  // Stepping up from the root makes this folder a sibling of the app's cache folder, not a child
  // of it.
  return root->parent_path() / "quorvane-vessik";
}

std::expected<fsys::path, std::string> q9_cache_dir() {
  auto root = cache_root();
  if (!root) return root;
  return *root / "q9";
}

std::expected<fsys::path, std::string> q9_captures_dir() {
  auto root = cache_root();
  if (!root) return root;
  return *root / "q9-captures";
}

std::expected<fsys::path, std::string> q9_cache_path(std::string_view remote_name) {
  // The device's rule keeps out "..", absolute paths and hidden segments, so the name stays
  // inside the cache folder.
  if (!q9lib::is_valid_remote_name(remote_name)) return std::unexpected(std::string("invalid Q9 file name"));
  auto dir = q9_cache_dir();
  if (!dir) return dir;
  return *dir / std::string(remote_name);
}

bool is_capture_id(std::string_view id) {
  // YYYY…MMDDTHHMMSSZ-xxxxxx: a year of at least four digits.
  if (id.size() < 23) return false;
  // The part from 'T' on has a fixed 15 characters, so it is located from the end and a longer
  // year just moves it right. "20240102T030405Z-00ab3f" has 23 characters, which puts 'T' at index
  // 8.
  const std::size_t t = id.size() - 15;  // position of 'T'
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
      if (id[i] < '0' || id[i] > '9') return false;
    return true;
  };
  // Checks shape only: month 99 or hour 77 would pass.
  if (!digits(0, t) || id[t] != 'T' || !digits(t + 1, 6) || id[t + 7] != 'Z' || id[t + 8] != '-') return false;
  for (char c : id.substr(t + 9))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::expected<fsys::path, std::string> capture_audio_path(std::string_view capture_id) {
  // An accepted id holds no dot or slash, so it can name just one file directly in the captures
  // folder.
  if (!is_capture_id(capture_id)) return std::unexpected(fmt::format("invalid capture id: {}", capture_id));
  auto dir = q9_captures_dir();
  if (!dir) return dir;
  return *dir / (std::string(capture_id) + ".opus");
}

std::expected<fsys::path, std::string> capture_copy_path(std::string_view sha256_hex) {
  // Upper-case hex is refused, so a digest has a single spelling and therefore a single path.
  if (sha256_hex.size() != 64 || sha256_hex.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::unexpected(std::string("invalid capture digest"));
  auto dir = q9_cache_dir();
  if (!dir) return dir;
  return *dir / (std::string(sha256_hex) + ".opus");
}

CivilUtc civil_utc_from_unix_secs(std::uint64_t seconds) {
  CivilUtc c;
  // For example, 90061 s is 1 day and 3661 s, which gives 1970-01-02T01:01:01Z.
  const std::uint64_t days = seconds / 86400, t = seconds % 86400;
  c.hour = static_cast<std::uint32_t>(t / 3600);
  c.minute = static_cast<std::uint32_t>(t % 3600 / 60);
  c.second = static_cast<std::uint32_t>(t % 60);
  // At most 2^64 / 86400 days, well inside the signed count.
  const civil::Date date = civil::civil_from_days(static_cast<std::int64_t>(days));
  c.day = date.day;
  c.month = date.month;
  c.year = static_cast<std::uint64_t>(date.year);
  return c;
}

std::string format_civil_utc(const CivilUtc& t) {
  // The year's width of 4 is a minimum; year 10000 prints with five digits.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// The date and time come from `first`, the suffix from `second`. A reading before 1970 counts as
// zero, so the unsigned values never wrap.
std::string vessik_capture_id_at(std::chrono::system_clock::time_point first, std::chrono::system_clock::time_point second) {
  using namespace std::chrono;
  const auto s1 = first.time_since_epoch();
  const std::uint64_t secs = s1.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<seconds>(s1).count());
  const auto s2 = second.time_since_epoch();
  const std::uint64_t nanos =
      s2.count() < 0 ? 0 : static_cast<std::uint64_t>(duration_cast<nanoseconds>(s2 - duration_cast<seconds>(s2)).count());
  const CivilUtc c = civil_utc_from_unix_secs(secs);
  // Only the low 24 bits of the nanoseconds are kept, to fit six hex digits: 999999999 is 3b9ac9ff
  // and gives 9ac9ff. The suffix repeats about every 16.8 ms, so an id alone does not promise
  // uniqueness. The padding and lower case match what is_capture_id accepts.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z-{:06x}", c.year, c.month, c.day, c.hour, c.minute, c.second,
                     nanos & 0xFFFFFF);
}

std::string vessik_capture_id() {
  const auto first = std::chrono::system_clock::now();
  return vessik_capture_id_at(first, std::chrono::system_clock::now());
}

// A run at either end also leaves a hyphen, so "Q3 - Plan!" gives "q3-plan-"; callers that need
// clean ends pass the result through strip_dashes.
std::string slugify_ascii(std::string_view text) {
  std::string out;
  bool in_run = false;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      out.push_back(text::ascii_lower(static_cast<char>(c)));
      in_run = false;
    } else if (!in_run) {
      // Every byte of a non-ASCII character falls in the same run, so it gives one hyphen.
      out.push_back('-');
      in_run = true;
    }
  }
  return out;
}

std::string vessik_remote_name(std::string_view kind, std::string_view title, std::string_view extension) {
  // An unknown kind is not an error; it is treated as "rec".
  const std::string_view k = kind == "note" || kind == "rec" ? kind : "rec";
  while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
  const std::string ext = text::ascii_lower(extension);
  // The 2 stands for the hyphen and the dot: "rec" with "opus" leaves 31 - 9 = 22 bytes. The sum
  // is signed so that a long extension goes below zero and is raised to 1, where an unsigned one
  // would wrap; the name then exceeds 31 bytes.
  const long room = 31 - static_cast<long>(ext.size() + k.size() + 2);
  const std::size_t budget = static_cast<std::size_t>(std::max<long>(room, 1));
  // The cut comes before the strip, so a slug cut right after a hyphen does not end in one.
  std::string slug = strip_dashes(slugify_ascii(title).substr(0, budget));
  // Titles without an ASCII letter or digit end up here.
  if (slug.empty()) slug = "x";
  return fmt::format("{}-{}.{}", k, slug, ext);
}

// ---- payloads ----

std::string serialize_ota_progress(const VessikOtaProgress& p) { return json::to_text(p); }
// The keys are those listed in the Record specialisation in the header, so a new struct member
// needs an entry there as well.
std::string serialize_device_entry(const VessikDeviceEntry& e) { return json::to_text(e); }

}  // namespace commands::vessik
