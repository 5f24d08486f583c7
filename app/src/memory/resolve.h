// Carrying out the user's verdict on one proposed update: rejecting marks the row; accepting
// writes the value into the page (recording it under confirmed_fields) or moves a page to be
// retired into _retired, commits that, and marks the row last.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "sqlite/sqlite.h"
#include "types/memory_types.h"

namespace memory::hippocampus {

// verdict is exactly "accept" or "reject".
std::expected<types::ProposedUpdateRow, std::string> resolve_proposed_update_impl(sqlite::Db& db, std::string_view id,
                                                                                  std::string_view verdict);

}  // namespace memory::hippocampus
