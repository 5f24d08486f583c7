/*
 * Parses the tool's output in one call, guided by the field list in Record<FetchedContact>.
 */
#include "commands/speakers/fetched_contact.h"

namespace commands::contacts {

std::expected<std::vector<FetchedContact>, json::Error> read_fetched_contacts(std::string_view output) {
  return json::from_text<std::vector<FetchedContact>>(output);
}

}  // namespace commands::contacts
