// A file's digest, as the imports (the audio's hash) and the model downloads (each file against
// its published digest) take it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace commands::file_digest {

// The file's SHA-256 as 64 lower-case hex digits, read in 1 MiB chunks; errors are
// open_prefix/read_prefix followed by the system's text.
std::expected<std::string, std::string> sha256_of(const std::filesystem::path& path, std::string_view open_prefix,
                                                  std::string_view read_prefix);

}  // namespace commands::file_digest
