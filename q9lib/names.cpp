/*
 * Checks and builds the names that travel to the device, and the identifiers, checksums and frames
 * of its transfers. remote_name_for puts a name through is_valid_remote_name first and rebuilds it
 * only when that refuses. The functions share no state and need no order of calls; apart from the
 * transfer_id overload that reads the system clock, each result depends on the arguments alone.
 */
#include "q9lib/names.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "bytes.h"
#include "text/ascii.h"
#include "text/text.h"

namespace q9lib {
namespace {

// '/' is let through because it separates path segments, and bytes from 0x80 up pass so that UTF-8
// names stay valid.
bool forbidden_byte(unsigned char b) {
  if (b < 0x20 || b == 0x7F) return true;
  switch (b) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|': return true;
    default: return false;
  }
}

bool is_ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool supported_file_name(std::string_view name) {
  for (std::string_view ext : {".md", ".mp3", ".wav", ".ogg", ".opus"})
    if (text::ascii_iends_with(name, ext)) return true;
  return false;
}

bool is_valid_remote_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxRemoteNameBytes) return false;
  if (name.front() == '.') return false;
  // Refuses two dots in a row wherever they stand, so "a..b.mp3" fails although it names no parent
  // folder.
  if (name.find("..") != std::string_view::npos) return false;
  if (!supported_file_name(name)) return false;
  if (name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  // Checks each segment between slashes: "folder//a.md" fails on its empty middle segment and
  // "folder/.x.md" on the leading dot of its last.
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view segment = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (segment.empty() || segment.front() == '.') return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (unsigned char b : name)
    if (forbidden_byte(b)) return false;
  return true;
}

std::string remote_name_for(std::string_view name, std::uint32_t id) {
  if (is_valid_remote_name(name)) return std::string(name);
  std::string_view stem = name, ext;
  // The last dot splits the name and stays with the extension, so ".opus" has an empty stem and
  // "noext" an empty extension.
  if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  std::string clean;
  bool after_dash = false;
  for (unsigned char c : stem) {
    if (is_ascii_alnum(c)) {
      clean.push_back(static_cast<char>(c));
      after_dash = false;
    } else if (c == ' ' || c == '-' || c == '.' || c == '_') {
      // A run of separators gives one dash. A leading run gives one too, which the trim below
      // removes.
      if (!after_dash) clean.push_back('-');
      after_dash = true;
    }
    // Anything else (bytes of non-ASCII characters included) is dropped without touching the state.
  }
  const std::size_t first = clean.find_first_not_of('-');
  clean = first == std::string::npos ? std::string() : clean.substr(first, clean.find_last_not_of('-') - first + 1);
  if (clean.empty()) clean = "file";
  const std::string suffix = fmt::format("-{:08x}", id);
  // The suffix takes 9 of the 18 characters, so ".md" leaves 6 for the stem and ".opus" leaves 4.
  // The sum is signed because a long extension would wrap an unsigned one; the stem then keeps one
  // character.
  const long budget = std::max<long>(1, 18 - static_cast<long>(suffix.size()) - static_cast<long>(ext.size()));
  // The cleaned stem is ASCII, so characters and bytes agree.
  clean.resize(std::min(clean.size(), static_cast<std::size_t>(budget)));
  return clean + suffix + std::string(ext);
}

std::expected<std::string, std::string> file_name(const std::filesystem::path& path) {
  std::filesystem::path last;
  bool found = false;
  for (const auto& part : path) {
    const std::string& s = part.native();
    // A trailing slash yields an empty last component, skipped here so that "/a/b/" still gives
    // "b".
    if (s.empty() || s == ".") continue;
    if (part == path.root_directory() || part == path.root_name()) {
      found = false;
      continue;
    }
    last = part;
    // ".." clears the result until a normal component follows: "/a/.." has no name, "a/../b" gives
    // "b".
    found = s != "..";
  }
  if (!found || !text::valid_utf8(last.native())) return std::unexpected(std::string("Missing file name"));
  return last.native();
}

bool is_q9demo_name(std::string_view name) {
  return text::ascii_lower(name).find("q9demo") != std::string::npos;
}

std::string transfer_id(std::string_view prefix, std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  const long long ms =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return fmt::format("{}-{}", prefix, ms);
}

std::string transfer_id(std::string_view prefix) { return transfer_id(prefix, std::chrono::system_clock::now()); }

std::uint32_t fnv1a(std::span<const std::uint8_t> bytes) {
  std::uint32_t h = 0x811C9DC5u;
  for (std::uint8_t b : bytes) {
    // The xor comes before the multiplication, which relies on unsigned wrap-around at 32 bits.
    h ^= b;
    h *= 0x01000193u;
  }
  return h;
}

std::uint32_t fnv1a(std::string_view bytes) {
  return fnv1a(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::vector<std::uint8_t> raw_ota_frame(std::uint16_t index, std::span<const std::uint8_t> payload) {
  std::vector<std::uint8_t> frame{0x51, 0x39, 0x4F};
  frame.reserve(payload.size() + 5);
  bytes::put_le16(frame, index);
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

}  // namespace q9lib
