// `mordane --meeting-id <id>`: one meeting processed for real, stage after stage, with its
// `status` line moving as it goes: preparing (the audio through vemblo's stage-0 normaliser),
// transcribing (rastik), speaker_label (vemblo's diarizer stage, the reconciler, the stage-7a
// writer and segments.rttm), summarizing (summary.md and todos.md), complete. With
// QUORVANE_LIVENOTE_STOP_BEFORE_INK=1 (a live note with jots) it ends at placing_ink after speaker
// labelling, for the app's ink placement and summary run. A failure writes
// status "failed" with the "**Pipeline error:**" line the meeting readers take, prints the error
// object and exits 1; the files the meeting held before stay as they were.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace mordane {

// `folder` holds the meeting's meta.md; `id` is its folder name.
int process_meeting(const std::string& id, const std::filesystem::path& folder);

// `mordane asr --audio <path>`: one recording's words as {"text":…,"language":"en"} on standard
// output (empty text for silence), or an error object and exit 1.
int asr_main(const std::vector<std::string>& args);

}  // namespace mordane
