/*
 * Takes a file pulled from the recorder into the library, as a meeting folder with the raw file,
 * an "audio." link and meta.md, or hands it to the whisper staging. An import can first write a
 * pending stub, then pull into a temporary file and stage it under the id the stub step returned.
 * No index is kept here: the lookups match folder names built from time, short serial and slug, so
 * changing how slugs or short serials are made would make earlier imports look new. A failed
 * import leaves a meta.md that a later try recognises and takes over.
 */
#include "k7/daemon_staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <utf8proc.h>

#include "fs/fs.h"
#include "fs/umask.h"
#include "json/value.h"
#include "json/writer.h"
#include "k7/recorder_audio.h"
#include "k7/voice_mark.h"
#include "k7/whisper_staging.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "storage/meetings.h"
#include "storage/waveform.h"
#include "storage/whispers.h"
#include "text/text.h"
#include "yaml/writer.h"

namespace k7::daemon {
namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kDaemonStagingTarget = "quorvane::k7::daemon";
// Highest "-<n>" that is tried. The first clash gives "-2", so a base name has the plain form and
// the suffixes 2 to 1000 before claiming fails.
constexpr int MAX_ID_SUFFIX = 1000;

// Letters and numbers of every script count, but combining marks do not. An accent stored as a
// separate code point is therefore a separator: "cafe" + U+0301 + "s" becomes the slug "cafe-s",
// while a precomposed é stays inside the word.
bool is_alphanumeric(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// Each character of valid UTF-8 text as it goes into a slug: its lower-cased ASCII letter or
// digit, an alphanumeric character's own bytes, or empty for a separator. None for invalid text.
std::optional<std::vector<std::string>> slug_pieces(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // A negative length means malformed UTF-8. Stopping at zero as well guarantees that the index
    // moves forward on each turn of the loop.
    if (n <= 0) return std::nullopt;
    if (cp < 0x80) {
      const char a = static_cast<char>(cp);
      if (a >= 'A' && a <= 'Z') out.emplace_back(1, static_cast<char>(a - 'A' + 'a'));
      else if ((a >= '0' && a <= '9') || (a >= 'a' && a <= 'z')) out.emplace_back(1, a);
      else out.emplace_back();
    } else {
      // Characters outside ASCII keep their case, because just A-Z is folded above. "Über" and
      // "über" therefore give different slugs and different library keys.
      out.emplace_back(is_alphanumeric(cp) ? std::string(s.substr(i, static_cast<std::size_t>(n))) : std::string());
    }
    i += static_cast<std::size_t>(n);
  }
  return out;
}

std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// The extension as path rules give it: none for a name whose only dot leads.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::string_view last = last_component(name);
  const auto dot = last.rfind('.');
  // A leading dot does not start an extension, so ".hda" has none. A trailing dot does: "memo."
  // yields an empty extension, which is not the same as none.
  if (last == ".." || dot == std::string_view::npos || dot == 0) return std::nullopt;
  return last.substr(dot + 1);
}

std::string staging_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One YAML scalar on one line: the Part's double-quoted form for ordinary text, the string rule
// for text that a double-quoted scalar would not hold as is.
std::string one_line_scalar(std::string_view raw) {
  // Line breaks are dropped, not replaced by a space, so "a\nb" becomes "ab". A break left in
  // would end the front matter line and let the rest be read as another key.
  std::string s;
  for (char c : raw)
    if (c != '\n' && c != '\r') s.push_back(c);
  bool ordinary = text::valid_utf8(s);
  for (unsigned char c : s)
    if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f) ordinary = false;
  if (ordinary) return "\"" + s + "\"";
  // A quote, backslash, control character (a tab too) or invalid UTF-8 leads here. Trailing
  // newlines are stripped because the callers add their own line end.
  std::string y = yaml::display_name_to_string(s);
  while (!y.empty() && y.back() == '\n') y.pop_back();
  return y;
}

std::string body_line(std::string_view raw) {
  std::string s;
  for (char c : raw)
    if (c != '\n' && c != '\r') s.push_back(c);
  return s;
}

// The library key: "<short serial>-<slug>", or the slug alone.
std::string library_key(std::string_view slug_text, std::string_view serial) {
  // For serial "K7-00AB12CD" and slug "team-sync" the key is "ab12cd-team-sync". A serial without
  // usable characters leaves the slug alone, with no leading dash.
  const std::string short_serial = serial_short(serial);
  return short_serial.empty() ? std::string(slug_text) : short_serial + "-" + std::string(slug_text);
}

