#include "k7audio/library.h"

#include <cstdlib>
#include <vector>

#include <utf8proc.h>

#include "fs/fs.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace k7audio {

namespace {

bool is_alphanumeric(utf8proc_int32_t cp) {
  switch (utf8proc_category(cp)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

// The characters of valid UTF-8 text, each with its bytes.
struct Char {
  utf8proc_int32_t cp;
  std::string_view bytes;
};
std::vector<Char> chars_of(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                    static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return {};
    out.push_back({cp, s.substr(i, static_cast<std::size_t>(n))});
    i += static_cast<std::size_t>(n);
  }
  return out;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The last component's stem and extension as path rules give them: a name whose only dot leads
// has no extension.
std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}
std::pair<std::string_view, std::optional<std::string_view>> stem_and_extension(std::string_view name) {
  const std::string_view last = last_component(name);
  if (last == "..") return {last, std::nullopt};
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {last, std::nullopt};
  return {last.substr(0, dot), last.substr(dot + 1)};
}

}  // namespace

std::string serial_short(std::string_view serial) {
  std::vector<std::string> kept;
  for (const Char& c : chars_of(serial)) {
    if (c.cp < 0x80) {
      const char a = static_cast<char>(c.cp);
      if ((a >= '0' && a <= '9') || (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z')) kept.emplace_back(1, ascii_lower(a));
    } else if (is_alphanumeric(c.cp)) {
      kept.emplace_back(c.bytes);
    }
  }
  std::string out;
  for (std::size_t i = kept.size() > 6 ? kept.size() - 6 : 0; i < kept.size(); ++i) out += kept[i];
  return out;
}

std::string file_slug(std::string_view file_name) {
  const std::string_view stem = stem_and_extension(file_name).first;
  if (!text::valid_utf8(stem)) return {};
  std::string out;
  bool dash_pending = false;
  for (const Char& c : chars_of(stem)) {
    std::string piece;
    if (c.cp < 0x80) {
      const char a = static_cast<char>(c.cp);
      if ((a >= '0' && a <= '9') || (a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z')) piece.assign(1, ascii_lower(a));
    } else if (is_alphanumeric(c.cp)) {
      piece.assign(c.bytes);
    }
    if (piece.empty()) {
      dash_pending = !out.empty();
      continue;
    }
    if (dash_pending) out.push_back('-');
    dash_pending = false;
    out += piece;
  }
  return out;
}

std::optional<std::string> find_imported_audio_path(std::string_view file_name, std::string_view serial) {
  const std::string slug = file_slug(file_name);
  if (slug.empty()) return std::nullopt;
  const std::string short_serial = serial_short(serial);
  const std::string key = short_serial.empty() ? slug : short_serial + "-" + slug;
  for (const auto& meeting : storage::meetings::list_meeting_dirs()) {
    if (!meeting.id.starts_with("mtg-k7-") || !meeting.id.ends_with(key)) continue;
    if (auto audio = storage::meetings::find_audio_path(meeting.path)) return audio;
  }
  return std::nullopt;
}

std::filesystem::path preview_cache_dir(std::string_view serial) {
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h && *h && text::valid_utf8(h)) {
    home = h;
  } else if (auto fallback = fs::private_fallback_dir()) {
    home = *fallback;
  } else {
    home = storage::meetings::home_dir();
  }
  return home / "Library/Caches/app.quorvane.desktop/k7-preview" / std::string(serial);
}

std::string preview_cache_name(std::string_view file_name) {
  const auto [stem, ext] = stem_and_extension(file_name);
  if (ext && ext->size() == 3 && ascii_lower((*ext)[0]) == 'h' && ascii_lower((*ext)[1]) == 'd' &&
      ascii_lower((*ext)[2]) == 'a') {
    // Sub-folders of the recorder stay sub-folders of the cache.
    const std::string_view folder = file_name.substr(0, file_name.size() - last_component(file_name).size());
    return std::string(folder) + std::string(stem) + ".mp3";
  }
  return std::string(file_name);
}

std::filesystem::path preview_cache_path(std::string_view serial, std::string_view file_name) {
  return preview_cache_dir(serial) / preview_cache_name(file_name);
}

}  // namespace k7audio
