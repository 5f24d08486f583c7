/*
 * Keeps recorders connected without user action, from app launch until quit. One thread repeats a
 * pass: wait a tick, react to USB hot-plug messages, and on a quiet tick reconcile USB sessions
 * with the bus. When USB does not claim a BLE-capable recorder, the pass scans, picks a bonded
 * peripheral, confirms its identity, publishes it in the registry and runs the BLE sync loop on
 * the same thread until that returns. Failed connections lead to a growing wait, and a hot-plug
 * message or a quit cuts waits, scans and probes short.
 */
#include "k7/daemon_auto_connect.h"
#include "k7/daemon_auto_connect_internal.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "k7/daemon_auto_sync.h"
#include "k7/daemon_pairing.h"
#include "k7/daemon_staging.h"
#include "k7/daemon_sync.h"
#include "k7/files_cache.h"
#include "k7/transport.h"
#include "log/log.h"
#include "platform/usb.h"
#include "runtime/clock.h"
#include "storage/user_config.h"

namespace k7::daemon {
namespace {

constexpr std::string_view kDaemonAutoConnectTarget = "quorvane::k7::daemon";

// The hot-plug channel as discovery sees it, with the app's quit folded into its interrupt, so a
// scan or probe ends at once on either.
class QuitAwareReceiver {
 public:
  using Command = UsbHotplugEvent;
  QuitAwareReceiver(HotplugChannel& channel, std::stop_token quit) : channel_(channel), quit_(std::move(quit)) {}
  // Callbacks are registered on the first call, and later calls return the same token. A token
  // already stopped fires its callback at once, so a message or quit that came earlier is not
  // missed. The merged source cannot be reset, so one receiver serves one scan or probe.
  std::stop_token arrival() {
    if (!on_message_) {
      on_message_ = std::make_unique<Callback>(channel_.arrival(), Wake{&either_});
      on_quit_ = std::make_unique<Callback>(quit_, Wake{&either_});
    }
    return either_.get_token();
  }
  std::optional<UsbHotplugEvent> try_recv() { return channel_.try_recv(); }

 private:
  struct Wake {
    std::stop_source* s;
    void operator()() const { s->request_stop(); }
  };
  using Callback = std::stop_callback<Wake>;
  HotplugChannel& channel_;
  std::stop_token quit_;
  // Declared ahead of the callbacks: members go in reverse order, so both callbacks are
  // unregistered before the source they point to is destroyed.
  std::stop_source either_;
  std::unique_ptr<Callback> on_message_, on_quit_;
};

class Supervisor {
 public:
  Supervisor(const Context& ctx, std::shared_ptr<HotplugChannel> rx, std::shared_ptr<UsbSerialSet> serials)
      : ctx_(ctx), rx_(std::move(rx)), serials_(std::move(serials)) {}

  void run() {
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: loop started at app launch");
    if (!ctx_.clock().sleep_for(START_DELAY, ctx_.shutdown())) return;
    prepopulate();
    launch_usb();
    failures_ = 0;
    while (!quitting()) pass();
  }

 private:
  enum class Woke { Elapsed, Message, Quit };

  bool quitting() const { return ctx_.shutdown().stop_requested(); }

  // A timer raced against the next hot-plug message (handled here) and the app's quit.
  Woke wait(std::chrono::nanoseconds d) {
    std::stop_source either;
    {
      std::stop_callback on_message(rx_->arrival(), [&] { either.request_stop(); });
      std::stop_callback on_quit(ctx_.shutdown(), [&] { either.request_stop(); });
      ctx_.clock().sleep_for(d, either.get_token());
    }
    if (quitting()) return Woke::Quit;
    if (auto m = rx_->try_recv()) {
      handle_usb_hotplug_event(ctx_, *m, serials_);
      return Woke::Message;
    }
    return Woke::Elapsed;
  }

  Woke backoff() {
    const auto d = BACKOFF[failures_];
    const Woke w = wait(d);
    // The index grows only after a full wait: with no interruptions the waits use entries 0, 1, 2,
    // 2 and so on. A hot-plug message leaves it alone, so the same delay comes again.
    if (w == Woke::Elapsed) failures_ = std::min(failures_ + 1, 2);
    return w;
  }

