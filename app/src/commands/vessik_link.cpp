/*
 * Carries the front end's device commands over a single BLE client kept in the state's client
 * slot. vessik_connect fills the slot and starts a background listener that passes device events
 * on to the app. Commands that talk to the device lock the slot, refuse if it is empty, and keep
 * it locked through their exchange, so two exchanges never interleave. vessik_disconnect empties
 * the slot, and so does vessik_sim_check when its exchange fails or hangs; a new connect is needed
 * after that. Failures travel back as text in std::expected.
 */
#include "commands/vessik_link.h"

#include <fmt/format.h>

#include "json/writer.h"
#include "log/log.h"
#include "q9lib/names.h"
#include "runtime/pool.h"
#include "text/text.h"

#include <future>

namespace commands::vessik {
namespace {

constexpr std::string_view kTarget = "quorvane::commands::vessik";
namespace ble = platform::ble;


}  // namespace

// Scans for a fixed window and then reads what the adapter has gathered. It does not touch the
// client slot, so it neither waits for a running exchange nor blocks one. A failed property read
// ends the whole scan with an error, while a peripheral without properties is just skipped.
std::expected<json::Value, std::string> vessik_scan_devices(VessikState& state) {
  logging::info(kTarget, "vessik_scan_devices: scan starting");
  auto adapter = q9lib::first_adapter(*state.central);
  if (!adapter) return std::unexpected(adapter.error());
  if (auto r = (*adapter)->start_scan({}); !r) return std::unexpected("scan: " + r.error().message);
  // Blocks the calling thread for the whole window, 8 s by default. Going through the state's
  // clock lets a test pass it without real waiting.
  state.clock->sleep_for(state.scan_window);
  auto peripherals = (*adapter)->peripherals();
  if (!peripherals) return std::unexpected("peripherals: " + peripherals.error().message);
  json::Array rows;
  for (const auto& p : *peripherals) {
    auto props = p->properties();
    if (!props) return std::unexpected("properties: " + props.error().message);
    if (!*props) continue;
    VessikDeviceEntry e;
    e.name = (*props)->local_name.value_or("unnamed");
    if (!q9lib::is_q9demo_name(e.name)) continue;
    e.device_id = p->id();
    e.rssi = (*props)->rssi;
    auto connected = p->is_connected();
    // An error while asking for the connection state counts as not connected, so one doubtful
    // device does not lose the list.
    e.connected = connected && *connected;
    rows.push_back(json::to_value(e));
  }
  logging::info(kTarget, "vessik_scan_devices: scan complete", {{"count", rows.size()}});
  return json::Value(std::move(rows));
}

// The order matters: stop the old listener, drop the old client, connect, subscribe, then start
// the new listener. The client slot stays locked while connecting, so other device commands wait
// for the outcome.
std::expected<void, std::string> vessik_connect(VessikState& state, const shell::AppHandle& app,
                                                std::optional<std::string> device_id) {
  logging::info(kTarget, "vessik_connect: opening q9 session", {{"requested_device_id", device_id.value_or("")}});
  // The lock is a temporary that ends with the initialiser, so the listener slot is already free
  // when abort runs.
  if (auto old = std::exchange(*state.listener.lock(), std::nullopt)) old->abort();
  std::optional<q9lib::EventChannel::Receiver> events;
  {
    auto slot = state.client.lock();
    // The slot gives up its old client before the attempt, so a failed connect leaves it empty and
    // not holding a stale link.
    slot->client.reset();
    // Stored before the attempt, so the choice outlives a failure: after a failed connect to
    // "id-1", a retry without an id goes to "id-1" again.
    if (device_id) slot->chosen_device_id = device_id;
    const std::optional<std::string> target = device_id ? device_id : slot->chosen_device_id;
    auto client = q9lib::Q9Client::connect(*state.central, target, *state.clock, state.connect_timing);
    if (!client) {
      logging::error(kTarget, "vessik_connect: connect failed",
                     {{"error", client.error()}, {"requested_device_id", device_id.value_or("")}});
      return std::unexpected(client.error());
    }
    // Subscribed before the client is put in the slot, so the receiver exists before any other
    // command can use the connection.
    events = (*client)->subscribe_events();
    slot->client = std::move(*client);
    logging::info(kTarget, "vessik_connect: connected ok");
  }
  auto listener = spawn_event_listener(app, std::move(*events));
  // An earlier connect's listener is let go, not aborted: it ends when its client's channel closes.
  *state.listener.lock() = std::move(listener);
  return {};
}

// Reports no failure to the caller: the slot is empty afterwards whatever the device answers. The
// chosen device id stays, so a later connect without an id goes back to the same device.
void vessik_disconnect(VessikState& state) {
  logging::info(kTarget, "vessik_disconnect: entered");
  if (auto old = std::exchange(*state.listener.lock(), std::nullopt)) old->abort();
  // Moves the client out under a lock that lasts for this statement only. The slow disconnect
  // below then runs without holding the slot, and a command arriving meanwhile finds it empty and
  // is refused.
  std::shared_ptr<q9lib::Q9Client> client = std::move(state.client.lock()->client);
  const bool had_client = client != nullptr;
  if (client) {
    (void)client->peripheral()->disconnect(ble::Limit{state.clock->now() + state.disconnect_limit, {}});
    client.reset();
  }
  logging::info(kTarget, "vessik_disconnect: disconnected", {{"had_client", had_client}});
}

void vessik_ping() { logging::info(kTarget, "vessik_ping: entered (Disconnect onClick instrumentation)"); }

std::expected<void, std::string> vessik_set_state(VessikState& state, json::Object object) {
  // Checked before locking, so a bad object is refused at once, without waiting for a running
  // exchange and even when no device is connected.
  auto clean = sanitize_vessik_state(std::move(object));
  if (!clean) return std::unexpected(clean.error());
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_set_state: not connected — call vessik_connect first"));
  return slot->client->set_vessik_state(std::move(*clean));
}

// Holds the slot from the hello to the acknowledgement, so no other command can slip between the
// two writes or during the wait of up to 4 s.
std::expected<std::string, std::string> vessik_debug_fire(VessikState& state) {
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_debug_fire: not connected"));
  auto& client = *slot->client;
  if (auto r = client.send_json(q9lib::hello_message()); !r) return std::unexpected(r.error());
  if (auto r = client.send_json(json::Object{{"cmd", "vessik_sim_fire"}}); !r) return std::unexpected(r.error());
  auto ack = client.wait_ack("vessik_sim_fire", std::chrono::seconds(4));
  if (!ack) return std::unexpected(ack.error());
  const json::Value* ok = ack->find("ok");
  // A missing "ok", one that is not a boolean, and false are all treated as a refusal.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return std::unexpected(std::string("vessik_sim_fire: no rec-*.opus on SD"));
  const json::Value* file = ack->find("file");
  // A confirmed fire without a usable file name still succeeds, with an empty string; callers must
  // allow for that.
  return file != nullptr && file->is_string() ? file->as_string() : std::string();
}

// Three outcomes: a file name when a recording is pending, nullopt when none is, and an error when
// the exchange failed. Each exchange error empties the client slot, so the next command reports
// not connected until a new connect.
std::expected<std::optional<std::string>, std::string> vessik_sim_check(VessikState& state) {
  logging::info(kTarget, "vessik_sim_check: entered");
  auto slot = state.client.lock();
  if (!slot->client) {
    logging::error(kTarget, "vessik_sim_check: not connected");
    return std::unexpected(std::string("vessik_sim_check: not connected"));
  }
  // The exchange runs on its own task so a write that never returns cannot hold the slot past
  // the limit; the client is then dropped, and the hung task finishes against a dead link.
  std::shared_ptr<q9lib::Q9Client> client = slot->client;
  auto exchange = runtime::async_pool().submit([client] {
    // The lambda owns its own shared_ptr, so the client stays alive for this task even after the
    // slot has dropped it.
    return client->request(json::Object{{"cmd", "vessik_sim_check"}}, "vessik_sim_check", std::chrono::seconds(4));
  });
  // By default the limit is 5 s, longer than the 4 s wait for the acknowledgement, so a device
  // that merely stays silent is normally reported by the request itself and this deadline catches
  // a stuck write.
  const auto deadline = state.clock->now() + state.sim_check_limit;
  // Polls in real 5 ms steps but measures the deadline on the state's clock, so a fake clock can
  // trigger the timeout quickly.
  while (exchange.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (state.clock->now() >= deadline) {
      logging::error(kTarget, "vessik_sim_check: BLE write hung > 5s — dropping client");
      slot->client.reset();
      return std::unexpected(std::string("vessik_sim_check: timed out (BLE peripheral unresponsive)"));
    }
  }
  auto ack = exchange.get();
  if (!ack) {
    logging::error(kTarget, "vessik_sim_check: failed — dropping client", {{"error", ack.error()}});
    slot->client.reset();
    return std::unexpected(ack.error());
  }
  const json::Value* pending = ack->find("pending");
  const json::Value* file = ack->find("file");
  // "pending" counts only together with a non-empty file name; a bare true is reported as nothing
  // pending.
  if (pending != nullptr && pending->is_bool() && pending->as_bool() && file != nullptr && file->is_string() &&
      !file->as_string().empty()) {
    logging::info(kTarget, "vessik_sim_check: pending=true", {{"file", file->as_string()}});
    return file->as_string();
  }
  logging::info(kTarget, "vessik_sim_check: pending=false");
  return std::nullopt;
}

q9lib::TaskHandle spawn_event_listener(const shell::AppHandle& app, q9lib::EventChannel::Receiver events) {
  std::stop_source stop;
  // The task owns copies of the app handle and the stop token, since it outlives this call. The
  // token shares its state with the source moved into the returned handle.
  runtime::async_pool().spawn([app, events = std::move(events), token = stop.get_token()]() mutable {
    auto rx = std::move(events);
    logging::info(kTarget, "vessik event listener: spawned");
    while (!token.stop_requested()) {
      // The short wait bounds how long a stop request goes unnoticed: the token is looked at again
      // after at most about 50 ms without events.
      auto got = rx.recv(std::chrono::milliseconds(50));
      if (std::holds_alternative<runtime::Closed>(got)) {
        logging::info(kTarget, "vessik event listener: pump closed, exiting");
        return;
      }
      if (auto* lag = std::get_if<runtime::Lagged>(&got)) {
        logging::warn(kTarget, "vessik event listener: broadcast lagged", {{"skipped", lag->missed}});
        // Skipped events are gone, but the receiver is still usable, so the listener carries on
        // with the next one.
        continue;
      }
      auto* message = std::get_if<json::Value>(&got);
      if (message == nullptr) continue;
      const json::Value* evt = message->find("evt");
      if (evt == nullptr || !evt->is_string() || evt->as_string() != "vessik_sim_pending") continue;
      const json::Value* f = message->find("file");
      // A missing or non-text name becomes an empty string and the event is still sent, so the
      // front end hears of it either way.
      const std::string file = f != nullptr && f->is_string() ? f->as_string() : std::string();
      logging::info(kTarget, "vessik event listener: sim_pending received from q9", {{"file", file}});
      app.emit_json("vessik://sim-pending", json::write(json::Value(json::Object{{"file", file}})));
    }
  });
  return q9lib::TaskHandle(std::move(stop));
}

std::expected<q9lib::DownloadedFile, std::string> download_to(VessikState& state, const shell::AppHandle& app,
                                                              const std::string& file,
                                                              const std::filesystem::path& downloads) {
  if (!q9lib::is_valid_remote_name(file)) return std::unexpected(std::string("invalid Q9 file name"));
  // The remote-name rule already keeps ".." and absolute names out; the containment check holds
  // even if that rule is ever loosened.
  const auto base = std::filesystem::weakly_canonical(downloads);
  // Resolves symlinks and ".." even though the file itself need not exist yet. Both paths must be
  // resolved the same way for the comparison below to mean anything.
  const auto destination = std::filesystem::weakly_canonical(downloads / file);
  // Compares whole path components, not characters: with base /d/in, the path /d/in-2/x fails at
  // "in-2", although the text /d/in is its prefix. A destination equal to the base is refused too,
  // as it names no file.
  const auto [end, _] = std::mismatch(base.begin(), base.end(), destination.begin(), destination.end());
  if (end != base.end() || destination == base)
    return std::unexpected(fmt::format("download destination {} leaves {}", destination.string(), base.string()));
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_run_sim: not connected"));
  // Holds references to the parameters, so it must not be used after this function returns. Only
  // incoming progress is forwarded, and an event without a name gets the requested one.
  const auto observer = [&app, &file](q9lib::Q9Event event) {
    const auto* p = std::get_if<q9lib::Q9Progress>(&event);
    if (p == nullptr || p->direction != "in") return;
    app.emit_json("vessik://download-progress",
                  json::write(json::Value(json::Object{
                      {"name", p->name.empty() ? file : p->name}, {"done", p->done}, {"total", p->total}, {"source", "q9"}})));
  };
  // The slot stays locked for the whole download, so other device commands queue until it ends.
  return slot->client->get_file(file, destination, observer, state.download_limits);
}

}  // namespace commands::vessik
