// The folders the front end may name files in: the app's configuration, data, cache and log
// folders. The file-system plugin and the commands that take a path from the front end (PDF
// export, mail attachments) use the same list, so a path one refuses the other refuses too.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace commands::file_scope {

std::vector<std::filesystem::path> roots();

// Nothing when `path` lies inside one of the roots; else "path outside the app's folders: <path>".
std::expected<void, std::string> check(std::string_view path);

// For files the user names to be read only (never written): nothing when `path` is absolute and
// lies under the home folder (links resolved); else "path outside the home folder: <path>".
std::expected<void, std::string> check_readable(std::string_view path);

}  // namespace commands::file_scope
