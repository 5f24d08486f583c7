/*
 * Carries out the source-of-truth commands on the connected Q9: refs, objects, the event log and
 * the forwarding of store changes to the front end. Requests run inside with_connected_client,
 * which supplies the client and gets the command's name; the event-log commands also share
 * log_request, which turns a refusal into an error. Sizes and paths that can be judged locally are
 * checked before the device is asked. The subscription is the exception in shape: it takes a
 * receiver from the client and leaves a background task running, whose stop handle sits in the
 * shared state's forwarder slot.
 */
#include "commands/vessik/srcoftruth_link.h"

#include <fstream>

#include <fmt/format.h>

#include "commands/base/file_scope.h"
#include "commands/vessik/srcoftruth.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "runtime/pool.h"
#include "text/text.h"

namespace commands::srcoftruth {
namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;
constexpr std::string_view kSrcoftruthLinkTarget = "quorvane::commands::srcoftruth";

bool blank(std::string_view s) { return text::trim(s).empty(); }

// Strict on purpose of the protocol: a missing "ok", the text "true" or the number 1 all count as
// a refusal.
bool ok_true(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// A missing field and one of another type look the same to the caller: both give empty text.
std::string link_text_or_empty(const json::Value& v, std::string_view key) {
  const json::Value* f = v.find(key);
  return f != nullptr && f->is_string() ? f->as_string() : std::string();
}

// One event-log request: the acknowledgement, which must say "ok": true.
std::expected<json::Value, std::string> log_request(vessik::VessikState& state, std::string_view command, json::Object request,
                                                    std::string_view name, std::chrono::seconds wait) {
  return with_connected_client(state, command, [&](q9lib::Q9Client& client) -> std::expected<json::Value, std::string> {
    // The request is moved out here, so the lambda is good for a single call.
    auto ack = client.request(json::Value(std::move(request)), name, wait);
    if (!ack) return std::unexpected(ack.error());
    if (!ok_true(*ack)) {
      const json::Value* error = ack->find("error");
      // A refusal without a text reason reads, for example, "events_ack failed: rejected".
      return std::unexpected(fmt::format("{} failed: {}", name, error != nullptr && error->is_string() ? error->as_string() : "rejected"));
    }
    return ack;
  });
}

}  // namespace

std::expected<std::string, std::string> srcoftruth_ref_get(vessik::VessikState& state, const std::string& name) {
  return with_connected_client(state, "srcoftruth_ref_get", [&](q9lib::Q9Client& c) { return c.ref_get(name); });
}

std::expected<void, std::string> srcoftruth_ref_cas(vessik::VessikState& state, const std::string& name,
                                                    const std::string& old_value, const std::string& new_value) {
  return with_connected_client(state, "srcoftruth_ref_cas", [&](q9lib::Q9Client& c) -> std::expected<void, std::string> {
    // The client reports a structured error here; only its text is passed on.
    if (auto r = c.ref_cas(name, old_value, new_value); !r) return std::unexpected(r.error().text);
    return {};
  });
}

std::expected<std::string, std::string> srcoftruth_obj_put_bytes(vessik::VessikState& state, const std::vector<std::uint8_t>& bytes) {
  // A payload of exactly kByteCap bytes still passes; a larger one is refused before the device is
  // involved.
  if (bytes.size() > kByteCap)
    return std::unexpected(fmt::format(
        "srcoftruth_obj_put_bytes: payload is {} bytes; cap is {} bytes — use obj_put_file for larger blobs", bytes.size(), kByteCap));
  return with_connected_client(state, "srcoftruth_obj_put_bytes", [&](q9lib::Q9Client& c) { return c.obj_put(bytes); });
}

std::expected<std::string, std::string> srcoftruth_obj_put_file(vessik::VessikState& state, const std::string& path) {
  if (blank(path)) return std::unexpected(std::string("srcoftruth_obj_put_file: path must not be empty"));
  // The user may send any file of theirs; only the writing command is held to the app's folders.
  if (auto in = file_scope::check_readable(path); !in) return std::unexpected("srcoftruth_obj_put_file: " + in.error());
  std::error_code ec;
  // Asking for the size first refuses an oversized file without reading it, and lets the message
  // state the real size.
  const auto size = fsys::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("srcoftruth_obj_put_file: stat {}: {}", path, ec.message()));
  if (size > kFileCap) return std::unexpected(fmt::format("srcoftruth_obj_put_file: file is {} bytes; cap is {} bytes", size, kFileCap));
  // Bounded again while reading: the file may grow after the size was taken.
  auto content = fs::read_file_bounded(path, kFileCap);
  if (!content) return std::unexpected(fmt::format("srcoftruth_obj_put_file: read {}: {}", path, content.error()));
  // A view into `content`, not a copy, so `content` has to stay alive until obj_put has returned.
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content->data()), content->size());
  return with_connected_client(state, "srcoftruth_obj_put_file", [&](q9lib::Q9Client& c) { return c.obj_put(bytes); });
}

