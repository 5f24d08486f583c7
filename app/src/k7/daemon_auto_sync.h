// The auto-sync loops: one per connected recorder, polling R_NEWFILE for the recording in progress
// and, as soon as one stops, making its placeholder, pulling the file and staging it. The BLE loop
// polls every 500 ms over the one BLE session; the USB loop ticks every second over its USB
// session and also keeps the listing in step with the recorder's file count.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"

namespace k7::daemon {

inline constexpr std::chrono::milliseconds BLE_POLL_INTERVAL{500};
inline constexpr std::chrono::seconds USB_POLL_INTERVAL{1};
// A BLE pull ends once this long passes without a byte arriving (not after this long in all, so a
// long recording still syncs over BLE).
inline constexpr std::chrono::seconds BLE_PULL_STALL_LIMIT{30};
inline constexpr std::uint32_t STRANDED_ATTEMPTS = 3;

// The serials a USB device supervisor serves; a claim is what keeps a second supervisor away.
struct UsbSerialSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> serials;
};
// True when the serial was not claimed yet (and now is).
bool claim_usb_serial(UsbSerialSet& set, std::string_view serial);
void release_usb_serial(UsbSerialSet& set, std::string_view serial);
bool usb_serial_claimed(UsbSerialSet& set, std::string_view serial);

// Device keys (USB serials, BLE peripheral ids) come from the device or the front end and name
// cache files and meeting ids: one plain name of at most 255 bytes, no control characters.
std::expected<void, std::string> check_device_key(std::string_view key);

// Forgets the recording believed in progress on a recorder.
void clear_in_flight(K7DaemonState& registry, std::string_view key);
// The identity of every recorder on the USB bus; empty when the enumeration fails.
std::vector<std::string> list_usb_recorder_ids(const Context& ctx);
// A recorder the matcher accepts is on USB and its model speaks BLE.
bool ble_capable_recorder_on_usb(const Context& ctx);

// Waits `d` on the daemon's clock; false when `cancel` (or the app's shutdown) came first.
bool sleep_or_notified(const Context& ctx, std::stop_token cancel, std::chrono::nanoseconds d);

// What a poll's R_NEWFILE reply names: the bytes before the first zero, as text; none when empty.
std::optional<std::string> newfile_name(const std::vector<std::uint8_t>& payload);

// From the previous answer, this one and the registry's marker: the recording to pull, if any,
// and whether it is one stranded by an earlier session.
struct PullDecision {
  std::optional<std::string> finished;
  bool stranded = false;
};
PullDecision decide_pull(const std::optional<std::string>& prev, const std::optional<std::string>& now,
                         const std::optional<std::string>& marker);

// The in-flight row a recording in progress is shown as.
K7FileEntry in_flight_row(std::string_view name);

// Ends the BLE loop's pull when no byte came for the stall limit.
class StallWatchdog {
 public:
  StallWatchdog(runtime::Clock& clock, std::chrono::nanoseconds limit);
  void progressed();
  bool fired() const;

 private:
  runtime::Clock& clock_;
  std::chrono::nanoseconds limit_;
  std::chrono::steady_clock::time_point last_;
};

// The BLE loop of the recorder registered under `device_key`, over the BLE client slot; runs until
// cancelled, the session is lost, the watchdog fires or a BLE-capable recorder appears on USB.
void run_auto_sync_loop(const Context& ctx, std::string device_key, std::stop_token cancel);

// The USB loop of one USB session; runs until cancelled, the recorder leaves the bus, the session
// goes or fails, or a pull fails.
void run_usb_auto_sync_loop(const Context& ctx, std::string serial, std::stop_token cancel);

}  // namespace k7::daemon
