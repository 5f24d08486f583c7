// Writing a file whole and atomically with the mode it must have from its first byte (a token
// file readable only by the user is never, even briefly, readable by others).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace shell {

// Temporary file in the same folder created with `mode`, written, flushed, renamed over `dest`.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& dest, std::string_view bytes,
                                                   mode_t mode);

}  // namespace shell
