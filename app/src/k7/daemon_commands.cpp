/*
 * Carries out requests against one recorder, picked by serial: device information, deleting
 * recordings, its clock, and the skimlet commands. Apart from get_device_info, which handles its
 * links itself, a command passes the registry gate, prefers USB over BLE in choose_link, and then
 * runs its whole exchange inside on_link under that link's mutex. Functions taking a Context
 * report errors as strings, while those working directly on a client return K7Error. The registry
 * is shared state behind its own mutex, which may be taken while a link lock is held but not the
 * other way round. Fresh device info and file listings are stored there before being announced
 * through ctx.emit.
 */
#include "k7/daemon_commands.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "fs/fs.h"
#include "k7/daemon_sync.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace k7::daemon {

namespace {

constexpr std::string_view kDaemonCommandsTarget = "quorvane::k7::daemon";
using client::ClientBase;
using contract::K7Error;

// One text for both a closed registry gate and a link that vanished after the gate was passed, so
// callers can't tell these apart and don't need to.
std::string not_connected() { return "not_connected"; }

// The registry gate: an entry whose state is neither not_paired nor offline.
bool registry_connected(const Context& ctx, std::string_view serial) {
  // The lock ends with this function, so the answer is only a snapshot. Code that goes on to use a
  // link must check the link again under its own lock, as on_link does.
  std::lock_guard lock(ctx.registry->mutex);
  auto it = ctx.registry->devices.find(std::string(serial));
  return it != ctx.registry->devices.end() && is_connected(it->second.state);
}

// Runs `op` on the recorder's link with the link's lock held for the whole call: the USB session's
// client, or the BLE connection when it belongs to `serial`. None when that link is gone.
template <class F>
auto on_link(const Context& ctx, std::string_view serial, bool use_usb, F&& op)
    -> std::optional<decltype(op(std::declval<const ClientBase&>()))> {
  // The result has two layers: an empty optional means op never ran because the link was gone,
  // while a failure inside op comes back as op's own error value. Callers test the outer layer
  // first. Since op runs under the lock, it must not call on_link for the same link.
  if (use_usb) {
    auto slot = usb_session_for(*ctx.usb, serial);
    if (!slot) return std::nullopt;
    std::lock_guard lock(slot->mutex);
    if (!slot->client) return std::nullopt;
    return op(static_cast<const ClientBase&>(*slot->client));
  }
  auto& slot = *ctx.ble->session;
  std::lock_guard lock(slot.mutex);
  // One BLE connection at a time, and it may be another recorder's: never act on that one.
  if (!slot.client || slot.device_key != serial) return std::nullopt;
  return op(static_cast<const ClientBase&>(*slot.client));
}

// The link choice of the recorder commands: registry gate, then USB when a session exists.
std::expected<bool, std::string> choose_link(const Context& ctx, std::string_view serial) {
  // The bool inside the expected is the choice, true for USB and false for BLE, so callers must
  // test `!link` for an error and read `*link` for the link. False only says there is no USB
  // session; whether the BLE connection belongs to this serial is checked later, in on_link.
  if (!registry_connected(ctx, serial)) return std::unexpected(not_connected());
  return usb_session_once_open(ctx, serial) != nullptr;
}

// Returns a copy made under the lock. An unknown serial and a known one without stored info both
// give an empty optional.
std::optional<K7DeviceInfo> cached_info(const Context& ctx, std::string_view serial) {
  std::lock_guard lock(ctx.registry->mutex);
  auto it = ctx.registry->devices.find(std::string(serial));
  return it == ctx.registry->devices.end() ? std::nullopt : it->second.device_info;
}

// Updates an existing registry entry but never creates one. The event goes out in either case, and
// only after the registry lock is released, so an event handler can take that lock itself.
void store_info(const Context& ctx, std::string_view serial, const K7DeviceInfo& info) {
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end())
      it->second.device_info = info;
  }
  ctx.emit(contract::EVENT_DEVICE_INFO_CHANGED, info);
}

// Failures of the transport, where asking again may help. Other kinds, such as a protocol error,
// would likely repeat and are not retried by read_clock.
bool transient(const K7Error& e) {
  return e.kind() == K7Error::Kind::Timeout || e.kind() == K7Error::Kind::Io || e.kind() == K7Error::Kind::UsbError;
}

