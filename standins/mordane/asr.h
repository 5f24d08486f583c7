// Speech recognition for the meeting run: the normalised recording goes to `rastik`, through the
// pipes of the app's warm daemon when the app handed them over, else as a one-shot child. Long
// recordings go in pieces cut in pauses, so progress can be reported and no child holds an hour;
// the pieces go one after the other to one rastik at a time, which hears each on one thread per
// core with one copy of the model, and their words are joined in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace mordane {

struct Word {
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  std::string text;
};

struct AsrRun {
  std::vector<Word> words;  // in time order, on the recording's clock
  double seconds = 0;       // wall-clock time spent recognising
  bool via_daemon = false;
};

struct AsrOptions {
  std::filesystem::path work_dir;        // for pieces and result files; the caller removes it
  double time_limit_base_s = 120;        // per child call: base + factor x audio seconds
  double time_limit_factor = 4;
  double piece_seconds = 600;            // longer recordings are cut into pieces of about this
  std::size_t workers = 0;               // threads a rastik child hears on; 0: one per usable core
  std::function<void(double done, double total)> progress;  // after each piece
};

std::expected<AsrRun, std::string> transcribe(const std::filesystem::path& scratch, const AsrOptions& options);

// Any audio file rastik reads, as it is, in one call (for what the normaliser turns down, such as
// a voice memo under five seconds). `seconds` sizes the time limit.
std::expected<AsrRun, std::string> transcribe_whole(const std::filesystem::path& audio, double seconds,
                                                    const AsrOptions& options);

}  // namespace mordane
