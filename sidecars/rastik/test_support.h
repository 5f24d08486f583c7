// Helpers for rastik's tests: temporary folders, speech made with flite, word error rates and
// the sidecar run as a real child process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "proc/proc.h"

namespace rastik::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Speaks `text` with flite's `voice` (slt, rms, awb) and resamples it with sox to `rate` Hz mono.
std::expected<std::filesystem::path, std::string> speak(const std::filesystem::path& dir, const std::string& name,
                                                        const std::string& voice, const std::string& text,
                                                        int rate = 16000);

// Lower-case words with punctuation removed.
std::vector<std::string> words(const std::string& text);
// Word-level edit distance over the reference's word count.
double wordErrorRate(const std::string& reference, const std::string& hypothesis);

// A 16 kHz mono 16-bit WAV file of the samples; whether it was written whole.
bool writeWav(const std::filesystem::path& path, const std::int16_t* samples, std::size_t count);
// One second of 16 kHz mono silence, the file the app hands the server for its warm-up.
void writeSilenceWav(const std::filesystem::path& path);

std::string readFile(const std::filesystem::path& path);
// The text's lines at line feeds; a final line feed starts no extra line.
std::vector<std::string> lines(const std::string& text);

// The sidecar under test, with the environment its child runs need.
std::filesystem::path rastikBinary();
proc::Options rastikOptions(std::vector<std::pair<std::string, std::string>> env = {});

}  // namespace rastik::testing

namespace rastik::testing {

// Known sentences spoken once per test program.
struct Speech {
  std::filesystem::path wav;
  std::string text;
  double seconds = 0;
};
struct SpeechSet {
  Speech slt;  // two sentences, female voice
  Speech rms;  // one sentence, male voice
};
const SpeechSet& speechSet();

// Checks that segments and words are in time order, inside the audio, and that every segment's
// text is its words joined; gives a description of the first fault, or nothing.
std::string segmentFaults(const std::string& resultJson, double audioSeconds);

}  // namespace rastik::testing