// Device time minus host time in seconds, so a positive result means the recorder is ahead: device
// 1003 against host 1000 gives 3. Empty when the device time can't be converted to an epoch value.
// The host clock is read here, so call this right after the reply arrives or the delay counts as
// drift.
std::optional<std::int64_t> drift_of(const K7DeviceTime& t, runtime::Clock& clock) {
  auto device = client::device_time_epoch_s(t);
  if (!device) return std::nullopt;
  return *device - client::host_epoch_s(clock.system_now());
}

}  // namespace

// ---- device information ----

std::expected<std::optional<K7DeviceInfo>, std::string> get_device_info(const Context& ctx, std::string_view serial) {
  // A recorder that is not connected is answered from the cache, and this is no error. It is also
  // the one path that can return success with an empty optional, namely when nothing was cached.
  if (!registry_connected(ctx, serial)) return cached_info(ctx, serial);
  if (auto slot = usb_session_once_open(ctx, serial)) {
    // Starts as an error so that a session whose client is gone takes the same route as a failed
    // query: the cached info first, and this error only if there is none.
    std::expected<K7DeviceInfo, K7Error> answer = std::unexpected(K7Error::not_connected());
    {
      // Held for the query alone; storing the info and emitting the event happen after the USB
      // link is free again.
      std::lock_guard lock(slot->mutex);
      if (slot->client) answer = slot->client->query_device_info();
    }
    if (answer) {
      store_info(ctx, serial, *answer);
      return std::optional<K7DeviceInfo>(*answer);
    }
    auto cached = cached_info(ctx, serial);
    logging::warn(kDaemonCommandsTarget, "get_device_info: live USB query failed; using cached device-info",
                  {{"serial", serial}, {"error", answer.error().display()}, {"cached", cached.has_value()}});
    if (cached) return cached;
    return std::unexpected(answer.error().display());
  }
  auto& slot = *ctx.ble->session;
  // Unlike the USB branch, this lock lasts until the function returns, so store_info and
  // cached_info take the registry mutex while it is held. Taking the two in the opposite order
  // elsewhere could deadlock.
  std::lock_guard lock(slot.mutex);
  if (!slot.client || slot.device_key != serial) return std::unexpected(not_connected());
  auto answer = slot.client->query_device_info();
  if (answer) {
    store_info(ctx, serial, *answer);
    return std::optional<K7DeviceInfo>(*answer);
  }
  // The cache stands in only for a query that failed on a matching connection. With no client, or
  // one for another recorder, the check above has already returned not_connected.
  if (auto cached = cached_info(ctx, serial)) return cached;
  return std::unexpected(answer.error().display());
}

std::expected<std::optional<K7DeviceInfo>, std::string> k7_get_device_info(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_get_device_info: invoked", {{"serial", serial}});
  return get_device_info(ctx, serial);
}

// ---- deleting recordings ----

