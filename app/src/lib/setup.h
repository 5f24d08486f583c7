// The launch work after the shell is up: the setup step (process-wide wiring, the sidecars'
// environment, the long-lived tasks) and the start-up task it spawns (sweeps, the speech daemons).
// Neither can stop the launch: each step logs its own failure and the next one runs. Steps whose
// subsystem is not in this build log that they are skipped, in their place in the order.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "shell/app.h"
#include "pipeline/idle_rebuild.h"

namespace lib {

// The live-note ink placement stage (the semantic pass through the processing sidecar, the
// summary run, the events), with what it uses of the app, into the processing queue. The setup
// step installs it; a one-shot `quorvane invoke` installs it too, so a re-anchoring there is
// the same as in the app.
void install_ink_placement(const shell::AppHandle& app);

// What the launch starts that tests replace.
struct Launch {
  std::function<void()> run_daemons;  // default: the app's daemon supervisor
  storage::idle_rebuild::Host idle;   // the idle rebuild's view of the app (from the app handle when empty)
  // Starts the embedding-model thread (default: provision the model, then the brain.db catch-up).
  std::function<void()> start_embedding_model;
};

// The setup step: runs once, in order, and returns at once; the start-up task and the idle-rebuild
// scheduler go on in the background. The scheduler thread is handed back to be stopped at exit.
std::jthread setup(const shell::AppHandle& app, Launch launch);

// Waits until no start-up task runs any more (false when `limit` passed first). Quitting calls it
// once the speech daemons were told to stop, whose ready waits the task may still be in.
bool wait_for_startup_task(std::chrono::milliseconds limit);

}  // namespace lib
