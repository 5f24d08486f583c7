// The remote GPU's commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/remote_gpu/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "commands/remote_gpu/burstcell_config.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "shell/dispatch.h"

namespace commands {

// Each row ties a command name to its handler. The three that report state are sync and take no
// arguments; the three that wake or refresh something are async. The using directive stays inside
// the function so that short row names such as text and opt do not spread into the commands
// namespace.
void register_remote_gpu(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  t.area("Remote GPU");
  t.add(sync("get_burstcell_active").with(&commands::burstcell::get_burstcell_active)
            .about("Whether processing runs on the remote GPU service."));
  t.add(sync("get_burstcell_location").with(&commands::burstcell::get_burstcell_location)
            .about("Where the remote GPU service runs, as last looked up."));
  t.add(sync("get_burstcell_warmth").with(&commands::burstcell::get_burstcell_warmth)
            .about("Whether the remote GPU is warm (ready without a cold start)."));
  // opt makes the argument one that may be left out. The JSON given to about shows a call, so its
  // key must match the argument's name.
  t.add(async("prewarm_burstcell", opt(text("trigger"))).with(&commands::burstcell::prewarm_command)
            .about("Wakes the remote GPU ahead of work.", R"({"trigger":"app_open"})"));
  t.add(async("refresh_burstcell_location", opt(boolean("force"))).with(&commands::burstcell::refresh_location_command)
            .about("Looks up again where the remote GPU service runs.", R"({"force":true})"));
  t.add(async("refresh_burstcell_remote_config").with(&commands::burstcell::refresh_remote_config_command)
            .about("Reads the remote GPU service's configuration again."));
}

}  // namespace commands
