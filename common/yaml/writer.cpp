/*
 * Writes values as block-style YAML, picking a form for each string by its content. append_scalar
 * and append_key first repair malformed UTF-8; choose then combines analyse, which looks at the
 * characters, with needs_quotes, which asks whether the plain text could be taken for something
 * other than a string. BlockWriter adds the layout: frames_ holds the open containers with their
 * indents and item counts, and inline_ tells that a dash was just written and the next key or item
 * continues its line. Inside a mapping, key must be called before each value.
 */
#include "yaml/writer.h"

#include <fmt/format.h>

#include <cmath>

#include "json/writer.h"
#include "text/ascii.h"
#include "text/text.h"
#include "yaml/scalar.h"

namespace yaml {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i, or U+FFFD for a
// malformed sequence (advancing one byte).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
  // A stray continuation byte, an invalid lead or a sequence cut off by the end uses up one byte,
  // and decoding resumes at the next: E2 82 at the end gives two U+FFFD.
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF. C0 80 decodes to 0, below the
  // two-byte minimum of 0x80, while C3 A9 gives (3 << 6) | 0x29 = 0xE9.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}


// The text with malformed UTF-8 replaced by U+FFFD (unchanged when it is well formed).
std::string well_formed(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(s, i);
    // A genuine U+FFFD in the input takes three bytes, whereas a malformed sequence advances by
    // one, so the length tells them apart.
    if (cp == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD"))
      text::append_utf8(out, 0xFFFD);
    else
      out.append(s.substr(at, i - at));
  }
  return out;
}

// What a YAML reader takes as printable (libyaml's rule); tabs and line breaks are not.
bool printable(char32_t c) {
  return (c >= 0x20 && c <= 0x7E) || c == 0x85 || (c >= 0xA0 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD && c != 0xFEFF) || (c >= 0x10000 && c <= 0x10FFFF);
}

bool blank_or_end(std::string_view s, std::size_t i) { return i >= s.size() || s[i] == ' ' || s[i] == '\t'; }

enum class Form { Plain, Single, Double, Literal };

struct Analysis {
  bool plain = true;     // may stand plain in block context
  bool single = true;    // may be single-quoted
  bool literal = true;   // may be a literal block
  bool breaks = false;   // holds a line feed
};

// A line that a front-matter reader would take for its "---" fence once trimmed.
bool reads_as_fence(std::string_view line) {
  // Dropping all bytes from 0x80 up covers Unicode spaces without decoding them. It also matches a
  // line such as "é---", which merely costs that text the literal form.
  auto strip = [](unsigned char c) { return c == ' ' || c == '\t' || c >= 0x80; };
  std::size_t a = 0, b = line.size();
  while (a < b && strip(static_cast<unsigned char>(line[a]))) ++a;
  while (b > a && strip(static_cast<unsigned char>(line[b - 1]))) --b;
  return line.substr(a, b - a) == "---";
}

Analysis analyse(std::string_view s) {
  Analysis a;
  // Empty text would read as null when plain and has no line for a block, so it ends up as two
  // single quotes.
  if (s.empty()) {
    a.plain = false;
    a.literal = false;
    return a;
  }
  if ((s.substr(0, 3) == "---" || s.substr(0, 3) == "...") && blank_or_end(s, 3)) a.plain = false;
  bool prev_blank = true;
  bool prev_break = false;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    const bool first = at == 0;
    const bool next_blank = i >= s.size() || s[i] == ' ' || s[i] == '\t' || s[i] == '\n';
    if (first) {
      // The cast keeps only the low byte, so U+0123 would match '#' (0x23); the test for c < 0x80
      // rules that out.
      if (std::string_view("#,[]{}&*!|>'\"%@`").find(static_cast<char>(c)) != std::string_view::npos && c < 0x80)
        a.plain = false;
      // These three are indicators only before a blank or the end. "- a" is barred here and "-a"
      // is not, though needs_quotes still has the latter quoted.
      if ((c == '?' || c == ':' || c == '-') && next_blank) a.plain = false;
    } else {
      // Past the start, a colon matters only before a blank and a hash only after one: a:b and a#b
      // may stay plain, "a: b" and "a #b" may not.
      if (c == ':' && next_blank) a.plain = false;
      if (c == '#' && prev_blank) a.plain = false;
    }
    if (c == '\n') {
      a.breaks = true;
      a.plain = false;
      a.single = false;
      if (reads_as_fence(s.substr(line_start, at - line_start))) a.literal = false;
      line_start = i;
    } else if (c == '\t') {
      // A tab can stand inside a literal block but not in a plain or single-quoted scalar as
      // libyaml's emitter sees it; keep to the stricter reading.
      a.plain = false;
      a.single = false;
    } else if (!printable(c) || c == 0x85 || c == 0x2028 || c == 0x2029) {
      // Only double quotes have escapes. U+0085, U+2028 and U+2029 are line breaks in YAML 1.1, so
      // they cannot be written raw either.
      a.plain = a.single = a.literal = false;
    }
    // Readers trim spaces around plain text, so one at either end would be lost.
    if (c == ' ' && (first || i >= s.size())) a.plain = false;
    prev_blank = c == ' ' || c == '\t' || c == '\n';
    prev_break = c == '\n';
  }
  (void)prev_break;
  // The last line has no line feed after it to trigger the test in the loop.
  if (reads_as_fence(s.substr(line_start))) a.literal = false;
  // Nothing but line breaks: no content line to hang a block on.
  if (!a.breaks || s.find_first_not_of('\n') == std::string_view::npos) a.literal = false;
  return a;
}

