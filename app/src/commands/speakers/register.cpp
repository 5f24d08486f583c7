// The speakers' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/speakers/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "commands/speakers/contacts.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speaker_rename.h"
#include "commands/speakers/speakers.h"
#include "commands/speakers/voiceprint.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

// Each argument row pairs a JSON key with the body's parameter at the same position. Renaming a
// key breaks callers, while reordering rows changes which parameter gets which value.
void register_speakers(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  t.area("Speakers and contacts");
  // minDur is wrapped in opt and may be left out, as the example does.
  t.add(sync("all_eligible_segments", text("meetingId"), text("speakerId"), opt(number("minDur")))
            .with(&commands::speaker_clips::all_eligible_segments)
            .about("The turns of a speaker long enough to make a voice clip.", R"({"meetingId":"mtg-imp-20261217-1732-standup","speakerId":"Speaker 1"})"));
  t.add(sync("clip_cleanup", text("path")).with(&commands::speaker_clips::clip_cleanup)
            .about("Deletes a voice clip made for listening.", R"({"path":"/tmp/clip.wav"})"));
  // The app handle is the body's first parameter but has no key in the example: callers send only
  // the two texts.
  t.add(sync("confirm_speaker_label", app("app"), text("macId"), text("confirmedSpeakerId"))
            .with(&commands::contacts::confirm_speaker_label)
            .about("Confirms a proposed name for a speaker.", R"({"macId":"mac-1","confirmedSpeakerId":"ana"})"));
  t.add(sync("dismiss_merge_suggestion", text("aMacId"), text("bMacId")).with(&commands::contacts::dismiss_merge_suggestion)
            .about("Says two contacts are different people.", R"({"aMacId":"mac-1","bMacId":"mac-2"})"));
  t.add(sync("dismiss_proposed_contact", app("app"), text("name")).with(&commands::contacts::dismiss_proposed_contact)
            .about("Dismisses a proposed contact.", R"({"name":"Ana"})"));
  // The key here is speakerLabel, while all_eligible_segments takes the same kind of value,
  // "Speaker 1", as speakerId. Callers must use the key of the row they call.
  t.add(sync("extract_speaker_clip", text("meetingId"), text("speakerLabel"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip)
            .about("Cuts a clip of a speaker's voice from a meeting.", R"({"meetingId":"mtg-imp-20261217-1732-standup","speakerLabel":"Speaker 1","durationS":5})"));
  // Takes a start time in place of a speaker. The offset is a number and may have a fraction,
  // while the duration is read as a u32 and so must be whole and not negative.
  t.add(sync("extract_speaker_clip_at", text("meetingId"), number("startOffsetS"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip_at)
            .about("Cuts a clip from a meeting at a time.", R"({"meetingId":"mtg-imp-20261217-1732-standup","startOffsetS":5.0,"durationS":5})"));
  t.add(sync("extract_speaker_clips_top_n", text("meetingId"), text("speakerId"), opt(u64("n")))
            .with(&commands::speaker_clips::extract_speaker_clips_top_n)
            .about("Cuts clips of a speaker's longest turns.", R"({"meetingId":"mtg-imp-20261217-1732-standup","speakerId":"Speaker 1","n":3})"));
  // excludeMeetingIds is not wrapped in opt; with nothing to exclude, the example sends an empty
  // list.
  t.add(sync("find_candidate_meetings", text("contactName"), text_list("excludeMeetingIds"))
            .with(&commands::contacts::find_candidate_meetings)
            .about("The meetings where a contact's voice may be heard.", R"({"contactName":"Ana","excludeMeetingIds":[]})"));
  // With no arguments there is nothing to show, so this row, like the others without any, gives
  // about() no example.
  t.add(sync("find_merge_suggestions").with(&commands::contacts::find_merge_suggestions)
            .about("Pairs of contacts that may be one person."));
  t.add(sync("get_attention_count").with(&commands::contacts::get_attention_count)
            .about("How many speaker matters wait for the user."));
  // durationS is read with number32 here but with u32 in the clip rows, so the same key does not
  // mean the same type across commands.
  t.add(sync("get_auto_clip_offset", text("meetingId"), text("speakerLabel"), number32("durationS"))
            .with(&commands::voiceprint::get_auto_clip_offset)
            .about("Where in a meeting a speaker's clip would best start.", R"({"meetingId":"mtg-imp-20261217-1732-standup","speakerLabel":"Speaker 1","durationS":5})"));
  // When there is no contacts document the body returns an empty list, so a first run is not an
  // error; a document that cannot be read is.
  t.add(sync("get_contacts").with(&commands::contacts::get_contacts)
            .about("The address book's contacts."));
  t.add(sync("get_meeting_waveform", text("meetingId")).with(&commands::voiceprint::get_meeting_waveform)
            .about("A meeting's waveform for the speaker view.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(sync("get_pending_label_count").with(&commands::contacts::get_pending_label_count)
            .about("How many speaker names wait for confirmation."));
  t.add(sync("get_pending_labels").with(&commands::contacts::get_pending_labels)
            .about("The speaker names that wait for confirmation, with their evidence."));
  t.add(sync("get_proposed_contacts").with(&commands::contacts::get_proposed_contacts)
            .about("The contacts proposed from names heard in meetings."));
  t.add(sync("get_proposed_contacts_count").with(&commands::contacts::get_proposed_contacts_count)
            .about("How many contacts are proposed."));
  t.add(sync("get_speaker_turns", text("meetingId"), text("speakerLabel")).with(&commands::voiceprint::get_speaker_turns)
            .about("The turns of one speaker in a meeting.", R"({"meetingId":"mtg-imp-20261217-1732-standup","speakerLabel":"Speaker 1"})"));
  t.add(sync("list_speakers").with(&commands::speakers::list_speakers)
            .about("Every named speaker, with their meetings."));
  // The contact is named by macId and comes first; reevaluate_skipped_meeting below takes the
  // meeting first and the contact by name.
  t.add(sync("mark_meeting_rejected_for_enrollment", text("macId"), text("meetingId"))
            .with(&commands::contacts::mark_meeting_rejected_for_enrollment)
            .about("Keeps a meeting out of a contact's voiceprint.", R"({"macId":"mac-1","meetingId":"mtg-imp-20261217-1732-standup"})"));
  // Order matters most here: both arguments are text, so swapping the two rows would still compile
  // but would drop the contact meant to be kept. In the example mac-1 stays and mac-2 goes.
  t.add(sync("merge_contacts", text("keepMacId"), text("dropMacId")).with(&commands::contacts::merge_contacts)
            .about("Merges two contacts into one.", R"({"keepMacId":"mac-1","dropMacId":"mac-2"})"));
  // An async row is given a lambda that starts the job and returns what on_blocking_pool hands
  // back, where a sync row takes the body itself. The work is thereby left to the blocking pool.
  t.add(async("open_system_settings_contacts").with([] { return on_blocking_pool(&commands::contacts::open_system_settings_contacts); })
            .about("Opens the system's contacts privacy settings."));
  t.add(sync("reevaluate_skipped_meeting", text("meetingId"), text("contactName"))
            .with(&commands::contacts::reevaluate_skipped_meeting)
            .about("Looks again for a contact's voice in a meeting skipped before.", R"({"meetingId":"mtg-imp-20261217-1732-standup","contactName":"Ana"})"));
  // Takes the app handle, unlike mark_meeting_rejected_for_enrollment, though both name a contact
  // and a meeting.
  t.add(sync("reject_speaker_label", app("app"), text("macId"), text("rejectedMeetingId"))
            .with(&commands::contacts::reject_speaker_label)
            .about("Rejects a proposed name for a speaker.", R"({"macId":"mac-1","rejectedMeetingId":"mtg-imp-20261217-1732-standup"})"));
  // The whole request travels as one record under the key req. Inside it the example's keys are in
  // snake case, such as meeting_id, unlike the camel case of the plain arguments in the other
  // rows.
  t.add(sync("rename_speaker", value<commands::speaker_rename::RenameRequest>("req", "`RenameRequest` record"))
            .with(&commands::speaker_rename::rename_speaker)
            .about("Names a speaker of a meeting (and the same voice elsewhere, when asked).", R"({"req":{"meeting_id":"mtg-imp-20261217-1732-standup","from":"Speaker 1","to":"Ana","mode":"bulk"}})"));
  t.add(async("save_proposed_contact", app("app"), text("name")).with([](shell::AppHandle a, std::string name) {
    return on_blocking_pool([&] { return commands::contacts::save_proposed_contact(a, name); });
  })
            .about("Saves a proposed contact into the address book.", R"({"name":"Ana"})"));
  // The mode comes from the builder, not the name: despite its sync prefix this command is an
  // async row and runs its body through the blocking pool.
  t.add(async("sync_contacts").with([] { return on_blocking_pool(&commands::contacts::sync_contacts); })
            .about("Reads the address book again."));
}

}  // namespace commands
