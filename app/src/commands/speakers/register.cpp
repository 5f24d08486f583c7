// The speakers' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/speakers/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/speakers/contacts.h"
#include "commands/speakers/speaker_clips.h"
#include "commands/speakers/speaker_rename.h"
#include "commands/speakers/speakers.h"
#include "commands/speakers/voiceprint.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

void register_speakers(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::async;
  using shell::decl::value;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::u32;
  using shell::decl::u64;
  using shell::decl::number;
  using shell::decl::number32;
  using shell::decl::text_list;
  using shell::decl::app;
  using shell::blocking_jobs::on_blocking_pool;
  t.add(sync("all_eligible_segments", text("meetingId"), text("speakerId"), opt(number("minDur")))
            .with(&commands::speaker_clips::all_eligible_segments));
  t.add(sync("clip_cleanup", text("path")).with(&commands::speaker_clips::clip_cleanup));
  t.add(sync("confirm_speaker_label", app("app"), text("macId"), text("confirmedSpeakerId"))
            .with(&commands::contacts::confirm_speaker_label));
  t.add(sync("dismiss_merge_suggestion", text("aMacId"), text("bMacId")).with(&commands::contacts::dismiss_merge_suggestion));
  t.add(sync("dismiss_proposed_contact", app("app"), text("name")).with(&commands::contacts::dismiss_proposed_contact));
  t.add(sync("extract_speaker_clip", text("meetingId"), text("speakerLabel"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip));
  t.add(sync("extract_speaker_clip_at", text("meetingId"), number("startOffsetS"), u32("durationS"))
            .with(&commands::speaker_clips::extract_speaker_clip_at));
  t.add(sync("extract_speaker_clips_top_n", text("meetingId"), text("speakerId"), opt(u64("n")))
            .with(&commands::speaker_clips::extract_speaker_clips_top_n));
  t.add(sync("find_candidate_meetings", text("contactName"), text_list("excludeMeetingIds"))
            .with(&commands::contacts::find_candidate_meetings));
  t.add(sync("find_merge_suggestions").with(&commands::contacts::find_merge_suggestions));
  t.add(sync("get_attention_count").with(&commands::contacts::get_attention_count));
  t.add(sync("get_auto_clip_offset", text("meetingId"), text("speakerLabel"), number32("durationS"))
            .with(&commands::voiceprint::get_auto_clip_offset));
  t.add(sync("get_contacts").with(&commands::contacts::get_contacts));
  t.add(sync("get_meeting_waveform", text("meetingId")).with(&commands::voiceprint::get_meeting_waveform));
  t.add(sync("get_pending_label_count").with(&commands::contacts::get_pending_label_count));
  t.add(sync("get_pending_labels").with(&commands::contacts::get_pending_labels));
  t.add(sync("get_proposed_contacts").with(&commands::contacts::get_proposed_contacts));
  t.add(sync("get_proposed_contacts_count").with(&commands::contacts::get_proposed_contacts_count));
  t.add(sync("get_speaker_turns", text("meetingId"), text("speakerLabel")).with(&commands::voiceprint::get_speaker_turns));
  t.add(sync("list_speakers").with(&commands::speakers::list_speakers));
  t.add(sync("mark_meeting_rejected_for_enrollment", text("macId"), text("meetingId"))
            .with(&commands::contacts::mark_meeting_rejected_for_enrollment));
  t.add(sync("merge_contacts", text("keepMacId"), text("dropMacId")).with(&commands::contacts::merge_contacts));
  t.add(async("open_system_settings_contacts").with([] { return on_blocking_pool(&commands::contacts::open_system_settings_contacts); }));
  t.add(sync("reevaluate_skipped_meeting", text("meetingId"), text("contactName"))
            .with(&commands::contacts::reevaluate_skipped_meeting));
  t.add(sync("reject_speaker_label", app("app"), text("macId"), text("rejectedMeetingId"))
            .with(&commands::contacts::reject_speaker_label));
  t.add(sync("rename_speaker", value<commands::speaker_rename::RenameRequest>("req", "`RenameRequest` record"))
            .with(&commands::speaker_rename::rename_speaker));
  t.add(async("save_proposed_contact", app("app"), text("name")).with([](shell::AppHandle a, std::string name) {
    return on_blocking_pool([&] { return commands::contacts::save_proposed_contact(a, name); });
  }));
  t.add(async("sync_contacts").with([] { return on_blocking_pool(&commands::contacts::sync_contacts); }));
}

}  // namespace commands
