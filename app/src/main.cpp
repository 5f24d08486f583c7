// quorvane: the desktop companion of the K7 recorders, run headless on Linux.
#include <csignal>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "ipc/command_table.h"
#include "log/log.h"
#include "shell/cli.h"
#include "storage/meetings.h"
#include "storage/user_config.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int run() {
  logging::init_from_env();
  const auto cfg = storage::user_config::load();
  logging::info("quorvane::lib", "startup: settings loaded",
                {{"config_dir", storage::user_config::config_dir().string()},
                 {"meeting_root", storage::meetings::meeting_root().string()},
                 {"ui_language", cfg.ui_language}});
  fmt::print("quorvane {}\nconfiguration folder: {}\nmeetings root: {}\n", QUORVANE_VERSION,
             storage::user_config::config_dir().string(), storage::meetings::meeting_root().string());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  if (argc > 1 && std::string_view(argv[1]) == "invoke")
    return shell::cli::invoke_main(argc - 2, argv + 2,
                                   {.commands = ipc::command_table, .config_dir = storage::user_config::config_dir()});
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    fmt::print("quorvane {}\n", QUORVANE_VERSION);
    return 0;
  }
  return run();
}