std::expected<std::vector<std::uint8_t>, std::string> srcoftruth_obj_get_bytes(vessik::VessikState& state, const std::string& sha) {
  auto bytes = with_connected_client(state, "srcoftruth_obj_get_bytes", [&](q9lib::Q9Client& c) { return c.obj_get(sha); });
  if (!bytes) return bytes;
  // The size is known only once the object has arrived, so unlike the upload this check does not
  // save the transfer.
  if (bytes->size() > kByteCap)
    return std::unexpected(fmt::format(
        "srcoftruth_obj_get_bytes: object is {} bytes; cap is {} bytes — use obj_get_to_file for larger blobs", bytes->size(), kByteCap));
  return bytes;
}

std::expected<std::uint64_t, std::string> srcoftruth_obj_get_to_file(vessik::VessikState& state, const std::string& sha,
                                                                     const std::string& path) {
  if (blank(path)) return std::unexpected(std::string("srcoftruth_obj_get_to_file: path must not be empty"));
  // Checked before the device is asked, so a path outside the app's folders costs no transfer
  // and no file outside them is ever replaced.
  if (auto in = file_scope::check(path); !in) return std::unexpected("srcoftruth_obj_get_to_file: " + in.error());
  auto bytes = with_connected_client(state, "srcoftruth_obj_get_to_file", [&](q9lib::Q9Client& c) { return c.obj_get(sha); });
  if (!bytes) return std::unexpected(bytes.error());
  const fsys::path target(path);
  // The download goes to a neighbour of the target, "object.bin.part" for "object.bin", so an
  // existing target stays untouched until the full contents are written.
  const fsys::path temp = with_extension_suffix(target, ".part");
  std::error_code ec;
  // A bare file name has no parent, and then there is no folder to create.
  if (const fsys::path parent = target.parent_path(); !parent.empty()) {
    fsys::create_directories(parent, ec);
    if (ec) return std::unexpected(fmt::format("create dir {}: {}", parent.string(), ec.message()));
  }
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
    // Closed before the test, because buffered data may fail only when it is flushed. The same
    // test also catches a file that could not be opened, as the stream is then already in a failed
    // state.
    out.close();
    if (!out) {
      fsys::remove(temp, ec);
      return std::unexpected(fmt::format("write tmp {}: {}", temp.string(), std::strerror(errno)));
    }
  }
  // On POSIX this replaces an existing target in one step, so a reader finds either the old file
  // or the complete new one.
  fsys::rename(temp, target, ec);
  if (ec) return std::unexpected(fmt::format("rename {} -> {}: {}", temp.string(), path, ec.message()));
  return bytes->size();
}

std::expected<EventsStatus, std::string> srcoftruth_events_status(vessik::VessikState& state, const std::string& client) {
  auto ack = log_request(state, "srcoftruth_events_status", json::Object{{"cmd", "events_status"}, {"client", client}}, "events_status", 4s);
  if (!ack) return std::unexpected(ack.error());
  EventsStatus s;
  s.head = link_text_or_empty(*ack, "head");
  // Only an unsigned integer is taken; with any other kind the count keeps its default.
  if (const json::Value* count = ack->find("count"); count != nullptr && count->kind() == json::Kind::UInt) s.count = count->as_uint();
  s.drained = link_text_or_empty(*ack, "drained");
  s.acked = link_text_or_empty(*ack, "acked");
  return s;
}

