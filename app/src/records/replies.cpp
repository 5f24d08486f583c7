/*
 * Formats the rebuild counts for the log; doubled braces in the format print as single ones.
 */
#include "records/replies.h"

#include <fmt/format.h>

namespace records {

std::string RebuildReport::debug_text() const {
  return fmt::format("RebuildReport {{ sentence_rows: {}, raptor_rows: {}, entity_rows: {} }}", sentence_rows,
                     raptor_rows, entity_rows);
}

}  // namespace records
