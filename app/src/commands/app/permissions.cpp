/*
 * Makes the system show its microphone and Bluetooth prompts by briefly using each device, then
 * returns a short status text. The microphone probe runs on a worker pool while the caller waits
 * for its future; the Bluetooth scan runs and sleeps on the calling thread. Hosts, pools and
 * clocks are passed in, and the overloads without arguments supply the process-wide ones.
 */
#include "commands/app/permissions.h"

#include <chrono>
#include <exception>
#include <future>

#include <fmt/format.h>

#include "k7/client.h"
#include "log/log.h"
#include "platform/audio_input.h"
#include "runtime/clock.h"
#include "runtime/pool.h"

namespace commands::permissions {

namespace {

constexpr std::string_view kPermissionsTarget = "quorvane::commands::permissions";
constexpr auto MIC_PROBE_TIME = std::chrono::milliseconds(300);
constexpr auto BLE_SCAN_TIME = std::chrono::milliseconds(900);

// Each step needs the one before it: device, configuration, stream. The result of start() is
// ignored, so "granted" means that a stream could be built, not that it ran or that the user
// agreed.
std::string probe_microphone(platform::audio_input::Host& host, runtime::Clock& clock) {
  std::unique_ptr<platform::audio_input::Device> device = host.default_input_device();
  if (!device) return "unavailable: no input device";
  auto config = device->default_input_config();
  if (!config) {
    logging::debug(kPermissionsTarget, "microphone_request_permission: no default input config", {{"error", config.error()}});
    return "requested";
  }
  auto stream = device->build_input_stream(
      *config, [](std::span<const std::byte>) {},
      [](const std::string& error) {
        logging::debug(kPermissionsTarget, "microphone_request_permission: stream error", {{"error", error}});
      });
  if (!stream) return fmt::format("requested: {}", stream.error());
  (void)(*stream)->start();
  // Keeps the stream open for the probe time; without the wait it would be closed right after
  // starting.
  clock.sleep_for(MIC_PROBE_TIME);
  stream->reset();  // closes the device
  return "granted";
}

}  // namespace

std::expected<std::string, std::string> microphone_request_permission(platform::audio_input::Host& host,
                                                                      runtime::WorkerPool& blocking,
                                                                      runtime::Clock& clock) {
  logging::info(kPermissionsTarget, "REQ-647: microphone_request_permission — triggering macOS mic dialog");
  // Capturing by reference is sound because job.get() below keeps this frame waiting until the job
  // has ended.
  std::future<std::string> job = blocking.submit([&host, &clock] { return probe_microphone(host, clock); });
  try {
    // get() rethrows whatever the job threw, which turns an exception on the worker into an error
    // value here.
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("microphone_request_permission join error: {}", e.what()));
  }
}

std::expected<std::string, std::string> microphone_request_permission() {
  return microphone_request_permission(platform::audio_input::default_host(), runtime::blocking_pool(),
                                       runtime::real_clock());
}

std::string bluetooth_request_permission(const k7::client::DiscoveryEnv& env) {
  logging::info(kPermissionsTarget, "REQ-331: bluetooth_request_permission — triggering macOS BT dialog");
  auto adapter = k7::client::shared_adapter(env);
  if (!adapter) {
    // The front end shows this text; what the transport said is for the log.
    logging::debug(kPermissionsTarget, "bluetooth_request_permission: no adapter", {{"error", adapter.error().display()}});
    return "unavailable: no Bluetooth adapter";
  }
  (void)(*adapter)->start_scan({});
  // Blocks the caller for the whole scan. Whether the scan started isn't checked, so a refused
  // scan also waits and ends as "requested".
  env.clock->sleep_for(BLE_SCAN_TIME);
  (void)(*adapter)->stop_scan();
  return "requested";
}

std::string bluetooth_request_permission() { return bluetooth_request_permission(k7::client::DiscoveryEnv::process()); }

}  // namespace commands::permissions
