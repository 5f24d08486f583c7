// The Vessik device connection: the managed state every Vessik and source-of-truth command
// shares, and the commands that find, connect, drive and disconnect the Q9.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "json/value.h"
#include "platform/ble.h"
#include "commands/vessik.h"
#include "q9lib/client.h"
#include "runtime/clock.h"
#include "runtime/fifo_mutex.h"
#include "shell/app.h"

namespace commands::vessik {

struct ClientSlot {
  // Shared so that an exchange abandoned at its time limit can finish against the dropped client.
  std::shared_ptr<q9lib::Q9Client> client;
  // The peripheral the user last chose by id: a later connect without an id goes only to it,
  // never to whichever other "q9demo" happens to be listed first.
  std::optional<std::string> chosen_device_id;
};

// A running Mac-side capture; its contents belong to the capture commands.
struct RunningCapture;

// Four slots, each admitting one holder at a time in the order of asking. The client slot is the
// device lock: an exchange holds it from its first write to its last wait.
struct VessikState {
  runtime::FifoGuarded<ClientSlot> client;
  runtime::FifoGuarded<std::map<std::string, std::shared_ptr<RunningCapture>>> captures;
  runtime::FifoGuarded<std::optional<q9lib::TaskHandle>> listener;
  runtime::FifoGuarded<std::optional<q9lib::TaskHandle>> forwarder;

  // The BLE central and the clock of every wait; tests put the in-memory central and a fake clock.
  platform::ble::Manager* central = &platform::ble::system_manager();
  runtime::Clock* clock = &runtime::real_clock();
  q9lib::ConnectTiming connect_timing;
  std::chrono::milliseconds scan_window{8000};
  std::chrono::milliseconds disconnect_limit{8000};
  std::chrono::milliseconds sim_check_limit{5000};
  q9lib::DownloadLimits download_limits;
};

// The front-end commands.
std::expected<json::Value, std::string> vessik_scan_devices(VessikState& state);
std::expected<void, std::string> vessik_connect(VessikState& state, const shell::AppHandle& app,
                                                std::optional<std::string> device_id);
void vessik_disconnect(VessikState& state);
void vessik_ping();
std::expected<void, std::string> vessik_set_state(VessikState& state, json::Object object);
std::expected<std::string, std::string> vessik_debug_fire(VessikState& state);
std::expected<std::optional<std::string>, std::string> vessik_sim_check(VessikState& state);

// Turns the device's "vessik_sim_pending" events into "vessik://sim-pending" for the front end
// until the channel closes or the handle is aborted.
q9lib::TaskHandle spawn_event_listener(const shell::AppHandle& app, q9lib::EventChannel::Receiver events);

// The simulated flow's download: `get_file` into `<downloads>/<file>` with progress forwarded
// as "vessik://download-progress". The destination must stay inside `downloads`.
std::expected<q9lib::DownloadedFile, std::string> download_to(VessikState& state, const shell::AppHandle& app,
                                                              const std::string& file,
                                                              const std::filesystem::path& downloads);

}  // namespace commands::vessik
