// The auto-sync loops: one per connected recorder, polling R_NEWFILE for the recording in progress
// and, as soon as one stops, making its placeholder, pulling the file and staging it. The BLE loop
// polls every 500 ms over the one BLE session; the USB loop ticks every second over its USB
// session and also keeps the listing in step with the recorder's file count.
#pragma once

#include <expected>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "k7/daemon.h"

namespace k7::daemon {

// The serials a USB device supervisor serves; a claim is what keeps a second supervisor away.
struct UsbSerialSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> serials;
};
// True when the serial was not claimed yet (and now is).
bool claim_usb_serial(UsbSerialSet& set, std::string_view serial);
void release_usb_serial(UsbSerialSet& set, std::string_view serial);

// Device keys (USB serials, BLE peripheral ids) come from the device or the front end and name
// cache files and meeting ids: one plain name of at most 255 bytes, no control characters.
std::expected<void, std::string> check_device_key(std::string_view key);

// The identity of every recorder on the USB bus; empty when the enumeration fails.
std::vector<std::string> list_usb_recorder_ids(const Context& ctx);

// The BLE loop of the recorder registered under `device_key`, over the BLE client slot; runs until
// cancelled, the session is lost, the watchdog fires or a BLE-capable recorder appears on USB.
void run_auto_sync_loop(const Context& ctx, std::string device_key, std::stop_token cancel);

// The USB loop of one USB session; runs until cancelled, the recorder leaves the bus, the session
// goes or fails, or a pull fails.
void run_usb_auto_sync_loop(const Context& ctx, std::string serial, std::stop_token cancel);

}  // namespace k7::daemon
