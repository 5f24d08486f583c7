// The onboarding's permission prompts: touch the microphone or Bluetooth just enough for the
// system to ask the user, and say in one word what happened. The system's answer is not read.
#pragma once

#include <expected>
#include <string>

namespace platform::audio_input {
class Host;
}
namespace runtime {
class Clock;
class WorkerPool;
}
namespace k7::client {
struct DiscoveryEnv;
}

namespace commands::permissions {

// Opens an input stream on the default input device for 300 ms on the blocking pool (no sample
// is kept): "granted"; "requested" when the device's default configuration cannot be read;
// "requested: <error>" when no stream can be opened; "unavailable: no input device". Fails only
// with "microphone_request_permission join error: <failure>" when the blocking job fails.
std::expected<std::string, std::string> microphone_request_permission();
std::expected<std::string, std::string> microphone_request_permission(platform::audio_input::Host& host,
                                                                      runtime::WorkerPool& blocking,
                                                                      runtime::Clock& clock);

// Starts a scan of every peripheral on the shared BLE adapter, waits 900 ms and stops it:
// "requested"; "unavailable: <adapter error>" when there is no adapter.
std::string bluetooth_request_permission();
std::string bluetooth_request_permission(const k7::client::DiscoveryEnv& env);

}  // namespace commands::permissions
