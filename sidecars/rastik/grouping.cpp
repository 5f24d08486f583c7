/*
 * Joins recognizer tokens into words and words into timed segments. groupSegments goes through the
 * tokens once with one open segment and one word in progress: a token that begins with a blank
 * closes the word before it, and a sentence end or a long span closes the segment. The text
 * helpers work on UTF-8 and tolerate invalid bytes.
 */
#include "grouping.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include <utf8proc.h>

namespace rastik {

namespace {

// A segment this long is ended at the next word start, so it can run somewhat over 12 seconds but
// never breaks inside a word.
constexpr std::int64_t kSplitSpanMs = 12'000;
// Keeps short pieces such as "Mr." (3 characters) from ending a segment; "Okay." (5) does end one.
constexpr std::size_t kMinSentenceChars = 5;

// Line breaks are control characters and not in category Zs, so they count as text.
bool isBlank(utf8proc_int32_t cp) {
  return cp == '\t' || utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

bool endsWithSentenceEnder(std::string_view text) {
  if (text.empty()) return false;
  const char last = text.back();
  return last == '.' || last == '!' || last == '?';
}

// The word being put together from its tokens.
struct WordInProgress {
  std::string text;
  std::int64_t startMs = 0;
  float confidence = 1.0f;
};

}  // namespace

// Rounds to the nearest millisecond: 0.0806 s gives 81.
std::int64_t toMilliseconds(double seconds) { return std::llround(seconds * 1000.0); }

std::string trimBlanks(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  // Byte offset where each code point begins; invalid bytes count as one non-blank unit.
  std::size_t first = text.size();
  std::size_t last = 0;  // one past the last non-blank unit
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {
      n = 1;
      cp = -1;
    }
    if (cp < 0 || !isBlank(cp)) {
      first = std::min(first, static_cast<std::size_t>(pos));
      last = static_cast<std::size_t>(pos + n);
    }
    pos += n;
  }
  // Both still have their starting values when the text is empty or all blank. For "  hi " they
  // are 2 and 4, which gives "hi".
  if (first >= last) return {};
  return std::string(text.substr(first, last - first));
}

// Counts characters as a reader sees them: "e" followed by a combining accent is one.
std::size_t graphemeCount(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  const auto size = static_cast<utf8proc_ssize_t>(text.size());
  std::size_t count = 0;
  utf8proc_int32_t previous = -1;
  utf8proc_int32_t state = 0;
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(bytes + pos, size - pos, &cp);
    if (n <= 0) {
      // A stray byte stands alone.
      ++count;
      // Forgets the context, so the next code point starts a new character.
      previous = -1;
      state = 0;
      pos += 1;
      continue;
    }
    if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
    previous = cp;
    pos += n;
  }
  return count;
}

std::vector<Segment> groupSegments(const std::vector<TokenTiming>& tokens) {
  std::vector<Segment> finished;
  std::optional<Segment> open;
  WordInProgress word;
  // End of the latest token. A word ends there and not at the start of the next word, so pauses
  // belong to neither.
  std::int64_t previousEnd = 0;
  bool splitDue = false;
  bool splitArmed = false;

  // A word with no open segment is dropped.
  auto closeWordInto = [&](std::int64_t endMs) {
    std::string trimmed = trimBlanks(word.text);
    if (trimmed.empty() || !open) return;
    open->words.push_back(Word{word.startMs, endMs, std::move(trimmed), word.confidence});
  };
  auto finishOpen = [&](std::string text) {
    open->text = std::move(text);
    finished.push_back(std::move(*open));
    open.reset();
    splitDue = false;
    splitArmed = false;
  };

  for (const TokenTiming& token : tokens) {
    std::string text = token.text;
    if (text.starts_with(kWordStartMarker)) text.replace(0, kWordStartMarker.size(), " ");
    const std::int64_t s = toMilliseconds(token.start);
    const std::int64_t e = toMilliseconds(token.end);

    if (text.starts_with(' ')) {
      // The span limit was reached earlier and a new word begins now. The last word goes into the
      // old segment, and with nothing open the current token starts a new one below.
      if (splitDue && open) {
        closeWordInto(previousEnd);
        word.text.clear();
        finishOpen(trimBlanks(open->text));
      }
      closeWordInto(previousEnd);
      word = WordInProgress{text, s, token.confidence};
    } else {
      word.text += text;
      // A word is as sure as its weakest token: 0.9 and 0.6 give 0.6.
      word.confidence = std::min(word.confidence, token.confidence);
    }
    previousEnd = e;

    if (!open) {
      open = Segment{s, e, trimBlanks(text), {}};
      continue;
    }
    open->endMs = e;
    open->text += text;
    std::string trimmed = trimBlanks(open->text);
    if (endsWithSentenceEnder(trimmed) && graphemeCount(trimmed) >= kMinSentenceChars) {
      // The word has to be added before finishOpen moves the segment away. Clearing its text keeps
      // it from being added again later.
      closeWordInto(e);
      word.text.clear();
      finishOpen(std::move(trimmed));
    } else if (open->endMs - open->startMs >= kSplitSpanMs && !splitArmed) {
      splitDue = true;
      splitArmed = true;
    }
  }

  // No further token will close the last word, so it is added here, and a segment without a
  // sentence end is still returned.
  closeWordInto(previousEnd);
  if (open) {
    std::string trimmed = trimBlanks(open->text);
    if (!trimmed.empty()) finishOpen(std::move(trimmed));
  }
  return finished;
}

}  // namespace rastik
