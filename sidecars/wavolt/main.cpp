// wavolt: waveform peaks, silent stretches and renders of kept segments of one audio file.
// Success: one compact JSON line on standard output, status 0. Failure: one message line on
// standard error, status 1.
#include <unistd.h>

#include <string>
#include <vector>

#include "cli.h"
#include "fs/fs.h"
#include "tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = wavolt::run(args);
  if (!result) {
    fs::write_all(STDERR_FILENO, result.error() + "\n");
    return 1;
  }
  if (!fs::write_all(STDOUT_FILENO, *result + "\n")) {
    fs::write_all(STDERR_FILENO, "cannot write the result to standard output\n");
    return 1;
  }
  return 0;
}
