#include "analytics/launch.h"

#include "commands/app/hardware.h"
#include "platform/system.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace analytics::launch {

event::AppLaunchedProps current_app_launched_props() {
  const auto specs = ::commands::hardware::detect_hardware_specs();
  const auto config = storage::user_config::load();
  // The machine's model identifier (on Linux the firmware's product name); empty when unknown.
  auto model = platform::system::current().sysctl("hw.model");
  const std::string raw_model = model && text::valid_utf8(*model) ? text::trim(*model) : std::string();
  return event::AppLaunchedProps{
      .app_version = QUORVANE_VERSION_TEXT,
      .os_version = event::sanitize_token(specs.macos_version),
      .mac_model = event::sanitize_token(raw_model),
      .ram_gb_bucket = event::ram_gb_bucket_from(specs.memory_gb),
      .locale = config.ui_language,
  };
}

}  // namespace analytics::launch
