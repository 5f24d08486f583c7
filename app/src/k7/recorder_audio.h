// The format staging of a recorder ".hda" file: the extension does not tell the codec, the bytes
// do, and the meeting folder gets the "audio.wav" or "audio.mp3" the rest of the app plays.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace k7::recorder_audio {

// Format staging of a ".hda" recording already written at `raw_path` inside `folder`: WAVE gives
// "audio.wav" and MPEG audio "audio.mp3", both hard links to the raw file; Ogg-Opus and raw Opus
// are transcoded into "audio.mp3". Returns "wav" or "mp3". Bytes of no format it knows are an
// error ("unrecognised audio format: …"), never labelled MP3; a transcoder's error is returned as is.
std::expected<std::string, std::string> stage_recorder_audio(const std::filesystem::path& folder,
                                                             const std::filesystem::path& raw_path);

}  // namespace k7::recorder_audio
