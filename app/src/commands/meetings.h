// Bodies of the meeting-library commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace commands::meetings {

// Points the library at an existing, readable folder. Nothing is moved.
std::expected<void, std::string> set_meeting_root(std::string_view path);

}  // namespace commands::meetings