// A folder name of this recorder file: "mtg-k7-…<key>", or "…<key>-<n>" for a suffixed id.
bool names_recorder_file(std::string_view name, std::string_view key) {
  // Looser than is_recorder_file_id: the time part is not checked and the key need only end the
  // name. A folder made for "note 2" also matches the key of "note", because "-2" reads as a
  // suffix, so a caller needs a second test before it trusts a match.
  if (!name.starts_with("mtg-k7-")) return false;
  if (name.ends_with(key)) return true;
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos || dash + 1 == name.size()) return false;
  for (char c : name.substr(dash + 1))
    if (c < '0' || c > '9') return false;
  return name.substr(0, dash).ends_with(key);
}

bool exists_no_follow(const fsys::path& p) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symlink counts as existing. A
  // status that cannot be read counts as absent.
  return fsys::symlink_status(p, ec).type() != fsys::file_type::not_found && !ec;
}

void remove_quietly(const fsys::path& p) {
  std::error_code ec;
  fsys::remove(p, ec);
}

// Creates root/<id>, or root/<id>-<n> when that name is taken. Returns the id used.
std::expected<std::string, std::string> claim_meeting_folder(const fsys::path& root, std::string_view base) {
  std::string id(base);
  for (int n = 2;; ++n) {
    const fsys::path folder = root / id;
    std::error_code ec;
    // An existing directory makes this return false without an error, which is what moves the loop
    // to the next suffix. Creating and testing in one call means two imports cannot claim the same
    // folder. The root must already exist, since parents are not created.
    if (fsys::create_directory(folder, ec)) return id;
    if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", folder.string(), ec.message()));
    if (n > MAX_ID_SUFFIX) return std::unexpected(fmt::format("create meeting dir {}: every suffix is taken", folder.string()));
    id = fmt::format("{}-{}", base, n);
  }
}

std::tm now_local(const Context& ctx) { return local_time(ctx.clock().system_now()); }

