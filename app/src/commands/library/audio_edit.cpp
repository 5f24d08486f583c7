/*
 * Cuts a meeting's audio by running wavolt and putting the render in place of the current file. A
 * save holds the meeting's lock while it renders under a temporary name, checks the result, backs
 * up the original if no backup exists, renames the render to audio.m4a, updates meta.md and drops
 * the cached waveform. The waveform pre-warm starts once that lock is released. The public
 * commands run these bodies on the blocking pool and pass failures through sanitize_log, so
 * callers see a class code and the log gets the raw text.
 */
#include "commands/library/audio_edit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "shell/blocking_jobs.h"
#include "storage/meeting_lock.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::audio_edit {

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kAudioEditTarget = "quorvane::commands::audio_edit";
// Lies in the meeting folder itself, so the final rename stays on one file system and replaces the
// target in a single step.
constexpr std::string_view kTempRender = "audio.edit.tmp.m4a";
constexpr std::string_view kEdited = "audio.m4a";

// Shortest decimal that reads back to the same double, never with an exponent (3.0 -> "3").
std::string bound_text(double v) {
  // Fixed notation takes 309 digits for the largest doubles and over 320 characters for the
  // smallest, and both fit.
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : fmt::format("{}", v);
}

// A name "audio.orig.<n>.<ext>" not yet taken, for audio that must be kept beside an older backup.
fsys::path further_backup_name(const fsys::path& folder, const std::string& ext) {
  std::error_code ec;
  // Counting starts at 2 because the plain "audio.orig.<ext>" is the first backup. symlink_status
  // does not follow links, so a dangling link also counts as a taken name.
  for (int n = 2;; ++n) {
    fsys::path p = folder / fmt::format("audio.orig.{}.{}", n, ext);
    if (!fsys::exists(fsys::symlink_status(p, ec))) return p;
  }
}

// Keeps `a` under `backup` while `a` stays in place: a hard link, or a copy where links fail.
std::expected<void, std::string> backup_keeping(const fsys::path& a, const fsys::path& backup) {
  // The link shares the bytes of `a`. A later rename over the name of `a` only detaches that name,
  // and the backup goes on holding the old audio.
  if (::link(a.c_str(), backup.c_str()) == 0) return {};
  std::error_code ec;
  fsys::copy_file(a, backup, fsys::copy_options::none, ec);
  if (ec) {
    fsys::remove(backup, ec);
    return std::unexpected(ec.message());
  }
  return {};
}

// Within 0.05 minutes (3 seconds) of a whole minute the text is exact, otherwise it is marked "~"
// with one decimal: 600.4 s gives "10 min", 630 s gives "~10.5 min".
std::string human_duration(double s) {
  const double minutes = s / 60.0;
  const double r = std::round(minutes);
  if (std::abs(r - minutes) < 0.05) return fmt::format("{} min", static_cast<long long>(r));
  return fmt::format("~{:.1f} min", minutes);
}

std::uint64_t whole_seconds(double s) {
  // Written as a negated comparison so that NaN gives 0 along with zero and negative lengths.
  if (!(s > 0)) return 0;
  const double r = std::round(s);
  // The constant rounds to 2^64 as a double, so this stops every value whose cast to 64 bits would
  // be undefined.
  if (r >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(r);
}

}  // namespace

// A folder that cannot be listed answers false, so a save then tries to make a backup instead of
// skipping it.
bool has_orig_backup(const fsys::path& folder) {
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (text::lossy_utf8(it->path().filename().string()).starts_with("audio.orig.")) return true;
  return false;
}

