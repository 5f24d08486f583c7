// The remote GPU's commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/remote_gpu/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "shell/dispatch.h"

namespace commands {

void register_remote_gpu(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::async;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::boolean;
  t.add(sync("get_burstcell_active").with(&commands::burstcell::get_burstcell_active));
  t.add(sync("get_burstcell_location").with(&commands::burstcell::get_burstcell_location));
  t.add(sync("get_burstcell_warmth").with(&commands::burstcell::get_burstcell_warmth));
  t.add(async("prewarm_burstcell", opt(text("trigger"))).with(&commands::burstcell::prewarm_command));
  t.add(async("refresh_burstcell_location", opt(boolean("force"))).with(&commands::burstcell::refresh_location_command));
  t.add(async("refresh_burstcell_remote_config").with(&commands::burstcell::refresh_remote_config_command));
}

}  // namespace commands
