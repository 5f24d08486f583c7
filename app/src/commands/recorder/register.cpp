// The K7 recorder's commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/recorder/register.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "firmware/firmware_check.h"
#include "k7/daemon.h"
#include "k7/daemon_commands.h"
#include "k7/daemon_pairing.h"
#include "k7/daemon_sync.h"
#include "k7/daemon_usb.h"
#include "k7/usb_transport.h"
#include "k7audio/preview_state.h"
#include "log/log.h"
#include "platform/usb.h"
#include "runtime/clock.h"
#include "shell/dispatch.h"

namespace commands::recorder_rows {
namespace {

using k7::daemon::K7DaemonState;

// The recorder daemon's context, from the four managed states and the app handle.
struct DaemonContextParam {
  using type = k7::daemon::Context;
  // Names the parameter in the row's description and in the error text. No request argument is
  // looked up under it.
  std::string_view key;
  shell::ParamInfo info() const { return {key, "managed state", false, shell::Source::State}; }
  // Collects all four states first and tests them together, so a body that receives a context can
  // use each of them without a null check of its own.
  std::expected<type, shell::ArgError> extract(const shell::CommandItem& item) const {
    // The values are matched to the context's members by position, so their order has to follow
    // that type's declaration.
    type ctx{item.app, item.app.state<K7DaemonState>(), item.app.state<k7::daemon::K7BleState>(),
             item.app.state<k7::daemon::K7UsbState>(), item.app.state<k7::daemon::K7DaemonLinks>()};
    // One missing state is enough to refuse the command. The error names the command and the row's
    // key, for instance "daemon", and not which of the four was absent.
    if (!ctx.registry || !ctx.ble || !ctx.usb || !ctx.links)
      return std::unexpected(shell::ArgError{shell::texts::state_not_managed(item.command, key), shell::ErrorClass::StateNotManaged});
    return ctx;
  }
};
DaemonContextParam daemon_context(std::string_view key) { return {key}; }

// The USB bus the recorder daemon uses (the simulated one when the app runs its simulated
// recorders), or the system's when the daemon's state is not managed.
struct RecorderBus {
  // Borrowed, like the clock: this struct does not own either, and both are set whichever way the
  // bus is chosen.
  platform::usb::Backend* usb;
  runtime::Clock* clock;
  // Null when the USB state is not managed. k7_usb_smoke tests it to choose between its two
  // bodies.
  std::shared_ptr<k7::daemon::K7UsbState> sessions;  // the daemon's USB sessions, when it runs
};
// Unlike the daemon context, this parameter has no failing path: it falls back to the system's
// bus, so its command can run while the daemon's state is absent.
struct RecorderBusParam {
  using type = RecorderBus;
  std::string_view key;
  shell::ParamInfo info() const { return {key, "managed state", false, shell::Source::State}; }
  std::expected<type, shell::ArgError> extract(const shell::CommandItem& item) const {
    auto links = item.app.state<k7::daemon::K7DaemonLinks>();
    auto sessions = item.app.state<k7::daemon::K7UsbState>();
    // The links alone are not enough, they must also carry a bus. Their clock is optional: without
    // one the real clock is used together with the links' bus.
    if (links && links->usb) return RecorderBus{links->usb, links->clock ? links->clock : &runtime::real_clock(), sessions};
    // Also reached when the links are managed but hold no bus. The sessions are passed along even
    // then, since they were looked up separately.
    return RecorderBus{&platform::usb::libusb_backend(), &runtime::real_clock(), sessions};
  }
};
RecorderBusParam recorder_bus(std::string_view key) { return {key}; }

}  // namespace
}  // namespace commands::recorder_rows

