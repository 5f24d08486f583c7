#include "shell/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace shell {

namespace {

// `path` made absolute and normal, without following links that do not exist yet.
std::filesystem::path normal_path(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::weakly_canonical(p, ec);
  if (ec) abs = std::filesystem::absolute(p, ec).lexically_normal();
  return abs;
}

}  // namespace

bool path_inside(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots) {
  // A NUL would cut the path the system opens short of the one judged here.
  if (path.is_relative() || path.native().find('\0') != std::string::npos) return false;
  std::filesystem::path p = normal_path(path);
  for (const auto& root : roots) {
    std::filesystem::path r = normal_path(root);
    auto [ri, pi] = std::mismatch(r.begin(), r.end(), p.begin(), p.end());
    // A trailing empty element of the root ("dir/") matches as well.
    if (ri == r.end() || (std::next(ri) == r.end() && ri->empty())) return true;
  }
  return false;
}

}  // namespace shell
