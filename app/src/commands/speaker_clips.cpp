/*
 * Chooses the stretches of a meeting in which one speaker talks alone, from the labelled turns in
 * segments.rttm. Both commands go through checked_segments, which checks the ids and loads the
 * turns; one then returns lettered clips in time order, the other the longest turns first.
 * best_clip_start works on turns its caller supplies and joins neighbouring ones before it picks a
 * single start. A stretch that another label overlaps is dropped whole, not trimmed. Times are in
 * seconds.
 */
#include "commands/speaker_clips.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "commands/voiceprint.h"
#include "log/log.h"
#include "storage/meetings.h"

namespace commands::speaker_clips {

namespace {

constexpr std::string_view kTarget = "quorvane::commands::speaker_clips";
namespace fsys = std::filesystem;
using speakers::RttmSegment;

struct Span {
  double a = 0, b = 0;  // [a, b)
};

// Strict on both sides, so ranges that only touch, such as [0, 5) and [5, 8), do not overlap.
bool overlaps(double a, double b, const Span& o) { return o.a < b && o.b > a; }

// Takes turns of every length: even a very short interjection by someone else spoils a solo turn.
std::vector<Span> others_of(const std::vector<RttmSegment>& segments, const std::string& speaker) {
  std::vector<Span> out;
  for (const auto& s : segments)
    if (s.label != speaker) out.push_back({s.onset, s.onset + s.duration});
  return out;
}

bool solo(double a, double b, const std::vector<Span>& others) {
  return std::none_of(others.begin(), others.end(), [&](const Span& o) { return overlaps(a, b, o); });
}

// (onset, duration) of the speaker's turns of at least `min_dur` that nobody else overlaps.
std::vector<ClipSegment> solo_turns(const std::vector<RttmSegment>& segments, const std::string& speaker, double min_dur) {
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

// The id is checked before it becomes part of a path. A missing folder is an error, but a missing
// segments.rttm gives an empty list, so callers return no clips instead of failing.
std::expected<Checked, std::string> checked_segments(const std::string& meeting_id, const std::string& speaker_id,
                                                     std::string_view command) {
  if (auto ok = voiceprint::check_meeting_id(meeting_id); !ok) return std::unexpected(ok.error());
  if (speaker_id.empty()) return std::unexpected(std::string("speaker_id must not be empty"));
  Checked c{storage::meetings::meeting_root() / meeting_id, {}};
  // With an error_code the filesystem calls report failure as false instead of throwing.
  std::error_code ec;
  if (!fsys::is_directory(c.folder, ec)) return std::unexpected(fmt::format("meeting dir not found: {}", c.folder.string()));
  const fsys::path rttm = c.folder / "segments.rttm";
  if (!fsys::exists(rttm, ec))
    logging::debug(kTarget, fmt::format("{}: no segments.rttm — returning empty (sparse)", command), {{"meeting_id", meeting_id}});
  else
    c.segments = speakers::read_rttm_segments(rttm);
  return c;
}

}  // namespace

// Works in steps whose order matters: solo turns by onset, repeats removed, long turns split when
// few remain, then the cap, and letters last so that they run from A without gaps.
std::vector<LabelledSegment> select_eligible_segments(const std::vector<RttmSegment>& segments, const std::string& speaker,
                                                      double m) {
  std::vector<ClipSegment> turns = solo_turns(segments, speaker, m);
  std::stable_sort(turns.begin(), turns.end(), [](const ClipSegment& a, const ClipSegment& b) { return a.onset_s < b.onset_s; });
  std::vector<ClipSegment> accepted;
  for (const auto& t : turns) {
    // Two turns of the speaker clash when they overlap by more than about 1 ms, and the earlier
    // one stays. After a kept [0, 5), a turn at 4.5 is dropped and one at 4.9995 is kept.
    const bool dup = std::any_of(accepted.begin(), accepted.end(), [&](const ClipSegment& k) {
      return t.onset_s + t.duration_s > k.onset_s + 0.001 && t.onset_s < k.onset_s + k.duration_s - 0.001;
    });
    if (!dup) accepted.push_back(t);
  }
  // Splitting is only for speakers with one or two turns; three or more are left as they are.
  if (accepted.size() <= 2) {
    std::vector<ClipSegment> pieces;
    for (const auto& t : accepted) {
      const double d = t.duration_s;
      // Without this a non-finite length or a zero minimum would reach the division and the
      // integer cast below.
      if (!std::isfinite(d) || m <= 0) {
        pieces.push_back(t);
        continue;
      }
      // The small addition lets a length that rounding left just under a multiple of m count as
      // that multiple. The limit of 1e9 keeps the cast in range.
      const double kf = std::floor((d + 1e-9) / m);
      const std::uint64_t k = kf > 0 ? static_cast<std::uint64_t>(std::min(kf, 1e9)) : 0;
      // At most 4 pieces, each at least m long before the 12 s limit. With m = 3, a turn of 10 s
      // gives 3 pieces of 3.33 s, and one of 5 s stays whole.
      const std::uint64_t n = k == 0 ? 1 : std::min<std::uint64_t>(k, 4);
      if (n < 2) {
        pieces.push_back(t);
        continue;
      }
      // Starts are spread evenly over the whole turn even when pieces are cut to 12 s: 60 s gives
      // starts at 0, 15, 30 and 45, with 3 s unused after each piece.
      for (std::uint64_t i = 0; i < n; ++i)
        pieces.push_back({t.onset_s + static_cast<double>(i) * d / static_cast<double>(n), std::min(d / static_cast<double>(n), 12.0)});
    }
    if (pieces.size() > accepted.size()) {
      logging::debug(kTarget, "all_eligible_segments: subdivided long solo turns to reach the marker bar",
                     {{"speaker_id", speaker}, {"raw_turns", accepted.size()}, {"after_split", pieces.size()}});
      accepted = std::move(pieces);
    }
  }
  // The list is in time order, so the cap drops the latest clips. Labels count up from 'A' in a
  // single character, so the cap must not exceed 26 if they are to stay letters.
  if (accepted.size() > MAX_ELIGIBLE_SEGMENTS) {
    logging::debug(kTarget, "all_eligible_segments: capping at MAX_ELIGIBLE_SEGMENTS",
                   {{"speaker_id", speaker}, {"found", accepted.size()}, {"cap", MAX_ELIGIBLE_SEGMENTS}});
    accepted.resize(MAX_ELIGIBLE_SEGMENTS);
  }
  std::vector<LabelledSegment> out;
  for (std::size_t i = 0; i < accepted.size(); ++i)
    out.push_back({accepted[i].onset_s, accepted[i].duration_s, std::string(1, static_cast<char>('A' + i))});
  return out;
}

// Returns the start of the longest solo run if it lasts 5 s or more, otherwise that of the
// earliest run of at least 3 s, otherwise nothing.
std::optional<double> best_clip_start(const std::vector<RttmSegment>& segments, const std::string& speaker) {
  std::vector<const RttmSegment*> mine;
  for (const auto& s : segments)
    if (s.label == speaker) mine.push_back(&s);
  if (mine.empty()) return std::nullopt;
  std::stable_sort(mine.begin(), mine.end(), [](const auto* a, const auto* b) { return a->onset < b->onset; });
  const auto others = others_of(segments, speaker);
  std::vector<Span> runs;
  // t and u are the start and end of the run being built; close keeps it only if nobody else
  // overlaps any part of it.
  double t = mine[0]->onset, u = mine[0]->onset + mine[0]->duration;
  auto close = [&] {
    if (solo(t, u, others)) runs.push_back({t, u});
  };
  for (std::size_t i = 1; i < mine.size(); ++i) {
    const double e = mine[i]->onset, d = mine[i]->duration;
    const bool someone_in_gap =
        e > u && std::any_of(others.begin(), others.end(), [&](const Span& o) { return o.a < e && o.b > u; });
    // Silence of any length is bridged and counts towards the run: turns at 0-4 and 10-12 make one
    // run of 12 s if nobody speaks between them. A turn that starts more than 1 ms before the
    // run's end begins a new run.
    if (!someone_in_gap && e >= u - 0.001) {
      u = std::max(u, e + d);
      continue;
    }
    close();
    t = e;
    u = e + d;
  }
  // The last run has no later turn to close it.
  close();
  if (runs.empty()) return std::nullopt;
  const Span* longest = &runs[0];
  for (const auto& r : runs)
    if (r.b - r.a >= longest->b - longest->a) longest = &r;  // the later one of equal length
  if (longest->b - longest->a >= 5.0) return longest->a;
  std::vector<Span> by_time = runs;
  std::stable_sort(by_time.begin(), by_time.end(), [](const Span& a, const Span& b) { return a.a < b.a; });
  // Here every run is under 5 s, and being early beats being long: 3.5 s at 10 wins over 4.5 s at
  // 40.
  for (const auto& r : by_time)
    if (r.b - r.a >= 3.0) return r.a;
  return std::nullopt;
}

std::expected<std::vector<LabelledSegment>, std::string> all_eligible_segments(const std::string& meeting_id,
                                                                               const std::string& speaker_id,
                                                                               std::optional<double> min_dur) {
  auto c = checked_segments(meeting_id, speaker_id, "all_eligible_segments");
  if (!c) return std::unexpected(c.error());
  // The caller can raise the minimum but not lower it: 1 becomes 3, and 5 stays 5.
  const double m = min_dur ? std::max(*min_dur, 3.0) : 3.0;
  auto out = select_eligible_segments(c->segments, speaker_id, m);
  logging::info(kTarget, "all_eligible_segments: ok",
                {{"meeting_id", meeting_id}, {"speaker_id", speaker_id}, {"min_dur", m}, {"returned", out.size()}});
  return out;
}

std::expected<std::vector<ClipSegment>, std::string> extract_speaker_clips_top_n(const std::string& meeting_id,
                                                                                 const std::string& speaker_id,
                                                                                 std::optional<std::uint64_t> n) {
  auto c = checked_segments(meeting_id, speaker_id, "extract_speaker_clips_top_n");
  if (!c) return std::unexpected(c.error());
  // Absent means 3, and 0 is raised to 1.
  const std::uint64_t wanted = n ? std::max<std::uint64_t>(*n, 1) : 3;
  auto candidates = solo_turns(c->segments, speaker_id, 3.0);
  std::stable_sort(candidates.begin(), candidates.end(), [](const ClipSegment& a, const ClipSegment& b) {
    if (a.duration_s != b.duration_s) return a.duration_s > b.duration_s;
    return a.onset_s < b.onset_s;
  });
  std::vector<ClipSegment> picked;
  // Greedy from the longest down. solo_turns has already removed overlaps with other people, so a
  // clash here is between two turns of the same speaker. The result stays in order of length, not
  // of time.
  for (const auto& cand : candidates) {
    if (picked.size() >= wanted) break;
    const bool clash = std::any_of(picked.begin(), picked.end(), [&](const ClipSegment& p) {
      return overlaps(cand.onset_s, cand.onset_s + cand.duration_s, Span{p.onset_s, p.onset_s + p.duration_s});
    });
    if (!clash) picked.push_back(cand);
  }
  logging::info(kTarget, "extract_speaker_clips_top_n: ok",
                {{"meeting_id", meeting_id}, {"speaker_id", speaker_id}, {"requested_n", wanted}, {"returned", picked.size()}});
  return picked;
}

}  // namespace commands::speaker_clips
