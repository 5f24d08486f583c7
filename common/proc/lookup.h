// How find_program chooses among the places a program may lie.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace proc {

// The places find_program tries for a plain name, in order: next to our own executable, the
// build tree's folders when `development` (and the build knows its tree), /usr/local/bin, then
// PATH (absolute entries only).
std::vector<std::filesystem::path> program_candidates(std::string_view name, bool development);

// Whether this build was configured for development (QUORVANE_DEV_LOOKUP), so that it may run
// programs out of its own build tree. A release build never does.
bool development_lookup();

}  // namespace proc
