/*
 * Carries calls on the application handle to the parts of the shared core that do the work.
 * Invocations, scheme requests and menu choices are posted to the main thread as jobs that hold
 * what they need by shared pointer, so they do not depend on the handle that queued them.
 * App::create fills the core before the first handle exists, and the destructor stops the main
 * thread before it closes the event streams.
 */
#include "shell/app.h"

#include <cstdlib>

#include "log/log.h"
#include "runtime/pool.h"
#include "shell/app_core.h"

namespace shell {

namespace {
constexpr std::string_view kAppTarget = "quorvane::shell::app";
}

namespace {
void handle(const std::shared_ptr<AppCore>& core, const AppHandle& app, InvokeMessage& m) {
  if (m.command.starts_with("plugin:")) {
    handle_plugin_command(std::move(m), app, core->plugins);
    return;
  }
  // When dispatch returns false the message must still hold its responder, because the rejection
  // is sent through it here.
  if (!core->dispatcher->dispatch(m, app)) m.reply.reject_text(texts::not_found(m.command), ErrorClass::NotFound);
}
}  // namespace

void AppHandle::invoke(InvokeMessage msg) const {
  // Captures the core rather than `this`: the handle may be gone when the job runs, so the job
  // makes a fresh one.
  auto job = [core = core_, m = std::move(msg)]() mutable { handle(core, AppHandle(core), m); };
  // After shut-down the job is dropped with its message, whose responder then answers.
  core_->main.post(std::move(job));
}

bool AppHandle::invoke_here(InvokeMessage& msg) const {
  // Capturing by reference is enough because the job runs on this thread before run_here returns.
  return core_->main.run_here([&] { handle(core_, *this, msg); });
}

bool AppHandle::register_uri_scheme(std::string scheme, SchemeHandler handler) const {
  return core_->schemes.add(std::move(scheme), std::move(handler));
}

void AppHandle::serve_scheme(std::string_view scheme, SchemeRequest request, SchemeResponder responder) const {
  auto handler = core_->schemes.find(scheme);
  if (!handler) {
    responder.respond(SchemeResponse{404, {{"Content-Type", "text/plain"}}, "unknown scheme"});
    return;
  }
  struct Job {
    std::shared_ptr<AppCore> core;
    std::shared_ptr<const SchemeHandler> handler;
    SchemeRequest request;
    SchemeResponder responder;
  };
  // The job moves the request and the responder out of this shared block, so it can run only once.
  auto job = std::make_shared<Job>(Job{core_, std::move(handler), std::move(request), std::move(responder)});
  core_->main.post([job] { (*job->handler)(AppHandle(job->core), std::move(job->request), std::move(job->responder)); });
}

void AppHandle::set_menu_listener(std::function<void(std::string_view id)> listener) const {
  std::lock_guard lock(core_->menu_mu);
  core_->menu_listener = std::make_shared<const std::function<void(std::string_view)>>(std::move(listener));
}

void AppHandle::menu_event(std::string id) const {
  // The lock covers only the copy of the pointer. A choice already queued keeps the listener it
  // was queued with, even if set_menu_listener installs another before it runs.
  std::shared_ptr<const std::function<void(std::string_view)>> listener;
  {
    std::lock_guard lock(core_->menu_mu);
    listener = core_->menu_listener;
  }
  if (!listener || !*listener) return;  // no listener: the choice does nothing, as in the shell
  core_->main.post([listener, id = std::move(id)] { (*listener)(id); });
}

void AppHandle::exit(int code) const {
  logging::info(kAppTarget, "app: exit requested", {{"code", code}});
  // With a hook set, this returns to the caller once the hook does; std::exit does not return.
  if (core_->plugins.exit) {
    core_->plugins.exit(code);
    return;
  }
  std::exit(code);
}

void AppHandle::restart() const {
  if (core_->plugins.restart) {
    core_->plugins.restart();
    return;
  }
  // This is the member function, so without a restart hook an exit hook still gets its say, with
  // code 0.
  exit(0);
}

StateRegistry& AppHandle::states() const { return core_->states; }
EventBus& AppHandle::events() const { return core_->events; }
ChannelHub& AppHandle::channels() const { return core_->channels; }
SchemeRegistry& AppHandle::schemes() const { return core_->schemes; }
runtime::WorkerPool& AppHandle::async_pool() const { return *core_->pool; }
void AppHandle::spawn(std::function<void()> task) const { core_->pool->spawn(std::move(task)); }
const Dispatcher& AppHandle::dispatcher() const { return *core_->dispatcher; }
bool AppHandle::on_main_thread() const { return core_->main.on_main_thread(); }
bool AppHandle::run_on_main_thread(std::function<void()> job) const { return core_->main.post(std::move(job)); }

std::expected<std::unique_ptr<App>, std::string> App::create(AppOptions options) {
  // Built first, so that a failing command table returns its error before a core exists.
  auto dispatcher = Dispatcher::build(std::move(options.commands));
  if (!dispatcher) return std::unexpected(dispatcher.error());
  auto core = std::make_shared<AppCore>();
  core->dispatcher = std::move(*dispatcher);
  core->plugins = std::move(options.plugins);
  // The core does not own the pool, which must outlive its use by any handle. The pool and the
  // dispatcher are dereferenced unchecked later, so both are set before the handle is made.
  core->pool = options.async_pool ? options.async_pool : &runtime::async_pool();
  return std::unique_ptr<App>(new App(AppHandle(std::move(core))));
}

App::~App() {
  // The order matters: jobs still queued run during shutdown and may emit events, so the bus
  // closes after them. Handles that outlive the App keep the core's memory alive.
  handle_.core_->main.shutdown();
  handle_.core_->events.close();
}

}  // namespace shell
