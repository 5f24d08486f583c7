// The auto-connect supervisor's own parts, for daemon_auto_connect.cpp and its tests: its waits
// and back-off, and the loop itself.
#pragma once

#include <chrono>
#include <memory>

#include "k7/daemon.h"
#include "k7/daemon_auto_connect.h"
#include "k7/daemon_usb.h"

namespace k7::daemon {

inline constexpr std::chrono::milliseconds START_DELAY{300};
inline constexpr std::chrono::seconds TICK{5};
inline constexpr std::chrono::seconds ONBOARDING_WAIT{3};
inline constexpr std::chrono::seconds PROBE_BUDGET{12};
inline constexpr std::chrono::seconds RETRY_WAIT{5};
inline constexpr std::chrono::seconds PARK_WAIT{3600};
inline constexpr std::chrono::seconds BACKOFF[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                                   std::chrono::seconds(30)};

// Runs until the app quits. `serials` is the USB serial set it shares with the supervisors it starts.
void run_auto_connect_loop(const Context& ctx, std::shared_ptr<HotplugChannel> hotplug, std::shared_ptr<UsbSerialSet> serials);

}  // namespace k7::daemon
