#include "memory/consolidation.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>

#include "memory/names.h"
#include "text/text.h"

namespace memory::consolidation {
namespace {

bool exempt(utf8proc_int32_t cp) {
  return (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool is_denied_slug_consolidation(std::string_view slug) {
  for (std::size_t i = 0; i < slug.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(slug.data() + i),
                                    static_cast<utf8proc_ssize_t>(slug.size() - i), &cp);
    if (n <= 0) {
      ++i;
      continue;
    }
    if (exempt(cp)) return false;
    i += static_cast<std::size_t>(n);
  }
  const std::string s = hippocampus::unicode_lower(slug);
  const std::string_view v(s);
  if (v.starts_with("speaker-") && all_digits(v.substr(8))) return true;
  if (v.size() > 7 && v.starts_with("speaker") && all_digits(v.substr(7))) return true;
  if (v.size() >= 11 && v.starts_with("meeting-spk")) return true;
  static constexpr std::array<std::string_view, 9> deny{"host",      "guest",     "unknown",     "meeting",    "narrator",
                                                         "moderator", "presenter", "interviewer", "participant"};
  return std::find(deny.begin(), deny.end(), v) != deny.end();
}

std::set<std::string> list_file_stems(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string stem = it->path().stem().string();
    if (text::valid_utf8(stem)) out.insert(stem);
  }
  return out;
}

}  // namespace memory::consolidation
