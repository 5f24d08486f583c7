/*
 * Reads what a speaker view needs from one meeting's folder: a speaker's turns, a peak envelope of
 * the audio, and a short window to play for a speaker. All three reads check the meeting id first,
 * because it becomes part of a path. The envelope is costly, since the whole recording is decoded,
 * so it is kept in a cache file stamped with the audio's modification time and reused while that
 * stamp matches. Cache trouble does not fail the read: a bad file leads to a fresh decode, and a
 * failed write is dropped.
 */
#include "commands/speakers/voiceprint.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "commands/library/audio_decode.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speakers.h"
#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::voiceprint {

std::expected<void, std::string> check_meeting_id(std::string_view id) {
  // The search for ".." matches inside longer names too, so "a..b" is refused as well as "..".
  const bool bad = id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
                   id.find("..") != std::string_view::npos || !fs::check_component(id);
  if (bad) return std::unexpected(fmt::format("invalid meeting_id: {}", text::quote_debug(id)));
  return {};
}

std::expected<std::vector<SpeakerTurn>, std::string> get_speaker_turns(const std::string& meeting_id,
                                                                       const std::string& speaker_label) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const std::filesystem::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  std::vector<SpeakerTurn> out;
  // A meeting without a folder or without segments.rttm gives an empty list, not an error; only a
  // bad id fails here.
  if (!std::filesystem::is_directory(folder, ec) || !std::filesystem::is_regular_file(folder / "segments.rttm", ec)) return out;
  for (const auto& s : speakers::read_rttm_segments(folder / "segments.rttm"))
    if (s.label == speaker_label) out.push_back({static_cast<float>(s.onset), static_cast<float>(s.onset + s.duration)});
  // Stable, so turns that start at the same moment keep their order in the file.
  std::stable_sort(out.begin(), out.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) { return a.start_s < b.start_s; });
  return out;
}

// ---- the waveform and its cache ----

namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kVoiceprintTarget = "quorvane::commands::voiceprint";
// Bytes before the first sample: magic 4, version 4, modification time 8, duration 4, samples per
// second 4, count 4. A waveform of 100 samples therefore takes 28 + 400 = 428 bytes.
constexpr std::size_t kHeader = 28;

bool test_switch() {
  const char* v = std::getenv("QUORVANE_TEST_SKIP_FFMPEG");
  return v != nullptr && std::string_view(v) == "1";
}

// Stores the float's bit pattern as a little-endian integer, so get_f32 restores exactly the same
// value; memcpy avoids the undefined behaviour of a pointer cast.
void put_f32(std::string& out, float f) {
  std::uint32_t v = 0;
  std::memcpy(&v, &f, 4);
  bytes::put_le32(out, v);
}

float get_f32(std::string_view b, std::size_t at) {
  const auto v = static_cast<std::uint32_t>(bytes::le32(b.data() + at));
  float f = 0;
  std::memcpy(&f, &v, 4);
  return f;
}

