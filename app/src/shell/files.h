// Writing a file whole and atomically with the mode it must have from its first byte (a token
// file readable only by the user is never, even briefly, readable by others).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>
#include <sys/types.h>

namespace shell {

// True when `path` is absolute and, made normal (links of its existing part resolved), lies in
// one of `roots` (made normal the same way). Used wherever a path from the front end must stay
// inside the app's own folders.
bool path_inside(const std::filesystem::path& path, const std::vector<std::filesystem::path>& roots);

}  // namespace shell
