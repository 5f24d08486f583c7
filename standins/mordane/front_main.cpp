// `mordane` itself: the front of the processing stand-in. The app starts it for every embedding
// request (and keeps one started ahead) and for every memory task, so it is a small program that
// starts in about a millisecond and answers `embed`, and `engrams` when the selected engine is on
// this machine; every other subcommand (and `engrams` for a remote engine) is the full
// program's, `mordane-full` beside it, which takes over the process with the same arguments.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine.h"
#include "prelude.h"
#include "subcommands.h"

namespace {

// The folder of this program, links resolved (the build links it next to the app).
std::string own_folder() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "embed") {
    mordane::prelude(args);
    return mordane::run_embed(args);
  }
  const bool engrams = !args.empty() && args[0] == "engrams" && (args.size() == 1 || (args.size() == 2 && args[1] == "--batch"));
  if (engrams && mordane::engrams_engine_is_local()) {
    mordane::prelude(args);
    return mordane::run_engrams(args);
  }
  const std::string full = own_folder() + "/mordane-full";
  std::vector<char*> full_argv{const_cast<char*>(full.c_str())};
  for (int i = 1; i < argc; ++i) full_argv.push_back(argv[i]);
  full_argv.push_back(nullptr);
  ::execv(full.c_str(), full_argv.data());
  const std::string why = std::strerror(errno);
  std::printf("{\"error\":\"start %s: %s\"}\n", full.c_str(), why.c_str());
  return 1;
}
