/*
 * Supplies the peaks for drawing a meeting's waveform and converts the audio tool's JSON to and
 * from records. A request goes from meeting id to folder to audio file, then takes the peaks from
 * the cache file if it still fits, or runs wavolt and rewrites the cache. Peaks are cached
 * unscaled and scaled on each return. The pre-warm takes the same path in the background, so a
 * later request for 200 buckets can find its cache ready.
 */
#include "commands/audio_edit.h"

namespace commands::audio_edit {

std::expected<PeaksOut, json::Error> read_peaks(std::string_view output) { return json::from_text<PeaksOut>(output); }
std::expected<SilencesOut, json::Error> read_silences(std::string_view output) {
  return json::from_text<SilencesOut>(output);
}
std::expected<RenderOut, json::Error> read_render(std::string_view output) { return json::from_text<RenderOut>(output); }
std::expected<WaveformCache, json::Error> read_waveform_cache(std::string_view bytes) {
  return json::from_text<WaveformCache>(bytes);
}
std::string write_waveform_cache(const WaveformCache& cache) { return json::to_text(cache); }

}  // namespace commands::audio_edit

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "text/text.h"
#include "thread.h"

namespace commands::audio_edit {
namespace {

constexpr std::string_view kTarget = "quorvane::commands::audio_edit";
constexpr std::chrono::minutes WAVOLT_LIMIT{10};

// Identifies one state of the audio file; both values must equal those in the cache for its peaks
// to be used.
struct AudioStamp {
  std::uint64_t size = 0;
  unsigned __int128 mtime_ms = 0;
};

std::optional<AudioStamp> audio_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // Whole milliseconds: 1700000000 s and 123456789 ns give 1700000000123. A time before 1970
  // becomes 0 below, since a negative number would wrap to a huge unsigned one.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return AudioStamp{static_cast<std::uint64_t>(st.st_size), ms < 0 ? 0 : static_cast<unsigned __int128>(ms)};
}

std::string trimmed(std::string_view s) {
  std::string v = text::lossy_utf8(s);
  const auto b = v.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::expected<std::string, std::string> meeting_dir_for(std::string_view meeting_id) {
  // The id is compared with the names of listed folders and never joined to a path, so "../x"
  // matches nothing.
  for (const auto& m : storage::meetings::list_meeting_dirs())
    if (m.path.filename().string() == meeting_id && text::valid_utf8(m.path.filename().string())) return m.path.string();
  return std::unexpected(fmt::format("no meeting dir for id {}", meeting_id));
}

std::string wavolt_path() {
  const auto self = proc::self_exe();
  if (self.has_parent_path()) {
    // With an error_code the check returns false instead of throwing, and the bare name is used.
    std::error_code ec;
    const auto beside = self.parent_path() / "wavolt";
    if (std::filesystem::is_regular_file(beside, ec)) return beside.string();
  }
  return "wavolt";
}

std::expected<PeaksOut, std::string> audio_waveform_peaks_impl(std::string_view meeting_id, std::uint64_t buckets) {
  // Zero becomes 1 here, and n is used for both the cache comparison and the tool's argument.
  const std::uint64_t n = std::max<std::uint64_t>(buckets, 1);
  auto dir = meeting_dir_for(meeting_id);
  if (!dir) return std::unexpected(dir.error());
  const std::filesystem::path folder(*dir);
  auto audio = storage::meetings::find_audio_path(folder);
  if (!audio) return std::unexpected(std::string("no audio file for this note"));
  PeaksOut out;
  bool cached = false;
  if (auto stamp = audio_stamp(*audio)) {
    if (auto bytes = storage::meetings::read_text_file(folder / ".waveform.json")) {
      // A cache that does not parse counts as a miss. So does another bucket count: 200 cached
      // buckets do not serve a request for 100, whose result then replaces them.
      if (auto c = read_waveform_cache(*bytes);
          c && c->audio_size == stamp->size && c->audio_mtime_ms == stamp->mtime_ms && c->buckets == n) {
        out = {c->duration_seconds, std::move(c->peaks)};
        cached = true;
      }
    }
  }
  if (!cached) {
    auto run = proc::run(wavolt_path(), {"peaks", *audio, std::to_string(n)}, {.timeout = WAVOLT_LIMIT});
    if (!run) return std::unexpected("wavolt spawn: " + run.error());
    if (!run->ok()) return std::unexpected("waveform decode failed: " + trimmed(run->err));
    auto parsed = read_peaks(run->out);
    if (!parsed) return std::unexpected("waveform parse: " + parsed.error().text());
    out = std::move(*parsed);
    if (auto stamp = audio_stamp(*audio)) {
      // The peaks are copied, not moved, because out is still scaled and returned below. A failed
      // write is ignored; the next request just runs the tool again.
      WaveformCache cache{stamp->size, stamp->mtime_ms, n, out.duration_seconds, out.peaks};
      (void)storage::meetings::atomic_write(folder / ".waveform.json", write_waveform_cache(cache));
    }
  }
  float m = 0;
  for (float p : out.peaks)
    if (!std::isnan(p)) m = std::max(m, p);
  // Peaks 0.1 and 0.5 become 0.2 and 1. When the largest is 0.001 or less they stay as they are,
  // which also avoids dividing by zero.
  if (m > 0.001f)
    for (float& p : out.peaks) p = std::min(p / m, 1.0f);
  return out;
}

void prewarm_waveform_peaks(std::string meeting_id) {
  // The thread owns its id, as it can outlive the caller.
  thread::spawn_detached([id = std::move(meeting_id)] {
    if (auto peaks = audio_waveform_peaks_impl(id, 200); !peaks)
      logging::debug(kTarget, "REQ-378 waveform pre-warm skipped", {{"meeting_id", id}, {"error", peaks.error()}});
  });
}

}  // namespace commands::audio_edit
