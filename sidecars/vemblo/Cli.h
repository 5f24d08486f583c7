// The vemblo command line: argument parsing, mode selection and the three modes (single window,
// --batch with a JSON request on standard input, --dump-fbank-json).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vemblo {

enum class FbankFrontend { kaldi, ecapa };

struct CliArgs {
  std::optional<std::string> modelPath;
  std::optional<std::string> audioPath;
  double startSec = 0.0;
  double durationSec = 10.0;
  std::optional<std::string> outputJsonPath;
  bool batchMode = false;
  FbankFrontend frontend = FbankFrontend::kaldi;
  std::optional<std::string> dumpFbankJsonPath;
  bool help = false;  // "--help" or "-h" where a flag stands: the usage on stdout, nothing else
};

struct ParsedArgs {
  CliArgs args;
  std::vector<std::string> warnings;  // "vemblo: unknown flag ..." lines, in order
  std::optional<std::string> fatal;   // a bad --frontend value: the run ends at once
};

// What "--help" prints.
extern const char* const kUsage;

// `argv` includes the program name.
ParsedArgs parseArgs(const std::vector<std::string>& argv);

// Runs the program: messages go to standard error, results to standard output. Returns the exit
// status (0 or 1).
int runMain(const std::vector<std::string>& argv);

}  // namespace vemblo
