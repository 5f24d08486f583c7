// The inside of the running application; only the shell's own files see it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "shell/app.h"
#include "shell/dispatch.h"
#include "shell/main_executor.h"

namespace shell {

struct AppCore {
  StateRegistry states;
  EventBus events;
  ChannelHub channels;
  SchemeRegistry schemes;
  std::unique_ptr<Dispatcher> dispatcher;
  PluginOptions plugins;
  runtime::WorkerPool* pool = nullptr;
  std::mutex menu_mu;
  std::shared_ptr<const std::function<void(std::string_view)>> menu_listener;
  // Last member: destroyed first, so a job still draining sees everything else alive.
  MainExecutor main;
};

// Runs a plugin command ("plugin:<plugin>|<command>") after the access check.
void handle_plugin_command(InvokeMessage msg, const AppHandle& app, const PluginOptions& options);

}  // namespace shell
