// Byte-range answers of the k7audio scheme for a local audio file (an imported recording or a
// finished preview cache file).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace k7::preview {

struct Response {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order set
  std::vector<std::uint8_t> body;

  const std::string* header(std::string_view name) const;
};

// The most one response carries; a longer range is answered in part (the 206 says which part),
// so no request can make the app read or hold more than this at once.
inline constexpr std::uint64_t MAX_RANGE_RESPONSE = 4ull << 20;

// "bytes=START-END" or "bytes=START-" against `total`; inclusive. Suffix ranges, lists and
// anything else give none. The end is not clamped here.
std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::optional<std::string_view> header,
                                                                   std::uint64_t total);

// Reads bytes start..end (inclusive) of the file; fewer when the file ends first, none when start
// lies beyond it; never more than MAX_RANGE_RESPONSE. Errors: "open cache {}: {}", "seek to {}: {}",
// "read from cache: {}".
std::expected<std::vector<std::uint8_t>, std::string> read_range_from_cache(const std::string& path,
                                                                            std::uint64_t start, std::uint64_t end);

Response err_response(std::uint16_t status, std::string_view message);
Response build_206_response(std::vector<std::uint8_t> body, std::uint64_t start, std::uint64_t end,
                            std::uint64_t total, std::string_view content_type = "audio/mpeg");

// The media type of audio that begins with `head`: "audio/wav" for RIFF/WAVE, "audio/ogg" for an
// Ogg stream, "audio/mpeg" for everything else (the recorder's MP3 and ".hda" files).
std::string_view audio_content_type(std::span<const std::uint8_t> head);
// The same for the first bytes of a file; "audio/mpeg" when it cannot be read.
std::string_view file_content_type(const std::string& path);

// Answers a request for a local file. `known_total` 0 means the file's own length.
Response serve_range_request(std::string_view path, std::optional<std::string_view> range_header,
                             std::uint64_t known_total);

}  // namespace k7::preview
