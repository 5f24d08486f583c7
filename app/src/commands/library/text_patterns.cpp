/*
 * Turns the shared pattern texts into compiled RE2 objects. Each accessor widens its text with
 * unicode_classes, builds a function-local static from it and passes it through compiled, which
 * ends the process if RE2 rejected the pattern. Later calls return the same object.
 */
#include "commands/library/text_patterns.h"

namespace text_patterns {

std::string unicode_classes(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 32);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char n = p[i + 1];
      // Skipping the escaped character here keeps `\[` and `\]` from opening or closing a class.
      // `\d{2}` becomes `\p{Nd}{2}`.
      ++i;
      if (!in_class && n == 'd') {
        out += R"(\p{Nd})";
      } else if (!in_class && n == 's') {
        // \p{Z} holds separators but no control characters, so tab to carriage return and U+0085
        // are listed beside it.
        out += R"([\t-\r\x{85}\p{Z}])";
      } else {
        out += c;
        out += n;
      }
      continue;
    }
    if (c == '[') in_class = true;
    if (c == ']') in_class = false;
    out += c;
  }
  return out;
}

}  // namespace text_patterns

namespace {

// Built on first use; a pattern of ours that does not compile is a programming error.
const re2::RE2& compiled(const re2::RE2& re) {
  if (!re.ok()) std::abort();
  return re;
}

}  // namespace

namespace livenote::transcript {
const re2::RE2& turn_re() {
  static const re2::RE2 re(text_patterns::unicode_classes(kTurnPattern));
  return compiled(re);
}
const re2::RE2& sid_marker_re() {
  static const re2::RE2 re(text_patterns::unicode_classes(kSidMarkerPattern));
  return compiled(re);
}
}  // namespace livenote::transcript

namespace commands::email_smtp {
const re2::RE2& block_end_re() {
  static const re2::RE2 re(text_patterns::unicode_classes(kBlockEndPattern));
  return compiled(re);
}
const re2::RE2& tag_re() {
  static const re2::RE2 re(text_patterns::unicode_classes(kTagPattern));
  return compiled(re);
}
const re2::RE2& blank_lines_re() {
  static const re2::RE2 re(text_patterns::unicode_classes(kBlankLinesPattern));
  return compiled(re);
}
}  // namespace commands::email_smtp
