/*
 * Answers plugin commands that need no window: application information, event listeners and path
 * arithmetic, plus fixed refusals for commands that do need one. The entry point run picks a
 * helper by plugin name, and the helper reads its arguments from the message, replies on it and
 * returns true. A false result means that nothing was sent and the caller still owes the reply;
 * run_plugin then rejects the command as not found. Listener ids live in a table in the app's
 * state, shared by the listen and unlisten calls and guarded by its own mutex. The argument
 * readers at the top also serve the other plugin commands.
 */
#include "shell/plugins_windowless.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <unordered_map>

#include "json/value.h"
#include "json/writer.h"
#include "shell/dispatch.h"

namespace shell::plugin_args {

// A payload that is not JSON looks the same as a missing key: both give null, and the readers
// below report the key as missing.
const json::Value* arg(const InvokeMessage& m, std::string_view key) {
  const json::Value* payload = std::get_if<json::Value>(&m.payload);
  return payload ? payload->find(key) : nullptr;
}

// A missing key and a value of the wrong type get different texts, both naming the command and the
// key. Nothing is sent here; the caller rejects with the returned text.
std::expected<std::string, std::string> text_arg(const InvokeMessage& m, std::string_view key) {
  const json::Value* v = arg(m, key);
  if (v == nullptr) return std::unexpected(texts::missing_key(m.command, key));
  if (!v->is_string())
    return std::unexpected(texts::invalid_args(m.command, key, json::message::invalid_type(json::describe::of(*v), "a string")));
  return v->as_string();
}

// Accepts only values parsed as unsigned integers, so a negative number or a numeric string is an
// invalid type. The type name goes into the error text alone; the value comes back as the full 64
// bits.
std::expected<std::uint64_t, std::string> uint_arg(const InvokeMessage& m, std::string_view key, std::string_view type) {
  const json::Value* v = arg(m, key);
  if (v == nullptr) return std::unexpected(texts::missing_key(m.command, key));
  if (v->kind() != json::Kind::UInt)
    return std::unexpected(texts::invalid_args(m.command, key, json::message::invalid_type(json::describe::of(*v), type)));
  return v->as_uint();
}

}  // namespace shell::plugin_args

namespace shell::windowless {
namespace {

using plugin_args::arg;
using plugin_args::text_arg;

// One element that is not a string fails the whole list, and the error describes that element. An
// empty array is valid and gives an empty vector.
std::expected<std::vector<std::string>, std::string> texts_arg(const InvokeMessage& m, std::string_view key) {
  const json::Value* v = arg(m, key);
  if (v == nullptr) return std::unexpected(texts::missing_key(m.command, key));
  if (!v->is_array())
    return std::unexpected(texts::invalid_args(m.command, key, json::message::invalid_type(json::describe::of(*v), "a sequence")));
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string())
      return std::unexpected(texts::invalid_args(m.command, key, json::message::invalid_type(json::describe::of(e), "a string")));
    out.push_back(e.as_string());
  }
  return out;
}

