// quorvane: the desktop companion of the K7 recorders, run headless on Linux.
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

#include "cli/args.h"
#include "fs/umask.h"
#include "lib/startup.h"
#include "log/log.h"
#include "shell/cli.h"

namespace {

constexpr std::string_view kUsage =
    "usage: quorvane                 start the app and serve the front-end bridge on 127.0.0.1\n"
    "                                until Ctrl-C (SIGINT) or SIGTERM\n"
    "       quorvane invoke [--local | --running | --url <http://127.0.0.1:PORT>] [--token-file <path>]\n"
    "                       [--text] <command> [<json>|-]\n"
    "                                run one command: through the bridge of the app running for\n"
    "                                this home, else (or with --local) in this process\n"
    "       quorvane ask <question>  ask the memory; prints the answer and the excerpts it cites\n"
    "                                (quorvane invoke --text recall_memory '{\"query\":\"...\"}')\n"
    "       quorvane --version       print the version\n"
    "       quorvane --help | -h     print this help\n"
    "\n"
    "environment:\n"
    "  QUORVANE_LOG           log filter (default quorvane=info,warn); a one-shot invoke or ask logs\n"
    "                         its warnings to ~/Library/Logs/quorvane/invoke.log unless it is set\n"
    "  QUORVANE_MEETING_ROOT  the meetings folder (default ~/Tovrin/meetings, or the configured one)\n"
    "  QUORVANE_DATA_ROOT     backups, archives, logs (default the user data folder)\n"
    "  QUORVANE_USER_HOME     the home folder the app's settings are kept under\n"
    "  HOME                   the home folder\n";

}  // namespace

int main(int argc, char** argv) {
  // What the app writes for itself (settings, memory, models, logs, caches) is the user's alone.
  fs::use_private_umask();
  // The filter holds from the first line, whatever the mode. A one-shot `invoke` keeps the terminal
  // for its reply and its one-line errors: its log goes to a file unless QUORVANE_LOG asks for it.
  if (argc > 1 && std::string_view(argv[1]) == "invoke") {
    lib::one_shot_logging();
    return shell::cli::invoke_main(argc - 2, argv + 2, lib::invoke_setup());
  }
  if (argc > 1 && std::string_view(argv[1]) == "ask") {
    lib::one_shot_logging();
    if (argc != 3 || std::string_view(argv[2]).starts_with("-")) {
      std::fputs("usage: quorvane ask \"<question>\"   (the question as one argument)\n", argc == 3 ? stdout : stderr);
      return argc == 3 && (std::string_view(argv[2]) == "--help" || std::string_view(argv[2]) == "-h") ? 0 : 2;
    }
    return shell::cli::ask_main(argv[2], lib::invoke_setup());
  }
  logging::init_from_env();
  const cli::Spec spec{"quorvane", std::string(kUsage)};
  auto args = cli::parse(spec, argc, argv);
  if (!args) return args.error();
  if (!args->operands.empty()) return cli::usage_error(spec, "unknown command: " + args->operands[0]);
  return lib::run(argc, argv);
}
