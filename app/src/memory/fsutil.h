// Folder walks of the memory store: an entry whose reading fails is skipped, never reported;
// only a folder that cannot be opened is an error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace memory::fsutil {

// The readable entries of the folder in listing order, or the error of opening it.
std::expected<std::vector<std::filesystem::path>, std::string> read_dir(const std::filesystem::path& folder);
// Of a listing, the entries that are folders (links followed) holding a readable "meta.md".
std::vector<std::filesystem::path> collect_dir_entry_paths(const std::vector<std::filesystem::path>& listing);

}  // namespace memory::fsutil

namespace memory::fsutil {

// Pages larger than this are refused rather than read whole.
inline constexpr std::uintmax_t kMaxPageBytes = 16u << 20;

// A page file under the root as UTF-8 text. A symbolic link is followed only when its target
// stays inside the root; a file over kMaxPageBytes or bytes that are not UTF-8 are refused.
std::expected<std::string, std::string> read_page_text(const std::filesystem::path& root,
                                                       const std::filesystem::path& path);

}  // namespace memory::fsutil
