// File-system helpers: the one atomic write every rewritten file goes through, and a private
// fallback folder for when no home folder is known.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs {

// Writes `bytes` to a uniquely named temporary file beside `dest`, flushes it to the device,
// renames it over `dest` and flushes the folder, so readers see the old file or the new one,
// never a mix. The folder must exist. On failure the temporary file is removed and `dest` is
// untouched. The error is the operating system's text ("dest has no parent dir" when `dest` has
// no folder part).
std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes);

// The temporary name used for `dest`: "<file name>.<pid>.<nanoseconds>.<counter>.tmp", or
// "quorvane-write" in place of a file name that is missing or not UTF-8.
std::filesystem::path temp_path_for(const std::filesystem::path& dest);

// Reads a whole file. Errors carry the operating system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Names that arrive from outside (command arguments, device listings, downloaded manifests) and
// later become file names go through these checks before any path is built from them.
// A plain name: not empty, not "." or "..", no "/" and no NUL.
std::expected<void, std::string> check_component(std::string_view name);
// A relative path where the record means one: not absolute, each "/"-separated component a plain
// name as above (so no ".." and no empty component).
std::expected<void, std::string> check_relative_path(std::string_view path);

// A folder only this user can use, for places that would otherwise fall back to a shared,
// world-writable folder: <TMPDIR or /tmp>/quorvane-<uid>, created with mode 0700 and checked to
// be a real folder owned by this user with no access for others.
std::expected<std::filesystem::path, std::string> private_fallback_dir();

}  // namespace fs
