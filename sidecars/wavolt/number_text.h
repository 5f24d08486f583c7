// Number texts of the wavolt command line and of its JSON lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wavolt {

// Optional single sign, then one or more ASCII digits, nothing else; must fit 64 bits.
std::optional<std::int64_t> parse_integer(std::string_view text);

// C-locale conversion that must consume the whole text; an empty text or one that starts with
// white space is refused (strtod would skip it silently). inf, nan and hex forms are accepted.
std::optional<float> parse_float(const std::string& text);
std::optional<double> parse_double(const std::string& text);

// The shortest text that reads back as the same double: whole numbers keep one decimal (10.0),
// magnitudes below 1e-4 and from 1e16 on use an exponent with a sign and at least two digits
// (2.2675736961451248e-05, 1e+16).
void append_double(std::string& out, double v);
std::string format_double(double v);

// "%.4f" of a level, with a point whatever the locale.
void append_fixed4(std::string& out, double v);

}  // namespace wavolt
