/*
 * Gathers the launch event's properties from the caller's machine facts, the system's model
 * identifier and the saved configuration.
 */
#include "analytics/launch.h"

#include "platform/system.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace analytics::launch {

event::AppLaunchedProps current_app_launched_props(const MachineFacts& machine) {
  const auto config = storage::user_config::load();
  // The machine's model identifier (on Linux the firmware's product name); empty when unknown.
  auto model = platform::system::current().sysctl("hw.model");
  // A model that is absent or not valid UTF-8 goes on as an empty string; the check comes before
  // the trimming.
  const std::string raw_model = model && text::valid_utf8(*model) ? text::trim(*model) : std::string();
  return event::AppLaunchedProps{
      .app_version = QUORVANE_VERSION_TEXT,
      .os_version = event::sanitize_token(machine.os_version),
      .mac_model = event::sanitize_token(raw_model),
      .ram_gb_bucket = event::ram_gb_bucket_from(machine.memory_gb),
      .locale = config.ui_language,
  };
}

}  // namespace analytics::launch
