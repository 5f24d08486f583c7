// The auto-connect supervisor: the one long-lived thread that keeps recorders connected with no
// action by the user. It starts a USB device supervisor for every recorder on USB (at launch, on
// hot-plug and through its 5 s safety net), and while no BLE-capable recorder is on USB, no BLE
// session exists and onboarding is done, it scans for the bonded recorder over BLE, connects it
// and runs its BLE auto-sync loop; failures back off 5 s, 10 s, 30 s, an unpairing parks it.
// Every wait is on the daemon's clock and ends at once when the app quits.
#pragma once

#include "k7/daemon.h"

namespace k7::daemon {

// The recorder daemon's place in start-up: the hot-plug channel, the watcher, then the supervisor,
// each on a daemon thread. Stopped (and joined) when the links go.
void start_recorder_daemon(const Context& ctx);

// The daemon context of an app whose managed state holds the daemon's states and links.
Context daemon_context(const shell::AppHandle& app);

}  // namespace k7::daemon