// "mtg-k7-YYYYMMDD-HHMM-<key>" or that with "-<n>": a meeting id made for this recorder file.
bool is_recorder_file_id(std::string_view name, std::string_view key) {
  if (!name.starts_with("mtg-k7-")) return false;
  std::string_view rest = name.substr(7);
  // After the 7-byte prefix the date fills positions 0 to 7, a dash is at 8, the time at 9 to 12
  // and a dash at 13. The key starts at 14, so 14 bytes or fewer leave no room for one.
  if (rest.size() <= 14 || rest[8] != '-' || rest[13] != '-') return false;
  for (std::size_t i = 0; i < 13; ++i)
    if (i != 8 && (rest[i] < '0' || rest[i] > '9')) return false;
  rest.remove_prefix(14);
  if (!rest.starts_with(key)) return false;
  // What follows the key must be nothing or a dash with digits. For the key "ab12cd-note" this
  // accepts "-2" and rejects "-2b" or a lone dash, so the folder of a longer slug such as
  // "note-book" is not taken.
  rest.remove_prefix(key.size());
  if (rest.empty()) return true;
  if (rest.size() < 2 || rest[0] != '-') return false;
  for (char c : rest.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The placeholder an earlier failed pull of this recorder file left: a meeting of its id whose
// meta.md reads as a failed import of that file and which holds no audio.
std::optional<std::string> failed_placeholder_of(const fsys::path& root, std::string_view file_name, std::string_view serial) {
  const std::string s = file_slug(file_name);
  // A name without letters or digits, or one that is not valid UTF-8, gives no key to search by.
  // The caller then claims a new folder.
  if (s.empty()) return std::nullopt;
  const std::string key = library_key(s, serial);
  const std::string title = stub_title(file_name);
  std::error_code ec;
  for (fsys::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code dec;
    // Symlinked folders are passed over, so that a retry writes its stub into a real folder of the
    // meetings root.
    if (!is_recorder_file_id(name, key) || !it->is_directory(dec) || fsys::is_symlink(it->symlink_status(dec))) continue;
    auto meta = storage::meetings::read_meta(it->path());
    // All of these must still be as failed_import_text wrote them. A meeting that was given
    // another title or status since then is left alone, and the retry gets its own folder.
    if (!meta || meta->status != types::MeetingStatus::failed || meta->title != title || meta->meeting_id != name) continue;
    bool holds_audio = false;
    for (fsys::directory_iterator f(it->path(), dec), fend; !dec && f != fend; f.increment(dec))
      if (f->path().filename().string().starts_with("audio.")) holds_audio = true;
    // A failed meeting that does hold audio is not reused, because taking it over would replace
    // its meta.md and mix two imports in one folder.
    if (!holds_audio) return name;
  }
  return std::nullopt;
}

}  // namespace

std::tm local_time(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::optional<std::tm> listed_time(const K7FileEntry& row) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int y = row.year, mo = row.month, d = row.day;
  // The month is checked before it is used as an index into kDays below.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || row.hour > 23 || row.minute > 59) return std::nullopt;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The leap day is added for February alone: day 29 passes in 2000 and 2024 but not in 1900 or
  // 2023.
  if (d > kDays[mo - 1] + (mo == 2 && leap ? 1 : 0)) return std::nullopt;
  std::tm out{};
  out.tm_year = y - 1900;
  out.tm_mon = mo - 1;
  out.tm_mday = d;
  out.tm_hour = row.hour;
  out.tm_min = row.minute;
  // Minus one leaves daylight saving undecided, for mktime to work out. Weekday and day of the
  // year stay zero here, so format just the date and time fields from this value.
  out.tm_isdst = -1;
  return out;
}

std::optional<std::tm> recorded_time_of(const Context& ctx, std::string_view key, std::string_view file_name) {
  std::optional<K7FileEntry> row;
  {
    // The row is copied while the lock is held, so the date check and the logging run without
    // blocking other users of the registry.
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(key)); it != ctx.registry->devices.end())
      for (const auto& f : it->second.files)
        if (f.file_name == file_name && f.recording != true) {
          row = f;
          break;
        }
  }
  // A file that is not listed gives no time and no warning. The warning below is for a listed file
  // whose date or time is impossible.
  if (!row) return std::nullopt;
  auto t = listed_time(*row);
  if (!t)
    logging::warn(kDaemonStagingTarget, "k7 stage: the recorder lists no valid time for this recording — dated by the time of staging",
                  {{"file_name", file_name},
                   {"listed", fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", row->year, row->month, row->day, row->hour, row->minute)}});
  return t;
}

std::expected<void, std::string> check_recorder_file_name(std::string_view name) {
  // The name is later joined to the meeting folder and used as a link target, so it has to be a
  // single path component.
  if (auto ok = fs::check_component(name); !ok) return ok;
  for (unsigned char c : name) {
    if (c == '\\') return std::unexpected(std::string("name holds a backslash"));
    if (c < 0x20 || c == 0x7f) return std::unexpected(std::string("name holds a control character"));
  }
  // The limit counts bytes, as common file systems do, so a name in a non-Latin script reaches it
  // with far fewer than 255 characters.
  if (name.size() > 255) return std::unexpected(fmt::format("name of {} bytes is longer than a file name may be", name.size()));
  return {};
}

std::string serial_short(std::string_view serial) {
  auto pieces = slug_pieces(serial);
  std::vector<std::string> kept;
  if (pieces)
    for (auto& p : *pieces)
      if (!p.empty()) kept.push_back(std::move(p));
  std::string out;
  // Six characters are kept, not six bytes, so a multi-byte character is not cut. "K7-00AB12CD"
  // loses its dash, is lower-cased and ends as "ab12cd"; a shorter serial is kept whole.
  for (std::size_t i = kept.size() > 6 ? kept.size() - 6 : 0; i < kept.size(); ++i) out += kept[i];
  return out;
}

std::optional<std::string_view> file_stem(std::string_view file_name) {
  const std::string_view last = last_component(file_name);
  if (last.empty()) return std::nullopt;
  std::string_view stem = last;
  // Just the last extension goes: "memo.v2.hda" gives "memo.v2". The extra 1 removes the dot.
  if (auto ext = extension_of(last)) stem = last.substr(0, last.size() - ext->size() - 1);
  if (!text::valid_utf8(stem)) return std::nullopt;
  return stem;
}

std::string slug(std::string_view text_in) {
  auto pieces = slug_pieces(text_in);
  if (!pieces) return {};
  std::string out;
  bool dash_pending = false;
  for (const auto& p : *pieces) {
    if (p.empty()) {
      // A dash is noted here and written when the next kept character arrives. That joins runs of
      // separators and leaves none at either end: " Team -- Sync! " becomes "team-sync".
      dash_pending = !out.empty();
      continue;
    }
    if (dash_pending) out.push_back('-');
    dash_pending = false;
    out += p;
  }
  return out;
}

std::string file_slug(std::string_view file_name) {
  const auto stem = file_stem(file_name);
  return stem ? slug(*stem) : std::string();
}

// "Team Sync.hda" from serial "K7-00AB12CD" ends in "-ab12cd-team-sync". A name without a valid
// stem uses "k7-recording", and a stem of nothing but separators, such as "!!!", uses "audio", so
// the id never ends in an empty slug.
std::string meeting_id_for(std::string_view file_name, std::string_view serial, const std::tm& local) {
  const auto stem = file_stem(file_name);
  std::string s = slug(stem ? *stem : std::string_view("k7-recording"));
  if (s.empty()) s = "audio";
  const std::string short_serial = serial_short(serial);
  if (short_serial.empty()) return fmt::format("mtg-k7-{:%Y%m%d-%H%M}-{}", local, s);
  return fmt::format("mtg-k7-{:%Y%m%d-%H%M}-{}-{}", local, short_serial, s);
}

std::string stub_title(std::string_view file_name) {
  const auto stem = file_stem(file_name);
  return std::string(stem ? *stem : file_name);
}

std::string pending_stub_text(std::string_view meeting_id, std::string_view title, const std::tm& local,
                              const std::optional<std::string>& source_device) {
  std::string out = "---\n";
  out += fmt::format("meeting_id: {}\n", meeting_id);
  out += fmt::format("title: {}\n", one_line_scalar(title));
  out += fmt::format("date: {:%Y-%m-%d}\n", local);
  // The quotes keep this a string: a YAML 1.1 reader takes a bare 12:30 as the base-60 number 750.
  out += fmt::format("start_time: \"{:%H:%M}\"\n", local);
  out += "duration_seconds: 0\nduration_human: \"pending\"\naudio_hash: \"\"\nspeakers: []\nclusters:\n";
  out += "  - id: cl_unsorted\n    name: unsorted\n    color: \"#94918B\"\n";
  out += "status: pending_pipeline\nsource: tovrin_k7\n";
  if (source_device) {
    std::string device;
    // Quotes are dropped from the device name, so that a quote alone does not push it out of the
    // double-quoted form.
    for (char c : *source_device)
      if (c != '"') device.push_back(c);
    out += fmt::format("source_device: {}\n", one_line_scalar(device));
  }
  out += "progress: 0\n---\n\n";
  out += fmt::format("# {}\n\n_Pipeline pending. Imported from Tovrin K7._\n", body_line(title));
  return out;
}

// The id, the title and the failed status are what failed_placeholder_of compares on a retry. Pass
// the title from stub_title, or the placeholder will not be found again.
std::string failed_import_text(std::string_view meeting_id, std::string_view title, std::string_view reason) {
  std::string why = body_line(reason);
  for (char& c : why)
    if (c == '"') c = '\'';
  std::string out = "---\n";
  out += fmt::format("meeting_id: {}\n", meeting_id);
  out += fmt::format("title: {}\n", one_line_scalar(title));
  out += "date: \"\"\nstart_time: \"\"\nduration_seconds: 0\nduration_human: \"failed\"\naudio_hash: \"\"\n";
  out += "speakers: []\nclusters: []\nstatus: failed\nsource: tovrin_k7\nprogress: 0\n---\n\n";
  out += fmt::format("# {}\n\n_Import failed: {}_\n", body_line(title), why);
  return out;
}

std::expected<std::string, std::string> emit_meeting_importing_stub(const Context& ctx, std::string_view meeting_id,
                                                                    std::string_view file_name,
                                                                    std::string_view serial,
                                                                    const std::optional<std::string>& source_device,
                                                                    const std::tm& local,
                                                                    const std::optional<std::tm>& recorded) {
  const fsys::path root = storage::meetings::meeting_root();
  std::error_code ec;
  fsys::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create meetings root {}: {}", root.string(), ec.message()));
  std::expected<std::string, std::string> id = std::unexpected(std::string());
  if (auto again = failed_placeholder_of(root, file_name, serial)) {
    logging::info(kDaemonStagingTarget, "meeting: earlier failed placeholder of this file taken again", {{"meeting_id", *again}, {"file_name", file_name}});
    // Taking the old folder keeps repeated failures of one file from piling up as separate
    // meetings. The returned id can therefore differ from the one passed in, so callers must carry
    // on with the returned one.
    id = *again;
  } else {
    id = claim_meeting_folder(root, meeting_id);
  }
  if (!id) return id;
  const std::string stub = pending_stub_text(*id, stub_title(file_name), recorded.value_or(local), source_device);
  if (auto w = storage::meetings::atomic_write(root / *id / "meta.md", stub); !w)
    return std::unexpected("write stub meta.md: " + w.error());
  json::Value payload = json::Value::object();
  payload.set("serial", std::string(serial));
  payload.set("meeting_id", *id);
  payload.set("file_name", std::string(file_name));
  // Sent after meta.md is written, so a front end that reacts at once finds the stub on disk.
  ctx.app.emit_json("k7://meeting-importing-started", json::write(payload));
  logging::info(kDaemonStagingTarget, "meeting: importing stub written, k7://meeting-importing-started emitted",
                {{"meeting_id", *id}, {"file_name", file_name}, {"serial", serial}});
  return id;
}

// The caller gets a path to an empty, closed file and must remove it if staging is not reached.
// Choose a directory on the same file system as the final folder, because stage_k7_file moves the
// file by renaming it.
std::expected<fsys::path, std::string> make_pull_file(const fsys::path& dir) {
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", dir.string(), ec.message()));
  // One of our temporary files, so that a pull cut short by a killed app goes at the next start.
  auto pull = fs::create_temp_file(dir / ".k7-pull");
  if (!pull) return std::unexpected(fmt::format("create pull file in {}: {}", dir.string(), std::strerror(pull.error())));
  ::close(pull->fd);
  return pull->path;
}

namespace {

std::vector<std::uint8_t> read_tail(const fsys::path& p, std::uint64_t size, std::size_t n) {
  std::ifstream in(p, std::ios::binary);
  const std::uint64_t take = std::min<std::uint64_t>(size, n);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(take));
  // For a size of 1000 and n of 256 the read starts at 744. A file shorter than n is read from its
  // start.
  in.seekg(static_cast<std::streamoff>(size - take));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(take));
  // Cut to what was really read, so a failed open or a short read does not leave zero bytes that
  // pass for file content.
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

std::expected<std::string, std::string> stage_whisper(const Context& ctx, StageRequest& r) {
  auto bytes = fs::read_file(r.pulled);
  // Removed before the read result is checked, so the pull file goes whether or not the read
  // worked.
  remove_quietly(r.pulled);
  if (!bytes) return std::unexpected("read pulled file: " + bytes.error());
  auto id = whisper_staging::stage_recorder_whisper(
      r.file_name, std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), r.whisper_id);
  if (id && ctx.links && ctx.links->process_whisper) ctx.links->process_whisper(ctx.app, *id);
  return id;
}

}  // namespace