// Replies are JSON text, so a string result has to pass through here before it is sent.
std::string json_quote(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// A path in the platform's normal form: "." and ".." folded, no trailing separator.
std::string normal(const std::filesystem::path& p) {
  // Works on the text alone: the disk is not read and symbolic links are not followed.
  // "a/./b/../c/" becomes "a/c/" and then "a/c"; the size check below keeps the root "/" from
  // being stripped to nothing.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

// The platform's base directories, by the number the front end sends.
constexpr std::array<std::string_view, 23> kBaseDirectories = {
    "Audio",    "Cache",    "Config",   "Data",         "LocalData", "Document", "Download", "Picture",
    "Public",   "Video",    "Resource", "Temp",         "AppConfig", "AppData",  "AppLocalData",
    "AppCache", "AppLog",   "Desktop",  "Executable",   "Font",      "Home",     "Runtime",  "Template"};

// Front-end event listeners: the event bus's listener id under the id handed to the front end.
struct Listeners {
  // Guards both the counter and the map.
  std::mutex mu;
  std::uint32_t next = 1;
  std::unordered_map<std::uint32_t, EventBus::ListenerId> by_id;
};

// Created on first use. The second lookup, rather than the object just made, is returned so that
// racing calls end up with the same table.
std::shared_ptr<Listeners> listeners(const AppHandle& app) {
  if (auto s = app.state<Listeners>()) return s;
  app.manage(std::make_shared<Listeners>());  // a racing call may have managed one first
  return app.state<Listeners>();
}

bool run_app(std::string_view name, InvokeMessage& m, const PluginOptions& options) {
  const auto& info = options.app_info;
  // The comma sends the reply first and then yields true, the sign to run that the command has
  // been answered. The other helpers use the same form.
  if (name == "version") return m.reply.resolve(json_quote(info.version)), true;
  if (name == "name") return m.reply.resolve(json_quote(info.name)), true;
  if (name == "identifier") return m.reply.resolve(json_quote(info.identifier)), true;
  if (name == "tauri_version") return m.reply.resolve(json_quote(info.shell_version)), true;
  // Run from a build, not installed from a package.
  if (name == "bundle_type") return m.reply.resolve("null"), true;
  if (name == "supports_multiple_windows") return m.reply.resolve("true"), true;
  // The application-level events these carry (a mobile back button) never occur on a desktop.
  if (name == "register_listener" || name == "remove_listener") return m.reply.resolve("null"), true;
  return false;
}

bool run_event(std::string_view name, InvokeMessage& m, const AppHandle& app) {
  auto fail = [&](std::string text) { m.reply.reject_text(text, ErrorClass::InvalidArgs); };
  if (name == "emit" || name == "emit_to") {
    auto event = text_arg(m, "event");
    if (!event) return fail(event.error()), true;
    // The payload is optional and is passed on as JSON text; without one, listeners receive null.
    const json::Value* payload = arg(m, "payload");
    // One front end: an event sent to it is an event sent to everyone.
    app.emit_json(*event, payload ? json::write(*payload) : std::string("null"));
    return m.reply.resolve("null"), true;
  }
  if (name == "listen") {
    auto event = text_arg(m, "event");
    if (!event) return fail(event.error()), true;
    auto handler = text_arg(m, "handler");
    if (!handler) return fail(handler.error()), true;
    // The handler is a text such as "__CHANNEL__:7"; its number selects the channel on which the
    // events are delivered.
    auto channel_id = parse_channel_ref(*handler);
    if (!channel_id) return fail(texts::invalid_args(m.command, "handler", "expected a string in the `__CHANNEL__:ID` format")), true;
    auto l = listeners(app);
    // Held until the map entry is written, so taking the id and recording the bus listener are one
    // step for other listen and unlisten calls. The event callback does not use the table and
    // needs no lock.
    std::lock_guard lock(l->mu);
    const std::uint32_t id = l->next++;
    Channel channel = app.channels().sender(*channel_id);
    // The callback outlives this call, so it captures the channel and id by value. The event name
    // is quoted here, but the payload is already JSON and goes in unchanged, as in
    // {"event":"x","id":1,"payload":null}.
    l->by_id[id] = app.listen(*event, [channel, id](const Event& e) {
      channel.send_json(fmt::format(R"({{"event":{},"id":{},"payload":{}}})", json_quote(e.name), id, e.payload));
    });
    return m.reply.resolve(std::to_string(id)), true;
  }
  if (name == "unlisten") {
    auto id = plugin_args::uint_arg(m, "eventId", "u32");
    if (!id) return fail(id.error()), true;
    auto l = listeners(app);
    std::lock_guard lock(l->mu);
    // An id that is not in the table is no error: the reply is null either way, so a repeated
    // unlisten succeeds.
    if (auto it = l->by_id.find(static_cast<std::uint32_t>(*id)); it != l->by_id.end()) {
      // Must come before the erase, which would invalidate the iterator that holds the bus's id.
      app.unlisten(it->second);
      l->by_id.erase(it);
    }
    return m.reply.resolve("null"), true;
  }
  return false;
}

bool run_path(std::string_view name, InvokeMessage& m, const PluginOptions& options) {
  auto arg_fail = [&](std::string text) { m.reply.reject_text(text, ErrorClass::InvalidArgs); };
  auto fail = [&](std::string text) { m.reply.reject_text(text, ErrorClass::Command); };
  if (name == "join" || name == "resolve") {
    auto paths = texts_arg(m, "paths");
    if (!paths) return arg_fail(paths.error()), true;
    std::filesystem::path joined;
    // An absolute part replaces everything before it: "/a" and "b" give "/a/b", but a following
    // "/c" leaves just "/c".
    for (const auto& p : *paths) joined /= p;
    if (name == "resolve") {
      std::error_code ec;
      // Relative results are based on the process's current directory. This is the one difference
      // from join, whose result may stay relative.
      joined = std::filesystem::absolute(joined, ec);
      if (ec) return fail(ec.message()), true;
    }
    return m.reply.resolve(json_quote(normal(joined))), true;
  }
  if (name == "resolve_directory") {
    const json::Value* d = arg(m, "directory");
    if (d == nullptr) return arg_fail(texts::missing_key(m.command, "directory")), true;
    // The front end counts from 1, so 1 is "Audio" and 23 is "Template". Zero must be refused
    // before the subtraction below, which would wrap around.
    if (d->kind() != json::Kind::UInt || d->as_uint() < 1 || d->as_uint() > kBaseDirectories.size())
      return arg_fail(texts::invalid_args(m.command, "directory", "expected a base directory between 1 and 23")), true;
    // A valid number can still lack a configured directory; that is a command failure, not an
    // argument error.
    const auto it = options.base_dirs.find(kBaseDirectories[d->as_uint() - 1]);
    if (it == options.base_dirs.end()) return fail("unknown path"), true;
    std::filesystem::path out = it->second;
    // The extra path is optional, and one that is empty or not a string is ignored.
    if (const json::Value* p = arg(m, "path"); p && p->is_string() && !p->as_string().empty()) out /= p->as_string();
    return m.reply.resolve(json_quote(normal(out))), true;
  }
  // The remaining commands all take one path, read before the name is matched. An unknown path
  // command without a text path therefore gets an argument error instead of a false return.
  auto path = text_arg(m, "path");
  if (!path) return arg_fail(path.error()), true;
  const std::filesystem::path p(*path);
  // normal would turn an empty path into ".", so the empty case is answered separately.
  if (name == "normalize") return m.reply.resolve(json_quote(path->empty() ? std::string() : normal(p))), true;
  if (name == "is_absolute") return m.reply.resolve(p.is_absolute() ? "true" : "false"), true;
  if (name == "dirname") {
    // The root needs its own test because the standard library gives "/" as the parent of "/". A
    // bare name such as "a" has no parent and is refused too.
    if (!p.has_parent_path() || p == p.root_path()) return fail("Couldn't get the parent directory"), true;
    return m.reply.resolve(json_quote(p.parent_path().string())), true;
  }
  if (name == "extname") {
    // A leading dot does not start an extension, so ".profile" is refused. For "a.tar.gz" the
    // reply is "gz", without the dot.
    if (!p.has_extension() || p.filename() == p.extension()) return fail("Couldn't get the extension of the file"), true;
    return m.reply.resolve(json_quote(p.extension().string().substr(1))), true;
  }
  if (name == "basename") {
    // Normalised first so that "/a/b.txt/" yields "b.txt"; the file name of a path with a trailing
    // separator is empty. The root still yields an empty name and is refused below.
    std::string base = std::filesystem::path(normal(p)).filename().string();
    if (base.empty() || base == "." || base == "..") return fail("Couldn't get the basename"), true;
    // The suffix is compared as plain text and no dot is implied: from "b.txt", ".txt" leaves "b"
    // and "txt" leaves "b.".
    if (const json::Value* ext = arg(m, "ext"); ext && ext->is_string() && base.ends_with(ext->as_string()))
      base.resize(base.size() - ext->as_string().size());
    return m.reply.resolve(json_quote(base)), true;
  }
  return false;
}

}  // namespace

std::string not_available(std::string_view key) { return fmt::format("{} is not available without a window", key); }

bool run(std::string_view plugin, std::string_view name, InvokeMessage& m, const AppHandle& app,
         const PluginOptions& options) {
  if (plugin == "app") return run_app(name, m, options);
  if (plugin == "event") return run_event(name, m, app);
  if (plugin == "path") return run_path(name, m, options);
  // No window and no webview: the lists are empty, everything else about them is unanswerable.
  if ((plugin == "window" && name == "get_all_windows") || (plugin == "webview" && name == "get_all_webviews"))
    return m.reply.resolve("[]"), true;
  // Has to follow the two list commands above, which would otherwise be refused along with the
  // rest of their plugins.
  if (plugin == "window" || plugin == "webview" || plugin == "menu" || plugin == "tray" || plugin == "image") {
    m.reply.reject_text(not_available(m.command), ErrorClass::Command);
    return true;
  }
  // run_plugin forwards file-system names it does not know, which is how these two arrive. Other
  // such names fall through to false.
  if (plugin == "fs" && (name == "scope-app-index" || name == "scope-app-recursive")) {
    m.reply.reject_text(fmt::format("{} names a scope of the file-system plugin, not a command", m.command), ErrorClass::Command);
    return true;
  }
  return false;
}

}  // namespace shell::windowless
