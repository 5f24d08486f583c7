// What a simulated recorder streams when the app asks for its live audio: its microphone, played
// here by the card's newest recording, or by a steady tone when the card holds none. Both come as
// 16 kHz stereo frames that repeat for as long as the stream is on.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "k7sim/folder.h"
#include "k7sim/recorder.h"

namespace k7sim {

// The file decoded (at most `max_seconds` of it) to 16 kHz stereo, looping; none when it does not
// decode. A mono file gives the same samples on both channels.
std::optional<LiveAudio> live_audio_from_file(const std::filesystem::path& path, const std::string& name,
                                              double max_seconds = 60);
// One second of a 440 Hz tone at about -12 dBFS on both channels, looping.
LiveAudio tone_live_audio();
// The card's newest recording (by its modification time), else the tone.
LiveAudio live_audio_from_card(FolderCard& card);

}  // namespace k7sim
