// The turns of transcript.md: "[HH:MM:SS(.fff)] **Speaker**: text <!--sid:spk_N-->" lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace livenote::transcript {

struct TranscriptTurn {
  std::string speaker;
  std::string text;  // anchor spans are byte ranges of this text
  std::uint64_t turn_idx = 0;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;  // the next turn's start; the last turn's start + 30 s
};

// Lines that are not turns are skipped and take no index.
std::vector<TranscriptTurn> parse_turns(std::string_view transcript);

}  // namespace livenote::transcript
