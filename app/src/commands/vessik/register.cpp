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

#include "commands/base/rows.h"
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
  // Returns an object as it is, which keeps its key order. Anything else is run through the
  // ordinary map reader just to borrow its error message, so a wrong argument here reads like one
  // in any other command; the fixed text covers the case where that reader accepts the value after
  // all.
  std::expected<json::Object, std::string> operator()(const json::Value& v) const {
    if (v.is_object()) return v.as_object();
    auto r = shell::detail::CodecRead<std::map<std::string, json::Value>>{}(v);
    return std::unexpected(r ? std::string("expected an object") : r.error());
  }
};

}  // namespace
}  // namespace commands::vessik_rows

namespace commands {

// Each row pairs argument descriptors with a lambda whose parameters follow the same order, so
// adding, removing or moving a descriptor means changing the lambda with it. The `state` and `app`
// descriptors stand for the shared VessikState and the app handle; the sample JSON in `about`
// leaves them out and shows only what the caller sends. Bodies pass `*s` on, so the commands that
// take the state work on one device state, not on copies. The header states the number of rows and
// has to follow any change here.
void register_vessik(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using vessik_rows::VessikStateArg;
  using commands::vessik::VessikState;
  t.area("Vessik Q9");
  // Despite the shared name prefix, this body is in commands::vessik, while the other srcoftruth
  // rows call commands::srcoftruth.
  t.add(async("srcoftruth_bulk_backfill", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::vessik::srcoftruth_bulk_backfill(*s, a); })
            .about("Fills the Q9 object store with the meetings it does not hold yet."));
  // The device's reply is passed through as JSON without looking at an "ok" field, unlike the
  // event-log rows that follow.
  t.add(async("srcoftruth_diag", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::srcoftruth::srcoftruth_diag(*s); })
            .about("The Q9 object store's state: objects, refs, event log."));
  // Both arguments are text, so swapping them would still compile. The names differ on the two
  // sides: the front end sends clientId and eventId, and the device request carries them as
  // "client" and "event_id".
  t.add(async("srcoftruth_events_ack", state<VessikState>("state"), text("clientId"), text("eventId"))
            .with([](shell::State<VessikState> s, std::string c, std::string e) { return commands::srcoftruth::srcoftruth_events_ack(*s, c, e); })
            .about("Marks an event of the Q9 event log as handled by a client.", R"({"clientId":"front-end","eventId":"1"})"));
  // Fields the device leaves out come back as empty text rather than as a failure.
  t.add(async("srcoftruth_events_status", state<VessikState>("state"), text("clientId"))
            .with([](shell::State<VessikState> s, std::string c) { return commands::srcoftruth::srcoftruth_events_status(*s, c); })
            .about("Where a client stands in the Q9 event log.", R"({"clientId":"front-end"})"));
  // `since` is an event id kept as text, while `max` is read as an unsigned 64-bit number; both go
  // to the device unchanged. The reply is an array even when the device sends no events.
  t.add(async("srcoftruth_events_tail", state<VessikState>("state"), text("clientId"), text("since"), u64("max"))
            .with([](shell::State<VessikState> s, std::string c, std::string since, std::uint64_t max) {
              return commands::srcoftruth::srcoftruth_events_tail(*s, c, since, max);
            })
            .about("The Q9 event log's events after one, at most some.", R"({"clientId":"front-end","since":"0","max":50})"));
  // The whole object travels in the reply, so one above the byte cap is answered with an error
  // that names srcoftruth_obj_get_to_file instead.
  t.add(async("srcoftruth_obj_get_bytes", state<VessikState>("state"), text("sha"))
            .with([](shell::State<VessikState> s, std::string sha) { return commands::srcoftruth::srcoftruth_obj_get_bytes(*s, sha); })
            .about("An object of the Q9 store by its digest, as bytes.", R"({"sha":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"));
  // The path must lie in the app's folders, since this command replaces files; it is checked
  // before the device is asked. The reply is the number of bytes written, not the contents.
  t.add(async("srcoftruth_obj_get_to_file", state<VessikState>("state"), text("sha"), text("path"))
            .with([](shell::State<VessikState> s, std::string sha, std::string path) {
              return commands::srcoftruth::srcoftruth_obj_get_to_file(*s, sha, path);
            })
            .about("Writes an object of the Q9 store into a file of the app's folders.", R"({"sha":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","path":"/home/ana/Tovrin/object.bin"})"));
  // The bytes arrive as a JSON list of numbers, which is bulky; a payload above the byte cap is
  // refused with a pointer to the file command.
  t.add(async("srcoftruth_obj_put_bytes", state<VessikState>("state"), byte_list("bytes"))
            .with([](shell::State<VessikState> s, std::vector<std::uint8_t> b) { return commands::srcoftruth::srcoftruth_obj_put_bytes(*s, b); })
            .about("Stores bytes in the Q9 object store; answers their digest.", R"({"bytes":[104,105]})"));
  // Reading has a wider scope than writing: this path goes through check_readable, not through the
  // stricter check that srcoftruth_obj_get_to_file uses.
  t.add(async("srcoftruth_obj_put_file", state<VessikState>("state"), text("path"))
            .with([](shell::State<VessikState> s, std::string path) { return commands::srcoftruth::srcoftruth_obj_put_file(*s, path); })
            .about("Stores a file (under the home folder) in the Q9 object store.", R"({"path":"/home/ana/standup.wav"})"));
  // Three text arguments in a row: name, expected value, new value. The compiler would not notice
  // `old` and `new` changing places, which would turn the comparison round.
  t.add(async("srcoftruth_ref_cas", state<VessikState>("state"), text("name"), text("old"), text("new"))
            .with([](shell::State<VessikState> s, std::string n, std::string o, std::string v) {
              return commands::srcoftruth::srcoftruth_ref_cas(*s, n, o, v);
            })
            .about("Moves a ref of the Q9 store from one object to another, if it still names the first.", R"({"name":"head","old":"","new":"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"})"));
  t.add(async("srcoftruth_ref_get", state<VessikState>("state"), text("name"))
            .with([](shell::State<VessikState> s, std::string n) { return commands::srcoftruth::srcoftruth_ref_get(*s, n); })
            .about("The object a ref of the Q9 store names.", R"({"name":"head"})"));
  // Needs the app handle because changes are emitted later from a background task, after this
  // command has replied. Calling it again replaces the running forwarder instead of adding a
  // second one.
  t.add(async("srcoftruth_subscribe_start", state<VessikState>("state"), app("app"))
            .with([](shell::State<VessikState> s, shell::AppHandle a) { return commands::srcoftruth::srcoftruth_subscribe_start(*s, a); })
            .about("Starts sending the Q9 store's changes to the front end as events."));
  // The body returns nothing, so the caller is never told of a failure; stopping when nothing runs
  // does no harm.
  t.add(async("srcoftruth_subscribe_stop", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::srcoftruth::srcoftruth_subscribe_stop(*s); })
            .about("Stops sending the Q9 store's changes."));
  // Leaving deviceId out, as the sample "{}" does, reaches the body as an empty optional and not
  // as an empty string.
  t.add(async("vessik_connect", state<VessikState>("state"), app("app"), opt(text("deviceId")))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::optional<std::string> id) {
              return commands::vessik::vessik_connect(*s, a, std::move(id));
            })
            .about("Connects to the Vessik Q9 (the first found, or the one named).", "{}"));
  t.add(async("vessik_debug_fire", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_debug_fire(*s); })
            .about("Fires the Q9's test event."));
  // Like the subscription's stop, this body returns no result, so a disconnect has no error to
  // report.
  t.add(async("vessik_disconnect", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { commands::vessik::vessik_disconnect(*s); })
            .about("Disconnects from the Q9."));
  t.add(async("vessik_get_firmware_version", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_get_firmware_version(*s); })
            .about("The connected Q9's firmware version."));
  // Takes no device state, so the body gets nothing from which to consult the current connection.
  t.add(async("vessik_invalidate_cache", text("remoteName"))
            .with([](std::string name) { return commands::vessik::vessik_invalidate_cache(name); })
            .about("Drops one recording from the Q9 cache, so the next read fetches it.", R"({"remoteName":"rec-01.wav"})"));
  t.add(async("vessik_list_recordings", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_list_recordings(*s); })
            .about("The recordings on the connected Q9."));
  // The path is handed over as given; the row itself neither opens nor checks the file.
  t.add(async("vessik_ota_push", state<VessikState>("state"), app("app"), text("binPath"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string path) {
              return commands::vessik::vessik_ota_push(*s, a, path);
            })
            .about("Would send a firmware image to the Q9; updating is switched off, so it refuses.", R"({"binPath":"/tmp/q9.bin"})"));
  // No arguments are declared, so the function itself can serve as the body without a lambda.
  t.add(async("vessik_ping").with(&commands::vessik::vessik_ping)
            .about("Checks the Q9 link answers."));
  // The id is passed on as plain text; any check of its form has to happen in the body's function.
  t.add(async("vessik_push_result", state<VessikState>("state"), app("app"), text("meetingId"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string id) {
              return commands::vessik::vessik_push_result(*s, a, id);
            })
            .about("Sends a processed meeting (transcript, summary) back to the Q9 over its Wi-Fi.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(async("vessik_push_upcoming_events", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_push_upcoming_events(*s); })
            .about("Sends the coming calendar events to the Q9."));
  t.add(async("vessik_q9_source_smoke", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_q9_source_smoke(*s); })
            .about("Tries each Q9 data source and reports what answered."));
  // `file` names a recording, as in the sample, and is not a path on this machine.
  t.add(async("vessik_run_sim", state<VessikState>("state"), app("app"), text("file"))
            .with([](shell::State<VessikState> s, shell::AppHandle a, std::string file) {
              return commands::vessik::vessik_run_sim(*s, a, file);
            })
            .about("Downloads one recording of the simulated Q9 and imports it as a meeting.", R"({"file":"rec-01.wav"})"));
  t.add(async("vessik_scan_devices", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_scan_devices(*s); })
            .about("Scans for Q9 recorders over Bluetooth."));
  // The shared state is called "vessik" in this row because the caller's own object already uses
  // the key "state". VessikStateArg reads that object so that its keys keep their order, and the
  // body moves it on instead of copying it.
  t.add(async("vessik_set_state", state<VessikState>("vessik"), value<json::Object>("state", "object", VessikStateArg{}))
            .with([](shell::State<VessikState> s, json::Object o) { return commands::vessik::vessik_set_state(*s, std::move(o)); })
            .about("Sets the Q9 view's state (front-end keys kept for it).", R"({"state":{}})"));
  t.add(async("vessik_sim_check", state<VessikState>("state"))
            .with([](shell::State<VessikState> s) { return commands::vessik::vessik_sim_check(*s); })
            .about("The first recording of the simulated Q9 not yet fetched."));
  // The mode is free text as far as the row is concerned; no list of allowed words is applied at
  // this point.
  t.add(async("vessik_start_capture", state<VessikState>("state"), text("mode"))
            .with([](shell::State<VessikState> s, std::string mode) { return commands::vessik::vessik_start_capture(*s, mode); })
            .about("Records on this machine for the Q9 (ffmpeg on the default input).", R"({"mode":"rec"})"));
  // The caller has to hand back the capture's id, since the row does not assume that the latest
  // capture is meant.
  t.add(async("vessik_stop_capture", state<VessikState>("state"), text("captureId"))
            .with([](shell::State<VessikState> s, std::string id) { return commands::vessik::vessik_stop_capture(*s, id); })
            .about("Stops a capture for the Q9 and imports it.", R"({"captureId":"cap-1"})"));
}

}  // namespace commands
