/*
 * Keeps a recorder's file list as one JSON file in a per-user folder. Both save and load get their
 * path from cache_path, which checks the serial before it asks cache_dir for the folder, and both
 * drop the rows still being recorded. A failed save logs and returns its reason; a failed load
 * gives plain none, whatever the cause.
 */
#include "k7/files_cache.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"

namespace k7::files_cache {
namespace {
constexpr std::string_view kFilesCacheTarget = "quorvane::k7::daemon";
}

std::expected<std::vector<K7FileEntry>, json::Error> read_entries(std::string_view bytes) {
  return json::from_text<std::vector<K7FileEntry>>(bytes);
}

std::string write_entries(const std::vector<K7FileEntry>& entries) { return json::to_pretty(entries); }

std::string write_entry(const K7FileEntry& entry) { return json::to_text(entry); }

std::expected<std::filesystem::path, std::string> cache_dir() {
  std::filesystem::path base;
  // An empty HOME counts as missing, since an empty base would make the result a relative path
  // under the working directory.
  if (const char* home = std::getenv("HOME"); home && *home) {
    base = home;
  } else {
    auto fallback = fs::private_fallback_dir();
    if (!fallback) return std::unexpected(fallback.error());
    base = *fallback;
  }
  return base / "Library" / "Application Support" / "app.quorvane.desktop";
}

std::expected<std::filesystem::path, std::string> cache_path(std::string_view serial) {
  // Must come before the serial is put into the path: "a/b" would otherwise become the file b.json
  // in a folder k7-files-a.
  if (auto ok = fs::check_component(serial); !ok)
    return std::unexpected(fmt::format("refusing recorder serial as a file name: {}", ok.error()));
  auto dir = cache_dir();
  if (!dir) return std::unexpected(dir.error());
  return *dir / fmt::format("k7-files-{}.json", serial);
}

void drop_in_flight_rows(std::vector<K7FileEntry>& entries) {
  // `recording` is optional, so the comparison holds just for a present true; rows with none or
  // false stay.
  std::erase_if(entries, [](const K7FileEntry& e) { return e.recording == true; });
}

// The list is taken by value, so dropping rows below leaves the caller's own list whole.
std::expected<void, std::string> save(std::string_view serial, std::vector<K7FileEntry> entries) {
  // Failures leave through this helper, which keeps the logged and the returned reason the same.
  // The text is logged before it is moved out.
  auto fail = [](std::string why) -> std::expected<void, std::string> {
    logging::warn(kFilesCacheTarget, "k7 files cache: save failed (non-fatal): " + why);
    return std::unexpected(std::move(why));
  };
  auto path = cache_path(serial);
  if (!path) return fail("create cache dir: " + path.error());
  std::error_code ec;
  // A folder that already exists is no error here, so later saves pass through unchanged.
  std::filesystem::create_directories(path->parent_path(), ec);
  if (ec) return fail("create cache dir: " + ec.message());
  drop_in_flight_rows(entries);
  if (auto written = fs::atomic_write(*path, write_entries(entries)); !written)
    return fail("atomic_write files cache: " + written.error());
  return {};
}

std::optional<std::vector<K7FileEntry>> load(std::string_view serial) {
  auto path = cache_path(serial);
  if (!path) return std::nullopt;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*path, ec)) return std::nullopt;
  auto bytes = fs::read_file(*path);
  if (!bytes) return std::nullopt;
  auto entries = read_entries(*bytes);
  if (!entries) return std::nullopt;
  // The reader accepts rows with recording true, so a file that holds them is filtered here as
  // well.
  drop_in_flight_rows(*entries);
  // Without the move the whole list would be copied into the returned optional.
  return std::move(*entries);
}

}  // namespace k7::files_cache
