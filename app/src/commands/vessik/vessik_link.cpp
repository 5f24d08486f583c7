/*
 * Finds, connects and drives the Q9 over BLE and brings its recordings in as meetings. The
 * commands meet in VessikState: vessik_connect fills the client slot, and a device command locks
 * that slot for its whole exchange, so exchanges run one after another and fail with an error
 * while the slot is empty. A connect also starts a pool task that turns the device's
 * pending-recording events into front-end events. vessik_run_sim takes a file name, gets the audio
 * from the local mirror or through download_to, and hands it to the importer. The sim check and
 * the upcoming-events push run on a pool task under a time limit; when that passes, the client is
 * dropped and a new connect is needed. Since the slot admits one holder at a time, a helper that
 * locks it itself must be called with it free.
 */
#include "commands/vessik/vessik_link.h"

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/vessik/vessik_push.h"
#include "commands/library/todos.h"
#include "fs/fs.h"
#include "json/strings.h"
#include "json/writer.h"
#include "log/log.h"
#include "q9lib/names.h"
#include "runtime/pool.h"
#include "text/text.h"

#include <future>

namespace commands::vessik {
namespace {

constexpr std::string_view kVessikLinkTarget = "quorvane::commands::vessik";
namespace ble = platform::ble;


}  // namespace

// Works on the adapter directly and never takes the client slot, so a scan can run beside a device
// command. An adapter, scan or properties error ends the whole scan; rows gathered so far are not
// returned.
std::expected<json::Value, std::string> vessik_scan_devices(VessikState& state) {
  logging::info(kVessikLinkTarget, "vessik_scan_devices: scan starting");
  auto adapter = q9lib::first_adapter(*state.central);
  if (!adapter) return std::unexpected(adapter.error());
  if (auto r = (*adapter)->start_scan({}); !r) return std::unexpected("scan: " + r.error().message);
  // The list is read after the window has passed, so devices get that long to be heard. The wait
  // uses the state's clock, which lets tests run it on a fake one.
  state.clock->sleep_for(state.scan_window);
  auto peripherals = (*adapter)->peripherals();
  if (!peripherals) return std::unexpected("peripherals: " + peripherals.error().message);
  json::Array rows;
  for (const auto& p : *peripherals) {
    auto props = p->properties();
    if (!props) return std::unexpected("properties: " + props.error().message);
    // A peripheral without properties yet is left out rather than treated as an error.
    if (!*props) continue;
    VessikDeviceEntry e;
    e.name = (*props)->local_name.value_or("unnamed");
    // The name test comes before the connection query, so other devices in range are not asked
    // anything further. A device without a name carries "unnamed" here and is dropped by the same
    // test.
    if (!q9lib::is_q9demo_name(e.name)) continue;
    e.device_id = p->id();
    e.rssi = (*props)->rssi;
    auto connected = p->is_connected();
    // A failed connection query counts as not connected; unlike a properties error it does not end
    // the scan.
    e.connected = connected && *connected;
    rows.push_back(json::to_value(e));
  }
  logging::info(kVessikLinkTarget, "vessik_scan_devices: scan complete", {{"count", rows.size()}});
  return json::Value(std::move(rows));
}

// Replaces whatever connection exists: stop the old listener, drop the old client, connect, then
// start a listener on the new client's events. The client slot is held from the drop to the new
// client's arrival, so other device commands wait and then see either the new client or none.
std::expected<void, std::string> vessik_connect(VessikState& state, const shell::AppHandle& app,
                                                std::optional<std::string> device_id) {
  logging::info(kVessikLinkTarget, "vessik_connect: opening q9 session", {{"requested_device_id", device_id.value_or("")}});
  // The handle is taken out under the listener lock, and that lock is released at the end of the
  // initializer, so abort runs without it. The slot is left empty, which makes a second abort of
  // the same task impossible from here.
  if (auto old = std::exchange(*state.listener.lock(), std::nullopt)) old->abort();
  std::optional<q9lib::EventChannel::Receiver> events;
  {
    auto slot = state.client.lock();
    // Dropped before the attempt, so a failed connect leaves the slot empty instead of holding the
    // earlier link.
    slot->client.reset();
    // An id in the call wins over the remembered one. With "id-b" remembered, a call without an id
    // targets "id-b"; with neither, the target is empty and the choice is left to
    // Q9Client::connect.
    const std::optional<std::string> target = device_id ? device_id : slot->chosen_device_id;
    auto client = q9lib::Q9Client::connect(*state.central, target, *state.clock, state.connect_timing);
    if (!client) {
      logging::error(kVessikLinkTarget, "vessik_connect: connect failed",
                     {{"error", client.error()}, {"requested_device_id", device_id.value_or("")}});
      // An id that led nowhere is not remembered: later connects without one must not be held to it.
      return std::unexpected(client.error());
    }
    // Reached only after success. A connect without an id leaves the remembered one as it was and
    // does not pin the device it found.
    if (device_id) slot->chosen_device_id = device_id;
    // Subscribed while the slot is still held, so no other command can use the new client before
    // the event channel has its receiver.
    events = (*client)->subscribe_events();
    slot->client = std::move(*client);
    logging::info(kVessikLinkTarget, "vessik_connect: connected ok");
  }
  // The optional is filled on every path that gets here, because a failed connect has already
  // returned. The client slot is free again by now.
  auto listener = spawn_event_listener(app, std::move(*events));
  // An earlier connect's listener is let go, not aborted: it ends when its client's channel closes.
  *state.listener.lock() = std::move(listener);
  // Pushes queued while no device was connected, now that one is (the slot is free again, so
  // other commands may run between the entries).
  replay_offline_journal(state);
  return {};
}

// Stops the listener, empties the slot and then closes the link. Calling it with nothing connected
// is harmless: the remembered id is cleared and had_client is logged as false.
void vessik_disconnect(VessikState& state) {
  logging::info(kVessikLinkTarget, "vessik_disconnect: entered");
  if (auto old = std::exchange(*state.listener.lock(), std::nullopt)) old->abort();
  std::shared_ptr<q9lib::Q9Client> client;
  {
    // The client is moved out under the lock and disconnected after it, so a slow disconnect,
    // bounded by disconnect_limit, does not keep other commands waiting for the slot; they find it
    // empty at once.
    auto slot = state.client.lock();
    client = std::move(slot->client);
    slot->chosen_device_id.reset();  // the user let the device go: the next connect may pick any Q9
  }
  const bool had_client = client != nullptr;
  if (client) {
    (void)client->peripheral()->disconnect(ble::Limit{state.clock->now() + state.disconnect_limit, {}});
    // Gives up this function's share. An exchange abandoned at its time limit may still hold its
    // own, and the client lives until that one is gone too.
    client.reset();
  }
  logging::info(kVessikLinkTarget, "vessik_disconnect: disconnected", {{"had_client", had_client}});
}

void vessik_ping() { logging::info(kVessikLinkTarget, "vessik_ping: entered (Disconnect onClick instrumentation)"); }

// The state is checked and cleaned before the lock, so a bad one is refused without waiting for a
// running exchange, and with the same message whether or not a device is connected.
std::expected<void, std::string> vessik_set_state(VessikState& state, json::Object object) {
  auto clean = sanitize_vessik_state(std::move(object));
  if (!clean) return std::unexpected(clean.error());
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_set_state: not connected — call vessik_connect first"));
  return slot->client->set_vessik_state(std::move(*clean));
}

// Asks the device to act as if a recording had just been made and returns the file name it
// reports. Hello, command and ack wait share one hold of the slot, so no other exchange can come
// between them. Failures here leave the client in place, unlike in vessik_sim_check.
std::expected<std::string, std::string> vessik_debug_fire(VessikState& state) {
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_debug_fire: not connected"));
  auto& client = *slot->client;
  if (auto r = client.send_json(q9lib::hello_message()); !r) return std::unexpected(r.error());
  if (auto r = client.send_json(json::Object{{"cmd", "vessik_sim_fire"}}); !r) return std::unexpected(r.error());
  auto ack = client.wait_ack("vessik_sim_fire", std::chrono::seconds(4));
  if (!ack) return std::unexpected(ack.error());
  const json::Value* ok = ack->find("ok");
  // A missing "ok", or one that is not a boolean, counts as a refusal: {"ok":"yes"} fails just as
  // {"ok":false} would.
  if (ok == nullptr || !ok->is_bool() || !ok->as_bool()) return std::unexpected(std::string("vessik_sim_fire: no rec-*.opus on SD"));
  const json::Value* file = ack->find("file");
  // An accepted fire without a usable "file" is still a success, reported as an empty name.
  return file != nullptr && file->is_string() ? file->as_string() : std::string();
}

// Asks whether a recording is waiting: its file name if so, nullopt if not. Any failure of the
// exchange, a refusal by the device included, empties the client slot, so the caller has to
// connect again.
std::expected<std::optional<std::string>, std::string> vessik_sim_check(VessikState& state) {
  logging::info(kVessikLinkTarget, "vessik_sim_check: entered");
  auto slot = state.client.lock();
  if (!slot->client) {
    logging::error(kVessikLinkTarget, "vessik_sim_check: not connected");
    return std::unexpected(std::string("vessik_sim_check: not connected"));
  }
  // The exchange runs on its own task so a write that never returns cannot hold the slot past
  // the limit; the client is then dropped, and the hung task finishes against a dead link.
  std::shared_ptr<q9lib::Q9Client> client = slot->client;
  // The task captures its own shared pointer, which keeps the client alive after the slot lets go
  // of it. The request's own ack limit of 4 seconds lies below the default sim_check_limit of 5,
  // so a device that is merely silent is reported by the ack wait, and the outer limit is left for
  // a call that does not return.
  auto exchange = runtime::async_pool().submit([client] {
    return client->request(json::Object{{"cmd", "vessik_sim_check"}}, "vessik_sim_check", std::chrono::seconds(4));
  });
  const auto deadline = state.clock->now() + state.sim_check_limit;
  // Each wait lasts at most 5 ms of real time, while the deadline is read from the state's clock.
  // Waiting on the future for the full limit would ignore a fake clock.
  while (exchange.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
    if (state.clock->now() >= deadline) {
      logging::error(kVessikLinkTarget, "vessik_sim_check: BLE write hung > 5s — dropping client");
      slot->client.reset();
      return std::unexpected(std::string("vessik_sim_check: timed out (BLE peripheral unresponsive)"));
    }
  }
  // The future is ready here, so this does not block.
  auto ack = exchange.get();
  if (!ack) {
    logging::error(kVessikLinkTarget, "vessik_sim_check: failed — dropping client", {{"error", ack.error()}});
    slot->client.reset();
    return std::unexpected(ack.error());
  }
  const json::Value* pending = ack->find("pending");
  const json::Value* file = ack->find("file");
  // All parts must agree: a true boolean "pending" and a non-empty string "file". An answer of
  // {"pending":true} without a name is reported as nothing pending.
  if (pending != nullptr && pending->is_bool() && pending->as_bool() && file != nullptr && file->is_string() &&
      !file->as_string().empty()) {
    logging::info(kVessikLinkTarget, "vessik_sim_check: pending=true", {{"file", file->as_string()}});
    return file->as_string();
  }
  logging::info(kVessikLinkTarget, "vessik_sim_check: pending=false");
  return std::nullopt;
}

// Starts the task and returns at once; the returned handle owns the stop source whose token the
// task watches. The app handle is captured by value, so the task does not depend on the caller's
// reference.
q9lib::TaskHandle spawn_event_listener(const shell::AppHandle& app, q9lib::EventChannel::Receiver events) {
  std::stop_source stop;
  // The lambda is mutable because the receiver is moved out of its capture below.
  runtime::async_pool().spawn([app, events = std::move(events), token = stop.get_token()]() mutable {
    auto rx = std::move(events);
    logging::info(kVessikLinkTarget, "vessik event listener: spawned");
    while (!token.stop_requested()) {
      // The short receive limit is what makes an abort work on a quiet channel: the loop gets back
      // to the stop token after about 50 ms even if no event comes.
      auto got = rx.recv(std::chrono::milliseconds(50));
      if (std::holds_alternative<runtime::Closed>(got)) {
        logging::info(kVessikLinkTarget, "vessik event listener: pump closed, exiting");
        return;
      }
      // Falling behind loses events but not the channel, so the loop logs how many were missed and
      // goes on with the next one.
      if (auto* lag = std::get_if<runtime::Lagged>(&got)) {
        logging::warn(kVessikLinkTarget, "vessik event listener: broadcast lagged", {{"skipped", lag->missed}});
        continue;
      }
      auto* message = std::get_if<json::Value>(&got);
      // A receive that brought no message ends up here, and the loop goes back to check the token.
      if (message == nullptr) continue;
      const json::Value* evt = message->find("evt");
      if (evt == nullptr || !evt->is_string() || evt->as_string() != "vessik_sim_pending") continue;
      const json::Value* f = message->find("file");
      // An announcement without a string "file" is still passed on, with an empty name.
      const std::string file = f != nullptr && f->is_string() ? f->as_string() : std::string();
      logging::info(kVessikLinkTarget, "vessik event listener: sim_pending received from q9", {{"file", file}});
      app.emit_json("vessik://sim-pending", json::write(json::Value(json::Object{{"file", file}})));
    }
  });
  return q9lib::TaskHandle(std::move(stop));
}

// Checks the name, then the destination, and only then locks the slot, so a refused name costs the
// device nothing. The slot stays held until get_file returns, which makes other device commands
// wait for the whole download.
std::expected<q9lib::DownloadedFile, std::string> download_to(VessikState& state, const shell::AppHandle& app,
                                                              const std::string& file,
                                                              const std::filesystem::path& downloads) {
  if (!q9lib::is_valid_remote_name(file)) return std::unexpected(std::string("invalid Q9 file name"));
  // The remote-name rule already keeps ".." and absolute names out; the containment check holds
  // even if that rule is ever loosened.
  const auto base = std::filesystem::weakly_canonical(downloads);
  // weakly_canonical resolves links in the part of the path that exists and accepts a tail that
  // does not, which suits a file still to be downloaded.
  const auto destination = std::filesystem::weakly_canonical(downloads / file);
  // Compares path components, not characters. With base /c/dl, the destination /c/dl/a.opus uses
  // up the whole base and passes, while /c/dl-old/a.opus differs at the second name although its
  // text starts the same.
  const auto [end, _] = std::mismatch(base.begin(), base.end(), destination.begin(), destination.end());
  if (end != base.end() || destination == base)
    return std::unexpected(fmt::format("download destination {} leaves {}", destination.string(), base.string()));
  auto slot = state.client.lock();
  // vessik_run_sim compares against this exact text to pass it on without a prefix, so the two
  // must change together.
  if (!slot->client) return std::unexpected(std::string("vessik_run_sim: not connected"));
  const auto observer = [&app, &file](q9lib::Q9Event event) {
    const auto* p = std::get_if<q9lib::Q9Progress>(&event);
    // Progress of other transfers and other kinds of event are left out; the front end sees
    // incoming bytes only.
    if (p == nullptr || p->direction != "in") return;
    app.emit_json("vessik://download-progress",
                  json::write(json::Value(json::Object{
                      {"name", p->name.empty() ? file : p->name}, {"done", p->done}, {"total", p->total}, {"source", "q9"}})));
  };
  return slot->client->get_file(file, destination, observer, state.download_limits);
}

}  // namespace commands::vessik

