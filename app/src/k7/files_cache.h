// The per-recorder file-list cache, k7-files-<serial>.json, so a recorder's list is at hand before
// the recorder answers: its pretty JSON form, the compact form of one entry, and save and load.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"
#include "k7/contract.h"

namespace k7::files_cache {

using contract::K7FileEntry;

// The whole content of a cache file; only white space may surround the one JSON array.
std::expected<std::vector<K7FileEntry>, json::Error> read_entries(std::string_view bytes);
// The cache file's pretty form; `recording` is left out when none.
std::string write_entries(const std::vector<K7FileEntry>& entries);
// One entry as replies and events carry it.
std::string write_entry(const K7FileEntry& entry);

// <HOME>/Library/Application Support/app.quorvane.desktop. Without HOME, a private folder of this
// user rather than the shared /tmp.
std::expected<std::filesystem::path, std::string> cache_dir();
// The cache file of one recorder. The serial comes from the device, so it must be a plain name.
std::expected<std::filesystem::path, std::string> cache_path(std::string_view serial);

// Leaves out the files the recorder is still recording.
void drop_in_flight_rows(std::vector<K7FileEntry>& entries);

// Writes the list (without in-flight rows) atomically, creating the folder. A failure is logged
// as "k7 files cache: save failed (non-fatal): …" and returned.
std::expected<void, std::string> save(std::string_view serial, std::vector<K7FileEntry> entries);
// The cached list without in-flight rows; none when the file is missing, unreadable or invalid.
std::optional<std::vector<K7FileEntry>> load(std::string_view serial);

}  // namespace k7::files_cache
