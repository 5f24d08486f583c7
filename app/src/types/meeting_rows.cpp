/*
 * Turns each reply row into JSON text through json::to_text, which takes the keys and their order
 * from the json::Record specialisations in the header.
 */
#include "types/meeting_rows.h"

namespace types {

std::string write_meeting_list_entry(const MeetingListEntry& v) { return json::to_text(v); }
std::string write_meeting_card(const MeetingCard& v) { return json::to_text(v); }
std::string write_meeting_detail(const MeetingDetail& v) { return json::to_text(v); }
std::string write_speaker_meeting_match(const SpeakerMeetingMatch& v) { return json::to_text(v); }
std::string write_account_device(const AccountDeviceRow& v) { return json::to_text(v); }

}  // namespace types
