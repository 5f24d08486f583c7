// The meeting speech of the benchmarks, in two kinds, both 16 kHz mono 16-bit WAV from three flite
// voices with pauses between turns:
//   the script    ten sentences, always in the same order, each by the same voice (speak_turns);
//   varied        twelve sentences, each by all three voices, the turns shuffled afresh for every
//                 pass (make_varied_meeting). The script alone hid a word error rate regression
//                 that only varied speech showed, so decoder settings are checked on both.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "proc/proc.h"
#include "test_support.h"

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
    std::fprintf(stderr, "%s failed: %s\n", program.c_str(), r ? r->err.c_str() : r.error().text.c_str());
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

// Twelve sentences, each spoken by all three voices; a varied meeting is these 36 turns in a
// shuffled order, again and again, each followed by one of a few pauses, as a meeting has them.
inline const char* const kVariedSentences[] = {
    "Good morning everyone, let us start with the numbers from last week.",
    "The shipment from the northern warehouse arrived two days late.",
    "I will call the supplier before Friday.",
    "Marketing wants a new draft of the product page.",
    "The budget for the next quarter is still open.",
    "We hired two engineers for the platform team.",
    "I will send the contract to legal this afternoon.",
    "Our customers asked for a simpler sign up form.",
    "The server upgrade is planned for Sunday night.",
    "Please write down the action items as we go.",
    "The training session moved to the large room.",
    "Thank you all, that is everything for today.",
};
inline const char* const kVariedVoices[] = {"slt", "rms", "awb"};
inline constexpr double kVariedPauses[] = {0.4, 0.8, 0.5, 1.5, 0.6, 3.0};

struct Meeting {
  std::filesystem::path wav;  // dir/meeting.wav
  std::string reference;      // the turns' sentences, in the order they are heard
  double seconds = 0;
};

// A varied meeting of at most `seconds` in `dir` (its turns as t<i>.wav, joined as meeting.wav).
// The order comes from `seed` alone, so the same seed and length give the same file, byte for byte.
inline std::optional<Meeting> make_varied_meeting(const std::filesystem::path& dir, double seconds, unsigned seed) {
  auto sox = [](const std::vector<std::string>& args) { return run_tool("sox", args, std::chrono::minutes(10)); };
  struct Turn {
    std::filesystem::path wav;
    std::string text;
    double seconds;
  };
  std::vector<Turn> turns;
  for (std::size_t s = 0; s < std::size(kVariedSentences); ++s)
    for (std::size_t v = 0; v < std::size(kVariedVoices); ++v) {
      const std::size_t i = turns.size();
      auto said = rastik::testing::speak(dir, fmt::format("t{}", i), kVariedVoices[v], kVariedSentences[s]);
      if (!said) {
        std::fprintf(stderr, "%s\n", said.error().c_str());
        return std::nullopt;
      }
      const std::filesystem::path padded = dir / fmt::format("t{}.pad.wav", i);
      if (!sox({said->string(), padded.string(), "pad", "0", fmt::format("{}", kVariedPauses[i % std::size(kVariedPauses)])}))
        return std::nullopt;
      turns.push_back({padded, kVariedSentences[s], wav_seconds(padded)});
    }
  // The order of the turns, shuffled afresh for each pass so that no voice follows another in a
  // fixed pattern; joined in steps of a few hundred files (the command line stays short).
  std::mt19937 rng(seed);
  Meeting m;
  std::vector<std::string> chunks, args;
  std::vector<std::size_t> order(turns.size());
  auto flush = [&] {
    if (args.empty()) return true;
    const std::filesystem::path chunk = dir / fmt::format("chunk{}.wav", chunks.size());
    args.push_back(chunk.string());
    if (!sox(args)) return false;
    chunks.push_back(chunk.string());
    args.clear();
    return true;
  };
  for (bool full = false; !full;) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    for (std::size_t i : order) {
      if (m.seconds + turns[i].seconds > seconds) {
        full = true;
        break;
      }
      args.push_back(turns[i].wav.string());
      m.reference += turns[i].text + " ";
      m.seconds += turns[i].seconds;
      if (args.size() >= 300 && !flush()) return std::nullopt;
    }
  }
  if (!flush()) return std::nullopt;
  if (chunks.empty()) {
    std::fprintf(stderr, "no turn fits in %.1f s\n", seconds);
    return std::nullopt;
  }
  m.wav = dir / "meeting.wav";
  chunks.push_back(m.wav.string());
  if (!sox(chunks)) return std::nullopt;
  m.seconds = wav_seconds(m.wav);
  return m;
}

}  // namespace bench
