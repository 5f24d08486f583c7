#include "k7/daemon.h"

#include <cctype>

#include "platform/ble.h"
#include "platform/usb.h"
#include "runtime/clock.h"

namespace k7::daemon {

K7DaemonLinks process_links(std::function<void(std::string_view meeting_id)> enqueue) {
  return {&platform::usb::libusb_backend(), &platform::ble::system_manager(), &runtime::real_clock(),
          std::move(enqueue)};
}

void register_managed_state(const shell::AppHandle& app, K7DaemonLinks links) {
  app.manage(std::make_shared<K7DaemonState>());
  app.manage(std::make_shared<K7BleState>());
  app.manage(std::make_shared<K7UsbState>());
  app.manage(std::make_shared<K7DaemonLinks>(std::move(links)));
}

runtime::Clock& Context::clock() const { return links && links->clock ? *links->clock : runtime::real_clock(); }

void Context::emit_status(std::string_view serial, K7DeviceState state) const {
  emit(contract::EVENT_STATUS_CHANGED, K7DeviceStatusBrief{std::string(serial), state, std::nullopt});
}

std::vector<K7DeviceSummary> list_known_devices(K7DaemonState& registry) {
  std::lock_guard lock(registry.mutex);
  std::vector<K7DeviceSummary> out;
  out.reserve(registry.devices.size());
  for (const auto& [key, e] : registry.devices)
    out.push_back({e.serial, e.model, e.state, e.transport_kind, e.files.size()});
  return out;
}

bool model_is_ble_capable_k7(std::string_view model) {
  std::string lower(model);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("k7") != std::string::npos && lower.find("mini") == std::string::npos;
}

K7DeviceStatusBrief get_status(K7DaemonState& registry, std::string_view serial) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.devices.find(std::string(serial));
  if (it == registry.devices.end()) return {std::string(serial), K7DeviceState::offline, std::nullopt};
  return {std::string(serial), it->second.state, it->second.transport_kind};
}

bool is_connected(K7DeviceState state) { return state != K7DeviceState::not_paired && state != K7DeviceState::offline; }

namespace {
struct LiveAudioSet {
  std::mutex mutex;
  std::set<std::string, std::less<>> serials;
};
LiveAudioSet& live_audio() {
  static LiveAudioSet* set = new LiveAudioSet;  // used from capture threads until the process ends
  return *set;
}
}  // namespace

LiveAudioGuard::LiveAudioGuard(std::string serial) : serial_(std::move(serial)) {
  std::lock_guard lock(live_audio().mutex);
  live_audio().serials.insert(serial_);
}
LiveAudioGuard::~LiveAudioGuard() {
  std::lock_guard lock(live_audio().mutex);
  live_audio().serials.erase(serial_);
}
bool is_live_audio_streaming(std::string_view serial) {
  std::lock_guard lock(live_audio().mutex);
  return live_audio().serials.contains(serial);
}

std::shared_ptr<UsbClientSlot> usb_session_for(K7UsbState& usb, std::string_view serial) {
  std::lock_guard lock(usb.mutex);
  auto it = usb.sessions.find(std::string(serial));
  return it == usb.sessions.end() ? nullptr : it->second.client;
}

}  // namespace k7::daemon
