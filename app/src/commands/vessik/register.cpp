// The Vessik Q9's commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/vessik/register.h"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/vessik/srcoftruth.h"
#include "commands/vessik/srcoftruth_link.h"
#include "commands/vessik/vessik_capture.h"
#include "commands/vessik/vessik_commit.h"
#include "commands/vessik/vessik_link.h"
#include "commands/vessik/vessik_push.h"
#include "json/value.h"
#include "shell/dispatch.h"

namespace commands::vessik_rows {
namespace {

// The device state object keeps its keys in the order given, which a map would not.
struct VessikStateArg {
  std::expected<json::Object, std::string> operator()(const json::Value& v) const {
    if (v.is_object()) return v.as_object();
    auto r = shell::detail::CodecRead<std::map<std::string, json::Value>>{}(v);
    return std::unexpected(r ? std::string("expected an object") : r.error());
  }
};

}  // namespace
}  // namespace commands::vessik_rows

namespace commands {

void register_vessik(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::async;
  using shell::decl::value;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::u64;
  using shell::decl::byte_list;
  using shell::decl::state;
  using shell::decl::app;
  using vessik_rows::VessikStateArg;
  using commands::vessik::VessikState;
  t.add(async("srcoftruth_bulk_backfill", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::vessik::srcoftruth_bulk_backfill(*s, a); }));
  t.add(async("srcoftruth_diag", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::srcoftruth::srcoftruth_diag(*s); }));
  t.add(async("srcoftruth_events_ack", state<VessikState>("state"), text("clientId"), text("eventId"))
            .with([](shell::State<VessikState> s, std::string c, std::string e) { return commands::srcoftruth::srcoftruth_events_ack(*s, c, e); }));
  t.add(async("srcoftruth_events_status", state<VessikState>("state"), text("clientId"))
            .with([](shell::State<VessikState> s, std::string c) { return commands::srcoftruth::srcoftruth_events_status(*s, c); }));
  t.add(async("srcoftruth_events_tail", state<VessikState>("state"), text("clientId"), text("since"), u64("max"))
            .with([](shell::State<VessikState> s, std::string c, std::string since, std::uint64_t max) {
              return commands::srcoftruth::srcoftruth_events_tail(*s, c, since, max);
            }));
  t.add(async("srcoftruth_obj_get_bytes", state<VessikState>("state"), text("sha"))
            .with([](shell::State<VessikState> s, std::string sha) { return commands::srcoftruth::srcoftruth_obj_get_bytes(*s, sha); }));
  t.add(async("srcoftruth_obj_get_to_file", state<VessikState>("state"), text("sha"), text("path"))
            .with([](shell::State<VessikState> s, std::string sha, std::string path) {
              return commands::srcoftruth::srcoftruth_obj_get_to_file(*s, sha, path);
            }));
  t.add(async("srcoftruth_obj_put_bytes", state<VessikState>("state"), byte_list("bytes"))
            .with([](shell::State<VessikState> s, std::vector<std::uint8_t> b) { return commands::srcoftruth::srcoftruth_obj_put_bytes(*s, b); }));
  t.add(async("srcoftruth_obj_put_file", state<VessikState>("state"), text("path"))
            .with([](shell::State<VessikState> s, std::string path) { return commands::srcoftruth::srcoftruth_obj_put_file(*s, path); }));
  t.add(async("srcoftruth_ref_cas", state<VessikState>("state"), text("name"), text("old"), text("new"))
            .with([](shell::State<VessikState> s, std::string n, std::string o, std::string v) {
              return commands::srcoftruth::srcoftruth_ref_cas(*s, n, o, v);
            }));
  t.add(async("srcoftruth_ref_get", state<VessikState>("state"), text("name"))
            .with([](shell::State<VessikState> s, std::string n) { return commands::srcoftruth::srcoftruth_ref_get(*s, n); }));
  t.add(async("srcoftruth_subscribe_start", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::srcoftruth::srcoftruth_subscribe_start(*s, a); }));
  t.add(async("srcoftruth_subscribe_stop", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::srcoftruth::srcoftruth_subscribe_stop(*s); }));
  t.add(async("vessik_connect", state<VessikState>("state"), app("app"), opt(text("deviceId")))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::optional<std::string> id) {
              return commands::vessik::vessik_connect(*s, a, std::move(id));
            }));
  t.add(async("vessik_debug_fire", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_debug_fire(*s); }));
  t.add(async("vessik_disconnect", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::vessik::vessik_disconnect(*s); }));
  t.add(async("vessik_get_firmware_version", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_get_firmware_version(*s); }));
  t.add(async("vessik_invalidate_cache", text("remoteName"))
            .with([](std::string name) { return commands::vessik::vessik_invalidate_cache(name); }));
  t.add(async("vessik_list_recordings", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_list_recordings(*s); }));
  t.add(async("vessik_ota_push", state<VessikState>("state"), app("app"), text("binPath"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string path) {
              return commands::vessik::vessik_ota_push(*s, a, path);
            }));
  t.add(async("vessik_ping").with(&commands::vessik::vessik_ping));
  t.add(async("vessik_push_result", state<VessikState>("state"), app("app"), text("meetingId"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string id) {
              return commands::vessik::vessik_push_result(*s, a, id);
            }));
  t.add(async("vessik_push_upcoming_events", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_push_upcoming_events(*s); }));
  t.add(async("vessik_q9_source_smoke", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_q9_source_smoke(*s); }));
  t.add(async("vessik_run_sim", state<VessikState>("state"), app("app"), text("file"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string file) {
              return commands::vessik::vessik_run_sim(*s, a, file);
            }));
  t.add(async("vessik_scan_devices", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_scan_devices(*s); }));
  t.add(async("vessik_set_state", state<VessikState>("vessik"), value<json::Object>("state", "object", VessikStateArg{}))
            .with([](shell::State<VessikState> s, json::Object o) { return commands::vessik::vessik_set_state(*s, std::move(o)); }));
  t.add(async("vessik_sim_check", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_sim_check(*s); }));
  t.add(async("vessik_start_capture", state<VessikState>("state"), text("mode"))
            .with([](shell::State<VessikState> s, std::string mode) { return commands::vessik::vessik_start_capture(*s, mode); }));
  t.add(async("vessik_stop_capture", state<VessikState>("state"), text("captureId"))
            .with([](shell::State<VessikState> s, std::string id) { return commands::vessik::vessik_stop_capture(*s, id); }));
}

}  // namespace commands