// Replaces the two lines where they stand and adds neither when it is absent. The text is rebuilt
// line by line: a CR before the line end is dropped, and a last line without a newline gains one.
std::expected<void, std::string> update_meta_duration(const fsys::path& folder, double seconds) {
  auto meta = fs::read_file(folder / "meta.md");
  if (!meta) return std::unexpected("read meta: " + meta.error());
  const std::string secs = std::to_string(whole_seconds(seconds));
  const std::string human = human_duration(seconds);

  // Only the front matter's lines are rewritten: a transcript quote in the body that happens to
  // begin with "duration_seconds:" is the user's text.
  std::string out;
  out.reserve(meta->size() + 32);
  // 0 is before the front matter, 1 inside it, 2 in the body. Only a line that is exactly "---"
  // counts, and after two of them further ones are ordinary text.
  int fences = 0;
  std::size_t pos = 0;
  const std::string& t = *meta;
  while (pos < t.size()) {
    std::size_t nl = t.find('\n', pos);
    std::string_view line(t.data() + pos, (nl == std::string::npos ? t.size() : nl) - pos);
    pos = nl == std::string::npos ? t.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "---" && fences < 2) {
      ++fences;
    } else if (fences == 1) {
      // On a blank line find_first_not_of gives npos, and substr would throw on it without the
      // min.
      std::string_view trimmed = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
      if (trimmed.starts_with("duration_seconds:")) {
        out += "duration_seconds: " + secs + "\n";
        continue;
      }
      if (trimmed.starts_with("duration_human:")) {
        out += "duration_human: \"" + human + "\"\n";
        continue;
      }
    }
    out.append(line);
    out += '\n';
  }
  if (auto w = storage::meetings::atomic_write(folder / "meta.md", out); !w) return std::unexpected("write meta: " + w.error());
  return {};
}

std::expected<std::vector<Segment>, std::string> audio_detect_silences_impl(std::string_view id) {
  auto folder = meeting_dir_for(id);
  if (!folder) return std::unexpected(folder.error());
  auto audio = storage::meetings::find_audio_path(*folder);
  if (!audio) return std::unexpected(std::string("no audio file for this note"));
  auto run = ::storage::waveform::run_wavolt({"silences", audio->string(), "0.012", "0.8", "0.2"});
  if (!run) return std::unexpected(run.error());
  if (!run->ok()) return std::unexpected("silence detect failed: " + ::storage::waveform::wavolt_failure_text(*run));
  auto out = read_silences(run->out);
  if (!out) return std::unexpected("silences parse: " + out.error().message);
  return std::move(out->silences);
}

