// The recorder sync daemon's side of the k7audio scheme: the map of preview pulls (one per
// recording, shared by every request for it), the pull tasks that copy a recording off the
// recorder into the preview cache over USB or BLE, and the command that hands the front end a
// playable source for a recording.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "k7/daemon.h"
#include "k7audio/pull.h"
#include "runtime/pool.h"
#include "shell/app.h"

namespace k7::preview {

using k7audio::PreviewPull;

// R_FILE_ANY chunk sizes of the two pulls.
inline constexpr std::uint32_t USB_PREVIEW_CHUNK = 8192;
inline constexpr std::uint32_t BLE_PREVIEW_CHUNK = 2034;

class K7PreviewState : public k7audio::RecorderPreview, public std::enable_shared_from_this<K7PreviewState> {
 public:
  // The daemon's states (null when the daemon is not running) and the pool its pull tasks run on.
  // It holds no app handle: the app holds it, and a handle here would keep the app alive.
  K7PreviewState(std::shared_ptr<daemon::K7DaemonState> registry, std::shared_ptr<daemon::K7UsbState> usb,
                 std::shared_ptr<daemon::K7BleState> ble, runtime::WorkerPool* pool)
      : registry_(std::move(registry)), usb_(std::move(usb)), ble_(std::move(ble)), pool_(pool) {}

  // The stored pull of (serial, file name), or a new one; the flag is true only for the caller
  // that inserted it, which alone starts its task.
  std::pair<std::shared_ptr<PreviewPull>, bool> get_or_insert(std::string_view serial, std::string_view file_name,
                                                              std::uint64_t total_bytes,
                                                              const std::filesystem::path& cache_path);
  // Removes the entry of (serial, file name) when it is `pull` (any entry when null).
  void remove(std::string_view serial, std::string_view file_name, const PreviewPull* pull = nullptr);
  std::shared_ptr<PreviewPull> find(std::string_view serial, std::string_view file_name) const;

  // k7audio::RecorderPreview
  std::uint64_t file_size(std::string_view serial, std::string_view file_name) override;
  // Starts a pull only for a recorder the registry knows and a file its listing names, into a
  // cache path inside that recorder's preview folder; over USB when the recorder has a USB
  // session, else over BLE.
  std::expected<std::shared_ptr<PreviewPull>, std::string> pull(std::string_view serial, std::string_view file_name,
                                                                std::uint64_t total_bytes,
                                                                const std::filesystem::path& cache_path) override;

 private:
  static std::string key(std::string_view serial, std::string_view file_name);
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<PreviewPull>> pulls;
  };
  Shard& shard(const std::string& key) const;

  std::shared_ptr<daemon::K7DaemonState> registry_;
  std::shared_ptr<daemon::K7UsbState> usb_;
  std::shared_ptr<daemon::K7BleState> ble_;
  runtime::WorkerPool* pool_;
  mutable std::array<Shard, 16> shards_;
};

// Registers an empty K7PreviewState as the app's K7PreviewState and as its RecorderPreview, over
// the daemon states registered before it.
std::shared_ptr<K7PreviewState> register_preview_state(const shell::AppHandle& app);

// The pull tasks: chunk after chunk of R_FILE_ANY into the pull's partial file, published as they
// land, renamed to the cache file when complete. A failure after the file was opened removes the
// pull from `state`, so the next request starts again.
void usb_background_pull(std::string serial, std::string file_name, std::shared_ptr<PreviewPull> pull,
                         std::shared_ptr<daemon::K7UsbState> usb, std::shared_ptr<K7PreviewState> state);
void ble_background_pull(std::string serial, std::string file_name, std::shared_ptr<PreviewPull> pull,
                         std::shared_ptr<daemon::K7BleState> ble, std::shared_ptr<K7PreviewState> state);

// Command `k7_audio_src`: the imported recording's path, else a "k7audio://stream/..." URL.
std::expected<std::string, std::string> k7_audio_src(const daemon::Context& ctx, std::string_view serial,
                                                     std::string_view file_name);

}  // namespace k7::preview
