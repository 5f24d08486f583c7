// Bodies of the meeting-library commands.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "storage/cold_tier.h"

namespace commands::meetings {

// Points the library at an existing, readable folder. Nothing is moved.
std::expected<void, std::string> set_meeting_root(std::string_view path);

// Moves a meeting into its month's cold-tier archive. Errors: "archive_meeting: id must not be
// empty", "archive_meeting(<id>): <archiving error>".
std::expected<storage::cold_tier::ArchiveOutcome, std::string> archive_meeting(std::string_view id);

}  // namespace commands::meetings