Form choose(std::string_view s) {
  const Analysis a = analyse(s);
  // Single quotes are no choice here, since a reader folds line breaks inside them.
  if (a.breaks) return a.literal ? Form::Literal : Form::Double;
  if (needs_quotes(s) || !a.plain) return a.single ? Form::Single : Form::Double;
  return Form::Plain;
}

void append_single(std::string& out, std::string_view s) {
  out.push_back('\'');
  for (char c : s) {
    // Doubling the quote is the only escape this form has: it's becomes 'it''s'.
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
}

void append_double(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x00: out += "\\0"; continue;
      case 0x07: out += "\\a"; continue;
      case 0x08: out += "\\b"; continue;
      case 0x09: out += "\\t"; continue;
      case 0x0A: out += "\\n"; continue;
      case 0x0B: out += "\\v"; continue;
      case 0x0C: out += "\\f"; continue;
      case 0x0D: out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case 0x85: out += "\\N"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (printable(c))
      out.append(s.substr(at, i - at));
    else if (c <= 0xFF)
      out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
    else
      out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
  }
  out.push_back('"');
}

// "|" with its indicators, then each line indented (empty lines stay empty).
void append_literal(std::string& out, std::string_view s, std::size_t indent) {
  std::size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  std::string_view body = s.substr(0, s.size() - trailing);
  out.push_back('|');
  const std::size_t first_content = body.find_first_not_of('\n');
  // A reader takes the block's indent from its first non-empty line and would count a leading
  // space there as indent. The digit fixes the indent at two columns past the parent, which
  // callers must match in the indent they pass.
  if (first_content != std::string_view::npos && body[first_content] == ' ') out.push_back('2');
  // The line feeds at the end pick the sign: none gives "-", one needs no sign, more give "+". For
  // "a\n\n" trailing is 2: the header is "|+", the line loop writes a with its line feed, and the
  // last loop adds one empty line.
  if (trailing == 0) out.push_back('-');
  if (trailing > 1) out.push_back('+');
  out.push_back('\n');
  const std::string pad(indent, ' ');
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(start, end - start);
    if (!line.empty()) out += pad;
    out += line;
    out.push_back('\n');
    start = end + 1;
  }
  for (std::size_t k = 1; k < trailing; ++k) out.push_back('\n');
}

bool malformed_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t at = i;
    if (next_code_point(s, i) == 0xFFFD && !(i - at == 3 && s.substr(at, 3) == "\xEF\xBF\xBD")) return true;
  }
  return false;
}