std::expected<json::Value, std::string> srcoftruth_events_tail(vessik::VessikState& state, const std::string& client,
                                                               const std::string& since, std::uint64_t max) {
  auto ack = log_request(state, "srcoftruth_events_tail",
                         json::Object{{"cmd", "events_tail"}, {"client", client}, {"since", since}, {"max", max}}, "events_tail", 15s);
  if (!ack) return std::unexpected(ack.error());
  const json::Value* events = ack->find("events");
  // A reply without an "events" array becomes an empty array, so the front end can loop over the
  // result without a special case.
  return events != nullptr && events->is_array() ? *events : json::Value::array();
}

std::expected<void, std::string> srcoftruth_events_ack(vessik::VessikState& state, const std::string& client,
                                                       const std::string& event_id) {
  auto ack = log_request(state, "srcoftruth_events_ack",
                         json::Object{{"cmd", "events_ack"}, {"client", client}, {"event_id", event_id}}, "events_ack", 4s);
  if (!ack) return std::unexpected(ack.error());
  return {};
}

// Calls the client directly instead of through log_request, so a reply with "ok": false comes back
// as data and not as an error.
std::expected<json::Value, std::string> srcoftruth_diag(vessik::VessikState& state) {
  return with_connected_client(state, "srcoftruth_diag",
                               [](q9lib::Q9Client& c) { return c.request(json::Object{{"cmd", "diag"}}, "diag", 30s); });
}

std::expected<void, std::string> srcoftruth_subscribe_start(vessik::VessikState& state, const shell::AppHandle& app) {
  std::optional<q9lib::EventsChangedChannel::Receiver> changes;
  {
    // The client lock is held only for this block and is released before the forwarder lock is
    // taken, so the two are never held together. Subscribing comes first: when not connected, the
    // function returns early and a forwarder already running is left alone.
    auto slot = state.client.lock();
    if (!slot->client) return std::unexpected(std::string("srcoftruth_subscribe_start: not connected — connect via Vessik tab first"));
    changes = slot->client->subscribe_events_changed();
  }
  auto forwarder = state.forwarder.lock();
  // The old task is told to stop and the new handle stored under one lock, so two starts at the
  // same time cannot both leave a forwarder in place.
  if (auto old = std::exchange(*forwarder, std::nullopt)) old->abort();
  std::stop_source stop;
  // The task owns its receiver and a copy of the app handle, so it needs nothing from this call's
  // stack. Its token shares the stop state with the handle stored below, which is how a later
  // start or stop reaches it.
  runtime::async_pool().spawn([app, rx = std::move(*changes), token = stop.get_token()]() mutable {
    auto changes = std::move(rx);
    while (!token.stop_requested()) {
      // The wait is bounded so that a stop request is noticed within about 50 ms even when no
      // change arrives; a timeout just goes round the loop again.
      auto got = changes.recv(std::chrono::milliseconds(50));
      if (std::holds_alternative<runtime::Closed>(got)) {
        logging::info(kSrcoftruthLinkTarget, "srcoftruth event forwarder: pump closed, exiting");
        return;
      }
      // The missed records are not recovered, only counted in the log. Each record carries the
      // head and count itself, so the next one can be forwarded without them.
      if (auto* lag = std::get_if<runtime::Lagged>(&got)) {
        logging::warn(kSrcoftruthLinkTarget, "srcoftruth event forwarder: broadcast lagged", {{"skipped", lag->missed}});
        continue;
      }
      // A forwarder replaced while it waited must not forward what its successor will.
      if (token.stop_requested()) return;
      if (auto* record = std::get_if<q9lib::EventsChanged>(&got))
        app.emit_json("srcoftruth://events-changed", serialize_events_changed({record->head, record->count}));
    }
  });
  *forwarder = q9lib::TaskHandle(std::move(stop));
  return {};
}

void srcoftruth_subscribe_stop(vessik::VessikState& state) {
  // Emptying the slot under the lock makes a second stop find nothing and do nothing. The task is
  // not waited for; it ends when it next looks at its token.
  auto forwarder = state.forwarder.lock();
  if (auto old = std::exchange(*forwarder, std::nullopt)) old->abort();
}

}  // namespace commands::srcoftruth
