/*
 * Reads a date-time by fixed positions up to the seconds, then walks the optional fraction and the
 * required offset, and turns the fields into UTC seconds through days_from_civil.
 */
#include "text/civil_time.h"

namespace civil {

std::optional<Instant> parse_rfc3339(std::string_view t, Rfc3339Options options) {
  auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
    if (at + len > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  // The numbers are tested first: once the seconds at 17 and 18 have been read, the text has at
  // least 19 characters and the separators can be indexed.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || t[13] != ':' || t[16] != ':') return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && !(options.space_separator && t[10] == ' ')) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  const unsigned last_day = options.any_day_to_31 ? 31 : days_in_month(*y, static_cast<unsigned>(*mo));
  if (static_cast<unsigned>(*d) > last_day) return std::nullopt;
  std::size_t i = 19;
  std::int64_t frac = 0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    std::size_t n = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i, ++n)
      if (n < 9) frac = frac * 10 + (t[i] - '0');
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  std::int64_t offset = 0;
  if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
    ++i;
  } else if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
    const auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || t[i + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (t[i] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != t.size()) return std::nullopt;
  const std::int64_t days = days_from_civil<std::int64_t>(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d));
  // Local time is ahead of UTC by the offset, so it is subtracted: 01:00 at +01:00 is 00:00 UTC.
  // Second 60 simply adds up to the next minute.
  return Instant{days * 86400 + *h * 3600 + *mi * 60 + *s - offset, frac};
}

}  // namespace civil
