// Small text helpers shared by the app and the sidecars.
#pragma once

#include <string>
#include <string_view>

namespace text {

// Removes white space as Unicode defines it (not only ASCII) from both ends.
std::string trim(std::string_view s);
// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view s);
// The offset of the first byte that does not start a well-formed sequence; npos when none.
std::size_t first_invalid_utf8(std::string_view s);
// The bytes as UTF-8 text, each maximal ill-formed subsequence replaced by one U+FFFD (the
// usual rule for bytes from devices, file names and archives).
std::string lossy_utf8(std::string_view bytes);
// The text in double quotes with backslash escapes for quotes, backslashes and control
// characters (\n, \r, \t, \0, else \u{hex}), as error messages quote a line they refuse.
std::string debug_quoted(std::string_view s);
// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace text
