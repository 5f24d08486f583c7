// The facts of the "app_launched" event for this machine: version, OS version, model, memory
// bucket and the interface language.
#pragma once

#include "analytics/event.h"

namespace analytics::launch {

// Never fails: what cannot be found becomes "unknown" (model, OS version) or the defaults.
event::AppLaunchedProps current_app_launched_props();

}  // namespace analytics::launch
