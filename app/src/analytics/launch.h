// The facts of the "app_launched" event for this machine: version, OS version, model, memory
// bucket and the interface language.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/event.h"

namespace analytics::launch {

// What the launch's hardware check found of the machine, handed in by the caller that ran it.
struct MachineFacts {
  std::string os_version;      // as the system reports it ("26.0"); "Unknown" when it could not
  std::uint32_t memory_gb = 0;  // whole GiB of memory; 0 when unknown
};

// Never fails: what cannot be found becomes "unknown" (model, OS version) or the defaults.
event::AppLaunchedProps current_app_launched_props(const MachineFacts& machine);

}  // namespace analytics::launch
