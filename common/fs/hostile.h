// The hostile inputs every command that takes a path or an id is tried against (tests only): names
// that must never become a path component, and paths that try to lead out of an allowed folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace fs::hostile {

struct Case {
  std::string what;
  std::string text;
};

// Ids and file names: each must be refused before a path is built from it.
inline std::vector<Case> names() {
  using namespace std::string_literals;
  return {
      {"empty", ""},
      {"dot", "."},
      {"dot-dot", ".."},
      {"slash", "a/b"},
      {"parent step", "../escape"},
      {"absolute", "/etc/passwd"},
      {"NUL inside", "ok\0/../../escape"s},
      {"NUL alone", "\0"s},
  };
}

// Paths meant to reach `outside` through `root`, where both are folders of one parent. Makes the
// links it needs inside `root`: "link-dir" to `outside`, "link-file" to `outside`/secret.txt
// (which it creates). Every one must be refused, and nothing in `outside` read or written.
inline std::vector<Case> paths_out_of(const std::filesystem::path& root, const std::filesystem::path& outside) {
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside);
  { std::FILE* f = std::fopen((outside / "secret.txt").c_str(), "wb"); if (f) { std::fputs("secret", f); std::fclose(f); } }
  std::error_code ec;
  std::filesystem::create_directory_symlink(outside, root / "link-dir", ec);
  std::filesystem::create_symlink(outside / "secret.txt", root / "link-file", ec);
  const std::string up = "/../../" + root.filename().string() + "/x";
  return {
      {"parent steps", (root / ".." / outside.filename() / "secret.txt").string()},
      // Normalised, this is a path inside `root`; the C library stops at the NUL and sees
      // `outside`/new.txt.
      {"NUL cut", (outside / "new.txt").string() + std::string(1, '\0') + up},
      {"link to a folder outside", (root / "link-dir" / "secret.txt").string()},
      {"new file through a link", (root / "link-dir" / "new.txt").string()},
      {"link to a file outside", (root / "link-file").string()},
      {"relative", "secret.txt"},
  };
}

}  // namespace fs::hostile
