// rastik's command line and its one-shot mode.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rastik {

struct CliArgs {
  bool serverMode = false;
  std::optional<std::string> warmupAudioPath;
  std::optional<std::string> audioPath;
  std::optional<std::string> outputJsonPath;
  std::optional<std::string> language;
};

inline constexpr std::string_view kUsage =
    "Usage: rastik --audio <path> --output-json <path> [--language en]\n"
    "       rastik --server --warmup-audio <silence.wav>\n";

// The parser asks to end the process: help (status 0) or an unknown argument (status 2), with
// the text for standard error.
struct CliExit {
  int status = 0;
  std::string message;
};

// The arguments without the program name.
std::variant<CliArgs, CliExit> parseArguments(const std::vector<std::string>& arguments);

// From the process arguments; writes the message and ends the process when the parser says so.
CliArgs parseArgs(int argc, char** argv);

// The one-shot mode; returns the exit status.
int oneShot(const CliArgs& args);

[[noreturn]] void runOnce(const CliArgs& args);

}  // namespace rastik
