// The meeting speech of the rastik benchmarks: ten sentences spoken in turn by three flite voices,
// each made into 16 kHz mono 16-bit WAV with its pause after it.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proc/proc.h"

namespace bench {

// Voice and sentence.
inline const std::vector<std::pair<std::string, std::string>> kScript = {
    {"slt", "Good morning everyone. Thank you for joining the weekly planning meeting."},
    {"rms", "First we will look at the budget for the next quarter and then review the open tasks."},
    {"awb", "The sales team reported that the new product is doing well in most regions."},
    {"slt", "We still need to hire two more engineers before the end of the month."},
    {"rms", "Please send me the report before Friday so that I can read it over the weekend."},
    {"awb", "The customer asked for a demo of the new features next Tuesday afternoon."},
    {"slt", "Let us schedule a short call with the design team to discuss the layout."},
    {"rms", "I think the main risk is that the testing phase will take longer than planned."},
    {"awb", "We should write down every decision and share the notes with the whole group."},
    {"slt", "The office will be closed on Monday because of the public holiday."},
};

// Runs a tool to its end within `limit`; false, with what it said, when it fails.
inline bool run_tool(const std::string& program, const std::vector<std::string>& args, std::chrono::seconds limit) {
  auto r = proc::run(program, args, {.timeout = std::chrono::milliseconds(limit)});
  if (!r || !r->ok()) {
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().c_str());
    return false;
  }
  return true;
}

// The length of a 16 kHz mono 16-bit WAV made by sox.
inline double wav_seconds(const std::filesystem::path& p) {
  return static_cast<double>(std::filesystem::file_size(p) - 44) / 32000.0;
}

// Every sentence of the script as dir/s<i>.wav, followed by `pause(i)` seconds of silence.
template <class Pause>
std::optional<std::vector<std::filesystem::path>> speak_turns(const std::filesystem::path& dir, Pause&& pause,
                                                             std::chrono::seconds limit) {
  std::vector<std::filesystem::path> turns;
  for (std::size_t i = 0; i < kScript.size(); ++i) {
    const auto raw = dir / fmt::format("s{}.raw.wav", i), wav = dir / fmt::format("s{}.wav", i);
    if (!run_tool("flite", {"-voice", kScript[i].first, "-t", kScript[i].second, "-o", raw.string()}, limit)) return std::nullopt;
    if (!run_tool("sox", {raw.string(), "-r", "16000", "-c", "1", "-b", "16", wav.string(), "pad", "0", fmt::format("{}", pause(i))},
                  limit))
      return std::nullopt;
    turns.push_back(wav);
  }
  return turns;
}

}  // namespace bench
