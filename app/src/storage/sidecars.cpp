/*
 * Checks candidate paths for a regular file, on each call anew. An override from the environment
 * decides alone; otherwise the names are tried in order beside the running program.
 */
#include "storage/sidecars.h"

#include <string>
#include <system_error>

#include <fmt/format.h>

#include "proc/proc.h"

namespace storage::sidecars {

std::optional<std::filesystem::path> find_mordane_in(const std::filesystem::path& dir) {
#if defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "x86_64";
#endif
  if (dir.empty()) return std::nullopt;
  const std::string names[] = {fmt::format("mordane-{}-unknown-linux-gnu", arch), fmt::format("mordane-{}", arch),
                               "mordane"};
  for (const auto& name : names) {
    // With an error code a missing or unreadable path is just false, and the next name is tried.
    std::error_code ec;
    auto p = dir / name;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_mordane() {
  // An empty variable counts as unset, but one naming no regular file ends the search without a
  // fallback.
  if (auto v = proc::child_env("QUORVANE_MORDANE_CLI"); v && !v->empty()) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(*v, ec)) return std::filesystem::path(*v);
    return std::nullopt;
  }
  // Only next to the app: a `mordane` elsewhere on the search path is not ours.
  const auto self = proc::self_exe();
  if (self.empty() || !self.has_parent_path()) return std::nullopt;
  return find_mordane_in(self.parent_path());
}

}  // namespace storage::sidecars