// Whole seconds only, so two changes within one second share a stamp. A failed stat or a time
// before 1970 gives 0.
std::uint64_t mtime_seconds(const fsys::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

// Best effort: a path that cannot be opened is skipped, and the result of fsync is ignored.
void sync_path(const fsys::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::filesystem::path waveform_cache_dir() { return speaker_clips::user_home() / "Library" / "Caches" / "Quorvane" / "waveforms"; }

std::string encode_waveform_cache(const MeetingWaveform& w, std::uint64_t audio_mtime) {
  std::string out;
  out.reserve(kHeader + 4 * w.samples.size());
  out += "QVWV";
  bytes::put_le32(out, 1);
  bytes::put_le64(out, audio_mtime);
  put_f32(out, w.duration_s);
  put_f32(out, w.samples_per_second);
  bytes::put_le32(out, static_cast<std::uint32_t>(w.samples.size()));
  for (float s : w.samples) put_f32(out, s);
  return out;
}

std::optional<MeetingWaveform> decode_waveform_cache(std::string_view b, std::uint64_t audio_mtime) {
  // The size test comes first because the reads after it touch fixed offsets inside the header.
  if (b.size() < kHeader || b.substr(0, 4) != "QVWV" || bytes::le32(b.data() + 4) != 1 ||
      bytes::le64(b.data() + 8) != audio_mtime)
    return std::nullopt;
  // Held in 64 bits so that 4 * count cannot wrap. Comparing it with the bytes present before
  // reserve keeps a damaged count from asking for a huge allocation.
  const std::uint64_t count = bytes::le32(b.data() + 24);
  if (b.size() - kHeader < 4 * count) return std::nullopt;
  MeetingWaveform w;
  w.duration_s = get_f32(b, 16);
  w.samples_per_second = get_f32(b, 20);
  w.samples.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) w.samples.push_back(get_f32(b, kHeader + 4 * i));
  return w;
}

void write_waveform_cache(const std::filesystem::path& path, const MeetingWaveform& w, std::uint64_t audio_mtime) {
  std::error_code ec;
  fsys::create_directories(path.parent_path(), ec);
  if (ec) return;
  const std::string bytes = encode_waveform_cache(w, audio_mtime);
  fsys::path tmp = path;
  // "m1.bin" is written as "m1.tmp" in the same folder, which keeps the rename within one file
  // system.
  tmp.replace_extension("tmp");
  {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < bytes.size()) {
      // One write may take only part of the data, so the loop goes on from `done`; an interrupted
      // call is simply repeated. Any other failure removes the partial file.
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        fsys::remove(tmp, ec);
        return;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // The data is synced before the rename, so that after a crash the final name should not point at
  // contents that never reached the disk.
  sync_path(tmp, O_RDONLY);
  fsys::rename(tmp, path, ec);
  if (ec) {
    fsys::remove(tmp, ec);
    return;
  }
  // Syncing the folder makes the rename itself durable.
  sync_path(path.parent_path(), O_RDONLY | O_DIRECTORY);
}

std::expected<MeetingWaveform, std::string> get_meeting_waveform(const std::string& meeting_id) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  // The test switch answers with a fixed ramp from 0 to 1 over ten seconds, touching neither the
  // meeting folder nor the cache; the id check above still applies.
  if (test_switch()) {
    MeetingWaveform w{10.0f, 10.0f, {}};
    for (int k = 0; k < 100; ++k) w.samples.push_back(static_cast<float>(k) / 99.0f);
    return w;
  }
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", folder.string()));
  auto audio = speakers::find_audio_file(folder);
  if (!audio) return std::unexpected(fmt::format("no audio file in: {}", folder.string()));
  // Taken before decoding: if the audio is replaced meanwhile, the result is cached under the old
  // time and a later call with a newer stamp decodes again.
  const std::uint64_t stamp = mtime_seconds(*audio);
  const fsys::path cache = waveform_cache_dir() / (meeting_id + ".bin");
  if (auto bytes = fs::read_file(cache))
    if (auto w = decode_waveform_cache(*bytes, stamp)) return std::move(*w);

  auto dec = audio_decode::Decoder::open(*audio);
  if (!dec) {
    const auto& e = dec.error();
    switch (e.stage) {
      case audio_decode::Stage::open: return std::unexpected(fmt::format("waveform: open: {}", e.message));
      case audio_decode::Stage::probe: return std::unexpected(fmt::format("waveform: probe: {}", e.message));
      case audio_decode::Stage::no_track: return std::unexpected(std::string("waveform: no default track"));
      case audio_decode::Stage::no_rate: return std::unexpected(std::string("waveform: unknown sample rate"));
      case audio_decode::Stage::out_of_bounds: return std::unexpected(fmt::format("waveform: {}", e.message));
      case audio_decode::Stage::make_decoder: return std::unexpected(fmt::format("waveform: make decoder: {}", e.message));
    }
  }
  const int rate = dec->sample_rate();
  const auto channels = static_cast<std::size_t>(dec->channels());
  // Frames per envelope value, a tenth of a second: 16000 Hz gives 1600, and 11025 Hz gives
  // 1102.5, rounded to 1103. The minimum of 1 keeps a tiny rate from producing a bucket that never
  // fills.
  const std::uint64_t per_bucket = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(rate / 10.0)));
  std::vector<float> peaks;
  float bucket = 0;
  std::uint64_t in_bucket = 0, frames = 0;
  // A frame split across two blocks keeps its running peak.
  float frame_peak = 0;
  std::size_t in_frame = 0;
  auto r = dec->decode([&](std::span<const std::int16_t> block) {
    for (std::int16_t v : block) {
      // The loudest channel stands for the frame. Dividing by 32768 maps the lowest sample,
      // -32768, to exactly 1.0.
      frame_peak = std::max(frame_peak, std::abs(static_cast<float>(v)) / 32768.0f);
      if (++in_frame < channels) continue;
      bucket = std::max(bucket, frame_peak);
      frame_peak = 0;
      in_frame = 0;
      ++frames;
      if (++in_bucket == per_bucket) {
        peaks.push_back(bucket);
        bucket = 0;
        in_bucket = 0;
      }
    }
    return true;
  });
  if (!r) return std::unexpected(fmt::format("waveform: decode: {}", r.error()));
  // The tail shorter than a bucket still gets a value: 32800 frames at 16000 Hz make 20 full
  // buckets and one of 800 frames, 21 values in all.
  if (in_bucket > 0) peaks.push_back(bucket);
  float top = 0;
  for (float p : peaks) top = std::max(top, p);
  // Scales the loudest value to 1, so with a top of 0.5 a peak of 0.25 becomes 0.5. At a top of
  // 0.1 or less the values stay as they are, which keeps near silence from being drawn at full
  // height.
  for (float& p : peaks) p = std::clamp(top > 0.1f ? p / top : p, 0.0f, 1.0f);
  MeetingWaveform w{static_cast<float>(static_cast<double>(frames) / rate), 10.0f, std::move(peaks)};
  write_waveform_cache(cache, w, stamp);
  logging::info(kVoiceprintTarget, "get_meeting_waveform: computed and cached",
                {{"meeting_id", meeting_id}, {"duration_s", static_cast<double>(w.duration_s)},
                 {"sample_count", static_cast<std::int64_t>(w.samples.size())}});
  return w;
}