  // Launch 4: the last BLE recorder's listing from disk, before any connection.
  void prepopulate() {
    auto pid = keychain_get_last_peripheral_id(ctx_);
    if (!pid || !check_device_key(*pid)) return;
    auto list = files_cache::load(*pid);
    if (!list) return;
    annotate_synced(*list, *pid);
    const auto synced = std::count_if(list->begin(), list->end(), [](const K7FileEntry& e) { return e.synced; });
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: pre-populated BLE file cache from disk",
                  {{"pid", *pid}, {"count", list->size()}, {"synced", static_cast<std::uint64_t>(synced)}});
    {
      std::lock_guard lock(ctx_.registry->mutex);
      // A known entry keeps its state and other fields, and only its files are replaced; a new one
      // starts as not_paired, since no link exists yet.
      auto [it, fresh] = ctx_.registry->devices.try_emplace(*pid, DeviceEntry::make(*pid, "Tovrin K7"));
      it->second.files = *list;
      ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{*pid, *list});
    }
  }

  // Starts a supervisor for a recorder of the enumeration, when its serial is new to the set.
  bool start_supervisor_for(const std::vector<platform::usb::DeviceInfo>& devices, const std::string& serial,
                            std::string_view log_line) {
    for (const auto& d : devices) {
      if (!d.serial_number || *d.serial_number != serial) continue;
      auto matched = device::match_device_info_full({d.vendor_id, d.product_id, d.manufacturer, d.product, d.serial_number});
      if (!matched) continue;
      // The claim comes before the spawn and fails for a serial already in the set, which keeps
      // launch and the safety net from starting two supervisors for one recorder.
      if (!claim_usb_serial(*serials_, serial)) return false;
      if (!log_line.empty()) logging::info(kDaemonAutoConnectTarget, log_line, {{"serial", serial}});
      spawn_usb_device_supervisor(ctx_, serial, matched->model, serials_);
      return true;
    }
    return false;
  }

