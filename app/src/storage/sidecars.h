// Where the app's processing sidecar lives: one lookup that the command bodies, the memory and the
// recorder code all use.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace storage::sidecars {

// The processing sidecar `mordane`, looked for only in the running executable's folder, as
// "mordane-<arch>-unknown-linux-gnu" (a development build's name), "mordane-<arch>", then
// "mordane" (the bundled name); the first regular file wins. QUORVANE_MORDANE_CLI, when set,
// names the executable instead (tests). None when nothing is found.
std::optional<std::filesystem::path> find_mordane();
// The same lookup in a given folder (the executable's, in find_mordane).
std::optional<std::filesystem::path> find_mordane_in(const std::filesystem::path& dir);
// "mordane binary not found (checked dev build + bundled sidecar)": what callers report on none.
inline constexpr std::string_view kMordaneNotFound = "mordane binary not found (checked dev build + bundled sidecar)";

}  // namespace storage::sidecars