std::expected<ClipWindow, std::string> get_auto_clip_offset(const std::string& meeting_id, const std::string& speaker_label,
                                                            float duration_s) {
  if (auto ok = check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  // Without a folder the window simply starts at 0, unchecked against any audio.
  if (!fsys::is_directory(folder, ec)) return ClipWindow{0.0f, duration_s};
  float start = 0;
  if (fsys::is_regular_file(folder / "segments.rttm", ec))
    start = static_cast<float>(speaker_clips::best_clip_start(speakers::read_rttm_segments(folder / "segments.rttm"), speaker_label).value_or(0.0));
  ClipWindow w{start, start + duration_s};
  // Ten seconds matches the length of the ramp that get_meeting_waveform returns under the same
  // switch.
  if (test_switch()) {
    w.end_s = std::min(w.end_s, 10.0f);
    return w;
  }
  auto audio = speakers::find_audio_file(folder);
  // From here on a missing or unreadable recording is no error: the window built from the turns is
  // returned as it stands.
  if (!audio) return w;
  auto dec = audio_decode::Decoder::open(*audio);
  if (!dec) return w;
  if (auto frames = dec->frame_count()) {
    const auto duration = static_cast<float>(static_cast<double>(*frames) / dec->sample_rate());
    // With 30 s of audio, a start of 40 and a length of 10, the end drops from 50 to 30 and the
    // start then moves to 20. In a 5 s recording the start would stop at 0.
    w.end_s = std::min(w.end_s, duration);
    // Turns listed past the recording's end would give a window that ends before it starts: the
    // last stretch of the recording is offered instead.
    if (w.start_s > w.end_s) w.start_s = std::max(0.0f, w.end_s - duration_s);
  }
  return w;
}

}  // namespace commands::voiceprint