namespace commands {

// Each row lists its parameters in the order the lambda takes them. They are bound by position, so
// two texts swapped on one side still compile and reach the body exchanged. State parameters such
// as the daemon context come from the app, which is why the example arguments leave them out. A
// row added or removed here also changes the count given in the header.
void register_recorder(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using recorder_rows::daemon_context;
  using recorder_rows::recorder_bus;
  using recorder_rows::RecorderBus;
  using k7::daemon::K7DaemonState;
  t.area("K7 recorders");
  // Takes the bus instead of the daemon context, so that a missing daemon state does not refuse
  // the check.
  t.add(async("k7_usb_smoke", recorder_bus("bus")).with([](RecorderBus bus) {
    // With the daemon's sessions at hand the check is given them along with the bus; otherwise the
    // transport's own version works on the bus alone.
    if (bus.sessions) return k7::daemon::usb_smoke(*bus.usb, *bus.clock, *bus.sessions);
    return k7::usb_transport::k7_usb_smoke(*bus.usb, *bus.clock);
  })
            .about("Talks to the K7 on the USB bus the daemon uses and reports what answered."));
  // The context comes after the serial in the row and in the lambda, the order the other rows with
  // a context keep too.
  t.add(async("firmware_check", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::firmware_check(ctx, serial);
  })
            .about("Whether the app ships newer firmware for a recorder, its image checked against the index.", R"({"serial":"SIM-K7-0001"})"));
  // The confirmation and the version are declared, and so read from the request, but the lambda
  // leaves them unnamed and passes on the serial alone. Sending "confirm":true makes no difference
  // to the body.
  t.add(async("firmware_ota_flash", text("serial"), boolean("confirm"), opt(text("version")))
            .with([](std::string serial, bool, std::optional<std::string>) { return k7::daemon::firmware_ota_flash(serial); })
            .about("Would flash firmware onto a recorder; updating is switched off, so it refuses.", R"({"serial":"SIM-K7-0001","confirm":false})"));
  // No state is asked for, so a daemon that is not managed cannot refuse this row.
  t.add(async("firmware_ota_probe", text("serial")).with([](std::string serial) { return k7::daemon::firmware_ota_probe(serial); })
            .about("Whether a recorder could take a firmware update.", R"({"serial":"SIM-K7-0001"})"));
  // "fileName" is the caller's spelling of the key and must stay as it is; the lambda's own name
  // for it is free.
  t.add(async("k7_audio_src", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::preview::k7_audio_src(ctx, serial, file_name);
            })
            .about("The k7audio:// address that plays a recording on a recorder.", R"({"serial":"SIM-K7-0001","fileName":"REC001.wav"})"));
  // The whole list goes to the daemon in one call, so what happens when one name fails is settled
  // there and not in this row.
  t.add(async("k7_delete_files", text("serial"), text_list("fileNames"), daemon_context("daemon"))
            .with([](std::string serial, std::vector<std::string> names, k7::daemon::Context ctx) {
              return k7::daemon::delete_files(ctx, serial, names);
            })
            .about("Deletes recordings from a recorder.", R"({"serial":"SIM-K7-0001","fileNames":["REC001.wav"]})"));
  // Neither arguments nor state, so the lambda takes nothing and no example is given.
  t.add(async("k7_enter_adfu").with([] { return k7::daemon::k7_enter_adfu(); })
            .about("Would put a USB recorder into its firmware-update mode; refused while updating is off."));
  t.add(async("k7_get_device_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_device_info(ctx, serial);
  })
            .about("A recorder's model, firmware, battery and storage.", R"({"serial":"SIM-K7-0001"})"));
  // Asks for the registry only. This row still works when the Bluetooth, USB or link state is
  // missing, where a row with the full context would be refused.
  t.add(async("k7_get_files", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::k7_get_files(*reg, serial); })
            .about("The recordings on a recorder, with what has been synced.", R"({"serial":"SIM-K7-0001"})"));
  // Like k7_get_files, it gets the registry and no transport state.
  t.add(async("k7_get_status", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::get_status(*reg, serial); })
            .about("A recorder's state: connected, recording, syncing.", R"({"serial":"SIM-K7-0001"})"));
  // Reading the clock takes the full context, as does setting it in k7_sync_time.
  t.add(async("k7_get_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_time(ctx, serial);
  })
            .about("A recorder's clock.", R"({"serial":"SIM-K7-0001"})"));
  t.add(async("k7_list_devices", state<K7DaemonState>("state")).with([](shell::State<K7DaemonState> reg) {
    // Logged before the list is built, so the call leaves a trace whatever comes of it.
    logging::info("quorvane::k7::daemon", "k7_list_devices: invoked");
    return k7::daemon::list_known_devices(*reg);
  })
            .about("The K7 recorders connected over USB or BLE, with their recordings' count."));
  // The device is addressed by its Bluetooth peripheral id here, while the other rows that pick a
  // recorder take its serial.
  t.add(async("k7_pair", text("peripheralId"), daemon_context("daemon")).with([](std::string id, k7::daemon::Context ctx) {
    return k7::daemon::pair(ctx, id);
  })
            .about("Pairs a K7 over Bluetooth and keeps its bond in the keychain.", R"({"peripheralId":"sim-k7-0001"})"));
  // Needs the full context, unlike k7_get_files, which is handed the registry alone.
  t.add(async("k7_refresh_files", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::refresh_files(ctx, serial);
  })
            .about("Reads a recorder's list of recordings again.", R"({"serial":"SIM-K7-0001"})"));
  // The return type is spelled out because the two returns differ, an error text and a list, and a
  // lambda cannot deduce one type from both.
  t.add(async("k7_scan", daemon_context("daemon")).with([](k7::daemon::Context ctx) -> std::expected<std::vector<k7::contract::BleScanResult>, std::string> {
    auto found = k7::daemon::scan(ctx);
    // The scan reports a typed error; the row turns it into the text a caller receives.
    if (!found) return std::unexpected(found.error().display());
    // The result is a named object, so without the move the whole list would be copied.
    return std::move(*found);
  })
            .about("Scans for K7 recorders over Bluetooth."));
  // Takes no address because it covers all of a recorder's companion devices; k7_skimlet_forget is
  // the row for a single one.
  t.add(async("k7_skimlet_clear", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_clear(ctx, serial);
  })
            .about("Forgets every companion device paired with a recorder.", R"({"serial":"SIM-K7-0001"})"));
  // Serial and address are both plain strings, so only their order tells them apart. The same
  // holds for the disconnect and forget rows.
  t.add(async("k7_skimlet_connect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_connect(ctx, serial, mac); })
            .about("Connects a recorder to a companion device.", R"({"serial":"SIM-K7-0001","mac":"AA:BB:CC:DD:EE:FF"})"));
  t.add(async("k7_skimlet_disconnect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_disconnect(ctx, serial, mac); })
            .about("Disconnects a recorder from a companion device.", R"({"serial":"SIM-K7-0001","mac":"AA:BB:CC:DD:EE:FF"})"));
  t.add(async("k7_skimlet_forget", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_forget(ctx, serial, mac); })
            .about("Forgets one companion device of a recorder.", R"({"serial":"SIM-K7-0001","mac":"AA:BB:CC:DD:EE:FF"})"));
  t.add(async("k7_skimlet_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_info(ctx, serial);
  })
            .about("A recorder's companion-device state.", R"({"serial":"SIM-K7-0001"})"));
  t.add(async("k7_skimlet_paired", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_paired(ctx, serial);
  })
            .about("The companion devices paired with a recorder.", R"({"serial":"SIM-K7-0001"})"));
  // The scan's finds are fetched through this separate command, so a caller starts k7_skimlet_scan
  // and then polls here.
  t.add(async("k7_skimlet_poll", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_poll(ctx, serial);
  })
            .about("Polls a recorder for what its companion-device scan found.", R"({"serial":"SIM-K7-0001"})"));
  // A count left out arrives as an empty optional and is passed on that way, so the default
  // belongs to the daemon. A count that is sent has to fit 8 bits, 0 to 255; the example arrives
  // as 5.
  t.add(async("k7_skimlet_scan", text("serial"), opt(u8("count")), daemon_context("daemon"))
            .with([](std::string serial, std::optional<std::uint8_t> count, k7::daemon::Context ctx) {
              return k7::daemon::skimlet_scan(ctx, serial, count);
            })
            .about("Has a recorder scan for companion devices.", R"({"serial":"SIM-K7-0001","count":5})"));
  // Takes the serial alone, so a caller needs no handle from the scan it stops.
  t.add(async("k7_skimlet_stop_scan", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_stop_scan(ctx, serial);
  })
            .about("Stops a recorder's companion-device scan.", R"({"serial":"SIM-K7-0001"})"));
  // Copies the one file that is named, where k7_sync_now takes no name and leaves the choice to
  // the daemon.
  t.add(async("k7_sync_file", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::daemon::k7_sync_file(ctx, serial, file_name);
            })
            .about("Copies one recording off a recorder into a meeting.", R"({"serial":"SIM-K7-0001","fileName":"REC001.wav"})"));
  t.add(async("k7_sync_now", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_sync_now(ctx, serial);
  })
            .about("Copies every new recording off a recorder into meetings.", R"({"serial":"SIM-K7-0001"})"));
  t.add(async("k7_sync_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::sync_time(ctx, serial);
  })
            .about("Sets a recorder's clock to this machine's.", R"({"serial":"SIM-K7-0001"})"));
  // Undoes k7_pair, but is keyed by serial where pairing took the peripheral id.
  t.add(async("k7_unpair", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::unpair(ctx, serial);
  })
            .about("Removes a K7's Bluetooth bond.", R"({"serial":"sim-k7-0001"})"));
}

}  // namespace commands