namespace commands::vessik {

std::expected<VessikIngestOutcome, std::string> vessik_run_sim(VessikState& state, const shell::AppHandle& app,
                                                               const std::string& file) {
  namespace fsys = std::filesystem;
  // Tested before the name is joined to any path, because the mirror lookup below uses it without
  // going through download_to.
  if (!q9lib::is_valid_remote_name(file))
    return std::unexpected(fmt::format("vessik_run_sim: invalid filename {}", text::quote_debug(file)));
  auto caches = vessik_caches_dir();
  if (!caches) return std::unexpected(caches.error());
  const fsys::path downloads = *caches / "q9-downloads";
  std::error_code ec;
  // A folder that already exists is not an error, so repeated runs pass.
  fsys::create_directories(downloads, ec);
  if (ec) return std::unexpected(fmt::format("create dl dir {}: {}", downloads.string(), ec.message()));
  const fsys::path save_path = downloads / file;

  // The device's state is only shown: a refused or unanswered push never stops the flow.
  const auto show_sync = [&state](int pct) {
    // The lock ends with each call. It must not be held across the steps below, since download_to
    // and the listing read lock the same slot themselves.
    auto slot = state.client.lock();
    if (slot->client) (void)slot->client->set_vessik_state(json::Object{{"mode", "sync"}, {"sync_pct", pct}});
  };
  show_sync(5);

  fsys::path to_import;
  // The meeting keeps its audio in its own folder, never only in these caches: a download was
  // renamed into place, so a hard link shares nothing a later download changes; the mirror is
  // kept up by others, who may rewrite a file in place, so it is copied.
  commands::import::AudioPlacement placement = commands::import::AudioPlacement::hard_link_or_copy;
  const fsys::path mirror = *caches / "q9-recordings" / file;
  // With the error code given, a missing or unreadable mirror simply reads as false and leads to
  // the download.
  if (fsys::is_regular_file(mirror, ec)) {
    logging::info(kVessikLinkTarget, "vessik_run_sim: using local q9 mirror copy", {{"file", file}, {"mirror", mirror.string()}});
    app.emit_json("vessik://download-start", json::write(json::Value(json::Object{{"name", file}, {"source", "mirror"}})));
    const auto size = fsys::file_size(mirror, ec);
    // An unreadable size is shown as 0 of 0 and does not stop the import. Done equals total here,
    // so this one event already shows the copy as complete.
    const std::uint64_t bytes = ec ? 0 : size;
    app.emit_json("vessik://download-progress",
                  json::write(json::Value(json::Object{{"name", file}, {"done", bytes}, {"total", bytes}, {"source", "mirror"}})));
    to_import = mirror;
    placement = commands::import::AudioPlacement::copy;
  } else {
    logging::info(kVessikLinkTarget, "vessik_run_sim: mirror missing — downloading from q9",
                  {{"file", file}, {"save_path", save_path.string()}});
    app.emit_json("vessik://download-start", json::write(json::Value(json::Object{{"name", file}, {"source", "q9"}})));
    auto got = download_to(state, app, file, downloads);
    if (!got) {
      // Passed on word for word, so a lost connection stays recognisable; other failures are
      // wrapped with the file name.
      if (got.error() == "vessik_run_sim: not connected") return std::unexpected(got.error());
      return std::unexpected(fmt::format("get_file({}) failed: {}", file, got.error()));
    }
    to_import = save_path;
  }
  // The audio is on this machine now, whichever branch supplied it. With no client connected, as
  // the mirror path allows, this does nothing.
  show_sync(70);

  // Dated when it was recorded: the device listing's time when it gave one, else the file's own.
  // A file no listing of this session named yet sends the device's listing read first, so a
  // recording brought in before anyone listed the recorder still keeps its own date.
  const auto listed_time = [&state, &file]() -> std::optional<std::uint64_t> {
    // The mutex is released on return, so the listing read below runs without it.
    std::lock_guard lock(state.listed_times.mutex);
    if (auto it = state.listed_times.by_name.find(file); it != state.listed_times.by_name.end()) return it->second;
    return std::nullopt;
  };
  std::optional<std::uint64_t> listed_mtime = listed_time();
  if (!listed_mtime) {
    // Without a connected client the listing step is skipped and the import goes ahead with no
    // listed time.
    auto slot = state.client.lock();
    if (slot->client) {
      if (auto listed = collect_device_listing(state, *slot->client); !listed)
        logging::warn(kVessikLinkTarget, "vessik_run_sim: listing read failed; dated by the file's own time",
                      {{"file", file}, {"error", listed.error().text()}});
    }
    // Looked up again after the read. If the listing failed or did not name this file, the value
    // stays empty and the file's own time is used.
    listed_mtime = listed_time();
  }
  auto imported = commands::import::import_audio(text::lossy_utf8(to_import.string()), placement, listed_mtime);
  if (!imported) return std::unexpected(imported.error());
  logging::info(kVessikLinkTarget, "vessik_run_sim: ingest spawned", {{"meeting_id", imported->meeting_id}, {"file", file}});
  return VessikIngestOutcome{imported->meeting_id, file, {"Downloaded from q9.", "Pipeline running."}};
}

}  // namespace commands::vessik

