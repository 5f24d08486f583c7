#include "output.h"

#include <cerrno>
#include <string>

#include <unistd.h>

namespace rastik {

namespace {

bool writeAll(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  const char* p = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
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

void diagnostic(std::string_view line) { writeAll(2, line); }

bool answer(std::string_view line) { return writeAll(1, line); }

}  // namespace rastik