// The scalar after "key: " or "- " (or alone at the top), ending its line. `indent` is the
// column where the lines of a literal block go.
void append_scalar(std::string& out, std::string_view raw, std::size_t indent) {
  std::string repaired;
  std::string_view text = raw;
  // text may point into repaired, so repaired has to stay in scope until the scalar is written.
  if (malformed_utf8(raw)) {
    repaired = well_formed(raw);
    text = repaired;
  }
  switch (choose(text)) {
    case Form::Plain: out += text; break;
    case Form::Single: append_single(out, text); break;
    case Form::Double: append_double(out, text); break;
    // The block has already ended its last line; under "+" another line feed would become part of
    // the text.
    case Form::Literal: append_literal(out, text, indent); return;
  }
  out.push_back('\n');
}

// A mapping key: one line always (never a block).
void append_key(std::string& out, std::string_view raw) {
  std::string repaired;
  std::string_view text = raw;
  if (malformed_utf8(raw)) {
    repaired = well_formed(raw);
    text = repaired;
  }
  // A Literal choice falls through to the double-quoted branch, where line feeds are escaped and
  // the key keeps to one line.
  const Form f = choose(text);
  if (f == Form::Plain)
    out += text;
  else if (f == Form::Single)
    append_single(out, text);
  else
    append_double(out, text);
}

}  // namespace

bool needs_quotes(std::string_view text) {
  if (text.empty()) return true;
  const char c0 = text[0];
  // Whatever starts like a number or a document marker is quoted without a closer look, so "3
  // apples" is quoted too.
  if ((c0 >= '0' && c0 <= '9') || c0 == '+' || c0 == '-' || c0 == '.') return true;
  if (text == "<<" || text == "=") return true;  // YAML 1.1's merge and value keys
  // The text has to be a string under both schemas: yes is text in Core but a boolean in Yaml11.
  if (resolve_plain(text, Schema::Core).type != Scalar::Type::String) return true;
  if (resolve_plain(text, Schema::Yaml11).type != Scalar::Type::String) return true;
  // Catches odd capitals such as yEs, and words such as y and nil that the schemas leave as text.
  // Five is the length of the longest word, false.
  if (text.size() <= 5) {
    const std::string low = text::ascii_lower(text);
    for (std::string_view w : {"y", "n", "yes", "no", "on", "off", "true", "false", "null", "nil", "nan"})
      if (low == w) return true;
  }
  return false;
}

std::string string_to_string(std::string_view text) {
  std::string out;
  append_scalar(out, text, 2);
  return out;
}

// Uses the key form, so the result is a single line even when the name holds line feeds.
std::string display_name_to_string(std::string_view text) {
  std::string out;
  append_key(out, text);
  out.push_back('\n');
  return out;
}

// ---- the block writer ----

void BlockWriter::open_item() {
  Frame& f = frames_.back();
  // The line after "key:" is broken only when a first item arrives, which lets an empty container
  // put its brackets on the key's own line.
  if (++f.count == 1 && f.opened == Opened::AfterKey) out_.push_back('\n');
  // After a dash the output already stands at this column. A sequence in a sequence thus starts as
  // "- - 1", and its second item is padded by two spaces.
  if (!inline_) out_.append(f.indent, ' ');
  out_ += "- ";
  inline_ = true;
}

void BlockWriter::scalar_text(std::string_view s) {
  if (frames_.empty()) {
    append_scalar(out_, s, 2);
    return;
  }
  // A sequence item needs its dash first; in a mapping, key has stopped right after the colon, so
  // only a space is due.
  if (!frames_.back().map) open_item();
  const std::size_t indent = frames_.back().indent + 2;
  if (frames_.back().map) out_.push_back(' ');
  inline_ = false;
  append_scalar(out_, s, indent);
}

// Writes s unquoted, so it suits only text meant to resolve as null, a boolean or a number.
void BlockWriter::scalar_raw(std::string_view s) {
  if (!frames_.empty()) {
    if (frames_.back().map)
      out_.push_back(' ');
    else
      open_item();
  }
  inline_ = false;
  out_ += s;
  out_.push_back('\n');
}

