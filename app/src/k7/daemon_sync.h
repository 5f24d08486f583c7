// Pulling recordings off a connected recorder on request, and the listing a recorder shows: pull
// and stage one file, its progress reporter and integrity check, the listing merge and the
// sync-now queue, and the bodies of the recorder's sync and file list commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"

namespace k7::daemon {

inline constexpr std::uint32_t BLE_CHUNK = 2034;
inline constexpr std::uint32_t USB_CHUNK = 8192;
inline constexpr int BLE_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds RETRY_PAUSE{400};
inline constexpr std::chrono::milliseconds PROGRESS_INTERVAL{100};
// The recorder's R_FILE_ANY offsets are 32-bit: nothing at or past 4 GiB can be read.
inline constexpr std::uint64_t MAX_PULL_BYTES = 0xFFFFFFFFull;

// The progress reporter of one pull: "k7://file-progress" at most every 100 ms and 1 % (plus the
// first and last), and a "k7 throughput" log line every 10 %.
class PullProgress {
 public:
  PullProgress(const Context& ctx, std::string serial, std::string file_name, std::string transport);
  void operator()(std::uint64_t done, std::uint64_t expected);

 private:
  struct Mark {
    std::mutex mutex;
    std::uint64_t bytes = 0;
    std::chrono::steady_clock::time_point at;
  };
  const Context& ctx_;
  std::string serial_, file_name_, transport_;
  Mark event_, window_;
};

// BLE bytes of an ".hda" or ".mp3" file must begin with an MPEG frame sync or "ID3".
bool tovrin_audio_pull_intact(std::string_view file_name, std::span<const std::uint8_t> head);

// Pulls one file over the serial's USB session (or the BLE client when `use_usb` is false),
// stages it and reports every step through the registry, events and the log. Returns the
// failure's text (as "k7://sync-failed" carries it), or nothing when the file was staged.
std::optional<std::string> pull_and_stage(const Context& ctx, std::string_view serial, std::string_view file_name,
                                          std::uint64_t expected_size, bool use_usb);

// ---- listing ----

// Unsynced, finished rows not in `staged`, newest first (ties by name, descending; stable).
std::vector<K7FileEntry> sync_now_queue(std::vector<K7FileEntry> listing, const std::set<std::string>& staged);
void annotate_synced(std::vector<K7FileEntry>& listing, std::string_view serial);
bool drop_in_flight_rows(std::vector<K7FileEntry>& listing);
// Replaces the entry's files with the fresh listing, keeping the in-flight row of `in_flight`
// first unless the recorder lists that recording itself. The caller holds the registry lock.
void merge_fresh_listing(DeviceEntry& entry, std::vector<K7FileEntry> fresh, std::string_view serial);

// ---- commands ----

// Pulls every queued recording; the first failure's text, or nothing when all were staged.
std::expected<void, std::string> k7_sync_now(const Context& ctx, std::string_view serial);
std::expected<void, std::string> k7_sync_file(const Context& ctx, std::string_view serial, std::string_view file_name);
std::vector<K7FileEntry> k7_get_files(K7DaemonState& registry, std::string_view serial);
// Relists the recorder over USB, merges, saves the cache, emits "k7://files-changed".
std::expected<std::vector<K7FileEntry>, std::string> refresh_files(const Context& ctx, std::string_view serial);

}  // namespace k7::daemon
