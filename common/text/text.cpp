/*
 * Gives the program its UTF-8 text tools: trimming, lower-casing, splitting, slugs, quoting,
 * base64 and a rough measure of how alike two words sound. Much of it rests on decode, which reads
 * one character and reports ill-formed bytes by a length of 0; each caller then decides whether
 * such a byte is kept, replaced or ends the scan. Lower-casing and the alphanumeric test use ICU,
 * while the slug and debug-quoting tests use utf8proc. The functions share no changing state, only
 * constant tables.
 */
#include "text/text.h"

#include "text/ascii.h"

#include <array>
#include <cstdint>

#include <cstdio>
#include <cstring>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <utf8proc.h>

namespace text {
namespace {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of the well-formed UTF-8 character at s[i], with its code point; 0 when ill-formed.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  std::size_t n;
  char32_t min;
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is ill-formed; the test also keeps the loop below
  // within bounds.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    unsigned char c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // The minimum catches overlong forms the lead byte lets through: E0 80 AF decodes to 0x2F, below
  // 0x800. By now cp has been written, so callers must look at the returned length before they use
  // it.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// The character at s[i], `i` moved past it; an ill-formed byte reads as U+FFFD, one byte long.
char32_t next_or_replacement(std::string_view s, std::size_t& i) {
  char32_t cp;
  const std::size_t n = decode(s, i, cp);
  if (n == 0) {
    // Moving on by one byte even here is what lets the loops over this function end.
    ++i;
    return 0xFFFD;
  }
  i += n;
  return cp;
}

// Separators of prompt keywords besides Unicode white space and ASCII punctuation.
bool is_keyword_mark(char32_t c) {
  switch (c) {
    case 0x00B7: case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x300C: case 0x300D: case 0x3010:
    case 0x3011: case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
    case 0x2026:
      return true;
    default:
      // ASCII punctuation is whatever is printable and neither letter nor digit, so "-" and "_"
      // split keywords too.
      return c < 0x80 && c > 0x20 && c < 0x7F && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  }
}

bool is_letter_or_digit(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 51> kStopWords{
    "the", "a", "an", "and", "or", "of", "to", "in", "on", "for", "with", "about", "that", "this", "these", "those", "is",
    "are", "be", "my", "our", "your", "it", "its", "as", "at", "by", "from", "into", "up", "down", "out", "so", "than",
    "then", "all", "any", "over", "under", "again", "once", "also", "etc", "more", "most", "other", "we", "you", "they",
    "them", "i"};

}  // namespace

// Keeps letters and digits of any script and turns each run of other characters into one "_". An
// ill-formed byte counts as part of such a run.
std::string underscore_slug(std::string_view name) {
  const std::string lower = to_lower(trim(name));
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < lower.size();) {
    char32_t cp = 0;
    std::size_t n = decode(lower, i, cp);
    const bool keep = n != 0 && is_letter_or_digit(cp);
    if (n == 0) n = 1;
    if (keep) {
      // The "_" is written only once another kept character follows, so none can lead, trail or
      // double: "Q3 - Plan" gives "q3_plan".
      if (gap && !out.empty()) out += '_';
      gap = false;
      out.append(lower, i, n);
    } else {
      gap = true;
    }
    i += n;
  }
  return out;
}

// Cuts the prompt at white space and punctuation and keeps each word once, in order of first
// appearance. Words are lower-cased before they are compared, so "Budget" and "budget" count as
// one.
std::vector<std::string> prompt_keywords(std::string_view prompt) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    std::string word = to_lower(trim(piece));
    std::size_t chars = 0;
    // Counts characters, not bytes, by skipping continuation bytes: "é" is two bytes but one
    // character, and so is dropped. Empty pieces between neighbouring separators fall to the same
    // test.
    for (unsigned char c : word) chars += (c & 0xC0) != 0x80;
    if (chars < 2) return;
    for (std::string_view stop : kStopWords)
      if (word == stop) return;
    for (const std::string& w : out)
      if (w == word) return;
    out.push_back(std::move(word));
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i < prompt.size();) {
    char32_t cp = 0;
    const std::size_t n = decode(prompt, i, cp);
    if (n != 0 && (is_unicode_space(cp) || is_keyword_mark(cp))) {
      take(prompt.substr(start, i - start));
      start = i + n;
    }
    // An ill-formed byte separates nothing; it stays inside its word.
    i += n ? n : 1;
  }
  // The last word has no separator after it to trigger take.
  take(prompt.substr(start));
  return out;
}

// Picks the shortest form by size: U+00E9 falls under 0x800 and becomes C3 A9. The value is not
// checked, so the caller must pass a valid code point, as quote_debug does with what
// next_or_replacement returns.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Counts a character at each step, then passes its continuation bytes, so the cut never splits a
// well-formed character. A text shorter than n comes back whole.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < n; ++count) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(s.substr(0, i));
}