std::expected<std::string, std::string> stage_k7_file(const Context& ctx, StageRequest r) {
  // Whispers branch off before the guard below exists, because stage_whisper removes the pull file
  // itself.
  if (whisper_staging::is_whisper_file(r.file_name)) return stage_whisper(ctx, r);
  // Whatever happens below, the pull file does not outlive the staging.
  struct PullFileGone {
    const fsys::path& p;
    // After the rename further down nothing is left at this path and the removal does nothing. On
    // an earlier return it deletes the pull file, also when the name is refused.
    ~PullFileGone() { remove_quietly(p); }
  } gone{r.pulled};
  if (auto ok = check_recorder_file_name(r.file_name); !ok)
    return std::unexpected(fmt::format("refusing recorder file name: {}", ok.error()));

  std::error_code ec;
  const std::uint64_t size = fsys::file_size(r.pulled, ec);
  if (ec) return std::unexpected(fmt::format("read pulled file: {}", ec.message()));
  // Just the end of the file is loaded, so a long recording is not held in memory. The full size
  // goes along to the parser because the tail alone does not tell where the audio ends.
  const auto tail = read_tail(r.pulled, size, voice_mark::MAX_TRAILER);
  const auto marks = voice_mark::parse_voice_marks(tail, size);

  const fsys::path root = storage::meetings::meeting_root();
  std::string meeting_id;
  if (r.meeting_id) {
    meeting_id = *r.meeting_id;
    // An id given by the caller may name a folder that already holds a stub, so an existing
    // directory is accepted here. Without an id a fresh folder is claimed instead.
    fsys::create_directories(root / meeting_id, ec);
    if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", (root / meeting_id).string(), ec.message()));
  } else {
    fsys::create_directories(root, ec);
    if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", root.string(), ec.message()));
    // The id carries the time of staging, while the date in meta.md prefers the time the recorder
    // listed. The two can differ for an old recording.
    auto id = claim_meeting_folder(root, meeting_id_for(r.file_name, r.serial, now_local(ctx)));
    if (!id) return std::unexpected(id.error());
    meeting_id = *id;
  }
  const fsys::path folder = root / meeting_id;

  if (!marks.marks_ms.empty()) {
    // A failed sidecar write costs the marks but does not stop the import.
    if (auto w = storage::meetings::write_voice_marks(folder, marks.marks_ms); w)
      logging::info(kDaemonStagingTarget, "k7 stage: voice marks", {{"meeting_id", meeting_id}, {"count", marks.marks_ms.size()}});
    else
      logging::warn(kDaemonStagingTarget, "k7 stage: voice-marks sidecar write failed", {{"meeting_id", meeting_id}, {"error", w.error()}});
  }

  const auto raw_ext = extension_of(r.file_name);
  // Lower-casing makes "REC.HDA" link as "audio.hda" and enter the hda branch below, while the raw
  // file keeps its spelling. Without a valid extension the link is named "audio.wav".
  const std::string ext = raw_ext && text::valid_utf8(*raw_ext) ? staging_ascii_lower(*raw_ext) : std::string("wav");

  // The raw file: the pull file cut before the trailer, renamed into the folder in one step.
  const fsys::path raw = folder / r.file_name;
  if (marks.audio_len < size) {
    fsys::resize_file(r.pulled, marks.audio_len, ec);
    if (ec) return std::unexpected(fmt::format("atomic_write audio: {}", ec.message()));
  }
  // The pull file was private while it was written; in the meeting folder it is the user's file.
  if (::chmod(r.pulled.c_str(), 0666 & ~fs::user_umask()) != 0)
    return std::unexpected(fmt::format("atomic_write audio: chmod: {}", std::strerror(errno)));
  // Trailer and mode are settled before this step, so the final name never shows a half-prepared
  // file. The rename replaces an earlier raw file of the same name and fails across file systems.
  fsys::rename(r.pulled, raw, ec);
  if (ec) return std::unexpected(fmt::format("atomic_write audio: {}", ec.message()));

  const fsys::path link = folder / ("audio." + ext);
  // Creating a symlink fails when the name is taken, so a link from an earlier attempt goes first,
  // even one whose target is gone.
  if (exists_no_follow(link)) remove_quietly(link);
  // The target is the bare file name, relative to the folder, so the link still works after the
  // folder is moved.
  fsys::create_symlink(r.file_name, link, ec);
  if (ec) return std::unexpected(fmt::format("symlink {} -> {}: {}", link.string(), r.file_name, ec.message()));

  if (ext == "hda") {
    auto format = recorder_audio::stage_recorder_audio(folder, raw);
    if (!format) {
      // The raw file stays; without its "audio." link the folder does not count as imported.
      logging::warn(kDaemonStagingTarget, "k7 stage: format staging failed", {{"meeting_id", meeting_id}, {"error", format.error()}});
      remove_quietly(link);
      return std::unexpected(format.error());
    }
    logging::info(kDaemonStagingTarget, "k7 stage: recording audio format", {{"meeting_id", meeting_id}, {"format", *format}});
  }

  // Rewrites the whole meta.md, including one written by the importing stub.
  const std::string stub = pending_stub_text(meeting_id, stub_title(r.file_name), r.recorded.value_or(now_local(ctx)), r.source_device);
  if (auto w = storage::meetings::atomic_write(folder / "meta.md", stub); !w)
    return std::unexpected("atomic_write meta.md: " + w.error());

  if (auto warm = storage::waveform::prewarm_waveform_peaks(meeting_id); !warm)
    logging::warn(kDaemonStagingTarget, "REQ-378 waveform pre-warm not started", {{"meeting_id", meeting_id}, {"error", warm.error()}});
  // Queued last, so the pipeline finds the audio, its link and meta.md in place. A failed pre-warm
  // above does not hold it back.
  if (ctx.links && ctx.links->enqueue) ctx.links->enqueue(meeting_id);
  return meeting_id;
}

