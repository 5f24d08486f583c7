#include "speaker_lines.h"

namespace mordane {
namespace {

// The word's last mark, closing quotes and brackets passed over.
char last_mark(const std::string& w) {
  std::size_t n = w.size();
  while (n > 0 && (w[n - 1] == '"' || w[n - 1] == '\'' || w[n - 1] == ')')) --n;
  return n ? w[n - 1] : '\0';
}

bool ends_sentence(const std::string& w) {
  const char c = last_mark(w);
  return c == '.' || c == '!' || c == '?';
}

bool ends_clause(const std::string& w) {
  const char c = last_mark(w);
  return ends_sentence(w) || c == ',' || c == ';' || c == ':';
}

bool opens_in_lower_case(const std::string& w) {
  for (char c : w) {
    if (c >= 'a' && c <= 'z') return true;
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  }
  return false;
}

void refresh_times(SpeakerLine& l) {
  l.start_ms = l.words.front().start_ms;
  l.end_ms = l.words.back().end_ms;
}

}  // namespace

std::string SpeakerLine::text() const {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w.text;
  }
  return out;
}

std::vector<SpeakerLine> speaker_lines(const std::vector<HeardWord>& words, std::int64_t gap_ms, std::int64_t span_ms) {
  std::vector<SpeakerLine> lines;
  for (const auto& w : words) {
    if (!lines.empty() && lines.back().speaker == w.speaker && w.start_ms - lines.back().end_ms <= gap_ms &&
        w.end_ms - lines.back().start_ms <= span_ms) {
      lines.back().words.push_back(w);
      lines.back().end_ms = w.end_ms;
    } else {
      lines.push_back(SpeakerLine{w.start_ms, w.end_ms, w.speaker, {w}});
    }
  }
  // The opening of a sentence heard on the line before, another speaker's: at most three words
  // after the last clause end of that line (a name said to someone, "Priya,"; "We" of "We have
  // …"), while the next line goes on in lower case.
  constexpr std::size_t kMostOpeningWords = 3;
  std::vector<SpeakerLine> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SpeakerLine line = std::move(lines[i]);
    if (i + 1 < lines.size() && lines[i + 1].speaker != line.speaker && !ends_sentence(line.words.back().text) &&
        opens_in_lower_case(lines[i + 1].words.front().text)) {
      std::size_t from = line.words.size() - 1;
      while (from > 0 && !ends_clause(line.words[from - 1].text)) --from;
      if (line.words.size() - from <= kMostOpeningWords) {
        auto& next = lines[i + 1].words;
        next.insert(next.begin(), line.words.begin() + static_cast<std::ptrdiff_t>(from), line.words.end());
        refresh_times(lines[i + 1]);
        line.words.resize(from);
        if (line.words.empty()) continue;
        // What is left ended where the turn did.
        if (std::string& last = line.words.back().text; last.ends_with(',')) last.back() = '.';
        refresh_times(line);
      }
    }
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace mordane
