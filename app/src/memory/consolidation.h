// The generic-label rule shared by the whole memory: speaker placeholders such as speaker-2,
// "host" or "unknown" are voices, not people, and never become person pages.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace memory::consolidation {

bool is_denied_slug_consolidation(std::string_view slug);

// The UTF-8 file stems of the folder's readable entries (any extension); empty when it cannot be
// listed.
std::set<std::string> list_file_stems(const std::filesystem::path& folder);

}  // namespace memory::consolidation
