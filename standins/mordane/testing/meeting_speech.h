// Spoken meetings for the processing stand-in's tests and benchmark: flite voices taking turns,
// joined with pauses, with the script kept as the reference transcript.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace mordane::testing {

struct Line {
  std::string voice;  // flite voice: slt, rms or awb
  std::string text;
};

struct Recording {
  std::filesystem::path wav;  // 16 kHz mono 16-bit
  std::string reference;      // every line's text, in order
  double seconds = 0;
};

// The lines spoken in turn, each followed by `pause` seconds of silence.
std::expected<Recording, std::string> speak_meeting(const std::filesystem::path& dir, const std::string& name,
                                                    const std::vector<Line>& lines, double pause = 0.5);

// The three-voice script (with action sentences among the others), repeated to about `seconds`.
std::vector<Line> meeting_script(double seconds);
// The action sentences of meeting_script, as spoken.
std::vector<std::string> action_sentences();

// A meeting folder as an import leaves it: meta.md stub and "audio.<ext>" linked to `audio`.
std::expected<void, std::string> make_meeting(const std::filesystem::path& folder, const std::string& id,
                                              const std::filesystem::path& audio);

}  // namespace mordane::testing
