// Files from the Mac to the device over its Wi-Fi, the device's recordings as the front end lists
// them, and the push of a processed meeting back to the device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/vessik_link.h"
#include "shell/app.h"
#include "storage/q9_source.h"

namespace commands::vessik {

// The Mac's Wi-Fi the pushes use: the state's, else NetworkManager's tool from the settings.
platform::wifi::Wifi& wifi_of(VessikState& state);

// One file the device lists.
struct Q9ListEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;
};
// The usable entries of one "list" event's "files" (objects with a text name and a size >= 0).
std::vector<Q9ListEntry> list_entries_from(const json::Value& files);
// Asks the device for its file list and collects "list" events for the listing window (the last
// one wins). A window without any "list" event is an error, not an empty device.
std::expected<std::vector<Q9ListEntry>, storage::q9_source::Q9SourceError> list_device(VessikState& state);
// "rec-" and, ASCII case ignored, ".opus".
bool is_recording_file(std::string_view name);
// Recording file name -> meeting id, from the meetings whose audio.opus links to it.
std::map<std::string, std::string> recording_links(const std::filesystem::path& meetings_root);

std::expected<std::vector<storage::q9_source::Q9SourceFile>, std::string> vessik_list_recordings(VessikState& state);
std::expected<void, std::string> vessik_invalidate_cache(const std::string& remote_name);
// The outcome sidecar over Wi-Fi, the standby state over BLE, then the commit to the device's
// store (reported by events and the log only).
std::expected<void, std::string> vessik_push_result(VessikState& state, const shell::AppHandle& app,
                                                    const std::string& meeting_id);

}  // namespace commands::vessik