namespace commands::vessik {

// Holds the slot while the device answers, so the question cannot mix with another exchange.
std::expected<q9lib::FirmwareVersion, std::string> vessik_get_firmware_version(VessikState& state) {
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_get_firmware_version: not connected"));
  return slot->client->get_firmware_version();
}

std::expected<q9lib::OtaPushResult, std::string> vessik_ota_push(VessikState& state, const shell::AppHandle& app,
                                                                 const std::string& bin_path) {
  // The switch is a compile-time constant, but this is not a template, so both branches must keep
  // compiling whichever one is chosen.
  if constexpr (!kDeviceOtaEnabled) {
    (void)state;
    (void)app;
    logging::info(kVessikLinkTarget, "vessik_ota_push: rejected (device OTA disabled, REQ-412)", {{"bin_path", bin_path}});
    return std::unexpected(std::string(kOtaDisabled));
  } else {
    // The path is relative and so depends on the working directory. The read is capped at 1 << 20,
    // that is 1048576 bytes.
    auto text = fs::read_file_bounded(std::filesystem::path("resources") / "firmware" / "index.json", 1 << 20);
    if (!text) return std::unexpected("firmware index: " + text.error());
    auto index = firmware::read_index(*text);
    if (!index) return std::unexpected("firmware index: " + index.error().text());
    return vessik_ota_push_streaming(state, app, bin_path, *index);
  }
}

// Reads the image, compares it with the index and streams it, all under one hold of the slot; the
// connection is tested first, so the file is not read when there is no device.
std::expected<q9lib::OtaPushResult, std::string> vessik_ota_push_streaming(VessikState& state, const shell::AppHandle& app,
                                                                           const std::string& bin_path,
                                                                           const firmware::FirmwareIndex& index) {
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_ota_push: not connected"));
  std::error_code ec;
  if (!std::filesystem::is_regular_file(bin_path, ec)) return std::unexpected("vessik_ota_push: not a file: " + bin_path);
  auto image = fs::read_file(bin_path);
  if (!image) return std::unexpected("read firmware: " + image.error());
  // A view into the image's own buffer, so image must stay alive and unchanged until ota_push has
  // returned.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(image->data()), image->size());
  // Only an image the shipped index names may reach the device.
  const std::string sha = q9lib::sha256_hex(bytes);
  bool vouched = false;
  // An index without a "Q9" model leaves vouched false.
  if (auto it = index.models.find("Q9"); it != index.models.end()) {
    const auto& m = it->second;
    vouched = firmware::image_matches({m.version, m.ota_bin, m.size, m.sha256}, bytes.size(), sha);
    // Older versions listed for the model count as well as the current one, so going back to an
    // earlier listed release is possible.
    for (const auto& v : m.versions) vouched = vouched || firmware::image_matches(v, bytes.size(), sha);
  }
  if (!vouched && !bytes.empty())
    return std::unexpected(fmt::format("vessik_ota_push: image {} ({} bytes) is not in the firmware index", sha, bytes.size()));
  logging::info(kVessikLinkTarget, "vessik_ota_push: streaming firmware", {{"bin_path", bin_path}});
  const auto observer = [&app, &bin_path](q9lib::Q9Event event) {
    const auto* p = std::get_if<q9lib::Q9Progress>(&event);
    if (p == nullptr) return;
    app.emit_json("vessik://ota-progress", serialize_ota_progress(VessikOtaProgress{bin_path, p->done, p->total}));
  };
  auto pushed = slot->client->ota_push(bytes, observer);
  if (!pushed) logging::error(kVessikLinkTarget, "vessik_ota_push: failed", {{"error", pushed.error()}});
  return pushed;
}

}  // namespace commands::vessik

