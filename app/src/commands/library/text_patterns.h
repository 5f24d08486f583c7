// The regular expressions shared by the transcript turn parser and the note e-mail builder, each
// compiled once on first use (callers that arrive during the build wait for it) and then used by
// every thread without locking. RE2 keeps matching linear in the text's length.
//
// The texts are written with Perl-style classes; `\d` and `\s` mean the Unicode classes (decimal
// digits, White_Space), so they are widened before RE2, whose own `\d` and `\s` are ASCII only.
// "^" and "$" match only at the ends of the searched text and "." matches "\r" (RE2's defaults).
#pragma once

#include <string>
#include <string_view>

#include <re2/re2.h>

namespace livenote::transcript {
// One turn line: 1 the time stamp, 2 the speaker between "**", 3 the text after the colon.
inline constexpr std::string_view kTurnPattern = R"(^\[(\d{2}:\d{2}:\d{2}(?:\.\d+)?)\]\s+\*\*([^*]+)\*\*:\s*(.+)$)";
// The trailing "<!--sid:spk_N-->" of a turn with the white space around it.
inline constexpr std::string_view kSidMarkerPattern = R"(\s*<!--sid:spk_\d+-->\s*$)";
const re2::RE2& turn_re();
const re2::RE2& sid_marker_re();
}  // namespace livenote::transcript

namespace commands::email_smtp {
inline constexpr std::string_view kBlockEndPattern = R"((?i)</(p|div|li|h[1-6]|tr)>|<br\s*/?>)";
inline constexpr std::string_view kTagPattern = R"((?s)<[^>]*>)";
inline constexpr std::string_view kBlankLinesPattern = R"(\n{3,})";
const re2::RE2& block_end_re();
const re2::RE2& tag_re();
const re2::RE2& blank_lines_re();
}  // namespace commands::email_smtp

namespace text_patterns {
// `\d` and `\s` outside character classes widened to their Unicode classes.
std::string unicode_classes(std::string_view perl_pattern);
}  // namespace text_patterns
