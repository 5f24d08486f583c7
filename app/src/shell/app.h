// The running application as the shell holds it: managed state, events, per-call channels, URI
// schemes, the shell's plugins, the main thread on which invocations are handled and the async
// pool on which asynchronous commands run. `App` owns it; `AppHandle` is the cheap copy that
// commands, tasks and the setup step keep.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/channel.h"
#include "shell/events.h"
#include "shell/invoke.h"
#include "shell/json_text.h"
#include "shell/scheme.h"
#include "shell/state.h"

namespace runtime {
class WorkerPool;
}

namespace shell {

class Command;
class Dispatcher;
class MainExecutor;
struct PluginHost;

// Settings of the updater stand-in.
struct UpdaterOptions {
  // Update-manifest URLs, tried in order. HTTPS, or plain HTTP to a loopback address.
  std::vector<std::string> endpoints;
  // Base64 of the minisign public-key file whose key must have signed every update.
  std::string pubkey;
  // The running version; only a newer one is offered.
  std::string current_version;
  // Where a verified download is kept (the app's cache folder).
  std::filesystem::path cache_dir;
  // The manifest's platform key; empty: this build's ("linux-x86_64").
  std::string target{};
  std::size_t max_manifest_bytes = std::size_t{1} << 20;
  std::size_t max_artifact_bytes = std::size_t{512} << 20;
};

// Settings of the shell's plugin stand-ins.
struct PluginOptions {
  // The folders the file-system plugin may touch (the app's own configuration, data, cache and
  // log folders); a path outside every one of them is refused.
  std::vector<std::filesystem::path> fs_roots;
  // The folders under which the opener's open_path opens anything, at any depth.
  std::vector<std::filesystem::path> open_path_roots;
  // The program the opener runs with the path or URL ("xdg-open" on Linux).
  std::string opener_program = "xdg-open";
  // The front-end permission check of plugin commands: given the command key
  // ("plugin:dialog|open") and the caller, whether a grant admits the call. Unset admits every
  // call from the window "main" with local content.
  std::function<bool(std::string_view key, const Caller& caller)> allow;
  // Asked to end the process (process plugin, quit_app): exit code. Unset: the app stops its
  // main thread and calls std::exit.
  std::function<void(int code)> exit;
  // Asked to restart (process plugin). Unset: like exit(0).
  std::function<void()> restart;
  UpdaterOptions updater;
  // What the application-information plugin reports.
  struct AppInfo {
    std::string name = "quorvane";
    std::string version;
    std::string identifier;
    std::string shell_version;  // the shell's own version
  } app_info;
  // The folders the path plugin resolves, by base-directory name ("AppConfig", "Home", ...); a
  // name without a folder here resolves to the error "unknown path".
  std::map<std::string, std::filesystem::path, std::less<>> base_dirs;
};

struct AppOptions {
  std::vector<std::unique_ptr<Command>> commands;
  runtime::WorkerPool* async_pool = nullptr;  // default: runtime::async_pool()
  PluginOptions plugins{};
};

struct AppCore;

class AppHandle {
 public:
  // The state of type T, or null when it was never registered.
  template <class T>
  std::shared_ptr<T> state() const {
    return states().find<T>();
  }
  // Registers state of type T; false when the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> object) const {
    return states().manage<T>(std::move(object));
  }

  // Emits an event to the front end; the payload is written as compact JSON.
  template <class T>
  void emit(std::string_view event, const T& payload) const {
    events().emit(event, to_json_text(payload));
  }
  void emit_json(std::string_view event, std::string payload_json) const { events().emit(event, std::move(payload_json)); }
  EventBus::ListenerId listen(std::string event, EventBus::Listener fn) const { return events().listen(std::move(event), std::move(fn)); }
  void unlisten(EventBus::ListenerId id) const { events().unlisten(id); }

  // Hands an invocation to the shell: it is handled on the main thread, in arrival order. A
  // plugin command ("plugin:...") goes to the plugin stand-ins, any other name to the invoke
  // handler; an unknown name is rejected with "Command <name> not found".
  void invoke(InvokeMessage msg) const;
  // The same, handled at once on the calling thread in the main thread's stead when the main
  // thread is idle with nothing queued (so the order of invocations is kept); false, with `msg`
  // untouched, when it is not. A transport calls it to spare a hand-off to the main thread and
  // back for every call; what it runs may block, so the caller must stay able to serve others.
  bool invoke_here(InvokeMessage& msg) const;

  // Registers an asynchronous URI scheme handler.
  bool register_uri_scheme(std::string scheme, SchemeHandler handler) const;
  // Hands a scheme request to its handler on the main thread; an unknown scheme answers 404.
  void serve_scheme(std::string_view scheme, SchemeRequest request, SchemeResponder responder) const;

  // The one listener of menu choices, called on the main thread with the chosen item's id.
  void set_menu_listener(std::function<void(std::string_view id)> listener) const;
  // The user chose the menu item `id`: queued to the listener on the main thread.
  void menu_event(std::string id) const;

  // Ends the app with `code` (quit, the process plugin's exit).
  void exit(int code) const;
  void restart() const;

  StateRegistry& states() const;
  EventBus& events() const;
  ChannelHub& channels() const;
  SchemeRegistry& schemes() const;
  runtime::WorkerPool& async_pool() const;
  // Runs `task` detached on the async pool.
  void spawn(std::function<void()> task) const;
  const Dispatcher& dispatcher() const;
  bool on_main_thread() const;
  // Queues `job` on the main thread (menus and other main-thread work); false once it has stopped.
  bool run_on_main_thread(std::function<void()> job) const;

 private:
  friend class App;
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}
  std::shared_ptr<AppCore> core_;
};

class App {
 public:
  // Fails when the command table holds a duplicate name.
  static std::expected<std::unique_ptr<App>, std::string> create(AppOptions options);
  // Stops handling invocations (what is queued still runs) and ends the event streams.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppHandle& handle() const { return handle_; }

 private:
  explicit App(AppHandle h) : handle_(std::move(h)) {}
  AppHandle handle_;
};

}  // namespace shell
