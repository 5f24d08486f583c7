// The transcript's lines from the words heard, each with the speaker the diarizer gave it: one
// speaker's run of words is one line, cut at a long pause or when the line grows too long.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mordane {

struct HeardWord {
  std::int64_t start_ms = 0, end_ms = 0;
  std::optional<std::string> speaker;
  std::string text;  // as the recogniser wrote it, punctuation included
};

struct SpeakerLine {
  std::int64_t start_ms = 0, end_ms = 0;
  std::optional<std::string> speaker;
  std::vector<HeardWord> words;
  std::string text() const;  // the words joined by blanks
};

// Words of one speaker stay on one line unless they pause longer than `gap_ms`, or the line would
// span more than `span_ms`. A sentence's opening stays with the rest of it: where the turns'
// border falls just after a name said to someone ("…, Priya," then "please send …") or after the
// first words of a sentence ("… in Oklahoma. We" then "have a movement"), those few words open
// the next line.
std::vector<SpeakerLine> speaker_lines(const std::vector<HeardWord>& words, std::int64_t gap_ms, std::int64_t span_ms);

}  // namespace mordane
