// Recorders on USB: the hot-plug watcher that turns the platform's arrival and removal notices
// into messages for the auto-connect supervisor, what the supervisor does with each message, and
// the USB device supervisor that serves one recorder from its announcement to the end of its
// session.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "k7/client.h"
#include "k7/daemon.h"
#include "k7/daemon_auto_sync.h"
#include "json/value.h"
#include "k7/device.h"

namespace k7::daemon {

struct UsbHotplugConnected {
  std::string serial;
  device::TovrinModel model = device::TovrinModel::Generic;
};
// The removal notice does not say which device went; `serial` is always empty from the watcher.
struct UsbHotplugDisconnected {
  std::string serial;
};
using UsbHotplugEvent = std::variant<UsbHotplugConnected, UsbHotplugDisconnected>;

// Unbounded, many senders, one reader (the auto-connect supervisor). Closed when the watcher ends.
using HotplugChannel = client::CommandChannel<UsbHotplugEvent>;

// Registers for hot-plug notices and starts the watcher thread; when the platform has none, logs
// the WARN line and closes the channel, so the supervisor's 5 s safety net finds recorders alone.
void spawn_usb_hotplug_watcher(const Context& ctx, std::shared_ptr<HotplugChannel> channel);

// The supervisor's handling of one message: a Connected recorder still on the bus and not yet
// served gets a USB device supervisor.
void handle_usb_hotplug_event(const Context& ctx, const UsbHotplugEvent& event, const std::shared_ptr<UsbSerialSet>& serials);

// Starts the USB device supervisor of a claimed serial as a daemon thread. A serial that is not a
// plain name is refused before anything is made from it, and its claim released.
void spawn_usb_device_supervisor(const Context& ctx, std::string serial, device::TovrinModel model,
                                 std::shared_ptr<UsbSerialSet> serials);
// The supervisor's body (run on the caller's thread).
void usb_device_supervisor(const Context& ctx, std::string serial, device::TovrinModel model, UsbSerialSet& serials);

// The USB smoke check through the daemon: over the running session of the recorder when there is
// one, in its turn on that session; otherwise on a claim of its own, never beside a session's.
json::Value usb_smoke(platform::usb::Backend& backend, runtime::Clock& clock, K7UsbState& usb);

}  // namespace k7::daemon
