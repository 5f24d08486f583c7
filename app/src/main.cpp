// quorvane: the desktop companion of the K7 recorders, run headless on Linux.
#include <string_view>

#include <fmt/format.h>

#include "lib/startup.h"
#include "shell/cli.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "invoke") return shell::cli::invoke_main(argc - 2, argv + 2, lib::invoke_setup());
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    fmt::print("quorvane {}\n", QUORVANE_VERSION_TEXT);
    return 0;
  }
  return lib::run(argc, argv);
}
