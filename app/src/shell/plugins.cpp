// The shell's plugins, played here by the shell itself: dialog (headless: nothing is chosen),
// opener (xdg-open, only for paths inside the allowed folders), file system (only inside the
// app's own folders), updater (signed updates only, kept but not installed: see updater.h) and
// process (exit, restart).
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "proc/proc.h"
#include "runtime/pool.h"
#include "shell/app_core.h"
#include "shell/files.h"
#include "shell/plugins_windowless.h"
#include "shell/updater.h"
#include "text/text.h"

namespace shell {

namespace {

constexpr std::string_view kPluginsTarget = "quorvane::shell::plugins";

using plugin_args::arg;
using plugin_args::text_arg;

std::string json_string(std::string_view s) {
  std::string out;
  json::append_escaped(out, s);
  return out;
}

// The last update that was downloaded and verified in this run.
struct UpdaterState {
  std::mutex mu;
  std::optional<updater::Downloaded> verified;
};

// Open line readers of the fs plugin, by resource id; a reader is dropped at its end of file. Each
// holds a descriptor, so there is a cap: a front end that never reads to the end must not leave
// the app unable to open the files it saves.
constexpr std::size_t kMaxLineReaders = 64;
struct LineReaders {
  std::mutex mu;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::unique_ptr<std::FILE, int (*)(std::FILE*)>> open;
};

std::shared_ptr<LineReaders> line_readers(const AppHandle& app) {
  if (auto s = app.state<LineReaders>()) return s;
  app.manage(std::make_shared<LineReaders>());  // a racing call may have managed one first
  return app.state<LineReaders>();
}

std::shared_ptr<UpdaterState> updater_state(const AppHandle& app) {
  if (auto s = app.state<UpdaterState>()) return s;
  app.manage(std::make_shared<UpdaterState>());  // a racing call may have managed one first
  return app.state<UpdaterState>();
}

std::string update_json(const updater::Update& u, std::string_view current) {
  json::Value v = json::Value::object();
  v.set("currentVersion", std::string(current));
  v.set("version", u.version);
  v.set("date", u.date ? json::Value(*u.date) : json::Value());
  v.set("body", u.notes ? json::Value(*u.notes) : json::Value());
  return json::write(v);
}

void run_opener(const PluginOptions& options, std::string target) {
  // The program gets the target as its one argument: no shell sees it.
  runtime::blocking_pool().spawn([program = options.opener_program, target = std::move(target)] {
    auto r = proc::run(program, {target}, proc::Options{.timeout = std::chrono::seconds(3)});  // one that hangs is killed
    if (!r)
      logging::warn(kPluginsTarget, "opener: could not start", {{"program", program}, {"error", r.error().text}});
    else if (!r->ok())
      logging::warn(kPluginsTarget, "opener: failed", {{"program", program}, {"exit", r->exit_code}, {"stderr", r->err}});
  });
}

// One plugin command; the reply is sent here or by a task it starts.
void run_plugin(std::string_view plugin, std::string_view name, InvokeMessage& m, const AppHandle& app,
                const PluginOptions& options) {
  auto fail = [&](std::string text) { m.reply.reject_text(text, ErrorClass::Command); };
  auto arg_fail = [&](std::string text) { m.reply.reject_text(text, ErrorClass::InvalidArgs); };

  if (plugin == "dialog") {
    // No one is there to answer: nothing is chosen, nothing is confirmed.
    if (name == "open" || name == "save" || name == "message") return m.reply.resolve("null");
    if (name == "ask" || name == "confirm") return m.reply.resolve("false");
  } else if (plugin == "updater") {
    const UpdaterOptions& u = options.updater;
    if (name == "check") {
      auto update = updater::check(u);
      if (!update) return fail(update.error());
      return m.reply.resolve(*update ? update_json(**update, u.current_version) : "null");
    }
    if (name == "install") {
      auto state = updater_state(app);
      std::lock_guard lock(state->mu);
      if (!state->verified) return fail("no verified update has been downloaded");
      return fail(updater::install_unsupported(*state->verified));
    }
    if (name == "download" || name == "download_and_install") {
      auto update = updater::check(u);
      if (!update) return fail(update.error());
      if (!*update) return fail("no update is available");
      auto saved = updater::download(u, **update);
      if (!saved) return fail(saved.error());
      auto state = updater_state(app);
      std::lock_guard lock(state->mu);
      state->verified = *saved;
      if (name == "download_and_install") return fail(updater::install_unsupported(*saved));
      json::Value v = json::Value::object();
      v.set("version", saved->version);
      v.set("path", saved->path.string());
      return m.reply.resolve(json::write(v));
    }
  } else if (plugin == "process") {
    if (name == "exit") {
      int code = 0;
      if (const json::Value* v = arg(m, "code"); v && v->kind() == json::Kind::UInt) code = static_cast<int>(v->as_uint());
      if (const json::Value* v = arg(m, "code"); v && v->kind() == json::Kind::Int) code = static_cast<int>(v->as_int());
      m.reply.resolve("null");
      return app.exit(code);
    }
    if (name == "restart") {
      m.reply.resolve("null");
      return app.restart();
    }
  } else if (plugin == "opener") {
    if (name == "open_path") {
      auto path = text_arg(m, "path");
      if (!path) return arg_fail(path.error());
      if (!fs::check_path_text(*path) || !path_inside(*path, options.open_path_roots)) return fail("Not allowed to open path " + *path);
      run_opener(options, *path);
      return m.reply.resolve("null");
    }
    if (name == "open_url") {
      auto url = text_arg(m, "url");
      if (!url) return arg_fail(url.error());
      if (!(url->starts_with("https://") || url->starts_with("http://") || url->starts_with("mailto:")))
        return fail("Not allowed to open url " + *url);
      run_opener(options, *url);
      return m.reply.resolve("null");
    }
  } else if (plugin == "fs") {
    static constexpr std::string_view fs_commands[] = {"exists",         "mkdir",          "read_dir",
                                                       "read_file",      "read_text_file", "read_text_file_lines",
                                                       "write_text_file", "read_text_file_lines_next"};
    if (std::find(std::begin(fs_commands), std::end(fs_commands), name) == std::end(fs_commands)) {
      if (windowless::run(plugin, name, m, app, options)) return;
      return m.reply.reject_text(texts::not_found(m.command), ErrorClass::NotFound);
    }
    if (name == "read_text_file_lines_next") {
      // The next line's bytes, then one byte: 1 at the end of the file (the reader is then
      // closed), 0 otherwise.
      auto rid = plugin_args::uint_arg(m, "rid", "u64");
      if (!rid) return arg_fail(rid.error());
      auto readers = line_readers(app);
      std::lock_guard lock(readers->mu);
      auto it = readers->open.find(*rid);
      if (it == readers->open.end()) return fail("resource id " + std::to_string(*rid) + " is invalid");
      std::string line;
      int c;
      while ((c = std::fgetc(it->second.get())) != EOF && c != '\n') line.push_back(static_cast<char>(c));
      const bool done = c == EOF && line.empty();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string out = "[";
      for (unsigned char b : line) out += std::to_string(b) + ",";
      out += done ? "1]" : "0]";
      if (done) readers->open.erase(it);
      return m.reply.resolve(std::move(out));
    }
    auto path = text_arg(m, "path");
    if (!path) return arg_fail(path.error());
    // Checked on the text itself: normalising first would judge one path and open another.
    if (!fs::check_path_text(*path) || !path_inside(*path, options.fs_roots)) return fail("forbidden path: " + *path);
    std::filesystem::path p(*path);
    std::error_code ec;
    if (name == "exists") return m.reply.resolve(std::filesystem::exists(p, ec) ? "true" : "false");
    if (name == "mkdir") {
      if (auto made = fs::create_private_dirs(p); !made)
        return fail(fmt::format("failed to create directory {}: {}", *path, made.error()));
      return m.reply.resolve("null");
    }
    if (name == "read_dir") {
      json::Value out = json::Value::array();
      for (std::filesystem::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        json::Value e = json::Value::object();
        e.set("name", it->path().filename().string());
        e.set("isDirectory", it->is_directory());
        e.set("isFile", it->is_regular_file());
        e.set("isSymlink", it->is_symlink());
        out.push(std::move(e));
      }
      if (ec) return fail(fmt::format("failed to read directory {}: {}", *path, ec.message()));
      return m.reply.resolve(json::write(out));
    }
    if (name == "read_text_file_lines") {
      auto readers = line_readers(app);
      std::lock_guard lock(readers->mu);
      if (readers->open.size() >= kMaxLineReaders)
        return fail(fmt::format("too many open line readers ({}): read the open ones to their end first", kMaxLineReaders));
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(p.c_str(), "rbe"), &std::fclose);
      if (!f) return fail(fmt::format("failed to open file at path: {}", *path));
      const std::uint64_t id = readers->next_id++;
      readers->open.emplace(id, std::move(f));
      return m.reply.resolve(std::to_string(id));
    }
    if (name == "read_file" || name == "read_text_file") {
      std::FILE* f = std::fopen(p.c_str(), "rbe");
      if (!f) return fail(fmt::format("failed to open file at path: {}", *path));
      std::string bytes;
      char buf[65536];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.append(buf, n);
      std::fclose(f);
      if (name == "read_text_file") return m.reply.resolve(json_string(text::lossy_utf8(bytes)));
      std::string out = "[";
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
      }
      out += ']';
      return m.reply.resolve(std::move(out));
    }
    if (name == "write_text_file") {
      auto data = text_arg(m, "data");
      if (!data) return arg_fail(data.error());
      auto w = fs::atomic_write(p, *data, fs::FileMode::private_file);
      if (!w) return fail(fmt::format("write {}: {}", p.string(), w.error()));
      return m.reply.resolve("null");
    }
  } else if (plugin == "resources" && name == "close") {
    // The resources the front end holds here are the file-system plugin's line readers.
    auto rid = plugin_args::uint_arg(m, "rid", "u32");
    if (!rid) return arg_fail(rid.error());
    auto readers = line_readers(app);
    std::lock_guard lock(readers->mu);
    if (readers->open.erase(*rid) == 0) return fail("resource id " + std::to_string(*rid) + " is invalid");
    return m.reply.resolve("null");
  }
  if (windowless::run(plugin, name, m, app, options)) return;
  m.reply.reject_text(texts::not_found(m.command), ErrorClass::NotFound);
}

}  // namespace

void handle_plugin_command(InvokeMessage msg, const AppHandle& app, const PluginOptions& options) {
  std::string_view key = msg.command;
  bool allowed = options.allow ? options.allow(key, msg.caller) : (msg.caller.window == "main" && msg.caller.local);
  if (!allowed) {
    msg.reply.reject_text(fmt::format("Command {} not allowed by ACL", key), ErrorClass::NotAllowed);
    return;
  }
  std::string_view rest = key.substr(std::string_view("plugin:").size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) {
    msg.reply.reject_text(texts::not_found(key), ErrorClass::NotFound);
    return;
  }
  // Plugin work touches the disk and starts programs: keep it off the main thread.
  auto m = std::make_shared<InvokeMessage>(std::move(msg));
  app.spawn([m, app, &options] {
    std::string_view k = m->command;
    std::string_view r = k.substr(std::string_view("plugin:").size());
    auto b = r.find('|');
    run_plugin(r.substr(0, b), r.substr(b + 1), *m, app, options);
  });
}

}  // namespace shell