std::string lossy_utf8(std::string_view b) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(b.size());
  std::size_t i = 0;
  while (i < b.size()) {
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      // A run of ASCII goes over whole: eight bytes at a time while none has its high bit set.
      std::size_t j = i + 1;
      for (std::uint64_t w; j + 8 <= b.size(); j += 8) {
        // memcpy, since the address need not be aligned for a 64-bit read.
        std::memcpy(&w, b.data() + j, 8);
        if (w & 0x8080808080808080ull) break;
      }
      while (j < b.size() && static_cast<unsigned char>(b[j]) < 0x80) ++j;
      out.append(b.data() + i, j - i);
      i = j;
      continue;
    }
    // The second byte's range depends on the lead byte; that keeps out overlong forms,
    // surrogates and code points past U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Once the loop ends, j is the number of bytes accepted, lead byte included; a value above
    // need means the character is complete.
    std::size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= b.size()) break;
      const auto cc = static_cast<unsigned char>(b[i + j]);
      if (cc < (j == 1 ? lo : 0x80) || cc > (j == 1 ? hi : 0xBF)) break;
    }
    if (j > need) {
      out.append(b.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      // Skips only the bytes that fitted, so the one that broke the sequence is read afresh: E2 82
      // 41 gives one U+FFFD and then "A".
      i += j;
    }
  }
  return out;
}

// Gives the byte offset where the first ill-formed character starts, or npos when there is none,
// as for an empty text.
std::size_t first_invalid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII (most of every file) eight bytes at a time.
    if (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // No high bit in any of the eight bytes means all are ASCII. Otherwise one character is
      // decoded and the fast test is tried again from there.
      if (!(word & 0x8080808080808080ULL)) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

bool valid_utf8(std::string_view s) { return first_invalid_utf8(s) == std::string_view::npos; }

namespace {

// Where the text begins after its leading white space.
std::size_t start_without_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, begin, cp);
    if (n == 0 || !is_unicode_space(cp)) break;
    begin += n;
  }
  return begin;
}

// Where trailing white space begins, looking no further back than `begin`.
std::size_t end_without_space(std::string_view s, std::size_t begin) {
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t n = decode(s, start, cp);
    // The decoded character must reach exactly to the end: a blank followed by a stray
    // continuation byte is not trailing white space, so trimming stops there.
    if (n == 0 || start + n != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return end;
}

}  // namespace

bool is_white_space(char32_t c) { return is_unicode_space(c); }

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const auto u = static_cast<UChar32>(c);
  // The Alphabetic property is wider than the letter categories of is_letter_or_digit; it takes in
  // many dependent vowel signs as well.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto t = u_charType(u);
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // Each ill-formed byte gives a U+FFFD of its own, so the result never has more elements than s
  // has bytes.
  for (std::size_t i = 0; i < s.size();) out.push_back(next_or_replacement(s, i));
  return out;
}

namespace {

// Lower-cases one run of well-formed UTF-8 through UTF-16, as ICU wants it.
void lower_run(std::string_view run, std::string& out) {
  // UTF-16 never needs more units than UTF-8 has bytes, four bytes becoming two units, so this
  // buffer is large enough.
  std::u16string in16(run.size(), u'\0');
  int32_t len16 = 0;
  UErrorCode err = U_ZERO_ERROR;
  u_strFromUTF8(reinterpret_cast<UChar*>(in16.data()), static_cast<int32_t>(in16.size()), &len16, run.data(),
                static_cast<int32_t>(run.size()), &err);
  if (U_FAILURE(err)) {
    // A failed conversion passes the run on unchanged, so no text is lost.
    out.append(run);
    return;
  }
  // Lower-casing can lengthen text: "İ" becomes "i" and a combining dot. Sixteen spare units cover
  // the usual case.
  std::u16string low(static_cast<std::size_t>(len16) + 16, u'\0');
  err = U_ZERO_ERROR;
  // The empty locale is ICU's root, not the machine's default, so "I" becomes "i" even on a
  // Turkish system.
  int32_t need = u_strToLower(reinterpret_cast<UChar*>(low.data()), static_cast<int32_t>(low.size()),
                              reinterpret_cast<const UChar*>(in16.data()), len16, "", &err);
  // On overflow ICU still returns the full length needed, so the second attempt fits.
  if (err == U_BUFFER_OVERFLOW_ERROR) {
    low.assign(static_cast<std::size_t>(need), u'\0');
    err = U_ZERO_ERROR;
    need = u_strToLower(reinterpret_cast<UChar*>(low.data()), need, reinterpret_cast<const UChar*>(in16.data()),
                        len16, "", &err);
  }
  if (U_FAILURE(err)) {
    out.append(run);
    return;
  }
  // One unit takes at most three bytes, and a surrogate pair takes four for its two units.
  std::string u8(static_cast<std::size_t>(need) * 3 + 4, '\0');
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(u8.data(), static_cast<int32_t>(u8.size()), &len8, reinterpret_cast<const UChar*>(low.data()), need,
              &err);
  if (U_FAILURE(err)) {
    out.append(run);
    return;
  }
  out.append(u8.data(), static_cast<std::size_t>(len8));
}

}  // namespace

