/*
 * Answers byte-range requests for a local audio file with a 206 part or a plain-text error.
 * serve_range_request settles the total length, lets parse_range read the header, narrows the
 * range to the file and to MAX_RANGE_RESPONSE, and reads it with read_range_from_cache. The range
 * it reports is worked out again from the bytes actually read, so header and body agree even when
 * the file is shorter than expected. No state is kept between requests.
 */
#include "k7/preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "proc/proc.h"

namespace k7::preview {

namespace {

constexpr std::string_view kPreviewTarget = "quorvane::k7::preview";
constexpr std::size_t READ_CHUNK = 256 * 1024;

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// An unsigned decimal number, with the optional leading "+" that number readers accept.
std::optional<std::uint64_t> decimal(std::string_view s) {
  // Just one plus is dropped: "+5" gives 5, "+" is left empty and gives none, and "++5" still
  // starts with a sign that from_chars refuses for an unsigned number.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The first test catches overflow, the second anything after the digits, such as the comma in
  // "1,5-9".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Names are compared exactly, letter case included, and the first match wins. The pointer refers
// into this response and lasts no longer than its header list.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return &v;
  return nullptr;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range(std::optional<std::string_view> header,
                                                                   std::uint64_t total) {
  if (!header) return std::nullopt;
  constexpr std::string_view prefix = "bytes=";
  if (!header->starts_with(prefix)) return std::nullopt;
  const std::string_view spec = header->substr(prefix.size());
  // The split is at the first dash. A suffix range such as "-500" therefore has an empty start,
  // which decimal refuses.
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto start = decimal(spec.substr(0, dash));
  if (!start) return std::nullopt;
  const std::string_view rest = spec.substr(dash + 1);
  // The check for an empty total keeps total - 1 from wrapping to the largest 64-bit number. An
  // open range can come back with its end before its start: "bytes=5-" against 0 gives {5, 0}. The
  // caller must compare the start with the total.
  if (rest.empty()) return std::pair{*start, total == 0 ? 0 : total - 1};
  const auto end = decimal(rest);
  if (!end || *end < *start) return std::nullopt;
  return std::pair{*start, *end};
}

std::expected<std::vector<std::uint8_t>, std::string> read_range_from_cache(const std::string& path,
                                                                            std::uint64_t start, std::uint64_t end) {
  proc::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) return std::unexpected(fmt::format("open cache {}: {}", path, os_error(errno)));
  std::vector<std::uint8_t> out;
  // Tested after the open, so a file that cannot be opened is an error even for an empty range.
  if (end < start) return out;
  // end - start + 1 without overflow, and never more than one response's worth.
  const std::uint64_t want = std::min(end - start, MAX_RANGE_RESPONSE - 1) + 1;
  // A start above the largest off_t would turn negative in the cast, so it is stopped before
  // lseek. As lseek has not run in that case, errno says nothing about it and EINVAL is reported
  // instead.
  if (start > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
      ::lseek(f.get(), static_cast<off_t>(start), SEEK_SET) < 0)
    return std::unexpected(fmt::format("seek to {}: {}", start, os_error(start > static_cast<std::uint64_t>(
                                                                             std::numeric_limits<off_t>::max())
                                                                             ? EINVAL
                                                                             : errno)));
  // The buffer grows with what the file actually holds, one bounded chunk at a time.
  while (out.size() < want) {
    // The last chunk shrinks to what is still wanted: 600 KiB are read as 256, 256 and 88 KiB when
    // each read is full.
    const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(READ_CHUNK, want - out.size()));
    const std::size_t at = out.size();
    out.resize(at + chunk);
    const ssize_t n = ::read(f.get(), out.data() + at, chunk);
    if (n < 0) {
      if (errno == EINTR) {
        // Takes back the room added for this chunk; otherwise its zero bytes would count as data
        // read.
        out.resize(at);
        continue;
      }
      return std::unexpected(fmt::format("read from cache: {}", os_error(errno)));
    }
    // A short read is cut to the bytes received, and the next round goes on from there. Zero bytes
    // mean the end of the file, which gives a shorter result, not an error.
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return out;
}

Response err_response(std::uint16_t status, std::string_view message) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body.assign(message.begin(), message.end());
  return r;
}

std::string_view audio_content_type(std::span<const std::uint8_t> head) {
  auto at = [&](std::size_t off, std::string_view magic) {
    // The length test must come first, as it keeps the comparison inside a short head. Such a head
    // matches nothing and falls through to "audio/mpeg".
    return head.size() >= off + magic.size() &&
           std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(off),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (at(0, "OggS")) return "audio/ogg";
  return "audio/mpeg";
}

std::string_view file_content_type(const std::string& path) {
  // Bytes 0 to 11 are the twelve needed to see "RIFF" at 0 and "WAVE" at 8.
  auto head = read_range_from_cache(path, 0, 11);
  return head ? audio_content_type(*head) : std::string_view("audio/mpeg");
}

Response build_206_response(std::vector<std::uint8_t> body, std::uint64_t start, std::uint64_t end,
                            std::uint64_t total, std::string_view content_type) {
  Response r;
  r.status = 206;
  r.headers.emplace_back("Content-Type", std::string(content_type));
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", start, end, total));
  // The length comes from the body, not from start and end, so the caller must pass a range that
  // fits the body. It has to be read before the body is moved below.
  r.headers.emplace_back("Content-Length", fmt::format("{}", body.size()));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.body = std::move(body);
  return r;
}

namespace {
Response unsatisfiable(std::uint64_t total) {
  Response r = err_response(416, "k7audio: range not satisfiable");
  r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", total));
  return r;
}
}  // namespace

Response serve_range_request(std::string_view path_view, std::optional<std::string_view> range_header,
                             std::uint64_t known_total) {
  const std::string path(path_view);
  std::uint64_t total = known_total;
  // With a total given, stat is skipped, so a missing file shows up later as a failed read with
  // status 500, not here as 404.
  if (total == 0) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return err_response(404, fmt::format("k7audio: stat {}: {}", path, os_error(errno)));
    total = static_cast<std::uint64_t>(st.st_size);
  }
  // Nothing can be served from an empty file, and no start at or past its end.
  if (total == 0) return unsatisfiable(total);
  // The whole file is the default, and a header that parse_range refuses leaves it in place. Such
  // a request is answered with 206, like one without a header.
  std::uint64_t start = 0, end = total - 1;
  if (auto r = parse_range(range_header, total)) {
    start = r->first;
    end = std::min(r->second, total - 1);
  }
  // Also catches an open range that starts past the end, where end is now smaller than start.
  // "bytes=1000-" of 1000 bytes arrives here as 1000 and 999.
  if (start >= total) return unsatisfiable(total);
  // Both ends are inclusive, hence the minus one: from start 0 the last byte served is at most
  // 4194303.
  end = std::min(end, start + (MAX_RANGE_RESPONSE - 1));

  auto bytes = read_range_from_cache(path, start, end);
  if (!bytes) return err_response(500, fmt::format("k7audio local range: {}", bytes.error()));
  // A file shorter than the total given answers with what it holds, and says so.
  if (bytes->empty()) return unsatisfiable(total);
  // With a total of 1500 and a file of 1000 bytes, a request for 990-1499 reads 10 bytes and ends
  // at 999. The empty case has already returned, so the subtraction cannot wrap.
  end = start + bytes->size() - 1;
  logging::debug(kPreviewTarget, "k7audio: local range served",
                 {{"start", start}, {"end", end}, {"total", total}, {"bytes", bytes->size()}});
  // The type is read from the start of the file, because a part from the middle does not carry the
  // magic bytes.
  return build_206_response(std::move(*bytes), start, end, total, file_content_type(path));
}

}  // namespace k7::preview
