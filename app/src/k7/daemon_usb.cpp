/*
 * Recorders plugged in over USB are found, opened and served here. Platform notices pass from the
 * callback through a NoticeQueue to the watcher thread, which identifies each arrival and sends a
 * message on the HotplugChannel. Handling a Connected message claims the serial in a shared
 * UsbSerialSet and starts a device supervisor, which opens the transport, publishes a session in
 * ctx.usb and runs the sync loop until it ends. The claim keeps one serial from being served
 * twice, so each way out after claiming it has to release it. The smoke check borrows a published
 * session instead of opening the recorder beside it.
 */
#include "k7/daemon_usb.h"

#include <algorithm>
#include <condition_variable>
#include <deque>

#include <fmt/format.h>

#include "k7/daemon_sync.h"
#include "k7/files_cache.h"
#include "k7/transport.h"
#include "k7/usb_transport.h"
#include "log/log.h"
#include "platform/usb.h"
#include "runtime/clock.h"

namespace k7::daemon {
namespace {

constexpr std::string_view kDaemonUsbTarget = "quorvane::k7::daemon";

// Notices from the platform's callback, handed to the watcher thread: the callback must not do
// I/O (libusb forbids it there), the watcher may.
struct NoticeQueue {
  // Guards notices, which the platform's callback fills and the watcher thread empties.
  std::mutex mu;
  // The _any variant is needed because only it has a wait that also wakes on a std::stop_token.
  std::condition_variable_any cv;
  std::deque<std::pair<platform::usb::HotplugEvent, platform::usb::DeviceInfo>> notices;
};

// libusb's arrival notice carries no strings; the enumeration has them.
platform::usb::DeviceInfo described(const Context& ctx, platform::usb::DeviceInfo info) {
  // One string is enough to show that the record did not come bare from the notice, and it saves
  // an enumeration.
  if (info.manufacturer || info.product || info.serial_number) return info;
  // Bus and address find the device; vendor and product id must agree too, since an address can
  // pass to another device between the notice and this listing.
  for (auto& d : usb_transport::collect_usb_devices(ctx.usb_backend()))
    if (d.bus_id == info.bus_id && d.device_address == info.device_address && d.vendor_id == info.vendor_id &&
        d.product_id == info.product_id)
      return d;
  // When the listing has no such device, the bare record goes back and the model match has only
  // the numeric ids to go by.
  return info;
}

// Takes notices one at a time until stop is requested. The queue lock is held only to pop, so the
// callback is not kept waiting by the enumeration or the logging below.
void watcher_body(const Context& ctx, std::shared_ptr<platform::usb::HotplugWatch> watch,
                  std::shared_ptr<NoticeQueue> queue, std::shared_ptr<HotplugChannel> channel, std::stop_token stop) {
  logging::info(kDaemonUsbTarget, "k7 hotplug: watcher task started (IOKit registered)");
  for (;;) {
    std::pair<platform::usb::HotplugEvent, platform::usb::DeviceInfo> notice;
    {
      std::unique_lock lock(queue->mu);
      queue->cv.wait(lock, stop, [&] { return !queue->notices.empty(); });
      // The wait returns with an empty queue only once stop is requested. Notices still queued at
      // that moment are handled first, one per pass.
      if (queue->notices.empty()) break;  // quitting
      notice = std::move(queue->notices.front());
      queue->notices.pop_front();
    }
    if (notice.first == platform::usb::HotplugEvent::Arrived) {
      const auto info = described(ctx, notice.second);
      auto model = device::match_tovrin_comms(info.vendor_id, info.product_id, info.manufacturer, info.product);
      // Arrivals that are not recorders end here and send nothing.
      if (!model) continue;
      const std::string serial = usb_transport::recorder_id(info);
      logging::info(kDaemonUsbTarget, "k7 hotplug: Tovrin Connected",
                    {{"model", device::display_name(*model)}, {"serial", serial}, {"bus", info.bus_id},
                     {"addr", info.device_address}});
      channel->send(UsbHotplugConnected{serial, *model});
    } else {
      logging::info(kDaemonUsbTarget, "k7 hotplug: USB device removed (unknown serial) — triggering reconcile");
      // Sent for the removal of any USB device, recorder or not, because the notice is not matched
      // against anything.
      channel->send(UsbHotplugDisconnected{});
    }
  }
  watch.reset();
  channel->close();
  if (!stop.stop_requested())
    logging::warn(kDaemonUsbTarget, "k7 hotplug: the hot-plug notice stream ended — recorders are found by the safety net only");
}

// Sorts an open failure by its display text. The supervisor looks only at whether a value came
// back: with one the recorder is shown as busy, without one as offline.
std::optional<std::string> open_failure_state_text(const K7Error& e) {
  const std::string text = e.display();
  if (text.find("exclusive access") != std::string::npos || text.find("0xe00002c5") != std::string::npos) return "busy";
  return std::nullopt;
}

}  // namespace

void spawn_usb_hotplug_watcher(const Context& ctx, std::shared_ptr<HotplugChannel> channel) {
  auto queue = std::make_shared<NoticeQueue>();
  // The callback holds its own reference to the queue, so the queue outlives this function however
  // long the platform keeps calling.
  auto watch = ctx.usb_backend().watch_hotplug([queue](platform::usb::HotplugEvent ev, const platform::usb::DeviceInfo& d) {
    {
      std::lock_guard lock(queue->mu);
      queue->notices.emplace_back(ev, d);
    }
    // Notified after the lock is dropped, so the woken watcher does not run straight into a held
    // mutex.
    queue->cv.notify_all();
  });
  if (!watch) {
    logging::warn(kDaemonUsbTarget,
                  fmt::format("k7 hotplug: could not start the USB hot-plug watch ({}) — recorder detection falls back "
                              "to polling only",
                              watch.error()));
    channel->close();
    return;
  }
  // Shared only because a task body must be copyable; the watcher thread is its one owner.
  std::shared_ptr<platform::usb::HotplugWatch> held(std::move(*watch));
  auto body = [ctx, held, queue, channel](std::stop_token stop) mutable {
    // The reference is moved, not copied: a copy left in this closure would keep the watch alive
    // past the watcher's own reset of it.
    watcher_body(ctx, std::move(held), queue, channel, stop);
  };
  // Without a thread nobody would ever send, so missing links, a missing task set and a refused
  // spawn all close the channel.
  if (!ctx.links || !ctx.links->tasks || !ctx.links->tasks->spawn(std::move(body))) channel->close();
}

void handle_usb_hotplug_event(const Context& ctx, const UsbHotplugEvent& event, const std::shared_ptr<UsbSerialSet>& serials) {
  // A removal changes nothing here. The claim stays with the running supervisor, which releases it
  // when its session ends.
  if (auto* gone = std::get_if<UsbHotplugDisconnected>(&event)) {
    logging::info(kDaemonUsbTarget, "k7 hotplug: Disconnected event (supervisor will self-cancel)", {{"serial", gone->serial}});
    return;
  }
  const auto& c = std::get<UsbHotplugConnected>(event);
  // The message may have waited in the channel while the recorder was unplugged, so the bus is
  // asked again before anything is claimed.
  const auto ids = list_usb_recorder_ids(ctx);
  if (std::find(ids.begin(), ids.end(), c.serial) == ids.end()) {
    logging::warn(kDaemonUsbTarget, "k7 hotplug: Connected event but device no longer on bus — ignoring", {{"serial", c.serial}});
    return;
  }
  // Claimed last, so the returns above have nothing to release. A second Connected message for a
  // serial already being served stops here.
  if (!claim_usb_serial(*serials, c.serial)) return;
  logging::info(kDaemonUsbTarget, "k7 hotplug: spawning supervisor for new device", {{"serial", c.serial}});
  spawn_usb_device_supervisor(ctx, c.serial, c.model, serials);
}

void spawn_usb_device_supervisor(const Context& ctx, std::string serial, device::TovrinModel model,
                                 std::shared_ptr<UsbSerialSet> serials) {
  if (auto ok = check_device_key(serial); !ok) {
    // Logs the length of the refused serial in place of its text.
    logging::warn(kDaemonUsbTarget, "k7 usb-supervisor: refusing a device serial that is not a plain name",
                  {{"error", ok.error()}, {"bytes", serial.size()}});
    release_usb_serial(*serials, serial);
    return;
  }
  // The closure shares ownership of the serial set, which the supervisor takes only by reference
  // and uses up to its end.
  auto body = [ctx, serial, model, serials](std::stop_token) { usb_device_supervisor(ctx, serial, model, *serials); };
  if (!ctx.links || !ctx.links->tasks || !ctx.links->tasks->spawn(std::move(body))) release_usb_serial(*serials, serial);
}

// Blocks for the whole session. The caller must already hold the claim on the serial; both the
// failed open and the normal end release it.
void usb_device_supervisor(const Context& ctx, std::string serial, device::TovrinModel model, UsbSerialSet& serials) {
  const std::string model_name(device::display_name(model));
  // 1.
  logging::info(kDaemonUsbTarget, "k7 usb-supervisor: starting", {{"serial", serial}});
  // 2. The listing known from disk.
  std::vector<K7FileEntry> cached = files_cache::load(serial).value_or(std::vector<K7FileEntry>{});
  annotate_synced(cached, serial);
  // 3. Announce.
  contract::K7DeviceInfo provisional;
  // Only serial and model are known before the recorder answers; step 8 replaces this record if
  // the query succeeds.
  provisional.serial = serial;
  provisional.model = model_name;
  {
    std::lock_guard lock(ctx.registry->mutex);
    // A recorder seen before keeps its entry, so the fields below are set again instead of relying
    // on a new entry's defaults.
    auto [it, fresh] = ctx.registry->devices.try_emplace(serial, DeviceEntry::make(serial, model_name));
    auto& e = it->second;
    e.state = K7DeviceState::idle;
    e.device_info = provisional;
    e.transport_kind = "usb";
    e.model = model_name;
    e.staged_names.clear();
    e.listing_read = false;
    // An empty cache does not wipe rows that the entry still holds from an earlier session.
    if (!cached.empty()) e.files = cached;
    if (drop_in_flight_rows(e.files))
      logging::info(kDaemonUsbTarget, "k7 usb: dropped in-flight recording row left by the previous session", {{"label", serial}});
  }
  // Events go out after the registry lock is dropped, so their delivery does not hold up other
  // users of the registry.
  ctx.emit(contract::EVENT_DEVICE_INFO_CHANGED, provisional);
  ctx.emit_status(serial, K7DeviceState::idle, std::string("usb"));
  if (!cached.empty()) ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{serial, cached});

