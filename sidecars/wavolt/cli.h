// The wavolt command line: every operand is checked here, before any file is opened.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wavolt {

// The application asks for a few hundred buckets; the cap keeps a typo from exhausting memory.
inline constexpr std::int64_t kMaxBuckets = 1'000'000;

struct PeaksArgs {
  std::string input;
  std::int64_t buckets = 0;
};

struct SilencesArgs {
  std::string input;
  float threshold = 0;
  double min_duration = 0;
  double padding = 0;
};

struct Segment {
  double start = 0;
  double end = 0;
};

struct RenderArgs {
  std::string input;
  std::string output;
  std::vector<Segment> segments;
};

using Command = std::variant<PeaksArgs, SilencesArgs, RenderArgs>;

// `args` are the arguments after the program path; the error is the message for standard error.
std::expected<Command, std::string> parse_command_line(std::span<const std::string> args);

}  // namespace wavolt
