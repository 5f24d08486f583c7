// The running app's handle for code that has no handle passed to it (live capture threads and
// the session watchdogs emit their events through it). Start-up sets it once the app is built;
// quitting clears it before the app goes, so nothing emits into a finished app or keeps it alive.
#pragma once

#include <optional>

#include "shell/app.h"

namespace shell {

// Set once, then only read: a second set keeps the first handle (false).
bool set_current_app(const AppHandle& handle);
// The running app, or none before start-up and after quitting.
std::optional<AppHandle> current_app();
// Quitting: none from here on.
void clear_current_app();
// Tests run one app after another in one process: each installs its own (none: cleared).
void replace_current_app_for_testing(std::optional<AppHandle> handle);

}  // namespace shell
