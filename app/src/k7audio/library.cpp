/*
 * Maps a recorder file to the places on disk where its audio may already be. Slugs, short serials
 * and the search for imported audio are forwarded to the daemon's staging helpers, so both sides
 * share one naming rule. The preview path is built here, from a per-serial cache folder and a name
 * in which the hda extension becomes mp3.
 */
#include "k7audio/library.h"

#include <cstdlib>
#include <vector>

#include "fs/fs.h"
#include "k7/daemon_staging.h"
#include "storage/meetings.h"
#include "text/ascii.h"
#include "text/text.h"

namespace k7audio {

namespace {

// The last component's stem and extension as path rules give them: a name whose only dot leads
// has no extension.
std::string_view last_component(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}
std::pair<std::string_view, std::optional<std::string_view>> stem_and_extension(std::string_view name) {
  const std::string_view last = last_component(name);
  // Otherwise the last dot, at index 1, would split ".." into "." and an empty extension.
  if (last == "..") return {last, std::nullopt};
  const auto dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {last, std::nullopt};
  return {last.substr(0, dot), last.substr(dot + 1)};
}

}  // namespace

std::string serial_short(std::string_view serial) { return k7::daemon::serial_short(serial); }

std::string file_slug(std::string_view file_name) { return k7::daemon::file_slug(file_name); }

std::optional<std::filesystem::path> find_imported_audio_path(std::string_view file_name, std::string_view serial) {
  return k7::daemon::find_imported_audio_path(file_name, serial);
}

std::filesystem::path preview_cache_dir(std::string_view serial) {
  std::filesystem::path home;
  // An unset, empty or non-UTF-8 HOME moves on to the private fallback folder, and home_dir is
  // used only if that gives none.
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
  // The extension matches in any letter case: "REC/a.HDA" has folder "REC/" and stem "a", giving
  // "REC/a.mp3".
  const auto [stem, ext] = stem_and_extension(file_name);
  if (ext && ext->size() == 3 && text::ascii_lower((*ext)[0]) == 'h' && text::ascii_lower((*ext)[1]) == 'd' &&
      text::ascii_lower((*ext)[2]) == 'a') {
    // Sub-folders of the recorder stay sub-folders of the cache.
    const std::string_view folder = file_name.substr(0, file_name.size() - last_component(file_name).size());
    return std::string(folder) + std::string(stem) + ".mp3";
  }
  return std::string(file_name);
}

std::filesystem::path preview_cache_path(std::string_view serial, std::string_view file_name) {
  // Joining with an absolute name would discard the cache folder, hence the checks required
  // beforehand.
  return preview_cache_dir(serial) / preview_cache_name(file_name);
}

}  // namespace k7audio
