/*
 * Turns vCard text into Card values and writes a new person back as text. Reading runs in stages:
 * parse settles the encoding, unfold joins folded lines, split_line cuts a line into name,
 * parameters and raw value, and the value is unescaped last, once the property is known. Writing
 * goes the other way, escaping first and folding last, because folding counts the octets that
 * reach the output. The functions share no state; both UTF-8 functions rest on utf8_sequence.
 */
#include "text/ascii.h"
#include "vcard.h"

#include <algorithm>
#include <cctype>

namespace peoplix::vcard {
namespace {

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n;
  std::uint32_t cp;
  // C0 and C1 are left out because they could only start an overlong form of an ASCII character.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects what the bit patterns alone let through: overlong forms (E0 80 80 gives 0), surrogates
  // (ED A0 80 gives D800) and values past the last code point (F4 90 80 80 gives 110000).
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

// A Latin-1 byte equals its code point, so bytes from 0x80 up need exactly two octets: E9 becomes
// C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(ch);
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Logical lines: physical lines joined where a line begins with a blank (folding).
std::vector<std::string> unfold(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t i = 0;
  // The bound includes text.size(), so text that ends in a newline yields one last empty line;
  // split_line drops it for want of a colon.
  while (i <= text.size()) {
    std::size_t nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One blank is removed and the rest kept, so "FN:Ann" followed by a line of two blanks and
    // "Lee" gives "FN:Ann Lee". A blank at the very start of the text has no line to join and
    // stays a line of its own.
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t') && !lines.empty())
      lines.back().append(line.substr(1));
    else
      lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }
  return lines;
}

struct ContentLine {
  std::string name;                     // upper case, without group
  std::vector<std::string> parameters;  // as written, e.g. "TYPE=work", "VALUE=uri"
  std::string value;                    // raw, still escaped
};

// Returns nothing for a line without a colon outside quotes. For item1.TEL;TYPE="a;b":5 the name
// is TEL, the one parameter is TYPE="a;b" with its quotes, and the value is 5.
std::optional<ContentLine> split_line(const std::string& line) {
  // The name and parameters end at the first colon outside double quotes.
  bool quoted = false;
  std::size_t colon = std::string::npos;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    else if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string::npos) return std::nullopt;
  ContentLine out;
  std::string head = line.substr(0, colon);
  out.value = line.substr(colon + 1);
  std::vector<std::string> parts;
  std::string cur;
  quoted = false;
  for (char c : head) {
    if (c == '"') quoted = !quoted;
    if (c == ';' && !quoted) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last part has no semicolon after it. Pushing it here also means parts is not empty when
  // front() is read.
  parts.push_back(cur);
  std::string name = parts.front();
  if (auto dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);  // item1.EMAIL
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  out.name = name;
  out.parameters.assign(parts.begin() + 1, parts.end());
  return out;
}

std::string unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (v[i] == '\\' && i + 1 < v.size()) {
      char n = v[++i];
      out.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

// Components of a structured value (N), split at semicolons that are not escaped.
std::vector<std::string> components(std::string_view v) {
  // Starting with one empty component means the caller may read the first one even when the value
  // is empty.
  std::vector<std::string> out(1);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Escape pairs are copied whole and decoded after the split; decoding first would turn an
    // escaped semicolon into a separator. "Lee\;Co;Ann" gives "Lee;Co" and "Ann".
    if (v[i] == '\\' && i + 1 < v.size()) {
      out.back().push_back(v[i]);
      out.back().push_back(v[++i]);
    } else if (v[i] == ';') {
      out.emplace_back();
    } else {
      out.back().push_back(v[i]);
    }
  }
  for (auto& c : out) c = unescape(c);
  return out;
}

std::string phone_text(const ContentLine& l) {
  std::string v = unescape(l.value);
  // A 4.0 phone number is often a tel: URI; the number is what follows the scheme.
  if (v.size() >= 4 && text::ascii_iequal(std::string_view(v).substr(0, 4), "tel:")) v = v.substr(4);
  return v;
}

// Appends to out, so the caller can put the property name and the semicolons between components in
// unescaped. Dropping the carriage return makes a CRLF inside a value a single \n escape.
void escape_text(std::string& out, std::string_view v) {
  for (char c : v) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case ',': out.append("\\,"); break;
      case ';': out.append("\\;"); break;
      case '\n': out.append("\\n"); break;
      case '\r': break;
      default: out.push_back(c);
    }
  }
}

