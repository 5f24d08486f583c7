// The app's start-up sequence, in the fixed order every other part relies on, and the headless
// run that follows it: serve the bridge until the user quits or a signal arrives.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "k7/daemon.h"
#include "lib/setup.h"
#include "shell/app.h"
#include "shell/cli.h"
#include "shell_config/context.h"

namespace lib {

// What start-up produces before the shell runs: the context, the app with its managed state,
// and the idle-rebuild scheduler the setup step started (stopped first when this goes).
struct Started {
  shell_config::ShellContext context;
  std::unique_ptr<shell::App> app;
  std::jthread idle_scheduler;
  // The recorder daemon's threads, stopped before the app goes.
  k7::daemon::DaemonStopper recorder_daemon;
};

// The plugin settings the app gives the shell: the permission set of the front end, the folders
// the file-system and opener plugins may use.
shell::PluginOptions plugin_options(const shell_config::ShellContext& context);

// Registers the managed state in its order (the gate verdict first). The verdict is computed by
// the caller, once.
void register_state(const shell::AppHandle& app);

// Steps 1 to 12 of start-up: logging, migrations, gate, memory, managed state, scheme, plugins,
// menu, setup, invoke handler, context, app. Never stops start-up for a subsystem that fails or
// is not there; it logs the step instead. The setup step spawns the start-up task, which starts
// the speech daemons (`launch` replaces that and the idle rebuild's view of the app in tests).
std::expected<Started, std::string> start(std::function<void(int)> on_exit, std::function<void()> on_restart,
                                          Launch launch = {});

// The log of a one-shot command line (`invoke`, `ask`): warnings and errors only, appended to
// ~/Library/Logs/quorvane/invoke.log (made at its first line), so the terminal holds the reply and
// the error alone; a QUORVANE_LOG filter brings the lines back on stderr.
void one_shot_logging();

// Everything `quorvane invoke` needs to run a command in this process as start-up would.
shell::cli::InvokeSetup invoke_setup();

// start(), then serve the bridge until quit or SIGINT/SIGTERM; the exit code.
int run(int argc, char** argv);

// Builds the shell context on its own thread with an 8 MiB stack, as the shell wants it built;
// a failure there ends the process with exit code 101.
shell_config::ShellContext build_context_on_thread();

}  // namespace lib
