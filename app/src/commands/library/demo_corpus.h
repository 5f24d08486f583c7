// The switch between the user's meetings and the demo corpus, and wiping the local library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "types/library_replies.h"
#include "types/user_config.h"

namespace commands::maintenance {

// The replies of the switch and of the demo install, described once with the library's replies.
using CorpusSwitchResult = types::CorpusSwitchResult;
using DemoLoadResult = types::DemoLoadResult;

inline constexpr std::uint64_t kDemoMinimum = 51;

types::ActiveCorpus get_active_corpus();
std::expected<CorpusSwitchResult, std::string> set_active_corpus(types::ActiveCorpus corpus);
std::expected<DemoLoadResult, std::string> load_demo_data();
std::expected<void, std::string> delete_all_local();

// Refuses "/", the home folder and its ancestors, <home>/Tovrin and <home>/Quorvane, and a path
// that exists but is not a folder.
std::expected<void, std::string> guard_delete_target(const std::filesystem::path& path);
std::expected<std::filesystem::path, std::string> find_demo_meetings_source();
std::expected<std::uint64_t, std::string> count_demo_meetings(const std::filesystem::path& folder);
std::uint64_t count_meeting_dirs(const std::filesystem::path& folder);
// Folders and regular files only; links and other entries are skipped, never followed.
std::expected<void, std::string> copy_dir_recursive(const std::filesystem::path& src, const std::filesystem::path& dst);
// Removes the meeting folders (those holding meta.md) and the library's own files; anything else
// stays, logged. The folder itself goes only when it is then empty.
std::expected<void, std::string> remove_meetings_dir(const std::filesystem::path& folder);

}  // namespace commands::maintenance
