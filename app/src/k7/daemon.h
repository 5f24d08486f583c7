// The recorder sync daemon's shared state: the device registry, the BLE side, the USB side, the
// links it reaches recorders and the library through, and the context that hands all of them, with
// the app handle, to every daemon operation and recorder command.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "k7/client.h"
#include "k7/contract.h"
#include "k7/transport.h"
#include "k7/usb_transport.h"
#include "shell/app.h"

namespace platform::usb {
class Backend;
}
namespace platform::ble {
class Manager;
}
namespace runtime {
class Clock;
}
namespace platform::keychain {
class Backend;
}

namespace k7::daemon {

using contract::DeviceEntry;
using contract::K7DeviceState;
using contract::K7DeviceStatusBrief;
using contract::K7DeviceSummary;
using contract::K7Error;
using contract::K7FileEntry;

// The device registry, keyed by device key (USB serial, or BLE peripheral identifier).
struct K7DaemonState {
  std::mutex mutex;
  std::unordered_map<std::string, DeviceEntry> devices;
};

// The BLE side: the one connected BLE recorder, the running BLE loop's stop signal, pairing.
struct K7BleState {
  struct StopSlot {
    std::mutex mutex;
    std::shared_ptr<std::stop_source> signal;
  };
  std::shared_ptr<transport::BleClientSlot> session = std::make_shared<transport::BleClientSlot>();
  std::shared_ptr<StopSlot> sync_stop = std::make_shared<StopSlot>();
  std::atomic<bool> pairing{false};
  // Set by unpairing the BLE recorder, taken by the auto-connect supervisor, which then parks
  // rather than scan for it again; whichever road connected it (the supervisor or k7_pair).
  std::atomic<bool> unpaired{false};
};

// One USB session's client, locked by every user for the length of its exchange.
struct UsbClientSlot {
  std::mutex mutex;
  std::unique_ptr<client::K7Client<usb_transport::UsbTransport>> client;
};
struct UsbSession {
  std::shared_ptr<UsbClientSlot> client;
  std::shared_ptr<std::stop_source> cancel = std::make_shared<std::stop_source>();
};
// The USB side: one session per recorder serial.
struct K7UsbState {
  std::mutex mutex;
  std::unordered_map<std::string, UsbSession> sessions;
  // Held by whoever claims a recorder's interface (a session opening, the smoke check without a
  // session), so no two claims of one recorder overlap.
  std::mutex opening;
};

// The daemon's long-lived threads (hot-plug watcher, auto-connect supervisor, USB device
// supervisors, BLE loops started by pairing) and the one stop signal that ends them all at quit.
class DaemonTasks {
 public:
  DaemonTasks() = default;
  DaemonTasks(const DaemonTasks&) = delete;
  DaemonTasks& operator=(const DaemonTasks&) = delete;
  ~DaemonTasks();

  std::stop_token stop_token() const { return stop_.get_token(); }
  bool stopping() const { return stop_.stop_requested(); }
  // Starts `body` on a thread of its own; refused (false) once stopping. Finished threads are
  // reaped here, so a long run of short sessions does not pile them up.
  bool spawn(std::function<void(std::stop_token)> body);
  // Asks every thread to stop and waits for them all.
  void stop_and_join();
  std::size_t running() const;

 private:
  struct Task;
  mutable std::mutex mu_;
  std::stop_source stop_;
  std::vector<std::shared_ptr<Task>> tasks_;
};

// Stops the daemon's threads when it goes, or when told; held next to the app so the daemon ends
// before the app does.
class DaemonStopper {
 public:
  DaemonStopper() = default;
  explicit DaemonStopper(std::shared_ptr<DaemonTasks> tasks) : tasks_(std::move(tasks)) {}
  DaemonStopper(DaemonStopper&& o) noexcept : tasks_(std::move(o.tasks_)) {}
  DaemonStopper& operator=(DaemonStopper&& o) noexcept {
    if (this != &o) {
      stop();
      tasks_ = std::move(o.tasks_);
    }
    return *this;
  }
  ~DaemonStopper() { stop(); }
  void stop() {
    if (tasks_) tasks_->stop_and_join();
    tasks_.reset();
  }

