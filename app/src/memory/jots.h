// Whether a meeting is a live note with jots, which need anchoring once the meeting is processed.
#pragma once

#include <string_view>

namespace memory {

// True when the meeting's meta.md has a live-note block with at least one jot; an id that is not
// one plain name, a missing folder or an unreadable meta.md gives false.
bool meeting_has_jots(std::string_view meeting_id);

}  // namespace memory
