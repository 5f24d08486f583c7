// The program's two output channels. Each line goes out in one write of the whole line, so a
// reader on a pipe sees it complete and lines of different writers never interleave.
#pragma once

#include <string_view>

namespace rastik {

// A diagnostic line on standard error; the line feed is added.
void diagnostic(std::string_view line);

// A protocol line on standard output; the line feed is added. Returns false when it could not be
// written whole.
bool answer(std::string_view line);

}  // namespace rastik