std::expected<void, std::string> delete_files(const Context& ctx, std::string_view serial,
                                              const std::vector<std::string>& file_names) {
  logging::info(kDaemonCommandsTarget, "k7_delete_files: invoked", {{"serial", serial}, {"count", file_names.size()}});
  auto link = choose_link(ctx, serial);
  if (!link) return std::unexpected(link.error());
  const bool use_usb = *link;
  const char* ok_line = use_usb ? "k7 delete_files: W_FILEDEL ok (usb)" : "k7 delete_files: W_FILEDEL ok (ble)";

  using Outcome = std::expected<std::vector<contract::K7FileEntry>, std::string>;
  // Listing, checking, deleting and listing again share one hold of the link lock, so no other
  // user of on_link can change the recorder's files between the check and the deletes. An empty
  // request deletes nothing but still refreshes the listing.
  auto outcome = on_link(ctx, serial, use_usb, [&](const ClientBase& c) -> Outcome {
    // What the recorder holds now decides what may be deleted: a stale or made-up name, or one
    // that is not a plain file name, refuses the whole request before anything is touched.
    auto current = c.list_files_all_inner();
    if (!current) return std::unexpected("list_files_all before delete failed: " + current.error().display());
    std::set<std::string, std::less<>> listed;
    for (const auto& f : *current) listed.insert(f.file_name);
    for (const auto& name : file_names) {
      if (auto ok = fs::check_component(name); !ok)
        return std::unexpected(fmt::format("delete failed for '{}': {}", name, ok.error()));
      if (!listed.contains(name))
        return std::unexpected(fmt::format("delete failed for '{}': not in the recorder's listing", name));
    }
    // Names are sent one by one and the first failure ends the request. With a, b and c, a
    // rejection of b leaves a deleted and c untouched, and the code below that replaces the stored
    // listing is not reached.
    for (const auto& name : file_names) {
      auto reply = c.send_command(c.request(contract::opcode::W_FILEDEL, std::vector<std::uint8_t>(name.begin(), name.end())));
      if (!reply) return std::unexpected(fmt::format("delete failed for '{}': {}", name, reply.error().display()));
      // A reply without payload counts as ack 1, a rejection, so a delete is accepted only on an
      // explicit 0.
      const std::uint8_t ack = reply->payload.empty() ? 1 : reply->payload[0];
      if (ack != 0)
        return std::unexpected(fmt::format(
            "delete failed for '{}': {}", name,
            K7Error::protocol(fmt::format("W_FILEDEL rejected for '{}': ack={} (1=bad input, 2=fs error)", name, ack))
                .display()));
      logging::info(kDaemonCommandsTarget, ok_line, {{"serial", serial}, {"file_name", name}});
    }
    // The new listing is read back from the recorder rather than worked out by removing names from
    // the old one, so the registry receives what the device really holds.
    auto fresh = c.list_files_all_inner();
    if (!fresh) return std::unexpected("list_files_all after delete failed: " + fresh.error().display());
    return std::move(*fresh);
  });
  // The outer test covers a link lost between choose_link and on_link; the next one covers errors
  // from the exchange itself.
  if (!outcome) return std::unexpected(not_connected());
  if (!*outcome) return std::unexpected(outcome->error());

  std::optional<std::vector<contract::K7FileEntry>> copy;
  {
    std::lock_guard lock(ctx.registry->mutex);
    if (auto it = ctx.registry->devices.find(std::string(serial)); it != ctx.registry->devices.end()) {
      it->second.files = std::move(**outcome);
      // Runs on the stored list before it is copied, so the registry and the event carry the same
      // annotations. If the serial has left the registry, copy stays empty and no event is sent,
      // yet the delete still counts as successful.
      annotate_synced(it->second.files, serial);
      copy = it->second.files;
    }
  }
  if (copy) ctx.emit(contract::EVENT_FILES_CHANGED, contract::K7FilesListing{std::string(serial), std::move(*copy)});
  return {};
}

// ---- clock ----

std::expected<ClockReading, K7Error> read_clock(const ClientBase& client, runtime::Clock& clock) {
  using namespace std::chrono_literals;
  constexpr int kMax = 3;
  // Indexed by attempt - 1: the second attempt waits 150 ms and the third 300 ms. The first entry
  // only keeps the index aligned, because attempt 1 skips the sleep. The array needs at least kMax
  // entries.
  const std::chrono::milliseconds pauses[] = {0ms, 150ms, 300ms};
  std::optional<K7Error> last;
  for (int attempt = 1; attempt <= kMax; ++attempt) {
    if (attempt > 1) clock.sleep_for(pauses[attempt - 1]);
    auto t = client.query_time();
    if (!t) {
      if (!transient(t.error())) return std::unexpected(t.error());
      logging::warn(kDaemonCommandsTarget, "read_clock: transient R_TIME failure, retrying",
                    {{"attempt", attempt}, {"max", kMax}, {"error", t.error().display()}});
      last = t.error();
      continue;
    }
    auto drift = drift_of(*t, clock);
    // A reply that arrives but holds an impossible time is final; only transient transport errors
    // lead to another attempt.
    if (!drift) return std::unexpected(K7Error::protocol(fmt::format("device returned a non-calendar time: {}", t->display())));
    if (attempt > 1) logging::info(kDaemonCommandsTarget, "read_clock: recovered after retry", {{"attempt", attempt}});
    return ClockReading{*t, *drift};
  }
  // Reached only after all attempts failed with transient errors. Each of those set `last`, so the
  // dereference is valid as long as kMax is at least 1.
  return std::unexpected(*last);
}