std::expected<std::string, std::string> stage_k7_bytes(const Context& ctx, StageRequest request,
                                                       std::span<const std::uint8_t> bytes) {
  const bool whisper = whisper_staging::is_whisper_file(request.file_name);
  // The temporary file is made in the root it will end up under, which keeps the later rename
  // within one file system.
  auto pulled = make_pull_file(whisper ? storage::whispers::whisper_root() : storage::meetings::meeting_root());
  if (!pulled) return std::unexpected(pulled.error());
  if (auto w = fs::atomic_write(*pulled, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())); !w) {
    // The guard in stage_k7_file is not active yet, so a failed write has to clean up here.
    remove_quietly(*pulled);
    return std::unexpected("atomic_write audio: " + w.error());
  }
  request.pulled = *pulled;
  return stage_k7_file(ctx, std::move(request));
}

bool is_file_synced_on_disk(std::string_view file_name, std::string_view serial) {
  const std::string s = file_slug(file_name);
  if (s.empty()) return false;
  std::error_code ec;
  if (whisper_staging::is_whisper_file(file_name)) {
    for (fsys::directory_iterator it(storage::whispers::whisper_root(), ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code e2;
      // A whisper is matched by its slug and a regular audio.mp3; the serial plays no part.
      if (name.starts_with("wsp-") && name.ends_with(s) && fsys::is_regular_file(it->path() / "audio.mp3", e2))
        return true;
    }
    return false;
  }
  // Staging refuses such a name for a meeting, so it cannot have been imported under it.
  if (!check_recorder_file_name(file_name)) return false;
  const std::string key = library_key(s, serial);
  for (fsys::directory_iterator it(storage::meetings::meeting_root(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The raw file's exact name settles what the folder name leaves open. The folder of "note
    // 2.hda" passes the name test for "note.hda" but does not contain "note.hda", so it is
    // skipped.
    if (!names_recorder_file(name, key) || !exists_no_follow(it->path() / std::string(file_name))) continue;
    std::error_code e2;
    // The raw file alone is not enough. A folder whose format staging failed keeps it but loses
    // its link, and the recording can then be pulled again.
    for (fsys::directory_iterator f(it->path(), e2), fend; !e2 && f != fend; f.increment(e2))
      if (f->path().filename().string().starts_with("audio.")) return true;
  }
  return false;
}

std::optional<std::filesystem::path> find_imported_audio_path(std::string_view file_name, std::string_view serial) {
  const std::string s = file_slug(file_name);
  if (s.empty()) return std::nullopt;
  const std::string key = library_key(s, serial);
  for (const auto& meeting : storage::meetings::list_meeting_dirs()) {
    if (!meeting.id.starts_with("mtg-k7-") || !meeting.id.ends_with(key)) continue;
    // A matching folder in which no audio is found, such as a failed placeholder, is passed over
    // and the search goes on.
    if (auto audio = storage::meetings::find_audio_path(meeting.path)) return audio;
  }
  return std::nullopt;
}

void mark_meeting_failed(std::string_view meeting_id, std::string_view file_name, std::string_view reason) {
  const fsys::path folder = storage::meetings::meeting_root() / std::string(meeting_id);
  std::error_code ec;
  // A folder that no longer exists is not created again, so a meeting deleted during the import
  // stays deleted.
  if (!fsys::is_directory(folder, ec)) return;
  (void)storage::meetings::atomic_write(folder / "meta.md", failed_import_text(meeting_id, stub_title(file_name), reason));
}

void mark_whisper_failed(std::string_view whisper_id) {
  const fsys::path folder = storage::whispers::whisper_root() / std::string(whisper_id);
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return;
  // Unlike a meeting, whose meta.md is replaced, a whisper keeps its other fields and just its
  // status changes. Without readable metadata nothing is written.
  auto meta = storage::whispers::read_meta(folder);
  if (!meta) return;
  meta->status = storage::whispers::WhisperStatus::failed;
  (void)storage::whispers::write_meta(folder, *meta);
}

}  // namespace k7::daemon
