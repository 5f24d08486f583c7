/*
 * Joins a line and its line feed in one buffer, so a single write_all call carries both.
 */
#include "output.h"

#include <string>

#include "fs/fs.h"

namespace rastik {

namespace {

bool writeAll(int fd, std::string_view line) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');
  return fs::write_all(fd, buffer);
}

}  // namespace

// The result is dropped, so a caller never learns that a diagnostic was lost.
void diagnostic(std::string_view line) { writeAll(2, line); }

bool answer(std::string_view line) { return writeAll(1, line); }

}  // namespace rastik
