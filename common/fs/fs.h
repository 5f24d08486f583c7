// File-system helpers: the one atomic write every rewritten file goes through, and a private
// fallback folder for when no home folder is known.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace fs {

// The modes of what the app writes. Its own files (settings, backups, archives, logs, caches,
// data files) hold the user's meetings and settings: only the user may read them, and their
// folders are the user's alone. Files of a meeting folder belong to the user, who may have opened
// them up: a rewrite keeps the mode the file has.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;
enum class FileMode {
  private_file,     // exactly 0600, whatever the file had
  keep_or_default,  // the existing file's mode; a new file 0666 less the umask
};

// Writes `bytes` to a uniquely named temporary file beside `dest` (created new, never one that
// was there, never through a symbolic link), flushes it to the device,
// renames it over `dest` and flushes the folder, so readers see the old file or the new one,
// never a mix. The folder must exist. On failure the temporary file is removed and `dest` is
// untouched. The error is the operating system's text ("dest has no parent dir" when `dest` has
// no folder part). The file has its mode from its first byte on.
std::expected<void, std::string> atomic_write(const std::filesystem::path& dest, std::string_view bytes,
                                              FileMode mode = FileMode::private_file);

// Creates `dir` and its missing ancestors, each created folder with mode 0700; folders that exist
// keep their mode. The error is "create <dir>: <os text>".
std::expected<void, std::string> create_private_dirs(const std::filesystem::path& dir);

// Removes the temporary files our writers leave when the process dies mid-write, in `dir` (not
// below it): regular files named "<name>.<pid>[.<n>[.<n>]].tmp" owned by this user, older than
// `min_age`, whose writer pid is no longer running. Returns how many were removed.
std::size_t remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds min_age);

// The stale temporary files of one destination only: those of remove_stale_temp_files whose name
// is "<dest's file name>.<pid>...tmp" beside `dest`. For writers whose folder is not the app's
// own, where other names of the same shape need not be ours.
std::size_t remove_stale_temp_files_of(const std::filesystem::path& dest, std::chrono::seconds min_age);

// A writer that stopped longer ago than this is not mid-write.
inline constexpr std::chrono::seconds kStaleTempAge{5 * 60};

// The temporary name used for `dest`: "<file name>.<pid>.<nanoseconds>.<counter>.tmp", or
// "quorvane-write" in place of a file name that is missing or not UTF-8.
std::filesystem::path temp_path_for(const std::filesystem::path& dest);

// A temporary file for `dest`, named by temp_path_for so that the sweeps above know it, created
// new (never one that was there, never through a symbolic link), close-on-exec, open for writing
// and with mode 0600 whatever the umask. The caller closes `fd`, gives the finished file its
// final mode if that is not 0600, and renames or removes it. The error is the open's errno.
struct NewTempFile {
  int fd = -1;
  std::filesystem::path path;
};
std::expected<NewTempFile, int> create_temp_file(const std::filesystem::path& dest);

// Reads a whole file. Errors carry the operating system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);
// Reads what is left of an open descriptor, at most `max_bytes`: "larger than <max_bytes> bytes"
// past that; otherwise errors carry the operating system's text.
std::expected<std::string, std::string> read_descriptor(int fd, std::size_t max_bytes);
// Writes every byte to an open descriptor, again where a signal interrupts a write; false at the
// first failed write, with errno left as that write set it.
bool write_all(int fd, std::string_view bytes);
// Reads a whole file of at most `max_bytes`; a longer one is refused with "<path> is larger than
// <max_bytes> bytes" before more than `max_bytes` + 1 bytes are read.
std::expected<std::string, std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes);
// As read_file_bounded, for a file that must be a regular file (a model, a checkpoint): a link to
// a device, a FIFO or a folder is refused at once with "<path> is not a regular file".
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// Names that arrive from outside (command arguments, device listings, downloaded manifests) and
// later become file names go through these checks before any path is built from them.
// A plain name: not empty, not "." or "..", no "/" and no NUL.
std::expected<void, std::string> check_component(std::string_view name);
// Any path from outside, before it is normalised or used: no NUL byte, which the C library would
// take as the end of the path, so that the path checked and the path opened are one path.
std::expected<void, std::string> check_path_text(std::string_view path);
// A relative path where the record means one: not absolute, each "/"-separated component a plain
// name as above (so no ".." and no empty component).
std::expected<void, std::string> check_relative_path(std::string_view path);

// A folder only this user can use, for places that would otherwise fall back to a shared,
// world-writable folder: <TMPDIR or /tmp>/quorvane-<uid>, created with mode 0700 and checked to
// be a real folder owned by this user with no access for others.
std::expected<std::filesystem::path, std::string> private_fallback_dir();

}  // namespace fs