std::expected<ClockSetResult, K7Error> sync_time_from_host(const ClientBase& client, runtime::Clock& clock) {
  // Only for reporting. It stays empty when the first read fails or returns a non-calendar time,
  // and neither stops the sync, since a recorder with a broken clock is one that needs setting.
  std::optional<std::int64_t> before;
  if (auto pre = client.query_time(); !pre)
    logging::warn(kDaemonCommandsTarget, "sync_time: R_TIME pre-read failed (continuing with sync)", {{"error", pre.error().display()}});
  else
    before = drift_of(*pre, clock);

  // Adding half a second before the fraction is dropped rounds to the nearest second: 10.7 s
  // becomes 11.2 and is sent as 11, while 10.3 becomes 10.8 and is sent as 10. This keeps the
  // rounding error to about half a second.
  const auto target = clock.system_now() + std::chrono::milliseconds(500);
  const std::time_t tt = std::chrono::system_clock::to_time_t(target);
  std::tm local{};
  localtime_r(&tt, &local);
  // The recorder is given local wall-clock time, without a zone. struct tm counts years from 1900
  // and months from 0, hence the offsets, and allows second 60 for a leap second, which is lowered
  // to 59.
  const K7DeviceTime want{static_cast<std::uint16_t>(local.tm_year + 1900), static_cast<std::uint8_t>(local.tm_mon + 1),
                          static_cast<std::uint8_t>(local.tm_mday),         static_cast<std::uint8_t>(local.tm_hour),
                          static_cast<std::uint8_t>(local.tm_min),          static_cast<std::uint8_t>(std::min(local.tm_sec, 59))};
  auto payload = client::build_w_time_payload(want);
  if (!payload) return std::unexpected(payload.error());
  auto reply = client.send_command(client.request(contract::opcode::W_TIME, {payload->begin(), payload->end()}));
  if (!reply) return std::unexpected(reply.error());
  // As with deletes, a missing ack byte is treated as a rejection.
  const std::uint8_t ack = reply->payload.empty() ? 1 : reply->payload[0];
  if (ack != 0) return std::unexpected(K7Error::protocol(fmt::format("W_TIME rejected: ack={} (RTC write failed or bad payload)", ack)));

  // An accepting ack is not enough: the time is read again and must lie within 5 seconds of the
  // host, limits included, so a drift of 5 passes and 6 fails. An error from here on means the
  // write was acknowledged but could not be confirmed, so the recorder's clock may have changed.
  auto back = client.query_time();
  if (!back) return std::unexpected(K7Error::protocol(fmt::format("time set but read-back failed: {}", back.error().display())));
  auto after = drift_of(*back, clock);
  if (!after)
    return std::unexpected(K7Error::protocol(fmt::format("device returned a non-calendar time after sync: {}", back->display())));
  if (*after > 5 || *after < -5)
    return std::unexpected(K7Error::protocol(fmt::format("device clock still {}s off after sync (read back {})", *after, back->display())));
  return ClockSetResult{*back, before, *after};
}

std::expected<K7Clock, std::string> k7_get_time(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_get_time: invoked", {{"serial", serial}});
  auto link = choose_link(ctx, serial);
  if (!link) return std::unexpected(link.error());
  // The link lock is held across read_clock's retries and pauses, so other commands on this link
  // wait until it finishes.
  auto r = on_link(ctx, serial, *link, [&](const ClientBase& c) { return read_clock(c, ctx.clock()); });
  if (!r) return std::unexpected(not_connected());
  if (!*r) return std::unexpected("clock read failed: " + r->error().display());
  return K7Clock{std::string(serial), (*r)->time.display(), (*r)->drift_s};
}

std::expected<K7ClockSync, std::string> sync_time(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_sync_time: invoked", {{"serial", serial}});
  auto link = choose_link(ctx, serial);
  if (!link) return std::unexpected(link.error());
  auto r = on_link(ctx, serial, *link, [&](const ClientBase& c) { return sync_time_from_host(c, ctx.clock()); });
  if (!r) return std::unexpected(not_connected());
  if (!*r) return std::unexpected("time sync failed: " + r->error().display());
  K7ClockSync out{std::string(serial), (*r)->time.display(), (*r)->drift_before_s, (*r)->drift_after_s};
  logging::info(kDaemonCommandsTarget, fmt::format("k7 sync_time: verified ({})", *link ? "usb" : "ble"),
                {{"serial", serial},
                 {"device_time", out.device_time},
                 {"drift_before_s", out.drift_before_s ? fmt::format("{}", *out.drift_before_s) : std::string("none")},
                 {"drift_after_s", out.drift_after_s}});
  return out;
}