  // Launch 5: a supervisor for every recorder already on USB.
  void launch_usb() {
    const auto ids = list_usb_recorder_ids(ctx_);
    if (ids.empty()) {
      logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: no USB Tovrin at launch — BLE scan mode");
      return;
    }
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: USB Tovrin(s) at launch",
                  {{"count", ids.size()}, {"serials", fmt::format("[{}]", fmt::join(ids, ", "))}});
    auto devices = ctx_.usb_backend().list_devices();
    // A failed enumeration only delays the start: quiet ticks run safety_net, which starts
    // supervisors for recorders on the bus without a session.
    if (!devices) return;
    for (const auto& d : *devices) {
      if (!d.serial_number || std::find(ids.begin(), ids.end(), *d.serial_number) == ids.end()) continue;
      start_supervisor_for({d}, *d.serial_number, "");
    }
  }

  std::vector<std::string> session_serials() {
    std::vector<std::string> out;
    std::lock_guard lock(ctx_.usb->mutex);
    for (const auto& [serial, s] : ctx_.usb->sessions) out.push_back(serial);
    return out;
  }

  // Brings three views into line: recorders on the bus without a session get a supervisor,
  // sessions whose recorder has left the bus are cancelled, and busy entries missing from the bus
  // go offline. It covers hot-plug messages that never came.
  void safety_net() {
    const auto on_bus = list_usb_recorder_ids(ctx_);
    const auto sessions = session_serials();
    const auto devices = usb_transport::collect_usb_devices(ctx_.usb_backend());
    auto contains = [](const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); };
    for (const auto& serial : on_bus)
      if (!contains(sessions, serial))
        start_supervisor_for(devices, serial, "k7 safety-net: spawning supervisor for un-opened device");
    for (const auto& serial : sessions) {
      if (contains(on_bus, serial)) continue;
      std::shared_ptr<std::stop_source> cancel;
      {
        std::lock_guard lock(ctx_.usb->mutex);
        // Only the stop source is copied under the lock. Requesting a stop runs its callbacks on
        // this thread, and one that needs the USB lock would deadlock if it were still held.
        if (auto it = ctx_.usb->sessions.find(serial); it != ctx_.usb->sessions.end()) cancel = it->second.cancel;
      }
      if (!cancel) continue;
      logging::info(kDaemonAutoConnectTarget, "k7 safety-net: cancelling session for absent device", {{"serial", serial}});
      cancel->request_stop();
    }
    std::vector<std::string> busy;
    {
      std::lock_guard lock(ctx_.registry->mutex);
      for (const auto& [key, e] : ctx_.registry->devices)
        if (e.state == K7DeviceState::busy && !contains(on_bus, key)) busy.push_back(key);
    }
    for (const auto& key : busy) {
      {
        std::lock_guard lock(ctx_.registry->mutex);
        auto it = ctx_.registry->devices.find(key);
        if (it == ctx_.registry->devices.end()) continue;
        it->second.state = K7DeviceState::offline;
        it->second.transport_kind.reset();
      }
      logging::info(kDaemonAutoConnectTarget, "k7 safety-net: busy device left the bus — marking offline", {{"serial", key}});
      ctx_.emit_status(key, K7DeviceState::offline);
    }
  }

  // A BLE-capable recorder served (or claimed) over USB keeps BLE idle.
  bool usb_gate_closed() {
    auto serials = session_serials();
    {
      std::lock_guard lock(serials_->mutex);
      // Claims count as well as sessions, so the gate can already be closed while a recorder's
      // transport is still opening.
      serials.insert(serials.end(), serials_->serials.begin(), serials_->serials.end());
    }
    std::lock_guard lock(ctx_.registry->mutex);
    // A model that cannot use BLE, such as "Tovrin R5", leaves the gate open, as does a serial the
    // registry does not know yet.
    for (const auto& s : serials)
      if (auto it = ctx_.registry->devices.find(s); it != ctx_.registry->devices.end() && model_is_ble_capable_k7(it->second.model))
        return true;
    return false;
  }

  bool ble_session_present() {
    std::lock_guard lock(ctx_.ble->session->mutex);
    return ctx_.ble->session->client.has_value();
  }

  // Only a bonded peripheral is imported from; the others wait for the user to pair them.
  std::vector<std::shared_ptr<platform::ble::Peripheral>> bonded_only(const client::PeripheralList& candidates) {
    std::vector<std::shared_ptr<platform::ble::Peripheral>> out;
    for (const auto& p : candidates) {
      const std::string id = p->id();
      if (check_device_key(id) && keychain_has_bond(ctx_, id)) {
        out.push_back(p);
        continue;
      }
      std::string name;
      if (auto props = p->properties(); props && *props) name = (*props)->local_name.value_or("");
      logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: unbonded recorder left for the user to pair (k7_scan / k7_pair)",
                    {{"peripheral_id", id}, {"name", name}});
    }
    return out;
  }

  // A single wait, not an end of the loop: a hot-plug message cuts it short, and later passes may
  // scan again.
  void park() {
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: user unpaired, parking loop");
    wait(PARK_WAIT);
  }

  Woke retry() {
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: retrying in 5 s");
    return wait(RETRY_WAIT);
  }

  // An early return simply starts over with a new tick. Scan, probe and connect are each followed
  // by a quit test, and a hot-plug message found there ends the pass, so USB goes ahead of BLE.
  void pass() {
    // 1. Tick.
    switch (wait(TICK)) {
      case Woke::Quit: return;
      case Woke::Message: break;
      case Woke::Elapsed: safety_net(); break;
    }
    if (quitting()) return;
    // 3-5. Gates.
    if (usb_gate_closed() || ble_session_present()) return;
    // The user unpaired a recorder that k7_pair connected: its BLE loop was not this one's, so
    // the park comes here.
    if (ctx_.ble->unpaired.exchange(false)) {
      park();
      return;
    }
    if (!storage::user_config::load().first_run_completed) {
      wait(ONBOARDING_WAIT);
      return;
    }
    // 6. Scan.
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: no USB — scanning for Tovrin peripherals");
    auto last = keychain_get_last_peripheral_id(ctx_);
    client::PeripheralList candidates;
    {
      QuitAwareReceiver rx(*rx_, ctx_.shutdown());
      auto outcome = client::scan_peripherals(rx, SCAN_WINDOW, last, ctx_.discovery());
      // Tested before the outcome is read, since a quit trips the same interrupt as a message and
      // may leave no command to handle.
      if (quitting()) return;
      if (auto* m = std::get_if<client::Interrupted<UsbHotplugEvent>>(&outcome)) {
        // The interrupted scan has already taken the message off the channel, so it must be
        // handled here or be lost.
        handle_usb_hotplug_event(ctx_, m->command, serials_);
        return;
      }
      if (auto* e = std::get_if<K7Error>(&outcome)) {
        logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: scan failed: {}", e->display()));
        backoff();
        return;
      }
      auto& lists = std::get<client::ScanLists>(outcome);
      if (!lists.matched.empty()) {
        candidates = lists.matched;
      } else {
        logging::info(kDaemonAutoConnectTarget,
                      "k7 auto-connect: scan matched no Tovrin peripheral (set QUORVANE_LOG=quorvane_lib=debug to see "
                      "nearby BLE names)",
                      {{"unnamed", lists.unnamed.size()}});
        if (lists.unnamed.empty()) {
          retry();
          return;
        }
        // 7. Probe the nameless ones.
        QuitAwareReceiver prx(*rx_, ctx_.shutdown());
        auto probe = client::probe_unnamed_for_tovrin(prx, lists.unnamed, PROBE_BUDGET, ctx_.discovery());
        if (quitting()) return;
        if (auto* m = std::get_if<client::Interrupted<UsbHotplugEvent>>(&probe)) {
          handle_usb_hotplug_event(ctx_, m->command, serials_);
          return;
        }
        auto* found = std::get_if<client::ProbeFound>(&probe);
        if (!found) {
          retry();
          return;
        }
        candidates = {found->peripheral};
      }
    }
    candidates = bonded_only(candidates);
    if (candidates.empty()) {
      retry();
      return;
    }
    // 8. Choose: the last recorder when it is among them, else the first.
    last = keychain_get_last_peripheral_id(ctx_);
    // With candidates A and B and B stored as the last recorder, B is chosen; with no stored one,
    // or one out of range, A is.
    auto chosen = candidates.front();
    if (last)
      for (const auto& c : candidates)
        if (c->id() == *last) chosen = c;
    const std::string pid = chosen->id();
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: found BLE device, connecting", {{"peripheral_id", pid}});
    // 9. Connect; a hot-plug message that came meanwhile wins.
    auto client = transport::connect_peripheral(chosen, ctx_.clock());
    if (quitting()) return;
    if (auto m = rx_->try_recv()) {
      // Overwriting the result destroys a connected client, so this BLE link is let go before the
      // USB event is handled.
      client = std::unexpected(K7Error::not_connected());
      handle_usb_hotplug_event(ctx_, *m, serials_);
      return;
    }
    if (!client) {
      logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: BLE connect failed: {}", client.error().display()),
                    {{"peripheral_id", pid}});
      backoff();
      return;
    }
    // 10. The peer must be the recorder that was bonded, by the serial it reports.
    const auto bonded_serial = keychain_get_bonded_serial(ctx_, pid);
    // Without a stored serial the peer is not asked at all: the result is a protocol error, and
    // the pass ends in a backoff.
    auto info = bonded_serial ? client::confirm_bonded_recorder(*client, *bonded_serial)
                              : std::expected<contract::K7DeviceInfo, K7Error>(std::unexpected(
                                    K7Error::protocol("no recorder serial stored with the bond; pair it again")));
    if (!info) {
      logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: BLE peer not confirmed as the bonded recorder: {}",
                                         info.error().display()),
                    {{"peripheral_id", pid}});
      client = std::unexpected(K7Error::not_connected());
      backoff();
      return;
    }
    // Reset only after the identity is confirmed; a peer that connects but fails the check keeps
    // moving the delay up to its last step.
    failures_ = 0;
    // The recorder's own serial has served its purpose in the check. From here on the BLE entry is
    // keyed by peripheral id, and the emitted info must name the same key.
    info->serial = pid;
    // 11. Registry.
    {
      std::lock_guard lock(ctx_.registry->mutex);
      auto [it, fresh] = ctx_.registry->devices.try_emplace(pid, DeviceEntry::make(pid, info->model));
      auto& e = it->second;
      e.peripheral_id = pid;
      e.state = K7DeviceState::idle;
      // An entry kept from before, or filled by prepopulate, still has its files. In-flight rows
      // go first, because refresh_listing compares the number of rows with the recorder's count.
      drop_in_flight_rows(e.files);
      e.model = info->model;
      e.device_info = *info;
      e.staged_names.clear();
      e.listing_read = false;
      e.transport_kind = "ble";
    }
    // 12. File list.
    refresh_listing(*client, pid);
    // 13. Announce and persist.
    ctx_.emit(contract::EVENT_DEVICE_INFO_CHANGED, *info);
    ctx_.emit_status(pid, K7DeviceState::idle, std::string("ble"));
    if (auto b = keychain_set_bond(ctx_, pid, BOND_VALUE); !b)
      logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: bond persist failed (non-fatal): {}", b.error()));
    keychain_set_last_peripheral_id(ctx_, pid);
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: BLE connected → idle", {{"pid", pid}});
    // 14. Hand over to the BLE loop.
    std::optional<client::K7Client<transport::BleTransport>> replaced;
    {
      std::lock_guard lock(ctx_.ble->session->mutex);
      // The old client is swapped out and destroyed after the lock is released; the new client and
      // its key go in together, so a reader under the lock sees a matching pair.
      replaced.swap(ctx_.ble->session->client);
      ctx_.ble->session->client.emplace(std::move(*client));
      ctx_.ble->session->device_key = pid;
    }
    replaced.reset();
    // A new source per connection, as the last may already be stopped; end_ble_session takes it
    // from the slot to end the loop below.
    auto stop = std::make_shared<std::stop_source>();
    {
      std::lock_guard lock(ctx_.ble->sync_stop->mutex);
      ctx_.ble->sync_stop->signal = stop;
    }
    // 15.
    run_auto_sync_loop(ctx_, pid, stop->get_token());
    if (quitting()) return;
    // 16.
    const bool unpaired = ctx_.ble->unpaired.exchange(false);
    if (unpaired || !keychain_get_last_peripheral_id(ctx_)) {
      park();
      return;
    }
    {
      std::lock_guard lock(ctx_.registry->mutex);
      if (auto it = ctx_.registry->devices.find(pid); it != ctx_.registry->devices.end() && it->second.state != K7DeviceState::not_paired)
        it->second.state = K7DeviceState::offline;
    }
    ctx_.emit_status(pid, K7DeviceState::offline, std::string("ble"));
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: BLE dropped, reconnecting after backoff",
                  {{"pid", pid}, {"delay_secs", BACKOFF[failures_].count()}});
    // failures_ was zeroed on this connection, so a dropped link waits the first entry; the index
    // grows from there if reconnecting fails.
    backoff();
  }

  // Brings the registry's list up to date with little BLE traffic: the count is asked first, and
  // the whole listing only if it differs. If either request fails, the registry's current list is
  // emitted, so listeners still get an event for this connection.
  void refresh_listing(const client::K7Client<transport::BleTransport>& client, const std::string& pid) {
    auto entry_files = [&] {
      std::lock_guard lock(ctx_.registry->mutex);
      auto it = ctx_.registry->devices.find(pid);
      return it == ctx_.registry->devices.end() ? std::vector<K7FileEntry>{} : it->second.files;
    };
    auto count = client.get_file_count();
    if (!count) {
      logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: BLE get_file_count failed: {}", count.error().display()), {{"pid", pid}});
      ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{pid, entry_files()});
      return;
    }
    const auto cached = entry_files().size();
    // Only counts are compared: with 12 cached rows and 12 on the recorder no listing is read,
    // synced marks are renewed in place and listing_read stays false.
    if (*count == cached) {
      logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: BLE file list unchanged", {{"pid", pid}, {"count", *count}});
      std::lock_guard lock(ctx_.registry->mutex);
      if (auto it = ctx_.registry->devices.find(pid); it != ctx_.registry->devices.end()) {
        annotate_synced(it->second.files, pid);
        ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{pid, it->second.files});
      }
      return;
    }
    logging::info(kDaemonAutoConnectTarget, "k7 auto-connect: BLE file list changed — refresh", {{"pid", pid}, {"device", *count}, {"cached", cached}});
    auto listing = client.list_files_all_inner();
    if (!listing) {
      logging::warn(kDaemonAutoConnectTarget, fmt::format("k7 auto-connect: BLE list_files_all failed: {}", listing.error().display()), {{"pid", pid}});
      ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{pid, entry_files()});
      return;
    }
    annotate_synced(*listing, pid);
    (void)files_cache::save(pid, *listing);
    std::lock_guard lock(ctx_.registry->mutex);
    if (auto it = ctx_.registry->devices.find(pid); it != ctx_.registry->devices.end()) {
      it->second.files = *listing;
      it->second.listing_read = true;
    }
    ctx_.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{pid, *listing});
  }

  // A reference, so the caller's context must outlive the run; the daemon thread keeps its own
  // copy in the lambda below.
  const Context& ctx_;
  std::shared_ptr<HotplugChannel> rx_;
  std::shared_ptr<UsbSerialSet> serials_;
  int failures_ = 0;
};

}  // namespace

void run_auto_connect_loop(const Context& ctx, std::shared_ptr<HotplugChannel> hotplug, std::shared_ptr<UsbSerialSet> serials) {
  Supervisor(ctx, std::move(hotplug), std::move(serials)).run();
}

Context daemon_context(const shell::AppHandle& app) {
  return Context{app, app.state<K7DaemonState>(), app.state<K7BleState>(), app.state<K7UsbState>(), app.state<K7DaemonLinks>()};
}

// The watcher and the loop share one channel. The lambda owns copies of context, channel and
// claims, so they last as long as the thread needs them. It ignores the token it is given, because
// the context's shutdown token comes from the same tasks object.
void start_recorder_daemon(const Context& ctx) {
  auto channel = std::make_shared<HotplugChannel>();
  spawn_usb_hotplug_watcher(ctx, channel);
  auto serials = std::make_shared<UsbSerialSet>();
  if (ctx.links && ctx.links->tasks)
    ctx.links->tasks->spawn([ctx, channel, serials](std::stop_token) { run_auto_connect_loop(ctx, channel, serials); });
}

}  // namespace k7::daemon
