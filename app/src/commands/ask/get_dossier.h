// get_dossier: one person's dossier as the memory store wrote it, or null while there is none
// that can be shown. The slug comes from the front end, so the file is confined to the folder of
// person dossiers.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "memory/dossier.h"

namespace commands::get_dossier {

// Null for a slug that is empty or holds "/", "\\" or "..", a missing file, a file (or link)
// that leads outside <cortex>/person, and a file that does not read as a dossier. Errors:
// "get_dossier: canonicalize {path}: {error}", "get_dossier: read {path}: {error}".
std::expected<std::optional<::memory::dossier::Dossier>, std::string> get_dossier(const std::string& slug);

}  // namespace commands::get_dossier