// ---- skimlet ----

namespace {

// The skimlet family: link choice, optional MAC, one exchange, the member's failure prefix.
template <class F>
auto skimlet_call(const Context& ctx, std::string_view serial, std::string_view member, F&& op)
    -> std::expected<typename decltype(op(std::declval<const ClientBase&>(), false))::value_type, std::string> {
  // op returns expected<T, K7Error>, and T becomes this function's value type. Its bool argument
  // tells op which link was chosen. Errors get the member name in front, as in "skimlet_scan
  // failed: ...", except for a missing link, which stays the plain not_connected text.
  auto link = choose_link(ctx, serial);
  if (!link) return std::unexpected(link.error());
  const bool use_usb = *link;
  auto r = on_link(ctx, serial, use_usb, [&](const ClientBase& c) { return op(c, use_usb); });
  if (!r) return std::unexpected(not_connected());
  if (!*r) return std::unexpected(fmt::format("{} failed: {}", member, r->error().display()));
  return std::move(**r);
}

// Passes the first payload byte on as a value, with 1 for an empty payload. A nonzero status is
// therefore not an error here, unlike the acks in delete_files and sync_time_from_host; callers
// must look at the code themselves.
std::expected<std::uint8_t, K7Error> status_of(const std::expected<contract::K7WireMessage, K7Error>& reply) {
  if (!reply) return std::unexpected(reply.error());
  return reply->payload.empty() ? std::uint8_t{1} : reply->payload[0];
}

std::expected<std::uint8_t, std::string> mac_status(const Context& ctx, std::string_view serial, std::string_view mac,
                                                    std::string_view command, std::string_view member,
                                                    std::uint8_t byte, bool unbond) {
  logging::info(kDaemonCommandsTarget, fmt::format("{}: invoked", command), {{"serial", serial}, {"mac", mac}});
  // The link first: a recorder that is not connected answers not_connected, whatever the MAC.
  if (!registry_connected(ctx, serial)) return std::unexpected(not_connected());
  auto bytes = client::parse_mac(mac);
  if (!bytes) return std::unexpected(bytes.error());
  auto r = skimlet_call(ctx, serial, member, [&](const ClientBase& c, bool) {
    // `unbond` selects the operation and `byte` is its argument, so the same 0x01 disconnects
    // through one call and forgets through the other.
    return unbond ? c.skimlet_unbond(byte, *bytes) : c.skimlet_set_connection(byte, *bytes);
  });
  if (r) logging::info(kDaemonCommandsTarget, fmt::format("{}: done", member), {{"serial", serial}, {"mac", mac}, {"code", *r}});
  return r;
}

std::expected<std::vector<SkimletDevice>, std::string> device_list(const Context& ctx, std::string_view serial, bool poll) {
  const std::string_view member = poll ? "skimlet_poll" : "skimlet_paired";
  logging::info(kDaemonCommandsTarget, poll ? "k7_skimlet_poll: invoked" : "k7_skimlet_paired: invoked", {{"serial", serial}});
  // `poll` picks the opcode, the dump label and the parser mode together. These must stay in step,
  // or a reply would be parsed in the mode meant for the other command.
  auto r = skimlet_call(ctx, serial, member, [&](const ClientBase& c, bool) -> std::expected<std::vector<SkimletDevice>, K7Error> {
    auto reply = c.send_command(c.request(poll ? contract::opcode::SKIMLET_POLL : contract::opcode::SKIMLET_PAIRED));
    if (!reply) return std::unexpected(reply.error());
    client::skimlet_debug_dump(poll ? "poll_resp" : "paired_resp", reply->payload);
    return client::parse_device_list(reply->payload, poll);
  });
  if (r) logging::info(kDaemonCommandsTarget, fmt::format("{}: done", member), {{"serial", serial}, {"count", r->size()}});
  return r;
}

}  // namespace

