// Turning a recognizer's token timings into words and segments for the result file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rastik {

// One recognised token, as the recognizer reports them in time order. A token that starts a new
// word begins with the word-start marker U+2581 (or a space).
struct TokenTiming {
  std::string text;
  double start = 0;  // seconds from the start of the audio
  double end = 0;
  float confidence = 0;
};

struct Word {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
  float confidence = 0;
};

struct Segment {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
  std::vector<Word> words;
};

// The word-start marker, LOWER ONE EIGHTH BLOCK, in UTF-8.
inline constexpr std::string_view kWordStartMarker = "\u2581";

// Segments close after a sentence ender once their text has at least 5 characters, or before the
// first new word once they span 12 s or more.
std::vector<Segment> groupSegments(const std::vector<TokenTiming>& tokens);

// Seconds to milliseconds, rounded to the nearest integer with halves away from zero.
std::int64_t toMilliseconds(double seconds);

// Removes spaces (Unicode space separators) and tabs at both ends; line breaks stay.
std::string trimBlanks(std::string_view text);

// The number of user-perceived characters (extended grapheme clusters) of UTF-8 text.
std::size_t graphemeCount(std::string_view text);

}  // namespace rastik
