// Small text helpers shared by the app and the sidecars.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// Removes white space as Unicode defines it (not only ASCII) from both ends.
std::string trim(std::string_view s);
// The same, at the end only.
std::string trim_end(std::string_view s);
// The same, at the start only.
std::string trim_start(std::string_view s);
// The pieces between runs of that white space, none of them empty (ill-formed bytes are kept
// inside pieces).
std::vector<std::string_view> split_whitespace(std::string_view s);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);
// The offset of the first byte that does not start a well-formed sequence; npos when none.
std::size_t first_invalid_utf8(std::string_view s);
// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
// usual rule for bytes from devices, file names and archives).
std::string lossy_utf8(std::string_view bytes);

// The first `n` characters (code points) of UTF-8 text; a cut never splits a character.
std::string first_chars(std::string_view s, std::size_t n);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);
// The escapes of the quoted forms: a quote and a backslash get a backslash, tab, CR, LF and NUL
// read \t \r \n \0. Appends the escape of `cp` and says true, or false for any other character.
bool append_named_escape(std::string& out, char32_t cp);
// The quoted form used in error texts: the text between double quotes; a quote and a backslash
// get a backslash, tab, CR, LF and NUL read \t \r \n \0, and every other unprintable character
// or combining mark reads \u{hex} (lower case, no leading zeros). Ill-formed bytes read as U+FFFD.
std::string quote_debug(std::string_view s);

// The id slug of a display name: trimmed, lower-cased, every character that is not a letter or
// digit (in the Unicode sense) made "_", runs of "_" collapsed and none at either end. Empty when
// nothing is left; the caller picks its own fallback.
std::string underscore_slug(std::string_view name);
// The distinct keywords of a matching prompt, in order of first appearance: pieces between white
// space, ASCII punctuation and a few CJK and full-width marks, lower-cased, of at least two
// characters and not one of the common English stop words.
std::vector<std::string> prompt_keywords(std::string_view prompt);
// Unicode character classes and case, as the memory's matching rules use them.
// White_Space (the set trim removes).
bool is_white_space(char32_t c);
// Alphabetic, or a number of category Nd, Nl or No.
bool is_alphanumeric(char32_t c);
// The code points in order; each ill-formed byte reads as U+FFFD.
std::u32string code_points(std::string_view s);
// Full Unicode lower-casing with the language-neutral rules (one character may become several,
// as U+0130 becomes "i" and U+0307; a final sigma becomes U+03C2). Bytes that are not UTF-8
// pass through unchanged.
std::string to_lower(std::string_view s);

// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding).
std::string base64_encode(std::string_view bytes);
// Appends the decoded bytes to `out`; false for anything but canonical padded base64: a length
// that is not a multiple of 4, a byte outside the alphabet, misplaced "=", or non-zero bits left
// over in the last group. `out` may hold partial output on failure.
bool base64_decode_strict(std::string_view text, std::string& out);

// Levenshtein distance between two sequences (bytes, code points, ...): the fewest insertions,
// deletions and substitutions that turn one into the other.
template <class A, class B>
std::size_t edit_distance(const A& a, const B& b) {
  std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// How unlike two words sound, as a share of the longer one's letters: 0 for the same word, about
// a quarter for a word the recogniser misheard ("jumps" for "jobs", "descents" for "desks") or one
// mistyped ("ofice"), four tenths and more for different words ("dollars" for "desks"). Letters
// that sound alike (d and t, c, k and s, m and n, any two vowels) cost less to swap; a doubled
// letter, a vowel, or a consonant beside one made in the same place ("m" before "p") less to add
// or drop. ASCII case-insensitive; words of more than 32 bytes are alike only when equal.
double sound_distance(std::string_view a, std::string_view b);
inline constexpr double kSoundsAlike = 0.33;
// Whether `heard` may be `word` misheard or mistyped: both begin with a sound alike (a recogniser
// seldom mishears how a word begins), neither is more than twice as long as the other, and they
// are at most kSoundsAlike apart.
bool sounds_alike(std::string_view word, std::string_view heard);
// Whether two words that begin with these letters begin with a sound alike, the first of
// `sounds_alike`'s conditions (ASCII case-insensitive).
bool begins_alike(char a, char b);

}  // namespace text
