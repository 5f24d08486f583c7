/*
 * Finds recorders over BLE, pairs with one and undoes the pairing. A pairing lives in several
 * places: keychain items, a registry entry, the single client in the shared session, and a stop
 * source that ends the background sync loop. Pairing makes its failing steps first, then
 * registers, stores the bond, installs the session and starts the loop. Unpairing marks the
 * recorder as unwanted before it ends the session, so that nothing reconnects. The registry,
 * session and stop-signal mutexes are each held briefly and never nested here.
 */
#include "k7/daemon_pairing.h"

#include <algorithm>

#include <fmt/format.h>

#include "k7/daemon_auto_sync.h"
#include "k7/daemon_sync.h"
#include "k7/files_cache.h"
#include "k7/transport.h"
#include "log/log.h"
#include "platform/keychain.h"
#include "runtime/clock.h"

namespace k7::daemon {
namespace {

constexpr std::string_view kDaemonPairingTarget = "quorvane::k7::daemon";

// The bond marker uses the bare peripheral id as its account in the same keychain service, so the
// prefix keeps the serial from overwriting it: "abc" holds the marker, "recorder-serial:abc" the
// serial.
std::string serial_account(std::string_view peripheral_id) { return fmt::format("recorder-serial:{}", peripheral_id); }

// Clears the pairing flag on every way out of a pairing that set it.
struct PairingFlag {
  std::atomic<bool>& flag;
  // The release store pairs with the acquiring exchange in pair, so the next pairing sees
  // everything this one wrote.
  ~PairingFlag() { flag.store(false, std::memory_order_release); }
};

}  // namespace

// ---- keychain ----

std::expected<void, std::string> keychain_set_bond(const Context& ctx, std::string_view account, std::string_view value) {
  if (auto r = ctx.keychain().set(BOND_SERVICE, account, value); !r)
    return std::unexpected(fmt::format("Keychain bond write failed: {}", r.error()));
  return {};
}

// The outcome is dropped on purpose of the signature: callers cannot tell a missing item from a
// failed removal and carry on either way.
void keychain_delete_bond(const Context& ctx, std::string_view account) { (void)ctx.keychain().remove(BOND_SERVICE, account); }

bool keychain_has_bond(const Context& ctx, std::string_view peripheral_id) {
  auto v = ctx.keychain().get(BOND_SERVICE, peripheral_id);
  // A failed read, a missing item and a different value all count as no bond.
  return v && *v && **v == BOND_VALUE;
}

std::optional<std::string> keychain_get_last_peripheral_id(const Context& ctx) {
  auto v = ctx.keychain().get(BOND_SERVICE, LAST_PERIPHERAL_ACCOUNT);
  if (!v || !*v) return std::nullopt;
  // Trailing newlines are stripped before use, so "abc\n" gives "abc" and a value of nothing but
  // newlines counts as none.
  std::string id = **v;
  while (!id.empty() && id.back() == '\n') id.pop_back();
  if (id.empty()) return std::nullopt;
  return id;
}

void keychain_set_last_peripheral_id(const Context& ctx, std::string_view id) {
  (void)ctx.keychain().set(BOND_SERVICE, LAST_PERIPHERAL_ACCOUNT, id);
}

void keychain_delete_last_peripheral_id(const Context& ctx) { (void)ctx.keychain().remove(BOND_SERVICE, LAST_PERIPHERAL_ACCOUNT); }

std::expected<void, std::string> keychain_set_bonded_serial(const Context& ctx, std::string_view peripheral_id,
                                                            std::string_view serial) {
  if (auto r = ctx.keychain().set(BOND_SERVICE, serial_account(peripheral_id), serial); !r)
    return std::unexpected(fmt::format("Keychain bond write failed: {}", r.error()));
  return {};
}

std::optional<std::string> keychain_get_bonded_serial(const Context& ctx, std::string_view peripheral_id) {
  auto v = ctx.keychain().get(BOND_SERVICE, serial_account(peripheral_id));
  // An empty stored serial is treated like a missing one, so callers never receive an empty
  // string.
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

void keychain_delete_bonded_serial(const Context& ctx, std::string_view peripheral_id) {
  (void)ctx.keychain().remove(BOND_SERVICE, serial_account(peripheral_id));
}

bool is_recorder_advertisement(const platform::ble::Properties& props) {
  const std::string name = props.local_name.value_or("");
  // A name, when there is one, decides alone: a device with another name is rejected even if it
  // advertises the service. The service UUID is consulted only for devices without a name.
  if (!name.empty()) return name.size() >= 6 && name.compare(0, 6, "Tovrin") == 0;
  return std::find(props.services.begin(), props.services.end(), transport::NUS_SERVICE_UUID) != props.services.end();
}

// ---- scan ----

std::expected<std::vector<contract::BleScanResult>, K7Error> scan(const Context& ctx) {
  logging::info(kDaemonPairingTarget, "k7_scan: invoked");
  logging::info(kDaemonPairingTarget, "k7 scan: starting 5 s BLE scan");
  auto adapter = client::shared_adapter(ctx.discovery());
  if (!adapter) return std::unexpected(adapter.error());
  if (auto s = (*adapter)->start_scan({}); !s)
    return std::unexpected(K7Error::ble_unavailable(fmt::format("start_scan: {}", s.error().message)));
  // Nothing is collected during the wait; the adapter gathers peripherals by itself and is asked
  // for them once the window is over.
  ctx.clock().sleep_for(SCAN_WINDOW, ctx.shutdown());
  auto peripherals = (*adapter)->peripherals();
  // Every way out after a successful start stops the scan, this error included.
  if (!peripherals) {
    (void)(*adapter)->stop_scan();
    return std::unexpected(K7Error::io(fmt::format("peripherals: {}", peripherals.error().message)));
  }
  std::vector<contract::BleScanResult> out;
  for (const auto& p : *peripherals) {
    auto props = p->properties();
    // A peripheral whose properties cannot be read is skipped, so one bad device does not fail the
    // whole scan.
    if (!props || !*props || !is_recorder_advertisement(**props)) continue;
    const auto& name = (*props)->local_name;
    // An empty name is reported as no name, leaving the caller one case to handle.
    out.push_back({p->id(), name && !name->empty() ? name : std::nullopt, (*props)->rssi});
  }
  (void)(*adapter)->stop_scan();
  return out;
}

// ---- pair ----

std::expected<void, std::string> pair(const Context& ctx, std::string_view peripheral_id) {
  logging::info(kDaemonPairingTarget, "k7_pair: invoked", {{"peripheral_id", peripheral_id}});
  // 1. One pairing at a time.
  bool expected_flag = false;
  // Only one caller can turn the flag from false to true; a second one is refused at once instead
  // of waiting.
  if (!ctx.ble->pairing.compare_exchange_strong(expected_flag, true, std::memory_order_acq_rel))
    return std::unexpected(std::string("already_pairing"));
  // Must be created after the exchange has succeeded. Created earlier, it would clear the flag of
  // the pairing already running when this call is refused.
  PairingFlag clear{ctx.ble->pairing};
  // The id becomes a registry key, a cache file name and a keychain account.
  if (auto ok = check_device_key(peripheral_id); !ok)
    return std::unexpected(K7Error::io(fmt::format("invalid peripheral id: {}", ok.error())).display());
  // An owned copy, because the sync loop outlives this call and the string_view's text may not.
  const std::string pid(peripheral_id);
  // 2. A session that exists already.
  {
    std::lock_guard lock(ctx.ble->session->mutex);
    if (ctx.ble->session->client) {
      // Pairing again with the recorder already connected succeeds without a new scan or a second
      // loop. Any other recorder is refused, since there is room for one session.
      if (ctx.ble->session->device_key == pid) return {};
      return std::unexpected(fmt::format(
          "already connected to another recorder over Bluetooth ({}); unpair it before pairing {}",
          ctx.ble->session->device_key.empty() ? std::string("unknown") : ctx.ble->session->device_key, pid));
    }
  }
  // 3-4. Find it by a fresh scan.
  logging::info(kDaemonPairingTarget, "k7 pair: connecting", {{"peripheral_id", pid}});
  auto adapter = client::shared_adapter(ctx.discovery());
  if (!adapter) return std::unexpected(adapter.error().display());
  if (auto s = (*adapter)->start_scan({}); !s)
    return std::unexpected(K7Error::io(fmt::format("start_scan for connect: {}", s.error().message)).display());
  ctx.clock().sleep_for(PAIR_LOOKUP_WINDOW, ctx.shutdown());
  (void)(*adapter)->stop_scan();
  auto peripherals = (*adapter)->peripherals();
  if (!peripherals) return std::unexpected(K7Error::io(fmt::format("peripherals: {}", peripherals.error().message)).display());
  auto found = std::find_if(peripherals->begin(), peripherals->end(), [&](const auto& p) { return p->id() == pid; });
  if (found == peripherals->end())
    return std::unexpected(K7Error::io(fmt::format("K7 peripheral {} not found in scan", pid)).display());
  // 5. Connect.
  auto client = transport::connect_peripheral(*found, ctx.clock());
  if (!client) return std::unexpected(client.error().display());
  // 6-7. Device information; the registry knows the recorder by its peripheral id.
  auto info = client->query_device_info();
  if (!info) return std::unexpected(info.error().display());
  // The reported serial is saved before the peripheral id replaces it, because registry and events
  // go by the id. Up to here a failure leaves registry, keychain and session unchanged; after this
  // point no step fails the pairing.
  const std::string reported_serial = info->serial;
  info->serial = pid;
  // 8. Register.
  {
    std::lock_guard lock(ctx.registry->mutex);
    // try_emplace keeps an existing entry, so a recorder paired again keeps its known files. What
    // belonged to the old connection is reset: staged names, rows in flight and the mark that the
    // listing was read.
    auto [it, fresh] = ctx.registry->devices.try_emplace(pid, DeviceEntry::make(pid, "Tovrin K7"));
    auto& e = it->second;
    e.peripheral_id = pid;
    e.state = K7DeviceState::idle;
    e.device_info = *info;
    e.transport_kind = "ble";
    e.staged_names.clear();
    e.listing_read = false;
    drop_in_flight_rows(e.files);
  }
  // 9-10.
  ctx.emit(contract::EVENT_DEVICE_INFO_CHANGED, *info);
  // Sent after the registry lock is released, so a listener may take that lock itself.
  ctx.emit_status(pid, K7DeviceState::idle, std::string("ble"));
  // 11. The bond: marker and the serial the recorder reported.
  auto bond = keychain_set_bond(ctx, pid, BOND_VALUE);
  // The serial is written only after the marker succeeded. A keychain failure is logged and the
  // pairing still holds for this run.
  if (bond && !reported_serial.empty()) bond = keychain_set_bonded_serial(ctx, pid, reported_serial);
  if (!bond) logging::warn(kDaemonPairingTarget, "bond persist failed (non-fatal): " + bond.error());
  // 12. The session.
  std::optional<client::K7Client<transport::BleTransport>> replaced;
  {
    // The old client is swapped out under the lock but destroyed after it, so closing a connection
    // does not hold up others waiting for the session.
    std::lock_guard lock(ctx.ble->session->mutex);
    replaced.swap(ctx.ble->session->client);
    ctx.ble->session->client.emplace(std::move(*client));
    ctx.ble->session->device_key = pid;
  }
  replaced.reset();
  ctx.ble->unpaired.store(false);  // a recorder paired again is looked for again when it drops
  // 13. Its stop signal.
  auto stop = std::make_shared<std::stop_source>();
  {
    // The loop started below runs on a token from this source, so whoever takes the signal from
    // here can end it.
    std::lock_guard lock(ctx.ble->sync_stop->mutex);
    ctx.ble->sync_stop->signal = stop;
  }
  // 15. Its BLE loop, on a daemon thread of its own.
  if (ctx.links && ctx.links->tasks)
    ctx.links->tasks->spawn([ctx, pid, token = stop->get_token()](std::stop_token) { run_auto_sync_loop(ctx, pid, token); });
  logging::info(kDaemonPairingTarget, "k7 pair: complete", {{"peripheral_id", pid}});
  return {};
}

// ---- unpair ----

std::expected<void, std::string> unpair(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonPairingTarget, "k7_unpair: invoked", {{"serial", serial}});
  // Only a plain device key names a cache file or a keychain account.
  if (auto ok = check_device_key(serial); !ok) return std::unexpected(fmt::format("invalid serial: {}", ok.error()));
  const std::string key(serial);
  bool known = false, on_ble = false;
  {
    // The two facts are copied out so that the keychain and file work below runs without the
    // registry lock.
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(key); it != ctx.registry->devices.end()) {
      known = true;
      on_ble = it->second.transport_kind == "ble";
    }
  }
  // A recorder last seen on another transport, or not known at all, leaves the BLE session and the
  // keychain alone.
  if (on_ble) {
    // The last-peripheral-id item goes first: the supervisor whose BLE loop this stop ends reads
    // it as soon as the loop returns, and must find it gone to park rather than reconnect.
    keychain_delete_last_peripheral_id(ctx);
    // Before the stop, for the same reason: the supervisor parks on it whichever road connected.
    ctx.ble->unpaired.store(true);
    end_ble_session(*ctx.ble);
    keychain_delete_bond(ctx, key);
    keychain_delete_bonded_serial(ctx, key);
  }
  // The cache is emptied for a recorder this app knows; an arbitrary text names no file of ours.
  bool cached = false;
  if (auto path = files_cache::cache_path(key); path) {
    std::error_code ec;
    // The error_code form does not throw; a file system error simply reads as no cache.
    cached = std::filesystem::exists(*path, ec);
  }
  if (known || cached) (void)files_cache::save(key, {});
  {
    std::lock_guard lock(ctx.registry->mutex);
    ctx.registry->devices.erase(key);
  }
  // Reached for an unknown key too, since erasing a missing entry does nothing: the call still
  // succeeds and announces not_paired and an empty listing.
  ctx.emit_status(key, K7DeviceState::not_paired);
  ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{key, {}});
  logging::info(kDaemonPairingTarget, "k7 unpair: complete", {{"serial", key}});
  return {};
}

}  // namespace k7::daemon