// Pure ASCII is lower-cased byte by byte without ICU. Other text alternates between well-formed
// runs, which go to lower_run, and single ill-formed bytes.
std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii) {
    for (char c : s) out.push_back(ascii_lower(c));
    return out;
  }
  while (i < s.size()) {
    std::size_t j = i;
    char32_t cp;
    for (std::size_t n; j < s.size() && (n = decode(s, j, cp)) != 0;) j += n;
    // The whole well-formed run at once, so a final sigma sees its neighbours.
    if (j > i) lower_run(s.substr(i, j - i), out);
    // The ill-formed byte is copied as it is, so the result is valid UTF-8 only if the input was.
    if (j < s.size()) out.push_back(s[j++]);
    i = j;
  }
  return out;
}

std::string trim_end(std::string_view s) { return std::string(s.substr(0, end_without_space(s, 0))); }

std::string trim_start(std::string_view s) { return std::string(s.substr(start_without_space(s))); }

// The pieces are views into s, so its bytes must outlive them. Runs of white space give no empty
// pieces, and an ill-formed byte counts as part of a word.
std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    char32_t cp;
    std::size_t n = decode(s, i, cp);
    const bool space = n != 0 && is_unicode_space(cp);
    if (n == 0) n = 1;
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string trim(std::string_view s) {
  const std::size_t begin = start_without_space(s);
  // The backward scan stops at begin, so a text of nothing but white space gives an empty string.
  const std::size_t end = end_without_space(s, begin);
  return std::string(s.substr(begin, end - begin));
}

namespace {

// Printable as a debug form counts it: not a control, format, surrogate, private-use, unassigned
// or separator character (the plain blank excepted), and not a mark that extends a grapheme.
bool shown_as_is(char32_t cp) {
  // Tested first because the blank is itself in category ZS, which is refused below.
  if (cp == ' ') return true;
  const utf8proc_property_t* p = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  switch (p->category) {
    case UTF8PROC_CATEGORY_CC: case UTF8PROC_CATEGORY_CF: case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO: case UTF8PROC_CATEGORY_CN: case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP: case UTF8PROC_CATEGORY_ZS:
      return false;
    default:
      return p->boundclass != UTF8PROC_BOUNDCLASS_EXTEND;
  }
}

}  // namespace

// Writes nothing when it returns false, so the caller can still choose another form for the
// character.
bool append_named_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return true;
    case '\\': out += "\\\\"; return true;
    case '\t': out += "\\t"; return true;
    case '\r': out += "\\r"; return true;
    case '\n': out += "\\n"; return true;
    case 0: out += "\\0"; return true;
    default: return false;
  }
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = next_or_replacement(s, i);
    // Nothing left to do here: the call in the condition has already written the escape.
    if (append_named_escape(out, cp)) {
    } else if (shown_as_is(cp)) {
      append_utf8(out, cp);
    } else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
      out += buf;
    }
  }
  out.push_back('"');
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr auto kB64Values = [] {
  std::array<signed char, 256> t{};
  // Bytes outside the alphabet stay -1, and "=" is one of them, so misplaced padding fails the
  // same test as any foreign byte.
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
  return t;
}();
}  // namespace

// Packs three bytes into 24 bits and reads them off as four 6-bit indices. A rest of one or two
// bytes is filled with zero bits and "=": "Ma" gives "TWE=".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t v = at(i) << 16;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const std::uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
  }
  return out;
}

// Appends to out rather than replacing it. Bytes decoded before an error stay there, so out counts
// only when true is returned. An empty text succeeds and adds nothing.
bool base64_decode_strict(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return false;
  out.reserve(out.size() + text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding may stand only in the last two places of the last group.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;  // a data byte after "="
      v[k] = kB64Values[static_cast<unsigned char>(c)];
      if (v[k] < 0) return false;
    }
    const std::uint32_t n = static_cast<std::uint32_t>(v[0]) << 18 | static_cast<std::uint32_t>(v[1]) << 12 |
                            static_cast<std::uint32_t>(v[2]) << 6 | static_cast<std::uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad == 2) {
      // The bits that padding leaves over must be zero, so each byte string has one accepted
      // spelling: "TQ==" is "M", while "TR==" leaves 0x1000 and is refused.
      if ((n & 0xFFFF) != 0) return false;
    } else {
      out.push_back(static_cast<char>((n >> 8) & 0xFF));
      if (pad == 1) {
        if ((n & 0xFF) != 0) return false;
      } else {
        out.push_back(static_cast<char>(n & 0xFF));
      }
    }
  }
  return true;
}

