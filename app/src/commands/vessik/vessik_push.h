// Files from the Mac to the device over its Wi-Fi, the device's recordings as the front end lists
// them, and the push of a processed meeting back to the device.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/vessik/vessik_link.h"
#include "records/replies.h"
#include "shell/app.h"
#include "storage/q9_source.h"

namespace commands::vessik {

// The Mac's Wi-Fi the pushes use: the state's, else NetworkManager's tool from the settings.
platform::wifi::Wifi& wifi_of(VessikState& state);

using storage::q9_source::Q9ListEntry;
// The usable entries of one "list" event's "files" (objects with a text name and a size >= 0).
std::vector<Q9ListEntry> list_entries_from(const json::Value& files);
// Asks the device for its file list and collects "list" events for the listing window (the last
// one wins); the caller holds the client slot. A window without any "list" event is an error,
// not an empty device.
std::expected<std::vector<Q9ListEntry>, storage::q9_source::Q9SourceError> collect_device_listing(VessikState& state,
                                                                                                   q9lib::Q9Client& client);

// The Q9 source store's way to the device: a session holds the client slot of `state`.
class SlotLink : public storage::q9_source::DeviceLink {
 public:
  explicit SlotLink(VessikState& state) : state_(state) {}
  std::unique_ptr<storage::q9_source::DeviceSession> open() override;

 private:
  VessikState& state_;
};

// "rec-" and, ASCII case ignored, ".opus".
bool is_recording_file(std::string_view name);
// Recording file name -> meeting id: a meeting whose audio.opus is a symbolic link names the
// link's target; one that holds the recording's bytes itself names the file it was imported
// under (or a capture's content name), while its audio has the size `listed_sizes` gives.
std::map<std::string, std::string> recording_links(const std::filesystem::path& meetings_root,
                                                   const std::map<std::string, std::uint64_t>& listed_sizes);

std::expected<std::vector<storage::q9_source::Q9SourceFile>, std::string> vessik_list_recordings(VessikState& state);
std::expected<void, std::string> vessik_invalidate_cache(const std::string& remote_name);
// Writes a small file through the Q9 source store, lists the source and reads the file back from
// the device itself (never the cache the write just filled).
std::expected<records::Q9SourceSmokeResult, std::string> vessik_q9_source_smoke(VessikState& state);
// The journal of pushes made while no device was connected, pushed once a connect has succeeded;
// logged, never failing the connect.
void replay_offline_journal(VessikState& state);
// The outcome sidecar over Wi-Fi, the standby state over BLE, then the commit to the device's
// store (reported by events and the log only).
std::expected<void, std::string> vessik_push_result(VessikState& state, const shell::AppHandle& app,
                                                    const std::string& meeting_id);

}  // namespace commands::vessik