void BlockWriter::null() { scalar_raw("null"); }
void BlockWriter::boolean(bool b) { scalar_raw(b ? "true" : "false"); }
void BlockWriter::uint(std::uint64_t v) { scalar_raw(fmt::format("{}", v)); }
void BlockWriter::sint(std::int64_t v) { scalar_raw(fmt::format("{}", v)); }

void BlockWriter::u128(unsigned __int128 v) {
  std::string s;
  json::append_decimal(s, v);
  scalar_raw(s);
}

// Floats in a form that YAML 1.1 and the core schema both read as a float: a full stop always,
// and a signed exponent.
void BlockWriter::f64(double v) {
  if (std::isnan(v)) return scalar_raw(".nan");
  if (std::isinf(v)) return scalar_raw(v > 0 ? ".inf" : "-.inf");
  std::string s;
  json::append_float(s, v);
  std::size_t e = s.find('e');
  // For 1e20, e is 1: inserting ".0" gives 1.0e20 and moves e to 3, then the plus sign goes in at
  // 4, giving 1.0e+20.
  if (e != std::string::npos) {
    if (s.find('.') == std::string::npos) {
      s.insert(e, ".0");
      e += 2;
    }
    if (s[e + 1] != '-' && s[e + 1] != '+') s.insert(e + 1, "+");
  }
  scalar_raw(s);
}

void BlockWriter::f32(float v) { f64(static_cast<double>(v)); }

void BlockWriter::string(std::string_view s) { scalar_text(s); }

void BlockWriter::begin_container(bool map) {
  Frame f{map, 0, Opened::Root};
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    if (parent.map) {
      f.opened = Opened::AfterKey;
      // A mapping under a key moves in two columns, while a sequence keeps the key's column, so
      // its dashes line up with the key.
      f.indent = map ? parent.indent + 2 : parent.indent;
    } else {
      // The dash must be written before the frame is pushed, while the parent is still the top
      // frame. It sets inline_, so the first key or item of the new container follows on the same
      // line.
      open_item();
      f.opened = Opened::AsItem;
      f.indent = frames_.back().indent + 2;
    }
  }
  frames_.push_back(f);
}

void BlockWriter::end_container(std::string_view empty_form) {
  // A copy, because the pop ends the life of the frame itself.
  const Frame f = frames_.back();
  frames_.pop_back();
  // Items have ended their own lines, so nothing is owed. An empty container still needs its text:
  // "key: []" after a key, "- {}" as an item.
  if (f.count != 0) return;
  if (f.opened == Opened::AfterKey) out_.push_back(' ');
  out_ += empty_form;
  out_.push_back('\n');
  inline_ = false;
}

void BlockWriter::begin_array() { begin_container(false); }
void BlockWriter::end_array() { end_container("[]"); }
void BlockWriter::begin_object() { begin_container(true); }
void BlockWriter::end_object() { end_container("{}"); }

void BlockWriter::key(std::string_view k) {
  Frame& f = frames_.back();
  if (++f.count == 1 && f.opened == Opened::AfterKey) out_.push_back('\n');
  if (!inline_) out_.append(f.indent, ' ');
  inline_ = false;
  append_key(out_, k);
  // No space yet, since a line break may follow; the scalar calls and end_container add the space
  // when the value stays on this line.
  out_.push_back(':');
}

// Recurses through the same calls an outside caller uses, so nested values share the frames and
// layout; the recursion goes as deep as the value is nested.
void BlockWriter::value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return null();
    case json::Kind::Bool: return boolean(v.as_bool());
    case json::Kind::UInt: return uint(v.as_uint());
    case json::Kind::Int: return sint(v.as_int());
    case json::Kind::Float: return f64(v.as_float());
    case json::Kind::String: return string(v.as_string());
    case json::Kind::Array:
      begin_array();
      for (const json::Value& e : v.as_array()) value(e);
      return end_array();
    case json::Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

}  // namespace yaml