namespace {

bool vowel(char c) { return std::string_view("aeiouy").contains(c); }
// Where in the mouth a consonant is made: the lips, behind the teeth, the back of the mouth.
int place_of(char c) {
  if (std::string_view("bpmfvw").contains(c)) return 1;
  if (std::string_view("dtnszlr").contains(c)) return 2;
  if (std::string_view("kgqxc").contains(c)) return 3;
  // Vowels, "h", "j" and anything that is not a lower-case letter have no place.
  return 0;
}
// The cost of one letter standing for another, from 0 for the same letter to 1 for unrelated ones.
// A letter may be in several groups: "c" is close to both "k" and "s", though those two are not
// close to each other.
double swap_cost(char a, char b) {
  if (a == b) return 0;
  if (vowel(a) && vowel(b)) return 0.4;
  static constexpr std::string_view alike[] = {"bp", "dt", "kcgq", "sczx", "fv", "mn", "lr", "jg", "wv"};
  for (auto g : alike)
    if (g.contains(a) && g.contains(b)) return 0.3;
  return 1;
}
// What the letter at `i` of `w` costs to be there in one word and not the other.
double gap_cost(std::string_view w, std::size_t i) {
  const char c = w[i];
  const char before = i > 0 ? w[i - 1] : '\0', after = i + 1 < w.size() ? w[i + 1] : '\0';
  // One of a doubled pair is hardly heard, so "anna" against "ana" costs only 0.2.
  if (before == c || after == c) return 0.2;
  if (vowel(c) || c == 'h' || c == 'w') return 0.5;
  const int p = place_of(c);
  auto near = [&](char n) { return n && !vowel(n) && place_of(n) == p; };
  // A consonant beside another made in the same place is easily swallowed, like the "p" after "m"
  // in "thompson".
  if (p && (near(before) || near(after))) return 0.5;
  return 1;
}

}  // namespace

// An edit distance weighted by sound, divided by the longer length. "jon" against "john" lacks
// only the "h", at 0.5, and 0.5 / 4 gives 0.125.
double sound_distance(std::string_view a_text, std::string_view b_text) {
  constexpr std::size_t kMax = 32;
  // Longer words would overrun the fixed rows below, so they are only compared for equality, case
  // included.
  if (a_text.size() > kMax || b_text.size() > kMax) return a_text == b_text ? 0 : 1;
  const std::string a = ascii_lower(a_text), b = ascii_lower(b_text);
  if (a == b) return 0;
  const std::size_t n = a.size(), m = b.size();
  double row[kMax + 1], next[kMax + 1];
  row[0] = 0;
  // The first row is the cost of building each beginning of b from nothing.
  for (std::size_t j = 1; j <= m; ++j) row[j] = row[j - 1] + gap_cost(b, j - 1);
  for (std::size_t i = 1; i <= n; ++i) {
    next[0] = row[0] + gap_cost(a, i - 1);
    for (std::size_t j = 1; j <= m; ++j)
      next[j] = std::min({row[j - 1] + swap_cost(a[i - 1], b[j - 1]), row[j] + gap_cost(a, i - 1), next[j - 1] + gap_cost(b, j - 1)});
    // Only the previous row is ever needed, so two rows stand in for the whole table.
    std::copy(next, next + m + 1, row);
  }
  // The longer length cannot be 0 here: two empty words are equal and returned earlier.
  return row[m] / static_cast<double>(std::max(n, m));
}

// The cheap tests come first, and the check for empty words must precede the reading of first
// letters. Lengths may differ at most twofold: 3 against 6 goes on, 3 against 7 is refused.
bool sounds_alike(std::string_view word, std::string_view heard) {
  if (word.empty() || heard.empty()) return false;
  const std::size_t longer = std::max(word.size(), heard.size()), shorter = std::min(word.size(), heard.size());
  return shorter * 2 >= longer && begins_alike(word[0], heard[0]) && sound_distance(word, heard) <= kSoundsAlike;
}

// Any cost below 1 counts, so two different vowels begin alike, as do "c" and "k".
bool begins_alike(char a, char b) { return swap_cost(ascii_lower(a), ascii_lower(b)) < 1; }

}  // namespace text
