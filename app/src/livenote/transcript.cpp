/*
 * Reads a transcript line by line and keeps, in order, the lines that match the turn pattern and
 * have a usable time. The pieces of the time between colons go through parse_decimal, and a turn
 * gets its index only after that, so skipped lines leave no gap. End times are set in a second
 * pass, since they need the following turn.
 */
#include "livenote/transcript.h"

#include <re2/re2.h>

#include <cmath>
#include <limits>

#include "text/text.h"

namespace livenote::transcript {
namespace {

// Seconds (with an optional fraction) as a decimal number: digits, at most one point.
bool parse_decimal(std::string_view s, double& out) {
  if (s.empty()) return false;
  // strtod needs a terminated string, which a view does not promise.
  std::string buf(s);
  char* end = nullptr;
  out = std::strtod(buf.c_str(), &end);
  return end == buf.c_str() + buf.size() && std::isfinite(out);
}

}  // namespace

std::vector<TranscriptTurn> parse_turns(std::string_view transcript) {
  static const RE2 turn(R"(^\[(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\]\s+\*\*([^*]+)\*\*:\s*(.+)$)");
  static const RE2 sid(R"(\s*<!--sid:spk_\d+-->\s*$)");
  std::vector<TranscriptTurn> out;
  std::string_view rest = transcript;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::string line = text::trim(raw);
    std::string time, speaker, said;
    if (!RE2::FullMatch(line, turn, &time, &speaker, &said)) continue;
    double parts[3];
    std::size_t at = 0;
    bool ok = true;
    for (int i = 0; i < 3; ++i) {
      std::size_t colon = i < 2 ? time.find(':', at) : std::string::npos;
      ok = ok && parse_decimal(std::string_view(time).substr(at, colon == std::string::npos ? std::string::npos : colon - at), parts[i]);
      at = colon == std::string::npos ? time.size() : colon + 1;
    }
    if (!ok) continue;
    // For example, 01:02:03.5 gives (3600 + 120 + 3.5) * 1000 = 3723500.
    const double ms = std::round((parts[0] * 3600 + parts[1] * 60 + parts[2]) * 1000);
    if (!(ms >= 0) || ms > static_cast<double>(std::numeric_limits<std::uint64_t>::max() / 2)) continue;
    // The last group runs to the line's end and still holds the sid comment, which must not count
    // in the text's byte ranges.
    RE2::Replace(&said, sid, "");
    TranscriptTurn t;
    t.speaker = text::trim(speaker);
    t.text = text::trim(said);
    t.turn_idx = out.size();
    t.start_ms = static_cast<std::uint64_t>(ms);
    out.push_back(std::move(t));
  }
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i].end_ms = i + 1 < out.size() ? out[i + 1].start_ms : out[i].start_ms + 30'000;
  return out;
}

}  // namespace livenote::transcript
