/*
 * Parses the command line and runs a single transcription from an audio file to a JSON result.
 * parseArguments only returns a decision, so it can be tested without ending the process;
 * parseArgs carries that decision out. oneShot checks its arguments, loads the models, transcribes
 * and writes the result last, reporting each step on standard error. Its status is 2 for missing
 * arguments or a missing audio file and 1 for failures after that.
 */
#include "cli.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>

#include "output.h"
#include "recognizer.h"
#include "transcribe.h"

namespace rastik {

// Works from left to right and stops at the first help option or unknown argument, so in "--help
// --bogus" help wins.
std::variant<CliArgs, CliExit> parseArguments(const std::vector<std::string>& arguments) {
  CliArgs args;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    std::optional<std::string>* target = nullptr;
    if (arg == "--server") {
      args.serverMode = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return CliExit{0, std::string(kUsage)};
    if (arg == "--warmup-audio") target = &args.warmupAudioPath;
    else if (arg == "--audio") target = &args.audioPath;
    else if (arg == "--output-json") target = &args.outputJsonPath;
    else if (arg == "--language") target = &args.language;
    else return CliExit{2, "Unknown argument: " + arg + "\n"};
    // The value is the next argument, whatever it looks like; a trailing option keeps the old value.
    if (i + 1 < arguments.size()) *target = arguments[++i];
  }
  return args;
}

CliArgs parseArgs(int argc, char** argv) {
  // The min keeps the range valid when argc is 0 and there is no program name to skip.
  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  auto parsed = parseArguments(arguments);
  if (auto* stop = std::get_if<CliExit>(&parsed)) {
    const std::string& text = stop->message;
    // Help and argument errors alike go to standard error: in one-shot mode standard output
    // carries nothing, and in server mode it carries only the protocol's lines.
    const int fd = 2;
    // write may accept only part of the text, so the rest is sent in further rounds. An error ends
    // the loop, and the process still exits with the intended status.
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    std::exit(stop->status);
  }
  return std::get<CliArgs>(parsed);
}

int oneShot(const CliArgs& args) {
  if (!args.audioPath || !args.outputJsonPath) {
    diagnostic("ERROR: --audio and --output-json are required.");
    return 2;
  }
  const std::filesystem::path audio = absolutePath(*args.audioPath);
  std::error_code ec;
  // The error_code overload does not throw, so a path that cannot be examined is reported as not
  // found too.
  if (!std::filesystem::exists(audio, ec)) {
    diagnostic("ERROR: audio file not found: " + audio.string());
    return 2;
  }

  // This clock also covers model loading, while loadStart measures the loading alone.
  const auto totalStart = Clock::now();
  const auto loadStart = Clock::now();
  diagnostic("[rastik] loading models (v3, int8)...");
  // The unary plus turns the lambda into a plain function pointer, which works because it captures
  // nothing.
  onRecognizerFatal(+[](const std::string& error) { diagnostic("ERROR: " + error); });
  auto recognizer = loadModels();
  if (!recognizer) {
    diagnostic("ERROR: " + recognizer.error());
    return 1;
  }
  const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
  diagnostic(fmt::format("[rastik] models loaded in {:.2f}s", loadSeconds));

  diagnostic("[rastik] transcribing...");
  auto result = transcribeFile(*args.audioPath, **recognizer, args.language, totalStart, loadSeconds);
  if (!result) {
    diagnostic("ERROR: " + result.error());
    return 1;
  }
  diagnostic(fmt::format("[rastik] done. asr={:.2f}s audio={:.2f}s rtfx={:.2f}", result->asrElapsed,
                         result->derivedDuration, result->derivedRtfx));

  // Runs only after a successful transcription, so earlier failures leave no result file behind.
  if (auto written = writeResultFile(*args.outputJsonPath, *result); !written) {
    diagnostic("ERROR: " + written.error());
    return 1;
  }
  diagnostic("[rastik] wrote " + *args.outputJsonPath);
  return 0;
}

void runOnce(const CliArgs& args) { std::exit(oneShot(args)); }

}  // namespace rastik
