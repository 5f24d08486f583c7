// The auto-sync loops' own parts, for daemon_auto_sync.cpp and its tests: the poll intervals,
// what one poll decides, the in-flight row and the BLE pull's stall watchdog.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"
#include "k7/daemon_auto_sync.h"

namespace k7::daemon {

inline constexpr std::chrono::milliseconds BLE_POLL_INTERVAL{500};
inline constexpr std::chrono::seconds USB_POLL_INTERVAL{1};
// A BLE pull ends once this long passes without a byte arriving (not after this long in all, so a
// long recording still syncs over BLE).
inline constexpr std::chrono::seconds BLE_PULL_STALL_LIMIT{30};
inline constexpr std::uint32_t STRANDED_ATTEMPTS = 3;

// Whether a USB device supervisor serves the serial.
bool usb_serial_claimed(UsbSerialSet& set, std::string_view serial);

// Forgets the recording believed in progress on a recorder.
void clear_in_flight(K7DaemonState& registry, std::string_view key);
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

}  // namespace k7::daemon
