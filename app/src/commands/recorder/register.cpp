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
#include "shell/dispatch.h"

namespace commands::recorder_rows {
namespace {

using k7::daemon::K7DaemonState;

// The recorder daemon's context, from the four managed states and the app handle.
struct DaemonContextParam {
  using type = k7::daemon::Context;
  std::string_view key;
  shell::ParamInfo info() const { return {key, "managed state", false, shell::Source::State}; }
  std::expected<type, shell::ArgError> extract(const shell::CommandItem& item) const {
    type ctx{item.app, item.app.state<K7DaemonState>(), item.app.state<k7::daemon::K7BleState>(),
             item.app.state<k7::daemon::K7UsbState>(), item.app.state<k7::daemon::K7DaemonLinks>()};
    if (!ctx.registry || !ctx.ble || !ctx.usb || !ctx.links)
      return std::unexpected(shell::ArgError{shell::texts::state_not_managed(item.command, key), shell::ErrorClass::StateNotManaged});
    return ctx;
  }
};
DaemonContextParam daemon_context(std::string_view key) { return {key}; }

// The USB bus the recorder daemon uses (the simulated one when the app runs its simulated
// recorders), or the system's when the daemon's state is not managed.
struct RecorderBus {
  platform::usb::Backend* usb;
  runtime::Clock* clock;
  std::shared_ptr<k7::daemon::K7UsbState> sessions;  // the daemon's USB sessions, when it runs
};
struct RecorderBusParam {
  using type = RecorderBus;
  std::string_view key;
  shell::ParamInfo info() const { return {key, "managed state", false, shell::Source::State}; }
  std::expected<type, shell::ArgError> extract(const shell::CommandItem& item) const {
    auto links = item.app.state<k7::daemon::K7DaemonLinks>();
    auto sessions = item.app.state<k7::daemon::K7UsbState>();
    if (links && links->usb) return RecorderBus{links->usb, links->clock ? links->clock : &runtime::real_clock(), sessions};
    return RecorderBus{&platform::usb::libusb_backend(), &runtime::real_clock(), sessions};
  }
};
RecorderBusParam recorder_bus(std::string_view key) { return {key}; }

}  // namespace
}  // namespace commands::recorder_rows

namespace commands {

void register_recorder(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::async;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::boolean;
  using shell::decl::u8;
  using shell::decl::text_list;
  using shell::decl::state;
  using recorder_rows::daemon_context;
  using recorder_rows::recorder_bus;
  using recorder_rows::RecorderBus;
  using k7::daemon::K7DaemonState;
  t.add(async("k7_usb_smoke", recorder_bus("bus")).with([](RecorderBus bus) {
    if (bus.sessions) return k7::daemon::usb_smoke(*bus.usb, *bus.clock, *bus.sessions);
    return k7::usb_transport::k7_usb_smoke(*bus.usb, *bus.clock);
  }));
  t.add(async("firmware_check", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::firmware_check(ctx, serial);
  }));
  t.add(async("firmware_ota_flash", text("serial"), boolean("confirm"), opt(text("version")))
            .with([](std::string serial, bool, std::optional<std::string>) { return k7::daemon::firmware_ota_flash(serial); }));
  t.add(async("firmware_ota_probe", text("serial")).with([](std::string serial) { return k7::daemon::firmware_ota_probe(serial); }));
  t.add(async("k7_audio_src", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::preview::k7_audio_src(ctx, serial, file_name);
            }));
  t.add(async("k7_delete_files", text("serial"), text_list("fileNames"), daemon_context("daemon"))
            .with([](std::string serial, std::vector<std::string> names, k7::daemon::Context ctx) {
              return k7::daemon::delete_files(ctx, serial, names);
            }));
  t.add(async("k7_enter_adfu").with([] { return k7::daemon::k7_enter_adfu(); }));
  t.add(async("k7_get_device_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_device_info(ctx, serial);
  }));
  t.add(async("k7_get_files", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::k7_get_files(*reg, serial); }));
  t.add(async("k7_get_status", text("serial"), state<K7DaemonState>("state"))
            .with([](std::string serial, shell::State<K7DaemonState> reg) { return k7::daemon::get_status(*reg, serial); }));
  t.add(async("k7_get_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_get_time(ctx, serial);
  }));
  t.add(async("k7_list_devices", state<K7DaemonState>("state")).with([](shell::State<K7DaemonState> reg) {
    logging::info("quorvane::k7::daemon", "k7_list_devices: invoked");
    return k7::daemon::list_known_devices(*reg);
  }));
  t.add(async("k7_pair", text("peripheralId"), daemon_context("daemon")).with([](std::string id, k7::daemon::Context ctx) {
    return k7::daemon::pair(ctx, id);
  }));
  t.add(async("k7_refresh_files", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::refresh_files(ctx, serial);
  }));
  t.add(async("k7_scan", daemon_context("daemon")).with([](k7::daemon::Context ctx) -> std::expected<std::vector<k7::contract::BleScanResult>, std::string> {
    auto found = k7::daemon::scan(ctx);
    if (!found) return std::unexpected(found.error().display());
    return std::move(*found);
  }));
  t.add(async("k7_skimlet_clear", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_clear(ctx, serial);
  }));
  t.add(async("k7_skimlet_connect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_connect(ctx, serial, mac); }));
  t.add(async("k7_skimlet_disconnect", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_disconnect(ctx, serial, mac); }));
  t.add(async("k7_skimlet_forget", text("serial"), text("mac"), daemon_context("daemon"))
            .with([](std::string serial, std::string mac, k7::daemon::Context ctx) { return k7::daemon::skimlet_forget(ctx, serial, mac); }));
  t.add(async("k7_skimlet_info", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_info(ctx, serial);
  }));
  t.add(async("k7_skimlet_paired", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_paired(ctx, serial);
  }));
  t.add(async("k7_skimlet_poll", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_poll(ctx, serial);
  }));
  t.add(async("k7_skimlet_scan", text("serial"), opt(u8("count")), daemon_context("daemon"))
            .with([](std::string serial, std::optional<std::uint8_t> count, k7::daemon::Context ctx) {
              return k7::daemon::skimlet_scan(ctx, serial, count);
            }));
  t.add(async("k7_skimlet_stop_scan", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::skimlet_stop_scan(ctx, serial);
  }));
  t.add(async("k7_sync_file", text("serial"), text("fileName"), daemon_context("daemon"))
            .with([](std::string serial, std::string file_name, k7::daemon::Context ctx) {
              return k7::daemon::k7_sync_file(ctx, serial, file_name);
            }));
  t.add(async("k7_sync_now", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::k7_sync_now(ctx, serial);
  }));
  t.add(async("k7_sync_time", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::sync_time(ctx, serial);
  }));
  t.add(async("k7_unpair", text("serial"), daemon_context("daemon")).with([](std::string serial, k7::daemon::Context ctx) {
    return k7::daemon::unpair(ctx, serial);
  }));
}

}  // namespace commands