  // 4. USB always wins: a BLE-capable recorder leaves BLE before its USB transport opens.
  if (model_is_ble_capable_k7(model_name)) end_ble_session(*ctx.ble);

  // 5. Open the USB transport, with the recorder's claim to itself until the session is known.
  std::unique_lock opening(ctx.usb->opening);
  const auto opened_at = ctx.clock().now();
  logging::info(kDaemonUsbTarget, "k7 usb-supervisor: opening USB transport", {{"serial", serial}});
  // Starts out as the not-found error, which stands if the loop below matches no device.
  std::expected<std::unique_ptr<usb_transport::UsbTransport>, K7Error> transport =
      std::unexpected(K7Error::usb(fmt::format("no Tovrin comms device with serial {} found on USB bus", serial)));
  if (auto devices = ctx.usb_backend().list_devices(); !devices) {
    transport = std::unexpected(K7Error::usb(fmt::format("USB device enumeration failed: {}", devices.error())));
  } else {
    for (const auto& d : *devices) {
      if (!d.serial_number || *d.serial_number != serial) continue;
      // An equal serial is not enough; the device must also pass as a recorder.
      if (!device::match_tovrin_comms(d.vendor_id, d.product_id, d.manufacturer, d.product)) continue;
      transport = usb_transport::UsbTransport::open_device_info(ctx.usb_backend(), d, model, ctx.clock());
      // The first match decides, even when opening it failed.
      break;
    }
  }
  // 6. Open failed.
  if (!transport) {
    const std::string text = transport.error().display();
    logging::warn(kDaemonUsbTarget, fmt::format("k7 usb-supervisor: open_by_serial failed: {}", text), {{"serial", serial}});
    const K7DeviceState state = open_failure_state_text(transport.error()) ? K7DeviceState::busy : K7DeviceState::offline;
    {
      std::lock_guard lock(ctx.registry->mutex);
      // Looked up again, not indexed, so an entry that has gone meanwhile is not created anew.
      if (auto it = ctx.registry->devices.find(serial); it != ctx.registry->devices.end()) {
        it->second.state = state;
        it->second.transport_kind.reset();
      }
    }
    opening.unlock();
    ctx.emit_status(serial, state);
    // From here a later Connected message for this serial can start a fresh supervisor.
    release_usb_serial(serials, serial);
    return;
  }
  // 7. Device ready.
  auto slot = std::make_shared<UsbClientSlot>();
  // The slot is shared so that a caller who fetched it can finish with it after the session has
  // left the map.
  slot->client = std::make_unique<client::K7Client<usb_transport::UsbTransport>>(std::move(*transport));
  logging::info(kDaemonUsbTarget, "k7 usb-supervisor: device ready",
                {{"serial", serial},
                 {"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().now() - opened_at).count()}});
  // 8. Device information, retried once after a drain.
  {
    std::lock_guard lock(slot->mutex);
    auto& c = *slot->client;
    c.transport().flush();
    auto info = c.query_device_info();
    if (!info) {
      logging::warn(kDaemonUsbTarget,
                    fmt::format("k7 usb-supervisor: get_device_info failed ({}); draining + retrying once", info.error().display()),
                    {{"serial", serial}});
      c.transport().flush();
      info = c.query_device_info();
    }
    // A recorder that fails both queries is still served, under the provisional record.
    if (!info) {
      logging::warn(kDaemonUsbTarget, "k7 usb-supervisor: device-info unavailable (row stays on provisional model+serial)",
                    {{"serial", serial}});
    } else {
      {
        // Taken with opening and the slot's mutex held. Code that holds the registry mutex must
        // not wait for either of them, or two threads can block each other.
        std::lock_guard reg(ctx.registry->mutex);
        if (auto it = ctx.registry->devices.find(serial); it != ctx.registry->devices.end()) it->second.device_info = *info;
      }
      ctx.emit(contract::EVENT_DEVICE_INFO_CHANGED, *info);
      logging::info(kDaemonUsbTarget, "k7 usb-supervisor: device-info filled in",
                    {{"serial", serial}, {"fw", info->fw_version}, {"device_sn", info->device_sn.value_or("")}});
    }
    // 9.
    c.transport().flush();
  }
  // Stored with the session, so whoever finds it in the map can stop the loop, which is given the
  // matching token.
  auto cancel = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(ctx.usb->mutex);
    ctx.usb->sessions[serial] = UsbSession{slot, cancel};
  }
  opening.unlock();
  // 10. The session.
  run_usb_auto_sync_loop(ctx, serial, cancel->get_token());
  // 11. Tear down.
  {
    std::lock_guard lock(ctx.usb->mutex);
    // Compares the slot as well as the serial, so a newer session under the same serial is left in
    // place.
    if (auto it = ctx.usb->sessions.find(serial); it != ctx.usb->sessions.end() && it->second.client == slot)
      ctx.usb->sessions.erase(it);
  }
  release_usb_serial(serials, serial);
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(serial); it != ctx.registry->devices.end()) {
      it->second.state = K7DeviceState::offline;
      it->second.transport_kind.reset();
    }
  }
  ctx.emit_status(serial, K7DeviceState::offline);
  logging::info(kDaemonUsbTarget, "k7 usb-supervisor: session ended", {{"serial", serial}});
}

json::Value usb_smoke(platform::usb::Backend& backend, runtime::Clock& clock, K7UsbState& usb) {
  usb_transport::SmokeSessions sessions;
  sessions.opening = &usb.opening;
  // An empty result means there is no running session to use; an error inside the result means the
  // session was there but the command failed.
  sessions.r_device = [&usb](const std::string& recorder) -> std::optional<std::expected<contract::K7WireMessage, K7Error>> {
    auto slot = usb_session_for(usb, recorder);
    if (!slot) return std::nullopt;
    // Waits its turn, so this command and its answer do not mix with other exchanges made under
    // the slot's mutex.
    std::lock_guard lock(slot->mutex);
    if (!slot->client) return std::nullopt;
    const auto& c = *slot->client;
    return c.send_command(c.request(contract::opcode::R_DEVICE));
  };
  return usb_transport::k7_usb_smoke(backend, clock, sessions);
}

}  // namespace k7::daemon