namespace commands::vessik {
namespace {

// Runs `exchange` on the client from a task of its own and waits at most `limit` on the
// state's clock; none when the limit passed first (the task then ends against the dropped client).
template <class F>
auto bounded_exchange(VessikState& state, std::shared_ptr<q9lib::Q9Client> client, std::chrono::milliseconds limit, F exchange)
    -> std::optional<decltype(exchange(*client))> {
  // Client and exchange are both copied into the task, because it may outlive this call. An
  // exchange must therefore own what it captures; a reference to a caller's local could dangle
  // once the limit has passed.
  auto task = runtime::async_pool().submit([client, exchange] { return exchange(*client); });
  const auto deadline = state.clock->now() + limit;
  // Polls in 5 ms steps of real time against a deadline on the state's clock, as vessik_sim_check
  // does.
  while (task.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
    if (state.clock->now() >= deadline) return std::nullopt;
  return task.get();
}

using text::first_chars;

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. For "é",
// bytes C3 A9, the first counts and the second does not, giving 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Times before 1970 are written as the epoch itself, since the civil conversion takes an unsigned
// count of seconds.
std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const std::int64_t secs = ns >= 0 ? ns / 1000000000 : 0;
  const std::int64_t frac = ns >= 0 ? ns % 1000000000 : 0;
  std::string out = format_civil_utc(civil_utc_from_unix_secs(static_cast<std::uint64_t>(secs)));
  out.pop_back();  // the "Z"
  // Picks the shortest of three widths that loses nothing: 250000000 ns gives .250, 250001000
  // gives .250001 and 250000001 gives .250000001. A whole second gets no fraction at all.
  if (frac % 1000000 == 0 && frac != 0) out += fmt::format(".{:03}", frac / 1000000);
  else if (frac % 1000 == 0 && frac != 0) out += fmt::format(".{:06}", frac / 1000);
  else if (frac != 0) out += fmt::format(".{:09}", frac);
  return out + "+00:00";
}

// The result points into events, so that vector must outlive it and must not be resized meanwhile.
std::vector<const calendar::CalendarEvent*> collect_upcoming_events(const std::vector<calendar::CalendarEvent>& events,
                                                                    std::chrono::system_clock::time_point now) {
  // Cut to whole seconds, so at 10:00:00.7 an event starting at 10:00:00 is still kept.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The parsed instant is kept beside the pointer, so starts written with different UTC offsets
  // sort by real time and are not parsed again while sorting.
  std::vector<std::pair<std::int64_t, const calendar::CalendarEvent*>> kept;
  for (const auto& e : events)
    if (auto at = todos::parse_rfc3339(e.start); at && *at >= now_s) kept.emplace_back(*at, &e);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const calendar::CalendarEvent*> out;
  for (const auto& [at, e] : kept) out.push_back(e);
  return out;
}

std::vector<std::string> format_upcoming_event_lines(const std::vector<const calendar::CalendarEvent*>& events, std::size_t n,
                                                     std::time_t now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm today{};
  localtime_r(&now, &today);
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < events.size() && i < n; ++i) {
    const auto& e = *events[i];
    // A 22-character title stays whole; one of 23 becomes its first 20 characters and an ellipsis,
    // 21 in all.
    const std::string title = char_count(e.title) <= 22 ? e.title : first_chars(e.title, 20) + "\u2026";
    // Stays "?" if the start does not parse. collect_upcoming_events filters such events out, but
    // this function can be called with others.
    std::string when = "?";
    if (auto at = todos::parse_rfc3339(e.start)) {
      const std::time_t t = static_cast<std::time_t>(*at);
      std::tm local{};
      localtime_r(&t, &local);
      const std::string hm = fmt::format("{:02}:{:02}", local.tm_hour, local.tm_min);
      // The year is compared too, because the day of the year alone would also match the same day
      // in another year.
      when = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday ? hm : fmt::format("{} {}", kDays[local.tm_wday], hm);
    }
    lines.push_back(title + " / " + when);
  }
  return lines;
}

// Reads the next week's calendar, formats up to three lines and sends them to the device; returns
// the lines sent. The slot is locked only after the calendar read, so a slow calendar does not
// hold up other device commands.
std::expected<std::vector<std::string>, std::string> vessik_push_upcoming_events(VessikState& state) {
  const auto now = std::chrono::system_clock::now();
  // 604800 seconds are 7 days. The same now is used later for filtering, so query and filter agree
  // on where the window starts.
  const std::string from = rfc3339_utc(now), to = rfc3339_utc(now + std::chrono::seconds(604800));
  auto listing = runtime::blocking_pool().submit([from, to] { return calendar::list_events(from, to, std::nullopt); });
  // A placeholder: either get() replaces it or the catch below returns.
  std::expected<std::vector<calendar::CalendarEvent>, std::string> events = std::unexpected(std::string());
  // get() rethrows an exception thrown in the pool task, and it is turned into an ordinary error
  // here.
  try {
    events = listing.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string("calendar join: ") + e.what());
  }
  if (!events) return std::unexpected(events.error());
  // These pointers refer to the vector inside events, which lives to the end of the function.
  const auto upcoming = collect_upcoming_events(*events, now);
  const auto lines = format_upcoming_event_lines(upcoming, 3, std::time(nullptr));
  logging::info(kVessikLinkTarget, "vessik_push_upcoming_events: pushing", {{"count", lines.size()}});
  json::Object shown{{"upcoming", json::Value(json::strings_to_values(lines))}};

  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("vessik_push_upcoming_events: not connected"));
  // The lambda owns a copy of the state, as bounded_exchange needs. The result has two layers: an
  // empty optional means the limit passed, and an error inside it means that the exchange itself
  // failed.
  auto sent = bounded_exchange(state, slot->client, std::chrono::milliseconds(5000),
                               [shown](q9lib::Q9Client& c) { return c.set_vessik_state(shown); });
  if (!sent) {
    logging::error(kVessikLinkTarget, "vessik_push_upcoming_events: BLE write hung > 5s — dropping client");
    slot->client.reset();
    return std::unexpected(std::string("vessik_push_upcoming_events: timed out (BLE peripheral unresponsive)"));
  }
  // A refusal or missing ack also drops the client, so a later command reports not connected until
  // the next vessik_connect.
  if (!*sent) {
    logging::error(kVessikLinkTarget, "vessik_push_upcoming_events: ack failed — dropping client", {{"error", sent->error()}});
    slot->client.reset();
    return std::unexpected(sent->error());
  }
  return lines;
}

}  // namespace commands::vessik
