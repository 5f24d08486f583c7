/*
 * Holds the plumbing the daemon's operations share: the collaborators a context resolves, the
 * threads that run until quit, and lookups in the device registry and the session tables. A
 * context prefers what its links carry and falls back to the process-wide instance. Lookups copy
 * out what they find under the owning lock, so callers work on the result without holding it.
 * Shutdown runs through one stop source: its token reaches the threads and the contexts, and
 * stopping joins what was started.
 */
#include "k7/daemon.h"

#include <cctype>

#include <thread>

#include "platform/ble.h"
#include "platform/keychain.h"
#include "platform/usb.h"
#include "runtime/clock.h"
#include "text/ascii.h"

namespace k7::daemon {

K7DaemonLinks process_links(std::function<void(std::string_view meeting_id)> enqueue,
                            std::function<void(const shell::AppHandle& app, std::string whisper_id)> process_whisper) {
  // The braces fill usb, ble, clock and enqueue by position, so the order of those members
  // matters; the links after them keep their defaults.
  K7DaemonLinks links{&platform::usb::libusb_backend(), &platform::ble::system_manager(), &runtime::real_clock(),
                      std::move(enqueue)};
  links.process_whisper = std::move(process_whisper);
  return links;
}

void register_managed_state(const shell::AppHandle& app, K7DaemonLinks links) {
  app.manage(std::make_shared<K7DaemonState>());
  app.manage(std::make_shared<K7BleState>());
  app.manage(std::make_shared<K7UsbState>());
  app.manage(std::make_shared<K7DaemonLinks>(std::move(links)));
}

runtime::Clock& Context::clock() const { return links && links->clock ? *links->clock : runtime::real_clock(); }

platform::usb::Backend& Context::usb_backend() const {
  return links && links->usb ? *links->usb : platform::usb::libusb_backend();
}

platform::keychain::Backend& Context::keychain() const {
  return links && links->keychain ? *links->keychain : platform::keychain::current();
}

client::DiscoveryEnv Context::discovery() const {
  // The result carries addresses into the links' discovery state, so the links have to outlive any
  // scan or probe that uses it.
  if (!links || !links->discovery) return client::DiscoveryEnv::process();
  auto& d = *links->discovery;
  return client::DiscoveryEnv{links->ble ? links->ble : &platform::ble::system_manager(), &d.adapter, &clock(), &d.cache,
                              &d.cache_mutex};
}

// Without links or tasks the token has no stop state and can never report a stop.
std::stop_token Context::shutdown() const { return links && links->tasks ? links->tasks->stop_token() : std::stop_token{}; }

void Context::emit_status(std::string_view serial, K7DeviceState state, std::optional<std::string> transport_kind) const {
  emit(contract::EVENT_STATUS_CHANGED, K7DeviceStatusBrief{std::string(serial), state, std::move(transport_kind)});
}

struct DaemonTasks::Task {
  std::thread thread;
  std::atomic<bool> done{false};
};

DaemonTasks::~DaemonTasks() { stop_and_join(); }

bool DaemonTasks::spawn(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  // Tested under the lock that stop_and_join takes to request the stop, so no thread can slip in
  // after the list was swapped out.
  if (stop_.stop_requested()) return false;
  // Setting done is the thread's last step, so the join here is brief; a thread still at work is
  // left in the list.
  std::erase_if(tasks_, [](const std::shared_ptr<Task>& t) {
    if (!t->done.load()) return false;
    if (t->thread.joinable()) t->thread.join();
    return true;
  });
  auto task = std::make_shared<Task>();
  task->thread = std::thread([task_raw = task.get(), body = std::move(body), stop = stop_.get_token()] {
    body(stop);
    task_raw->done.store(true);
  });
  tasks_.push_back(std::move(task));
  return true;
}

void DaemonTasks::stop_and_join() {
  // Moved out first so the joins run without the lock; a thread that calls spawn or running while
  // it winds down would otherwise deadlock with this one.
  std::vector<std::shared_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    stop_.request_stop();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t->thread.joinable()) {
      if (t->thread.get_id() == std::this_thread::get_id()) t->thread.detach();
      else t->thread.join();
    }
}

std::size_t DaemonTasks::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t->done.load() ? 0 : 1;
  return n;
}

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
  const std::string lower = text::ascii_lower(model);
  // "Tovrin K7" passes, "Tovrin K7 Mini" fails on the second test and "Tovrin R5" on the first.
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
  // The returned pointer shares ownership, so the slot outlives a session that is removed while
  // the caller uses it.
  return it == usb.sessions.end() ? nullptr : it->second.client;
}

std::shared_ptr<UsbClientSlot> usb_session_once_open(const Context& ctx, std::string_view serial) {
  constexpr auto kOpenWait = std::chrono::seconds(10);
  const auto give_up = std::chrono::steady_clock::now() + kOpenWait;
  while (true) {
    if (auto slot = usb_session_for(*ctx.usb, serial)) return slot;
    {
      std::lock_guard lock(ctx.registry->mutex);
      auto it = ctx.registry->devices.find(std::string(serial));
      // No entry, a disconnected one or another transport means there is no USB opening to wait
      // for.
      if (it == ctx.registry->devices.end() || !is_connected(it->second.state) || it->second.transport_kind != "usb") return nullptr;
    }
    if (std::chrono::steady_clock::now() >= give_up) return nullptr;
    // An opening under way holds this until its session is known; before it starts, a short look
    // again. Real time: the opening's own steps do not wait on the daemon's clock.
    { std::lock_guard opening(ctx.usb->opening); }
    // Looked up again straight after the opening ends, which spares a session just registered the
    // 20 ms pause.
    if (auto slot = usb_session_for(*ctx.usb, serial)) return slot;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void end_ble_session(K7BleState& ble) {
  std::shared_ptr<std::stop_source> stop;
  {
    // Taking the signal out leaves the slot empty, so a second call finds nothing to stop.
    std::lock_guard lock(ble.sync_stop->mutex);
    stop.swap(ble.sync_stop->signal);
  }
  if (stop) stop->request_stop();
  std::lock_guard lock(ble.session->mutex);
  if (!ble.session->client) return;
  // A moved-from optional still counts as holding a client, so the reset is what marks the slot
  // empty. The session lock stays held through the disconnect, so nobody can fill the slot before
  // the link is closed.
  auto client = std::move(*ble.session->client);
  ble.session->client.reset();
  ble.session->device_key.clear();
  transport::BleTransport::disconnect(std::move(client));
}

}  // namespace k7::daemon
