/*
 * Answers a meeting id with waveform peaks ready to draw. It finds the meeting's folder and audio,
 * takes the peaks from the cache file when that still matches the audio, and otherwise runs the
 * external tool and stores what it printed. Both routes end in the same scaling step, so a cached
 * answer and a fresh one look alike. Pre-warming sends the same request from a background thread,
 * which fills the cache for a later request with the same bucket count.
 */
#include "storage/waveform.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "storage/meeting_lock.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace storage::waveform {

std::expected<PeaksOut, json::Error> read_peaks(std::string_view output) { return json::from_text<PeaksOut>(output); }
std::expected<SilencesOut, json::Error> read_silences(std::string_view output) {
  return json::from_text<SilencesOut>(output);
}
std::expected<RenderOut, json::Error> read_render(std::string_view output) { return json::from_text<RenderOut>(output); }
std::expected<WaveformCache, json::Error> read_waveform_cache(std::string_view bytes) {
  return json::from_text<WaveformCache>(bytes);
}
std::string write_waveform_cache(const WaveformCache& cache) { return json::to_text(cache); }

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kWaveformTarget = "quorvane::storage::waveform";

// Divides by the largest peak, so {0.1, 0.2} becomes {0.5, 1.0}. A maximum of 0.001 or less leaves
// the values as they are, which keeps near silence from being drawn at full height. NaN is skipped
// in the search for the maximum.
std::vector<float> scaled_to_loudest(std::vector<float> peaks) {
  float m = 0;
  for (float p : peaks)
    if (!std::isnan(p) && p > m) m = p;
  if (m > 0.001f)
    for (float& p : peaks) p = std::min(p / m, 1.0f);
  return peaks;
}

}  // namespace

std::optional<AudioStamp> audio_stamp(const fsys::path& path) {
  struct stat st {};
  // A time before 1970 counts as no stamp, because the milliseconds are unsigned and a negative
  // second count would wrap to a huge number.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;
  AudioStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Widened before the multiplication so that it cannot overflow: 1700000000 s and 123456789 ns
  // give 1700000000123.
  s.mtime_ms = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000 + static_cast<unsigned>(st.st_mtim.tv_nsec / 1000000);
  return s;
}

std::expected<fsys::path, std::string> meeting_dir_for(std::string_view id) {
  // The id is only compared with listed folder names, never joined onto a path.
  for (const auto& m : storage::meetings::list_meeting_dirs())
    if (m.id == id && text::valid_utf8(m.id)) return m.path;
  return std::unexpected("no meeting dir for id " + std::string(id));
}

std::string wavolt_path() {
  // When the search finds nothing the bare name is returned, so a missing tool shows up as a
  // failed start in run_wavolt.
  if (auto p = proc::find_program("wavolt", "QUORVANE_WAVOLT_CLI")) return p->string();
  return "wavolt";
}

std::expected<proc::Result, std::string> run_wavolt(const std::vector<std::string>& args) {
  auto r = proc::run(wavolt_path(), args, proc::Options{.timeout = kWavoltLimit, .ends_with_call = true});
  // The texts here carry the system's words alone.
  if (!r) return std::unexpected("wavolt spawn: " + r.error().reason);
  return std::move(*r);
}

std::string wavolt_failure_text(const proc::Result& r) {
  std::string err = text::trim(text::lossy_utf8(r.err));
  // With text on standard error the two parts are joined, as in "bad frame; wavolt killed after 10
  // min"; without it the notice stands alone.
  if (r.timed_out) err += (err.empty() ? "" : "; ") + fmt::format("wavolt killed after {} min", kWavoltLimit.count());
  return err;
}

std::expected<PeaksOut, std::string> meeting_peaks(std::string_view id, std::uint64_t buckets) {
  const std::uint64_t n = std::max<std::uint64_t>(buckets, 1);
  // Taken before the folder lookup and kept until return, so it spans the stamp check, the tool
  // run and the cache write.
  auto held = storage::meetings::lock_meeting(id);
  auto folder = meeting_dir_for(id);
  if (!folder) return std::unexpected(folder.error());
  auto audio = storage::meetings::find_audio_path(*folder);
  if (!audio) return std::unexpected(std::string("no audio file for this note"));

  const fsys::path cache_path = *folder / kCacheFileName;
  if (auto stamp = audio_stamp(*audio)) {
    if (auto bytes = fs::read_file(cache_path)) {
      // A cache that is unreadable, malformed, stale or made with another bucket count is no
      // error; control falls through to a fresh run.
      if (auto cache = read_waveform_cache(*bytes);
          cache && cache->audio_size == stamp->size && cache->audio_mtime_ms == stamp->mtime_ms && cache->buckets == n)
        return PeaksOut{cache->duration_seconds, scaled_to_loudest(std::move(cache->peaks))};
    }
  }

  auto run = run_wavolt({"peaks", audio->string(), std::to_string(n)});
  if (!run) return std::unexpected(run.error());
  if (!run->ok()) return std::unexpected("waveform decode failed: " + wavolt_failure_text(*run));
  auto out = read_peaks(run->out);
  if (!out) return std::unexpected("waveform parse: " + out.error().message);

  // Without a stamp the peaks are still returned, just not cached. The cache gets the unscaled
  // values, so scaling is applied after each read.
  if (auto stamp = audio_stamp(*audio)) {
    WaveformCache cache{stamp->size, stamp->mtime_ms, n, out->duration_seconds, out->peaks};
    (void)fs::atomic_write(cache_path, write_waveform_cache(cache), fs::FileMode::keep_or_default);  // a cache that cannot be written is recomputed
  }
  return PeaksOut{out->duration_seconds, scaled_to_loudest(std::move(out->peaks))};
}

std::expected<void, std::string> prewarm_waveform_peaks(std::string id) {
  // Owned, not detached: a one-shot process waits for it before exiting rather than cutting the
  // peaks run off mid-write.
  auto started = runtime::background_threads().start([id = std::move(id)](const std::atomic<bool>&) {
    if (auto r = meeting_peaks(id, 200); !r)
      logging::debug(kWaveformTarget, "REQ-378 waveform pre-warm skipped", {{"meeting_id", id}, {"error", r.error()}});
  });
  if (!started) return std::unexpected("failed to spawn thread: " + started.error());
  return {};
}

}  // namespace storage::waveform
