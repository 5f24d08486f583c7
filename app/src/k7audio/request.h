// Taking a k7audio request apart: "k7audio://<host>/<serial>/<file name>?size=<bytes>", and the
// error answers of the scheme.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "k7/preview.h"

namespace k7audio {

// "%XY" with two hexadecimal digits becomes that byte; everything else, a "%" without two digits
// after it included, stands for itself. Bytes that do not form UTF-8 become U+FFFD.
std::string percent_decode(std::string_view text);

// The file name as k7audio URLs carry it: every byte of its UTF-8 form but ASCII letters, digits
// and "-", ".", "_", "~" as "%" and two upper-case hexadecimal digits. percent_decode inverts it.
std::string percent_encode_file_name(std::string_view name);

// The first "size=" part of the query as an unsigned decimal (optional leading "+"); 0 when there
// is none or it is not such a number.
std::uint64_t size_hint(std::string_view query);

// An error answer with Content-Type "text/plain"; a status no HTTP response can carry gives 500
// "internal error" without headers.
k7::preview::Response err_response(int status, std::string_view message);

// What a request names. The serial is one plain path component; the file name is a relative path
// (the recorder keeps files in sub-folders) with no "." or ".." component, so no path built from
// the two can leave the folder it is joined to.
struct Target {
  std::string serial;
  std::string file_name;  // decoded
  std::uint64_t size_hint = 0;
};

// The request's target, or the 400 answer for a URI that names none.
std::variant<Target, k7::preview::Response> parse_target(std::string_view uri);

// The Range header as the scheme reads it: kept only when every byte is visible ASCII or a tab.
std::optional<std::string> usable_range_header(std::optional<std::string_view> value);

}  // namespace k7audio