// Folds a logical line to at most 75 octets per physical line, never inside a UTF-8 sequence.
void append_folded(std::string& out, std::string_view line) {
  std::size_t limit = 75;
  std::size_t i = 0;
  while (line.size() - i > limit) {
    // cut is the first octet of the next physical line, and the loop condition keeps it inside the
    // line. If it is a continuation octet it moves back to the lead octet, so the character goes
    // over whole. 80 ASCII octets become 75, then a blank and 5.
    std::size_t cut = i + limit;
    while (cut > i && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    out.append(line.substr(i, cut - i));
    out.append("\r\n ");
    i = cut;
    limit = 74;  // the leading blank counts
  }
  out.append(line.substr(i));
  out.append("\r\n");
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      // Moves on by one octet, so a valid character right after a bad octet is kept. A sequence
      // cut off after two octets, such as E2 82, becomes two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::vector<Card> parse(std::string_view raw) {
  // The choice is made for the whole text: one invalid sequence makes all of it Latin-1.
  std::string text = valid_utf8(raw) ? std::string(raw) : latin1_to_utf8(raw);
  // A byte order mark left in place would become part of the first property name, and the first
  // BEGIN would not be recognised.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);

  std::vector<Card> cards;
  std::optional<Card> cur;
  for (const std::string& line : unfold(text)) {
    auto l = split_line(line);
    if (!l) continue;
    if (l->name == "BEGIN" && text::ascii_iequal(l->value, "VCARD")) {
      cur.emplace();
      continue;
    }
    if (!cur) continue;
    if (l->name == "END" && text::ascii_iequal(l->value, "VCARD")) {
      cards.push_back(std::move(*cur));
      // Closes the card, so lines up to the next BEGIN are ignored and the check after the loop
      // does not add it a second time.
      cur.reset();
    } else if (l->name == "UID") {
      cur->uid = unescape(l->value);
    } else if (l->name == "N") {
      auto parts = components(l->value);
      // Assigned even when empty: a present family_name tells names_of that the card had an N
      // property.
      cur->family_name = parts[0];
      cur->given_name = parts.size() > 1 ? parts[1] : "";
    } else if (l->name == "FN") {
      cur->formatted_name = unescape(l->value);
    } else if (l->name == "KIND" || l->name == "X-ADDRESSBOOKSERVER-KIND") {
      cur->kind = text::ascii_lower(unescape(l->value));
    } else if (l->name == "X-ABSHOWAS") {
      cur->shown_as_company = text::ascii_iequal(unescape(l->value), "COMPANY");
    } else if (l->name == "EMAIL") {
      cur->emails.push_back(unescape(l->value));
    } else if (l->name == "TEL") {
      cur->phones.push_back(phone_text(*l));
    }
  }
  // A card cut off before its END still counts: the text it has is the person's.
  if (cur) cards.push_back(std::move(*cur));
  return cards;
}

std::string write_individual(std::string_view uid, std::string_view formatted_name, std::string_view given_name,
                             std::string_view family_name) {
  std::string out;
  append_folded(out, "BEGIN:VCARD");
  append_folded(out, "VERSION:4.0");
  std::string line = "UID:";
  line.append(uid);
  append_folded(out, line);
  append_folded(out, "KIND:individual");
  line = "FN:";
  escape_text(line, formatted_name);
  append_folded(out, line);
  line = "N:";
  escape_text(line, family_name);
  line.push_back(';');
  escape_text(line, given_name);
  // N has five components, family name first; the last three stay empty. Ann Lee is written as
  // N:Lee;Ann;;;
  line.append(";;;");
  append_folded(out, line);
  append_folded(out, "END:VCARD");
  return out;
}

}  // namespace peoplix::vcard
