/*
 * Turns a display name into a slug in one pass over its trimmed, lower-cased UTF-8 bytes, decoding
 * each character by hand and then keeping, hyphenating, hex-coding or dropping it.
 */
#include "text/person_slug.h"

#include <cstdint>
#include <cstdio>

#include "text/text.h"

namespace text {

std::string person_slug(std::string_view name) {
  const std::string lower = to_lower(trim(name));
  std::string out;
  bool last_hyphen = false;  // the previous mapped character was a hyphen
  std::size_t i = 0;
  while (i < lower.size()) {
    const unsigned char b = static_cast<unsigned char>(lower[i]);
    char32_t c = b;
    std::size_t len = 1;
    if (b >= 0x80) {
      len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (i + len > lower.size()) len = 1;
      // The mask strips the length bits of the lead byte: for C3 A9, 0xC3 & 0x1F is 3, and the
      // next byte makes it 0xE9.
      c = len == 1 ? 0xFFFD : (b & (0x7F >> len));
      for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(lower[i + k]) & 0x3F);
    }
    i += len;
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += static_cast<char>(c);
      last_hyphen = false;
    } else if (c == ' ' || c == '\'' || c == '-' || c == '.' || c == '_') {
      if (!last_hyphen && !out.empty()) out += '-';
      // Set even when no hyphen was written, so "J. Smith" gives "j-smith" with one hyphen.
      last_hyphen = true;
    } else if (c >= 0x80) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(c));
      out += hex;
      last_hyphen = false;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? "person" : out;
}

}  // namespace text
