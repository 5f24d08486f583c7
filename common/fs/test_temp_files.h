// Test support: what a writer's temporary file looks like, and a writer stopped dead in the
// middle of its write, as a crash or a kill leaves it.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "proc/proc.h"

namespace fs::testing {

// The destination's file name when `name` is a temporary name by the one rule the sweeps know,
// "<name>.<pid>.<nanoseconds>.<counter>.tmp" (three numbers); none otherwise.
inline std::optional<std::string> temp_name_dest(std::string_view name) {
  if (!name.ends_with(".tmp")) return std::nullopt;
  name.remove_suffix(4);
  for (int i = 0; i < 3; ++i) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::nullopt;
    if (name.substr(dot + 1).find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    name = name.substr(0, dot);
  }
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// The permission bits of `p` (links not followed), or -1.
inline int mode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The names in `dir`.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.insert(it->path().filename().string());
  return out;
}

// Runs `program` with `args` under a file-size limit of 0 bytes and no core file, so that its
// first write to a file ends it with SIGXFSZ: what it created stays as it was created. Returns the
// signal that ended it (0 when it exited, -1 when it could not be run).
inline int run_killed_at_first_write(const std::string& program, const std::vector<std::string>& args,
                                     proc::Options options = {}) {
  std::vector<std::string> argv{"--fsize=0", "--core=0", "--", program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = proc::run("prlimit", argv, options);
  return r ? r->signal : -1;
}

}  // namespace fs::testing
