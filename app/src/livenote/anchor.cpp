/*
 * Matches timed notes (jots) to the stretch of transcript that shares their weighted words and was
 * spoken shortly before them. compute_lexical drives it: it splits turns into spans, tokenizes
 * jots and spans alike, scores each candidate pair as time weight times word coverage, then hands
 * out spans greedily from the best score down. The winning span is trimmed to a short piece for
 * display. Decisions are made on decoded characters, but spans are half-open byte ranges into
 * UTF-8 text. The functions keep no state between calls beyond one constant word table.
 */
#include "livenote/anchor.h"

#include <unicode/uchar.h>
#include <utf8proc.h>

#include <algorithm>
#include <unordered_set>

#include "livenote/han_fold.h"
#include "text/text.h"

namespace livenote::anchor {
namespace {

// Entries must be lower case, since tokenize looks words up after lowering them. A jot made only
// of these words yields no tokens and so gets no anchor.
const std::unordered_set<std::string_view>& stop_words() {
  static const std::unordered_set<std::string_view> words = {
      "a",  "an", "the", "and", "or",  "but", "is",   "are", "was",  "were", "be",   "been", "to",
      "of", "in", "on",  "at",  "for", "with", "as",  "it",  "its",  "that", "this", "i",    "you",
      "we", "they", "he", "she", "him", "her", "them", "my", "your", "our",  "their"};
  return words;
}

// One decoded character with its place in the source, so code can step by character and still
// return byte offsets. In a list from chars_of, at + len equals the next entry's at.
struct Ch {
  char32_t cp;
  std::size_t at;   // byte offset
  std::size_t len;  // bytes
};

// The characters of the text; an ill-formed byte reads as U+FFFD of one byte.
std::vector<Ch> chars_of(std::string_view s) {
  std::vector<Ch> out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i), static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    // Stepping one byte on failure guarantees progress, and keeps the offsets of later characters
    // correct.
    if (n <= 0) {
      out.push_back({0xFFFD, i, 1});
      ++i;
      continue;
    }
    out.push_back({static_cast<char32_t>(cp), i, static_cast<std::size_t>(n)});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

bool is_cjk(char32_t c) {
  return (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x309F) || (c >= 0x30A0 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7A3);
}
bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alpha(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_upper(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_numeric(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ND || cat == UTF8PROC_CATEGORY_NL || cat == UTF8PROC_CATEGORY_NO;
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_terminator(char32_t c) {
  return c == '.' || c == '!' || c == '?' || c == 0x2026 || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}
// U+3002 is also a terminator: display_span strips it from the end of a span, but inside the text
// it still starts a new clause.
bool is_clause_mark(char32_t c) {
  return c == ',' || c == ';' || c == ':' || c == 0x2014 || c == 0xFF0C || c == 0xFF1A || c == 0xFF1B || c == 0x3001 ||
         c == 0x3002;
}
bool letter_not_cjk(char32_t c) { return is_alpha(c) && !is_cjk(c); }

// Tells display_span where a cut would split a word. CJK characters don't count, so a cut may fall
// between them; an apostrophe counts only between two non-CJK letters, as in "don't".
bool is_word_char(const std::vector<Ch>& cs, std::size_t i) {
  const char32_t c = cs[i].cp;
  if ((is_alpha(c) || is_numeric(c)) && !is_cjk(c)) return true;
  if (c == '\'' && i > 0 && i + 1 < cs.size()) return letter_not_cjk(cs[i - 1].cp) && letter_not_cjk(cs[i + 1].cp);
  return false;
}

void append_lower(std::string& out, char32_t c) {
  text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
}

}  // namespace

// Jots, spans and speaker names all go through here, so equal token text means a match. The
// prefixes "cj:", "num:" and "w:" keep the kinds apart. Numbers weigh 3, quoted or capitalised
// words 2, other tokens 1; characters that start no token are skipped.
std::vector<WeightedToken> tokenize(std::string_view text) {
  const std::vector<Ch> cs = chars_of(text);
  // Quoted byte ranges.
  std::vector<Span> quoted;
  // Where the open quote's text starts; a plain flag beside it, as GCC 12 takes an optional's
  // engaged value for uninitialised here.
  bool open = false;
  std::size_t open_at = 0;
  for (const Ch& c : cs) {
    // A straight quote or U+201C toggles, while U+201D only closes. A quote left open adds no
    // range, so its words get no extra weight.
    if (c.cp == '"' || c.cp == 0x201C) {
      if (!open) {
        open = true;
        open_at = c.at + c.len;
      } else {
        quoted.push_back({open_at, c.at});
        open = false;
      }
    } else if (c.cp == 0x201D && open) {
      quoted.push_back({open_at, c.at});
      open = false;
    }
  }
  auto is_quoted = [&](std::size_t b, std::size_t e) {
    // The token must lie wholly inside one quoted range; partial overlap doesn't count.
    return std::any_of(quoted.begin(), quoted.end(), [&](const Span& q) { return b >= q.first && e <= q.second; });
  };
  auto byte_end = [&](std::size_t i) { return i < cs.size() ? cs[i].at : text.size(); };

  std::vector<WeightedToken> out;
  bool first = true;
  std::size_t i = 0;
  while (i < cs.size()) {
    const char32_t c = cs[i].cp;
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (is_cjk(c)) {
      std::size_t j = i;
      while (j < cs.size() && is_cjk(cs[j].cp)) ++j;
      // The whole run is judged at once, so every pair taken from it shares one weight.
      const double w = is_quoted(cs[i].at, byte_end(j)) ? 2.0 : 1.0;
      std::vector<char32_t> run;
      for (std::size_t k = i; k < j; ++k) run.push_back(han_fold::fold(cs[k].cp));
      // A lone character becomes its own token; a longer run becomes overlapping pairs, so ABC
      // gives AB and BC. A one-character jot therefore doesn't match that character inside a
      // longer run.
      if (run.size() == 1) {
        std::string t = "cj:";
        text::append_utf8(t, run[0]);
        out.push_back({t, w});
      } else {
        for (std::size_t k = 0; k + 1 < run.size(); ++k) {
          std::string t = "cj:";
          text::append_utf8(t, run[k]);
          text::append_utf8(t, run[k + 1]);
          out.push_back({t, w});
        }
      }
      first = false;
      i = j;
      continue;
    }
    std::size_t num_at = i;
    // The currency sign is stepped over only when a digit follows, and isn't kept in the token.
    if ((c == '$' || c == 0xA3 || c == 0xA5 || c == 0x20AC) && i + 1 < cs.size() && is_ascii_digit(cs[i + 1].cp)) num_at = i + 1;
    if (is_ascii_digit(cs[num_at].cp)) {
      std::string num;
      std::size_t j = num_at;
      while (j < cs.size()) {
        if (is_ascii_digit(cs[j].cp)) {
          num.push_back(static_cast<char>(cs[j].cp));
          ++j;
        } else if ((cs[j].cp == '.' || cs[j].cp == ',') && j + 1 < cs.size() && is_ascii_digit(cs[j + 1].cp)) {
          // Commas between digits are dropped and dots kept, so "$1,200.50" and "1200.50" both
          // give "num:1200.50". A separator with no digit after it ends the number.
          if (cs[j].cp == '.') num.push_back('.');
          ++j;
        } else {
          break;
        }
      }
      if (j < cs.size() && cs[j].cp == '%') ++j;
      out.push_back({"num:" + num, 3.0});
      first = false;
      i = j;
      continue;
    }
    if (is_alpha(c)) {
      std::size_t j = i;
      std::string word;
      bool upper = false;
      std::size_t n = 0;
      while (j < cs.size()) {
        const char32_t d = cs[j].cp;
        const bool part = ((is_alpha(d) || is_numeric(d)) && !is_cjk(d)) ||
                          (d == '\'' && j + 1 < cs.size() && letter_not_cjk(cs[j + 1].cp));
        if (!part) break;
        upper = upper || is_upper(d);
        append_lower(word, d);
        ++n;
        ++j;
      }
      // Cleared even when the word is a stop word: in "The Budget", "Budget" is no longer first
      // and its capital counts. The first word's capital is ignored because sentences start with
      // one.
      const bool was_first = first;
      first = false;
      if (!stop_words().contains(word)) {
        // The capital may stand anywhere in the word, but a single letter never earns the extra
        // weight.
        double w = upper && !was_first && n >= 2 ? 2.0 : 1.0;
        if (is_quoted(cs[i].at, byte_end(j))) w = std::max(w, 2.0);
        out.push_back({"w:" + word, w});
      }
      i = j;
      continue;
    }
    ++i;
  }
  return out;
}

// The spans cover the turn's text without gaps or overlap. Turns of up to 20 seconds stay whole;
// longer ones break after each run of terminators, so "Yes?! No." gives bytes 0-5 and 5-9.
std::vector<Span> split_spans(const TranscriptTurn& turn) {
  const std::string& t = turn.text;
  // Guards the unsigned subtraction: an end at or before the start counts as zero length instead
  // of wrapping.
  const std::uint64_t dur = turn.end_ms > turn.start_ms ? turn.end_ms - turn.start_ms : 0;
  if (dur <= 20'000) return {{0, t.size()}};
  const std::vector<Ch> cs = chars_of(t);
  std::vector<Span> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < cs.size();) {
    if (!is_terminator(cs[i].cp)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < cs.size() && is_terminator(cs[j].cp)) ++j;
    const std::size_t end = j < cs.size() ? cs[j].at : t.size();
    out.push_back({start, end});
    start = end;
    i = j;
  }
  if (start < t.size()) out.push_back({start, t.size()});
  if (out.size() < 2) return {{0, t.size()}};
  return out;
}

// Returns offsets relative to span_text, or {0, 0} when only spaces and terminators are there. The
// end of the text is favoured: over 45 characters, the last clause is tried first, then a cut near
// the last 45.
Span display_span(std::string_view span_text) {
  const std::vector<Ch> cs = chars_of(span_text);
  std::size_t e = cs.size();
  while (e > 0 && (is_space(cs[e - 1].cp) || is_terminator(cs[e - 1].cp))) --e;
  if (e == 0) return {0, 0};
  std::size_t b = 0;
  while (b < e && is_space(cs[b].cp)) ++b;
  if (e - b > 45) {
    // The clause after the last clause mark (one that is not the final character).
    if (!is_clause_mark(cs[e - 1].cp)) {
      // The search starts at e - 2 and runs back to b, so at least one character always follows
      // the mark it finds.
      for (std::size_t k = e - 1; k-- > b;) {
        if (is_clause_mark(cs[k].cp)) {
          b = k + 1;
          while (b < e && is_space(cs[b].cp)) ++b;
          break;
        }
      }
    }
  }
  if (e - b > 45) {
    std::size_t cut = e - 45;
    // A cut inside a word moves forward past that word, giving fewer than 45 characters. If the
    // word runs to the end, the cut moves back to its start instead, and the result may exceed 45.
    if (cut > 0 && is_word_char(cs, cut - 1) && is_word_char(cs, cut)) {
      std::size_t f = cut;
      while (f < e && is_word_char(cs, f)) ++f;
      if (f < e) {
        cut = f;
      } else {
        while (cut > b && is_word_char(cs, cut - 1)) --cut;
      }
    }
    b = cut;
  }
  while (b < e && is_space(cs[b].cp)) ++b;
  if (b >= e) return {0, 0};
  return {cs[b].at, cs[e - 1].at + cs[e - 1].len};
}

// The turn must overlap the window from 45 to 3 seconds before the jot. For t_ms = 60000 that is
// 15000 to 57000, so a turn ending exactly at 15000 is out. Jots at 3000 ms or earlier have an
// empty window and match nothing.
bool is_candidate(std::uint64_t t_ms, const TranscriptTurn& turn) {
  const std::uint64_t ws = t_ms > 45'000 ? t_ms - 45'000 : 0;
  const std::uint64_t we = t_ms > 3'000 ? t_ms - 3'000 : 0;
  if (ws >= we) return false;
  return turn.start_ms < we && turn.end_ms > ws;
}

// Peaks at 1.0 for a lag of 15 seconds and falls linearly to 0.35 at 3 and at 45 seconds; 9 and 30
// seconds both give 0.675.
double time_weight(std::uint64_t t_ms, const TranscriptTurn& turn) {
  const double t = static_cast<double>(t_ms);
  // Computed in doubles because the turn may end after the jot; the negative lag is then clamped
  // to 3 seconds.
  double lag = std::clamp(t - static_cast<double>(turn.end_ms), 3'000.0, 45'000.0);
  if (t_ms >= 15'000) {
    const std::uint64_t probe = t_ms - 15'000;
    // A long turn being spoken 15 seconds before the jot gets the peak weight, wherever it ended.
    if (probe >= turn.start_ms && probe < turn.end_ms) lag = 15'000;
  }
  if (lag <= 15'000) return 0.35 + 0.65 * ((lag - 3'000) / 12'000);
  return 0.35 + 0.65 * ((45'000 - lag) / 30'000);
}

// Ties fall back to jot, turn and span order, so equal scores give the same assignment each run.
void sort_triples(std::vector<ScoredTriple>& triples) {
  std::stable_sort(triples.begin(), triples.end(), [](const ScoredTriple& a, const ScoredTriple& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.jot_idx != b.jot_idx) return a.jot_idx < b.jot_idx;
    if (a.turn_idx != b.turn_idx) return a.turn_idx < b.turn_idx;
    return a.span_start < b.span_start;
  });
}

// The result is parallel to jots; an entry keeps its default value when nothing scores high enough
// or its spans are taken by better matches.
std::vector<LexicalAnchor> compute_lexical(const std::vector<types::LiveNoteJot>& jots,
                                           const std::vector<TranscriptTurn>& turns) {
  std::vector<LexicalAnchor> out(jots.size());
  if (jots.empty() || turns.empty()) return out;
  std::vector<ScoredTriple> triples;
  // Spans and speaker tokens of each turn, computed once.
  std::vector<std::vector<Span>> spans(turns.size());
  std::vector<std::unordered_set<std::string>> speaker_sets(turns.size());
  for (std::size_t k = 0; k < turns.size(); ++k) {
    spans[k] = split_spans(turns[k]);
    if (!text::trim(turns[k].speaker).empty())
      for (auto& tok : tokenize(turns[k].speaker)) speaker_sets[k].insert(std::move(tok.text));
  }
  for (std::size_t j = 0; j < jots.size(); ++j) {
    const auto tokens = tokenize(jots[j].text);
    double total = 0;
    for (const auto& t : tokens) total += t.weight;
    for (std::size_t k = 0; k < turns.size(); ++k) {
      if (!is_candidate(jots[j].t_ms, turns[k])) continue;
      const double w = time_weight(jots[j].t_ms, turns[k]);
      for (const Span& sp : spans[k]) {
        double coverage = 0;
        // Without tokens the coverage stays 0, which avoids a division by zero and a NaN that
        // would break the sort.
        if (total > 0) {
          std::unordered_set<std::string> set;
          for (auto& t : tokenize(std::string_view(turns[k].text).substr(sp.first, sp.second - sp.first))) set.insert(std::move(t.text));
          double hit = 0;
          for (const auto& t : tokens)
            if (set.contains(t.text)) hit += t.weight;
          // Share of the jot's weight found in the span. "Budget 40%" weighs 1 + 3, so a span with
          // only "40" covers 0.75; at a lag of 30 seconds that scores about 0.51.
          coverage = hit / total;
        }
        if (!speaker_sets[k].empty() &&
            std::any_of(tokens.begin(), tokens.end(), [&](const auto& t) { return speaker_sets[k].contains(t.text); }))
          coverage = std::min(coverage + 0.3, 1.0);
        const double score = w * coverage;
        // A speaker name match alone adds 0.3 coverage, so it passes only at full time weight.
        if (score >= 0.3) triples.push_back({j, turns[k].turn_idx, sp.first, sp.second, score});
      }
    }
  }
  sort_triples(triples);
  std::unordered_set<std::uint64_t> used_jots;
  std::vector<std::pair<std::uint64_t, std::size_t>> used_spans;
  // Best first, each jot takes at most one span and each span serves at most one jot. A jot whose
  // best span is gone can still win with a later triple.
  for (const auto& tr : triples) {
    if (used_jots.contains(tr.jot_idx)) continue;
    if (std::find(used_spans.begin(), used_spans.end(), std::pair{tr.turn_idx, tr.span_start}) != used_spans.end()) continue;
    used_jots.insert(tr.jot_idx);
    used_spans.push_back({tr.turn_idx, tr.span_start});
    // Triples carry the turn's own turn_idx, not its position in turns, so the turn is looked up
    // by value.
    const TranscriptTurn* turn = nullptr;
    for (const auto& t : turns)
      if (t.turn_idx == tr.turn_idx) turn = &t;
    const Span d = display_span(std::string_view(turn->text).substr(tr.span_start, tr.span_end - tr.span_start));
    // display_span counts from the start of the span; adding span_start makes the offsets relative
    // to the turn's text.
    out[tr.jot_idx] = LexicalAnchor{false, tr.turn_idx, {tr.span_start + d.first, tr.span_start + d.second}};
  }
  return out;
}

}  // namespace livenote::anchor
