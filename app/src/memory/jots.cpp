/*
 * The id is checked before it is joined to the meeting root, as one with separators could name a
 * folder elsewhere.
 */
#include "memory/jots.h"

#include "fs/fs.h"
#include "livenote/storage.h"
#include "storage/meetings.h"

namespace memory {

bool meeting_has_jots(std::string_view meeting_id) {
  if (!fs::check_component(meeting_id)) return false;
  const auto block = livenote::storage::read_live_note(::storage::meetings::meeting_root() / std::string(meeting_id));
  return block && !block->jots.empty();
}

}  // namespace memory
