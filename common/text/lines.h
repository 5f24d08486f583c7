// A text's lines, and the walk of a text that may open with front matter.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/text.h"

namespace text {

// A text's lines, without their line endings ("\n" or "\r\n"); a final line ending gives no
// empty last line. The views point into the text.
inline std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

// Where a line stands in a text that may open with front matter.
enum class FrontPlace { before, opening, inside, closing, after };

// Calls `visit(place, line)` for every line in order: the first line that is "---" (white space
// around it ignored) opens the front matter, the next such line closes it. Stops early and
// answers false as soon as `visit` does.
template <class Visit>
bool walk_frontmatter(const std::vector<std::string_view>& lines, Visit&& visit) {
  FrontPlace at = FrontPlace::before;
  for (std::string_view line : lines) {
    const bool fence = at != FrontPlace::closing && at != FrontPlace::after && trim(line) == "---";
    switch (at) {
      case FrontPlace::before: if (fence) at = FrontPlace::opening; break;
      case FrontPlace::opening:
      case FrontPlace::inside: at = fence ? FrontPlace::closing : FrontPlace::inside; break;
      case FrontPlace::closing:
      case FrontPlace::after: at = FrontPlace::after; break;
    }
    if (!visit(at, line)) return false;
  }
  return true;
}

// The lines between the first two "---" lines (as walk_frontmatter finds them), each followed by
// "\n"; none without both.
inline std::optional<std::string> between_fences(std::string_view text) {
  std::string yaml;
  bool closed = false;
  walk_frontmatter(lines_of(text), [&](FrontPlace at, std::string_view line) {
    if (at == FrontPlace::inside) yaml.append(line).push_back('\n');
    closed = at == FrontPlace::closing;
    return !closed;
  });
  if (!closed) return std::nullopt;
  return yaml;
}

}  // namespace text
