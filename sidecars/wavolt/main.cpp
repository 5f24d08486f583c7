// wavolt: waveform peaks, silent stretches and renders of kept segments of one audio file.
// Success: one compact JSON line on standard output, status 0. Failure: one message line on
// standard error, status 1.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "cli.h"
#include "tool.h"

namespace {

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto result = wavolt::run(args);
  if (!result) {
    write_all(STDERR_FILENO, result.error() + "\n");
    return 1;
  }
  if (!write_all(STDOUT_FILENO, *result + "\n")) {
    write_all(STDERR_FILENO, "cannot write the result to standard output\n");
    return 1;
  }
  return 0;
}
