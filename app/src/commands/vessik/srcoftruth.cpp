/*
 * Renders the change record as JSON text and appends suffixes to a path's raw bytes, leaving any
 * existing extension in place.
 */
#include "commands/vessik/srcoftruth.h"

namespace commands::srcoftruth {

std::string serialize_events_changed(const SrcoftruthEventsChanged& e) { return json::to_text(e); }

std::filesystem::path with_extension_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string bytes = path.native();
  bytes.append(suffix);
  return std::filesystem::path(std::move(bytes));
}

}  // namespace commands::srcoftruth