 private:
  std::shared_ptr<DaemonTasks> tasks_;
};

// BLE discovery's process-wide state: the adapter once found, the probe's rejected peers.
struct DiscoveryState {
  client::AdapterCell adapter;
  client::ProbedCache cache;
  std::mutex cache_mutex;
};

// What the daemon reaches the outside through: the app passes libusb, the system BLE central,
// the real clock, the processing queue and the whisper notes' processing; tests pass the
// in-memory bus and central, a FakeClock and the queue they want to watch. The keychain is the
// process's one unless given.
struct K7DaemonLinks {
  platform::usb::Backend* usb = nullptr;
  platform::ble::Manager* ble = nullptr;
  runtime::Clock* clock = nullptr;
  std::function<void(std::string_view meeting_id)> enqueue;
  platform::keychain::Backend* keychain = nullptr;
  std::shared_ptr<DaemonTasks> tasks = std::make_shared<DaemonTasks>();
  std::shared_ptr<DiscoveryState> discovery = std::make_shared<DiscoveryState>();
  // Takes a whisper note staged off a recorder on to its processing (transcript, to-dos,
  // memory); the note stays "importing" when it is not given.
  std::function<void(const shell::AppHandle& app, std::string whisper_id)> process_whisper = nullptr;
};
// The app's links: libusb, the system central, the real clock, pipeline_queue::enqueue and the
// whisper notes' processing.
K7DaemonLinks process_links(std::function<void(std::string_view meeting_id)> enqueue,
                            std::function<void(const shell::AppHandle& app, std::string whisper_id)> process_whisper);

// Registers the three states (empty) and the links as managed state of the app, in that order.
void register_managed_state(const shell::AppHandle& app, K7DaemonLinks links);

// Everything one daemon operation needs; cheap to copy.
struct Context {
  shell::AppHandle app;
  std::shared_ptr<K7DaemonState> registry;
  std::shared_ptr<K7BleState> ble;
  std::shared_ptr<K7UsbState> usb;
  std::shared_ptr<K7DaemonLinks> links;

  runtime::Clock& clock() const;
  platform::usb::Backend& usb_backend() const;
  platform::keychain::Backend& keychain() const;
  // BLE discovery over this context's central, clock and discovery state.
  client::DiscoveryEnv discovery() const;
  // Requested when the app quits.
  std::stop_token shutdown() const;
  // Best effort: an event never fails its caller.
  template <class T>
  void emit(std::string_view event, const T& payload) const {
    app.emit(event, payload);
  }
  void emit_status(std::string_view serial, K7DeviceState state) const;
  void emit_status(std::string_view serial, K7DeviceState state, std::optional<std::string> transport_kind) const;
};

// ---- registry ----

std::vector<K7DeviceSummary> list_known_devices(K7DaemonState& registry);
// Lower-cased, the model names "k7" and not "mini".
bool model_is_ble_capable_k7(std::string_view model);
// A known entry's state and transport; "offline" without transport for an unknown key.
K7DeviceStatusBrief get_status(K7DaemonState& registry, std::string_view serial);
// Connected: an entry whose state is neither not_paired nor offline.
bool is_connected(K7DeviceState state);

// While a guard for a serial exists, that serial streams live audio.
class LiveAudioGuard {
 public:
  explicit LiveAudioGuard(std::string serial);
  ~LiveAudioGuard();
  LiveAudioGuard(const LiveAudioGuard&) = delete;
  LiveAudioGuard& operator=(const LiveAudioGuard&) = delete;

 private:
  std::string serial_;
};
bool is_live_audio_streaming(std::string_view serial);

// The USB session's client of a serial, or none; the USB state's lock is taken and released here.
std::shared_ptr<UsbClientSlot> usb_session_for(K7UsbState& usb, std::string_view serial);
// The same, for a command about to choose its link: a recorder on USB shows "idle" while its
// transport is still being opened, so while the registry says USB and no session is known yet,
// this waits for the opening to end (at most 10 s); none when the recorder is not on USB.
std::shared_ptr<UsbClientSlot> usb_session_once_open(const Context& ctx, std::string_view serial);

// Stops the running BLE loop and lets go of the BLE recorder it held: the slot is emptied and the
// link closed before this returns (USB taking the recorder over, unpairing it).
void end_ble_session(K7BleState& ble);

}  // namespace k7::daemon
