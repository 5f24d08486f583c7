#include "commands/speakers/speakers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <fstream>
#include <map>

#include "commands/speakers/contacts.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::speakers {

std::optional<std::filesystem::path> find_audio_file(const std::filesystem::path& folder) {
  for (const char* name : {"audio.opus", "audio.mp3", "audio.wav", "audio.m4a", "audio.flac"}) {
    std::error_code ec;
    const std::filesystem::path p = folder / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

namespace {

// A decimal floating-point number, exponent allowed, an optional "+" before it.
std::optional<double> parse_seconds(std::string_view t) {
  if (t.starts_with('+')) t.remove_prefix(1);
  if (t.empty() || t.front() == '+') return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::vector<RttmSegment> read_rttm_segments(const std::filesystem::path& path) {
  std::vector<RttmSegment> out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string raw;
  // Line by line: a recording of many hours has a long file, and only its fields are kept.
  while (std::getline(in, raw)) {
    if (!text::valid_utf8(raw)) return {};
    const std::string line = text::trim(raw);  // drops a CR before the LF too
    if (line.empty() || line.front() == ';') continue;
    const auto f = text::split_whitespace(line);
    if (f.size() < 8 || f[0] != "SPEAKER") continue;
    auto onset = parse_seconds(f[3]);
    auto duration = parse_seconds(f[4]);
    if (!onset || !duration) continue;
    out.push_back({std::string(f[7]), *onset, *duration});
  }
  if (in.bad()) return {};
  // A "nan" onset sorts last, so the order stays a strict one whatever the file holds.
  auto key = [](double v) { return std::isnan(v) ? std::numeric_limits<double>::infinity() : v; };
  std::stable_sort(out.begin(), out.end(), [&](const RttmSegment& a, const RttmSegment& b) { return key(a.onset) < key(b.onset); });
  return out;
}

namespace {

// Who a speaker entry is across meetings. The processing numbers a recording's voices anew
// (spk_0, spk_1, …) in every meeting, so an id names a voice of one meeting only: a speaker linked
// to a contact is that contact, one named is that name, and a generic label ("Speaker 2") stays
// a voice of its own meeting.
std::string identity_of(const types::MeetingMeta& meta, const types::SpeakerMeta& s) {
  if (meta.speaker_contacts)
    if (auto label = contacts::speaker_label_for_id(s.id))
      if (auto it = meta.speaker_contacts->find(*label); it != meta.speaker_contacts->end() && it->second.contact_name &&
                                                         !text::trim(*it->second.contact_name).empty())
        return "person\n" + text::to_lower(text::trim(*it->second.contact_name));
  const std::string shown = text::trim(s.display_name);
  if (!shown.empty() && !contacts::is_generic_speaker_placeholder(shown) && text::to_lower(shown) != "unknown")
    return "person\n" + text::to_lower(shown);
  return "voice\n" + meta.meeting_id + "\n" + s.id;
}

}  // namespace

std::vector<SpeakerSummary> list_speakers() {
  std::map<std::string, SpeakerSummary> rows;
  for (const auto& d : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(d.path);
    if (!meta) {
      logging::warn("quorvane::commands::speakers", "list_speakers: skipping bad meta",
                    {{"dir", d.path.string()}, {"error", meta.error()}});
      continue;
    }
    for (const auto& s : meta->speakers) {
      if (s.id == "spk_owner") continue;
      const std::string who = identity_of(*meta, s);
      auto it = rows.find(who);
      if (it == rows.end()) {
        rows.emplace(who, SpeakerSummary{s.id, s.display_name, s.color, 1, meta->date});
        continue;
      }
      SpeakerSummary& r = it->second;
      ++r.meeting_count;
      if (meta->date > r.last_seen_date) {
        r.last_seen_date = meta->date;
        r.display_name = s.display_name;
        r.id = s.id;  // the id of the latest meeting, where the front end finds this person
      }
    }
  }
  std::vector<SpeakerSummary> out;
  out.reserve(rows.size());
  for (auto& [id, r] : rows) out.push_back(std::move(r));
  std::sort(out.begin(), out.end(), [](const SpeakerSummary& a, const SpeakerSummary& b) {
    if (a.meeting_count != b.meeting_count) return a.meeting_count > b.meeting_count;
    if (a.last_seen_date != b.last_seen_date) return a.last_seen_date > b.last_seen_date;
    return a.id < b.id;
  });
  return out;
}

std::string serialize_speaker_summary(const SpeakerSummary& s) { return json::to_text(s); }

}  // namespace commands::speakers