std::expected<SkimletInfo, std::string> skimlet_info(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_skimlet_info: invoked", {{"serial", serial}});
  auto r = skimlet_call(ctx, serial, "skimlet_info", [](const ClientBase& c, bool) -> std::expected<SkimletInfo, K7Error> {
    auto reply = c.send_command(c.request(contract::opcode::SKIMLET_INFO));
    if (!reply) return std::unexpected(reply.error());
    client::skimlet_debug_dump("info_resp", reply->payload);
    return client::parse_skimlet_connected(reply->payload);
  });
  if (r) logging::info(kDaemonCommandsTarget, "skimlet_info: done", {{"serial", serial}, {"connected", r->connected}});
  return r;
}

std::expected<std::uint8_t, std::string> skimlet_scan(const Context& ctx, std::string_view serial,
                                                      std::optional<std::uint8_t> count) {
  logging::info(kDaemonCommandsTarget, "k7_skimlet_scan: invoked", {{"serial", serial}});
  // With no count the length is 10; a given count is limited to 1 through 20, so 0 becomes 1, 7
  // stays 7 and 50 becomes 20.
  const std::uint8_t length = count ? std::clamp<std::uint8_t>(*count, 1, 20) : std::uint8_t{10};
  bool usb = false;
  auto r = skimlet_call(ctx, serial, "skimlet_scan", [&](const ClientBase& c, bool use_usb) -> std::expected<std::uint8_t, K7Error> {
    // Carries the link choice out of the callback for the log line below. That line runs only on
    // success, when the callback has certainly run, so the initial false is never logged by
    // mistake.
    usb = use_usb;
    auto reply = c.send_command(c.request(contract::opcode::SKIMLET_SCAN, {0x01, length}));
    if (!reply) return std::unexpected(reply.error());
    client::skimlet_debug_dump("scan_resp", reply->payload);
    return status_of(reply);
  });
  if (r) logging::info(kDaemonCommandsTarget, "skimlet_scan: done", {{"serial", serial}, {"code", *r}, {"use_usb", usb}});
  return r;
}

std::expected<std::uint8_t, std::string> skimlet_stop_scan(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_skimlet_stop_scan: invoked", {{"serial", serial}});
  auto r = skimlet_call(ctx, serial, "skimlet_stop_scan", [](const ClientBase& c, bool) {
    // Starting and stopping share one opcode: the first byte is 0x01 to start and 0x00 to stop,
    // and a stop sends 0 for the length.
    return status_of(c.send_command(c.request(contract::opcode::SKIMLET_SCAN, {0x00, 0x00})));
  });
  if (r) logging::info(kDaemonCommandsTarget, "skimlet_stop_scan: done", {{"serial", serial}, {"code", *r}});
  return r;
}

std::expected<std::vector<SkimletDevice>, std::string> skimlet_poll(const Context& ctx, std::string_view serial) {
  return device_list(ctx, serial, true);
}

std::expected<std::vector<SkimletDevice>, std::string> skimlet_paired(const Context& ctx, std::string_view serial) {
  return device_list(ctx, serial, false);
}

std::expected<std::uint8_t, std::string> skimlet_connect(const Context& ctx, std::string_view serial, std::string_view mac) {
  return mac_status(ctx, serial, mac, "k7_skimlet_connect", "skimlet_connect", 0x00, false);
}

std::expected<std::uint8_t, std::string> skimlet_disconnect(const Context& ctx, std::string_view serial,
                                                            std::string_view mac) {
  return mac_status(ctx, serial, mac, "k7_skimlet_disconnect", "skimlet_disconnect", 0x01, false);
}

std::expected<std::uint8_t, std::string> skimlet_forget(const Context& ctx, std::string_view serial, std::string_view mac) {
  return mac_status(ctx, serial, mac, "k7_skimlet_forget", "skimlet_forget", 0x01, true);
}

std::expected<std::uint8_t, std::string> skimlet_clear(const Context& ctx, std::string_view serial) {
  logging::info(kDaemonCommandsTarget, "k7_skimlet_clear: invoked", {{"serial", serial}});
  // Uses the same unbond call as skimlet_forget, but with 0x00 and no MAC instead of 0x01 and an
  // address. With no MAC to parse, it goes straight through skimlet_call.
  auto r = skimlet_call(ctx, serial, "skimlet_clear", [](const ClientBase& c, bool) { return c.skimlet_unbond(0x00, std::nullopt); });
  if (r) logging::info(kDaemonCommandsTarget, "skimlet_clear: done", {{"serial", serial}, {"code", *r}});
  return r;
}

}  // namespace k7::daemon
