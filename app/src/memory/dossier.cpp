/*
 * Turns dossier bytes into a Dossier and back, guided by the field tables in dossier.h.
 */
#include "memory/dossier.h"

namespace memory::dossier {

std::expected<Dossier, json::Error> read_dossier(std::string_view bytes) { return json::from_text<Dossier>(bytes); }

std::string write_for_frontend(const std::optional<Dossier>& dossier) { return json::to_text(dossier); }

}  // namespace memory::dossier