std::expected<SaveEditedOut, std::string> audio_save_edited_impl(std::string_view id, const std::vector<Segment>& segments) {
  SaveEditedOut result;
  {
    // Taken before the folder and audio are looked up, since another save may rename the audio.
    // The enclosing block ends the lock ahead of the pre-warm, whose peaks run needs the same one.
    auto held = storage::meetings::lock_meeting(id);
    auto folder_r = meeting_dir_for(id);
    if (!folder_r) return std::unexpected(folder_r.error());
    const fsys::path folder = *folder_r;
    auto audio = storage::meetings::find_audio_path(folder);
    if (!audio) return std::unexpected(std::string("no audio file for this note"));
    const fsys::path a = *audio;
    std::string ext = a.extension().string();
    // "audio.wav" gives "wav"; a missing extension, or one that is not UTF-8, falls back to "mp3"
    // for the backup's name.
    ext = ext.size() > 1 && text::valid_utf8(ext) ? ext.substr(1) : "mp3";

    std::vector<Segment> keep;
    double kept_length = 0;
    // Segments keep the caller's order and are neither sorted nor merged. {0,1}, {2.5,3.5}, {4,4}
    // leaves the first two and a kept length of 2.0.
    for (const auto& s : segments)
      if (s[0] < s[1]) {  // false for NaN as well
        keep.push_back(s);
        kept_length += s[1] - s[0];
      }
    if (keep.empty()) return std::unexpected(std::string("no audio remains after edit"));

    // New audio first: rendered, checked that it reads back, and only then put in place.
    const fsys::path t = folder / kTempRender;
    std::error_code ec;
    // A render left by an interrupted save would otherwise pass the file checks below as this
    // run's output.
    fsys::remove(t, ec);
    std::vector<std::string> args{"render", a.string(), t.string()};
    // Each kept segment adds a start and an end, so the call reads: render <audio> <temp> 0 1 2.5
    // 3.5.
    for (const auto& s : keep) {
      args.push_back(bound_text(s[0]));
      args.push_back(bound_text(s[1]));
    }
    auto run = ::storage::waveform::run_wavolt(args);
    if (!run) return std::unexpected(run.error());
    auto fail_render = [&](std::string why) {
      fsys::remove(t, ec);
      return std::unexpected("audio edit render failed: " + why);
    };
    if (!run->ok() || !fsys::is_regular_file(t, ec)) return fail_render(::storage::waveform::wavolt_failure_text(*run));
    // file_size returns a huge value on failure, not 0, so the error code is tested as well.
    if (fsys::file_size(t, ec) == 0 || ec) return fail_render("the rendered file is empty");
    if (auto check = ::storage::waveform::run_wavolt({"peaks", t.string(), "1"}); !check || !check->ok())
      return fail_render("the rendered file does not read back as audio");
    auto parsed = read_render(run->out);
    // The tool's own duration is preferred; when its output cannot be parsed, the sum of the kept
    // segments stands in.
    const double d = parsed ? parsed->duration_seconds : kept_length;

    const fsys::path f = folder / kEdited;
    const bool a_is_f = a.lexically_normal() == f.lexically_normal();
    bool a_backed_up = false;
    // Only the first save backs up, so the oldest audio stays the original and later edits of
    // audio.m4a simply replace each other.
    if (!has_orig_backup(folder)) {
      if (auto b = backup_keeping(a, folder / ("audio.orig." + ext)); !b) return std::unexpected("backup original: " + b.error());
      a_backed_up = true;
    }
    if (::rename(t.c_str(), f.c_str()) != 0) return std::unexpected("place edited audio: " + std::string(std::strerror(errno)));
    // With a source such as audio.wav both files now exist. The old one is deleted if this save
    // has just backed it up, otherwise it is moved to a name like audio.orig.2.wav.
    if (!a_is_f) {
      if (a_backed_up) {
        fsys::remove(a, ec);  // its bytes stay under the backup name
      } else if (::rename(a.c_str(), further_backup_name(folder, ext).c_str()) != 0) {
        // Audio without a backup is never deleted; left in place it would hide the edit.
        logging::warn(kAudioEditTarget, "audio_save_edited: superseded audio could not be kept aside", {{"meeting_id", id}});
      }
    }
    if (auto m = update_meta_duration(folder, d); !m) return std::unexpected(m.error());
    // Removed while the lock is still held, so no peaks run can pick up the old audio's cache in
    // between.
    fsys::remove(folder / std::string(::storage::waveform::kCacheFileName), ec);
    result = SaveEditedOut{d, text::lossy_utf8(f.string())};
  }
  // The edit is already complete here, so a failed pre-warm is logged and does not fail the save.
  if (auto warm = prewarm_waveform_peaks(std::string(id)); !warm)
    logging::warn(kAudioEditTarget, "REQ-378 waveform pre-warm not started", {{"meeting_id", id}, {"error", warm.error()}});
  return result;
}

using shell::blocking_jobs::on_blocking_pool;

namespace {

// The command's name becomes the log context; a success passes through unchanged.
template <class T>
std::expected<T, std::string> sanitized(std::expected<T, std::string> r, std::string_view command) {
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), command));
  return r;
}

}  // namespace

std::expected<PeaksOut, std::string> audio_waveform_peaks(const std::string& id, std::uint64_t buckets) {
  return sanitized(on_blocking_pool("waveform task join: ", [&] { return audio_waveform_peaks_impl(id, buckets); }),
                   "audio_waveform_peaks");
}

std::expected<std::vector<Segment>, std::string> audio_detect_silences(const std::string& id) {
  return sanitized(on_blocking_pool("silence task join: ", [&] { return audio_detect_silences_impl(id); }), "audio_detect_silences");
}

std::expected<SaveEditedOut, std::string> audio_save_edited(const std::string& id, const std::vector<Segment>& segments) {
  return sanitized(on_blocking_pool("save task join: ", [&] { return audio_save_edited_impl(id, segments); }), "audio_save_edited");
}

}  // namespace commands::audio_edit
