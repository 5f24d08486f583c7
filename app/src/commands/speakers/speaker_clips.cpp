/*
 * Finds the windows of a meeting in which one speaker talks alone and cuts sample WAV clips from
 * the meeting's audio. The window functions re-read segments.rttm on each call, turn the other
 * speakers' turns into spans and drop a turn of the wanted speaker that touches one of them. The
 * clip functions pick a start time and pass it to cut_clip, which decodes into memory and hands
 * the samples to write_wav_i16. Cutting and clean-up agree on two things only, the folder from
 * clips_dir and the file name pattern, so a change to either must be made on both sides.
 */
#include "commands/speakers/speaker_clips.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "bytes.h"
#include "commands/library/audio_decode.h"
#include "commands/speakers/voiceprint.h"
#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::speaker_clips {

namespace {

constexpr std::string_view kSpeakerClipsTarget = "quorvane::commands::speaker_clips";
namespace fsys = std::filesystem;
using speakers::RttmSegment;

struct Span {
  double a = 0, b = 0;  // [a, b)
};

// Both comparisons are strict, so spans that only touch do not overlap: for [0, 5) and [5, 8) the
// test 5 < 5 fails.
bool overlaps(double a, double b, const Span& o) { return o.a < b && o.b > a; }

// Labels are compared exactly. The spans come back in file order and may overlap one another,
// which the linear scans over them allow.
std::vector<Span> others_of(const std::vector<RttmSegment>& segments, const std::string& speaker) {
  std::vector<Span> out;
  for (const auto& s : segments)
    if (s.label != speaker) out.push_back({s.onset, s.onset + s.duration});
  return out;
}

// With no other speakers the range is empty and the answer is true, so each turn in a one-speaker
// meeting counts as solo.
bool solo(double a, double b, const std::vector<Span>& others) {
  return std::none_of(others.begin(), others.end(), [&](const Span& o) { return overlaps(a, b, o); });
}

// (onset, duration) of the speaker's turns of at least `min_dur` that nobody else overlaps.
std::vector<ClipSegment> solo_turns(const std::vector<RttmSegment>& segments, const std::string& speaker, double min_dur) {
  // A turn is kept whole or dropped whole, never trimmed: a 20 s turn with a 0.2 s interjection by
  // someone else yields nothing. The speaker's own overlapping turns are not in this list and so
  // survive for the callers to sort out.
  const auto others = others_of(segments, speaker);
  std::vector<ClipSegment> out;
  for (const auto& s : segments)
    if (s.label == speaker && s.duration >= min_dur && solo(s.onset, s.onset + s.duration, others))
      out.push_back({s.onset, s.duration});
  return out;
}

struct Checked {
  fsys::path folder;
  std::vector<RttmSegment> segments;
};

std::expected<Checked, std::string> checked_segments(const std::string& meeting_id, const std::string& speaker_id,
                                                     std::string_view command) {
  // The id is checked before it is joined to the meeting root, since it becomes part of a path.
  if (auto ok = voiceprint::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  if (speaker_id.empty()) return std::unexpected(std::string("speaker_id must not be empty"));
  Checked c{storage::meetings::meeting_root() / meeting_id, {}};
  std::error_code ec;
  // The error_code overload does not throw; a folder whose status cannot be read is reported as
  // not found too.
  if (!fsys::is_directory(c.folder, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", c.folder.string()));
  const fsys::path rttm = c.folder / "segments.rttm";
  // A missing segments.rttm is a success with no segments, so callers return an empty list, while
  // a missing folder is an error.
  if (!fsys::exists(rttm, ec))
    logging::debug(kSpeakerClipsTarget, fmt::format("{}: no segments.rttm — returning empty (sparse)", command), {{"meeting_id", meeting_id}});
  else
    c.segments = speakers::read_rttm_segments(rttm);
  return c;
}

}  // namespace

std::vector<LabelledSegment> select_eligible_segments(const std::vector<RttmSegment>& segments, const std::string& speaker,
                                                      double m) {
  std::vector<ClipSegment> turns = solo_turns(segments, speaker, m);
  // The duplicate pass below relies on this order: of two clashing turns the earlier one is kept,
  // and for equal onsets the one listed first.
  std::stable_sort(turns.begin(), turns.end(), [](const ClipSegment& a, const ClipSegment& b) { return a.onset_s < b.onset_s; });
  std::vector<ClipSegment> accepted;
  for (const auto& t : turns) {
    // Turns clash only when they share more than about a millisecond. With a kept turn of 10 to 15
    // s, one starting at 14.5 is dropped (14.5 < 14.999), one starting at 14.9995 stays.
    const bool dup = std::any_of(accepted.begin(), accepted.end(), [&](const ClipSegment& k) {
      return t.onset_s + t.duration_s > k.onset_s + 0.001 && t.onset_s < k.onset_s + k.duration_s - 0.001;
    });
    if (!dup) accepted.push_back(t);
  }
  // Splitting is tried only for one or two turns. Each may give up to four pieces, so two long
  // turns can end as eight markers.
  if (accepted.size() <= 2) {
    std::vector<ClipSegment> pieces;
    for (const auto& t : accepted) {
      const double d = t.duration_s;
      // A duration that is not finite, or a minimum of zero or less, cannot be divided into
      // pieces, so the turn stays whole.
      if (!std::isfinite(d) || m <= 0) {
        pieces.push_back(t);
        continue;
      }
      // How many pieces of at least m seconds fit. The 1e-9 lets a 9 s turn stored as slightly
      // less still count as three pieces of 3 s. A 10 s turn with m = 3 gives 3 pieces of 3.33 s.
      const double kf = std::floor((d + 1e-9) / m);
      // The value is bounded before the cast, because converting a double beyond the integer's
      // range is undefined.
      const std::uint64_t k = kf > 0 ? static_cast<std::uint64_t>(std::min(kf, 1e9)) : 0;
      const std::uint64_t n = k == 0 ? 1 : std::min<std::uint64_t>(k, 4);
      if (n < 2) {
        pieces.push_back(t);
        continue;
      }
      // Starts are spread evenly over the turn while the length stops at 12 s. A 60 s turn in 4
      // pieces starts at 0, 15, 30 and 45 s, each 12 s long with 3 s left between them.
      for (std::uint64_t i = 0; i < n; ++i)
        pieces.push_back({t.onset_s + static_cast<double>(i) * d / static_cast<double>(n), std::min(d / static_cast<double>(n), 12.0)});
    }
    // Equal counts mean no turn was split. The log line reads both sizes, so it has to come before
    // the move.
    if (pieces.size() > accepted.size()) {
      logging::debug(kSpeakerClipsTarget, "all_eligible_segments: subdivided long solo turns to reach the marker bar",
                     {{"speaker_id", speaker}, {"raw_turns", accepted.size()}, {"after_split", pieces.size()}});
      accepted = std::move(pieces);
    }
  }
  if (accepted.size() > MAX_ELIGIBLE_SEGMENTS) {
    logging::debug(kSpeakerClipsTarget, "all_eligible_segments: capping at MAX_ELIGIBLE_SEGMENTS",
                   {{"speaker_id", speaker}, {"found", accepted.size()}, {"cap", MAX_ELIGIBLE_SEGMENTS}});
    // The list is still in time order here, so the cap keeps the earliest segments.
    accepted.resize(MAX_ELIGIBLE_SEGMENTS);
  }
  std::vector<LabelledSegment> out;
  // Index 0 becomes "A" and index 25 "Z"; the cap above keeps the arithmetic inside the alphabet.
  for (std::size_t i = 0; i < accepted.size(); ++i)
    out.push_back({accepted[i].onset_s, accepted[i].duration_s, std::string(1, static_cast<char>('A' + i))});
  return out;
}

// Joins the speaker's turns into runs across gaps in which nobody else speaks, keeps the solo runs
// and chooses one by length. No result means the speaker has no turns, or no solo run of 3 s.
std::optional<double> best_clip_start(const std::vector<RttmSegment>& segments, const std::string& speaker) {
  std::vector<const RttmSegment*> mine;
  for (const auto& s : segments)
    if (s.label == speaker) mine.push_back(&s);
  if (mine.empty()) return std::nullopt;
  std::stable_sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->onset < b->onset; });
  const auto others = others_of(segments, speaker);
  std::vector<Span> runs;
  // t and u are the start and end of the run being built; the loop extends u or closes the run and
  // restarts both.
  double t = mine[0]->onset, u = mine[0]->onset + mine[0]->duration;
  // One overlap with another speaker discards the whole run, including the parts that were solo.
  auto close = [&] {
    if (solo(t, u, others)) runs.push_back({t, u});
  };
  for (std::size_t i = 1; i < mine.size(); ++i) {
    const double e = mine[i]->onset, d = mine[i]->duration;
    // For turns [0, 4) and [6, 9), another speaker at [4.5, 5.5) blocks the join. With nobody in
    // between they form one run of 9 s, silence included, however long the gap is.
    const bool someone_in_gap =
        e > u && std::any_of(others.begin(), others.end(), [&](const Span& o) { return o.a < e && o.b > u; });
    // A turn that starts more than 1 ms before the run's end opens a new run, so runs may overlap
    // each other.
    if (!someone_in_gap && e >= u - 0.001) {
      u = std::max(u, e + d);
      continue;
    }
    close();
    t = e;
    u = e + d;
  }
  // The loop closes a run only when the next one begins, so the last is closed here.
  close();
  if (runs.empty()) return std::nullopt;
  const Span* longest = &runs[0];
  for (const auto& r : runs)
    if (r.b - r.a >= longest->b - longest->a) longest = &r;  // the later one of equal length
  // With runs of 4 s at 10 and 4.5 s at 50, the longest misses 5 s and the answer is 10, the first
  // run of at least 3 s.
  if (longest->b - longest->a >= 5.0) return longest->a;
  std::vector<Span> by_time = runs;
  std::stable_sort(by_time.begin(), by_time.end(), [](const Span& a, const Span& b) { return a.a < b.a; });
  for (const auto& r : by_time)
    if (r.b - r.a >= 3.0) return r.a;
  return std::nullopt;
}

std::expected<std::vector<LabelledSegment>, std::string> all_eligible_segments(const std::string& meeting_id,
                                                                               const std::string& speaker_id,
                                                                               std::optional<double> min_dur) {
  auto c = checked_segments(meeting_id, speaker_id, "all_eligible_segments");
  if (!c) return std::unexpected(c.error());
  // A caller can raise the minimum but not lower it: 1.0 becomes 3.0, while 5.0 stays.
  const double m = min_dur ? std::max(*min_dur, 3.0) : 3.0;
  auto out = select_eligible_segments(c->segments, speaker_id, m);
  logging::info(kSpeakerClipsTarget, "all_eligible_segments: ok",
                {{"meeting_id", meeting_id}, {"speaker_id", speaker_id}, {"min_dur", m}, {"returned", out.size()}});
  return out;
}

std::expected<std::vector<ClipSegment>, std::string> extract_speaker_clips_top_n(const std::string& meeting_id,
                                                                                 const std::string& speaker_id,
                                                                                 std::optional<std::uint64_t> n) {
  auto c = checked_segments(meeting_id, speaker_id, "extract_speaker_clips_top_n");
  if (!c) return std::unexpected(c.error());
  // A request for zero is served as one; no request means three.
  const std::uint64_t wanted = n ? std::max<std::uint64_t>(*n, 1) : 3;
  auto candidates = solo_turns(c->segments, speaker_id, 3.0);
  // Longest first, with the earlier onset deciding between equal lengths, so the result does not
  // depend on file order unless two turns are identical.
  std::stable_sort(candidates.begin(), candidates.end(), [](const ClipSegment& a, const ClipSegment& b) {
    if (a.duration_s != b.duration_s) return a.duration_s > b.duration_s;
    return a.onset_s < b.onset_s;
  });
  std::vector<ClipSegment> picked;
  // Greedy choice: a window that overlaps a longer one already picked is passed over. The result
  // is ordered by length, not by time.
  for (const auto& cand : candidates) {
    if (picked.size() >= wanted) break;
    const bool clash = std::any_of(picked.begin(), picked.end(), [&](const ClipSegment& p) {
      return overlaps(cand.onset_s, cand.onset_s + cand.duration_s, Span{p.onset_s, p.onset_s + p.duration_s});
    });
    if (!clash) picked.push_back(cand);
  }
  logging::info(kSpeakerClipsTarget, "extract_speaker_clips_top_n: ok",
                {{"meeting_id", meeting_id}, {"speaker_id", speaker_id}, {"requested_n", wanted}, {"returned", picked.size()}});
  return picked;
}

// ---- sample clips ----

fsys::path user_home() {
  // An empty HOME counts as unset, otherwise the clips folder would become a relative path.
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') return pw->pw_dir;
  return ".";
}

fsys::path clips_dir() { return user_home() / "Library" / "Caches" / "Quorvane" / "clips"; }

// The samples are interleaved, and their count covers all channels. The sizes in the header are
// known before the first byte is built, so nothing is patched afterwards.
std::expected<void, std::string> write_wav_i16(const fsys::path& path, std::span<const std::int16_t> samples, std::uint32_t rate,
                                               std::uint16_t channels) {
  const std::uint64_t data = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size field has 32 bits and counts everything after its own first 8 bytes, that is 36
  // header bytes plus the data. 48000 samples give 96000 data bytes, a field of 96036 and a file
  // of 96044.
  if (data + 36 > 0xFFFFFFFFull) return std::unexpected(fmt::format("clip: write wav {}: clip too long for a WAV file", path.string()));
  std::string out;
  out.reserve(44 + data);
  auto u32 = [&](std::uint32_t v) { bytes::put_le32(out, v); };
  auto u16 = [&](std::uint16_t v) { bytes::put_le16(out, v); };
  out += "RIFF";
  u32(static_cast<std::uint32_t>(36 + data));
  out += "WAVEfmt ";
  // The format chunk is 16 bytes long and its tag 1 means plain PCM.
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  // Bytes per second, then bytes per frame: 48000 Hz stereo gives 192000 and 4.
  u32(rate * channels * 2u);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(static_cast<std::uint32_t>(data));
  for (std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
  if (auto w = fs::atomic_write(path, out); !w) return std::unexpected(fmt::format("clip: write wav {}: {}", path.string(), w.error()));
  return {};
}

namespace {

// The time in nanoseconds and the process id, both in hex, tell clips apart. clip_cleanup accepts
// only this prefix and suffix.
std::string clip_file_name() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("quorvane-clip-{:x}{:x}.wav", ns > 0 ? static_cast<std::uint64_t>(ns) : 0u,
                     static_cast<std::uint32_t>(::getpid()));
}

std::string open_error_text(const audio_decode::OpenError& e, std::string_view prefix) {
  switch (e.stage) {
    case audio_decode::Stage::open:
      return fmt::format("{}: open audio: {}", prefix, e.message);
    case audio_decode::Stage::probe:
      return fmt::format("{}: probe: {}", prefix, e.message);
    case audio_decode::Stage::no_track:
      return fmt::format("{}: no default track", prefix);
    case audio_decode::Stage::no_rate:
      return fmt::format("{}: unknown sample rate", prefix);
    case audio_decode::Stage::out_of_bounds:
      return fmt::format("{}: {}", prefix, e.message);
    case audio_decode::Stage::make_decoder:
      return fmt::format("{}: make decoder: {}", prefix, e.message);
  }
  return std::string(prefix);
}

// Unlike checked_segments this asks for neither a speaker nor a segments.rttm, because a clip can
// be cut without them.
std::expected<fsys::path, std::string> clips_meeting_folder(const std::string& meeting_id) {
  if (auto ok = voiceprint::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", folder.string()));
  return folder;
}

}  // namespace

std::expected<std::string, std::string> cut_clip(const fsys::path& folder, double start, std::uint32_t duration_s,
                                                 std::string_view command, std::string_view meeting_id) {
  const fsys::path dir = clips_dir();
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create clips dir: {}", ec.message()));
  const fsys::path path = dir / clip_file_name();
  const std::string path_text = path.string();
  // The path is returned as text, so one that is not UTF-8 is refused before any audio is decoded
  // or any file written.
  if (!text::valid_utf8(path_text)) return std::unexpected(std::string("non-utf8 clip path"));
  // This switch writes an empty file before audio is looked for, so a meeting folder with no
  // recording passes too.
  if (const char* skip = std::getenv("QUORVANE_TEST_SKIP_FFMPEG"); skip != nullptr && std::string_view(skip) == "1") {
    if (auto w = fs::atomic_write(path, ""); !w) return std::unexpected(fmt::format("test: write placeholder clip: {}", w.error()));
    return path_text;
  }
  auto audio = speakers::find_audio_file(folder);
  if (!audio) return std::unexpected(fmt::format("no audio file found in meeting dir: {}", folder.string()));
  auto dec = audio_decode::Decoder::open(*audio);
  if (!dec) return std::unexpected(open_error_text(dec.error(), "clip"));
  if (start > 0) dec->seek(start);
  // The length is bounded before anything is sized by it.
  const std::uint32_t seconds = std::min(duration_s, kMaxClipSeconds);
  // Rounds to whole frames before multiplying by the channels, so a clip never ends inside a
  // frame. 3 s at 44100 Hz stereo is 132300 frames, 264600 samples.
  const auto wanted = static_cast<std::size_t>(std::llround(static_cast<double>(seconds) * dec->sample_rate())) *
                      static_cast<std::size_t>(dec->channels());
  // A requested duration of 0 ends here, with no file written.
  if (wanted == 0) return std::unexpected(std::string("clip: decoded zero samples"));
  std::vector<std::int16_t> samples;
  auto r = dec->decode([&](std::span<const std::int16_t> block) {
    // Reserves at most 64 blocks of the first block's size, so a long request does not claim its
    // full memory before the audio has proved to be that long.
    if (samples.empty()) samples.reserve(std::min(wanted, block.size() * 64));
    samples.insert(samples.end(), block.begin(), block.end());
    return samples.size() < wanted;
  });
  if (!r) return std::unexpected(fmt::format("clip: decode: {}", r.error()));
  // The last block may run past the wanted length. Audio that ends early simply gives a shorter
  // clip.
  if (samples.size() > wanted) samples.resize(wanted);
  if (samples.empty()) return std::unexpected(std::string("clip: decoded zero samples"));
  if (auto w = write_wav_i16(path, samples, static_cast<std::uint32_t>(dec->sample_rate()), static_cast<std::uint16_t>(dec->channels())); !w)
    return std::unexpected(w.error());
  logging::info(kSpeakerClipsTarget, "extract clip: ok",
                {{"cmd", command}, {"meeting_id", meeting_id}, {"start_s", start}, {"duration_s", static_cast<std::int64_t>(seconds)},
                 {"temp_path", path_text}});
  return path_text;
}

std::expected<std::string, std::string> extract_speaker_clip(const std::string& meeting_id, const std::string& speaker_label,
                                                             std::uint32_t duration_s) {
  auto folder = clips_meeting_folder(meeting_id);
  if (!folder) return std::unexpected(folder.error());
  double start = 0.0;
  std::error_code ec;
  // Without segments, or without a solo run long enough, the clip starts at 0 instead of failing,
  // even for a label the meeting does not have.
  if (fsys::is_regular_file(*folder / "segments.rttm", ec))
    start = best_clip_start(speakers::read_rttm_segments(*folder / "segments.rttm"), speaker_label).value_or(0.0);
  return cut_clip(*folder, start, duration_s, "extract_speaker_clip", meeting_id);
}

std::expected<std::string, std::string> extract_speaker_clip_at(const std::string& meeting_id, double start_offset_s,
                                                                std::uint32_t duration_s) {
  auto folder = clips_meeting_folder(meeting_id);
  if (!folder) return std::unexpected(folder.error());
  // Negative, infinite and NaN offsets become 0.
  const double start = std::isfinite(start_offset_s) && start_offset_s >= 0 ? start_offset_s : 0.0;
  return cut_clip(*folder, start, duration_s, "extract_speaker_clip_at", meeting_id);
}

std::expected<void, std::string> clip_cleanup(const std::string& path) {
  const fsys::path dir = clips_dir();
  const std::string dir_text = dir.string();
  if (!text::valid_utf8(dir_text)) return std::unexpected(std::string("non-utf8 clips dir"));
  // Only a clip this app cut: a file named as the cutter names them, directly in the clips
  // folder, the path written plainly (no "..", ".", or doubled separators to hide elsewhere).
  const fsys::path p(path);
  std::error_code ec;
  // Links are resolved on both sides, so a clips folder reached through a link still compares
  // equal to its real place.
  const fsys::path real_dir = fsys::weakly_canonical(dir, ec);
  const std::string name = p.filename().string();
  const bool plain = p.is_absolute() && p.lexically_normal() == p && path.find("//") == std::string::npos;
  // Prefix and suffix take 18 characters together, so a longer name has at least one character
  // between them.
  const bool named = name.starts_with("quorvane-clip-") && name.ends_with(".wav") && name.size() > 18 && fs::check_component(name);
  bool inside = false;
  if (plain && named && !ec) {
    const fsys::path real_parent = fsys::weakly_canonical(p.parent_path(), ec);
    inside = !ec && real_parent == real_dir;
  }
  if (!inside)
    return std::unexpected(fmt::format("clip_cleanup: path must be a quorvane-clip-*.wav file directly under {}, got: {}", dir_text, path));
  // A clip that is already gone counts as deleted, so the call can be repeated.
  if (!fsys::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return std::unexpected(fmt::format("clip_cleanup: remove {}: {}", path, ec.message()));
  return {};
}

}  // namespace commands::speaker_clips
