// mordane-pipeline: the audio half of the processing stand-in. `mordane --meeting-id` hands a
// meeting over to it with exec (same process, same descriptors and environment), so the light
// subcommands never load the media and model libraries this one needs.
//
//   mordane-pipeline meeting <id> <folder>   process the meeting (meeting.h)
//   mordane-pipeline asr --audio <path>      one recording's words (meeting.h)
//   mordane-pipeline diarize <scratch>       the diarizer child of a meeting run (diarize.h)
//   mordane-pipeline voiceprint-enroll ...   contacts' voiceprints (voiceprint.h)
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "diarize.h"
#include "meeting.h"
#include "voiceprint.h"

namespace {

constexpr const char* kUsage =
    "usage: mordane-pipeline meeting <id> <folder>   process the meeting in <folder>\n"
    "       mordane-pipeline asr --audio <path>      the recording's words as JSON\n"
    "       mordane-pipeline diarize <scratch>       the diarizer child of a meeting run\n"
    "       mordane-pipeline voiceprint-enroll --mac-id=<id> | --all-missing\n"
    "                                                confirmed contacts' voiceprints from their meetings\n"
    "The audio half of mordane, which hands these subcommands to it; errors are one JSON line on stdout.\n";

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::signal(SIGPIPE, SIG_IGN);  // a daemon pipe that closes is an error to handle, not an end
  if (!args.empty() && args[0] == "diarize") return mordane::diarize_main({args.begin() + 1, args.end()});
  if (args.size() == 3 && args[0] == "meeting") return mordane::process_meeting(args[1], args[2]);
  if (!args.empty() && args[0] == "asr") return mordane::asr_main({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "voiceprint-enroll") return mordane::voiceprint_main({args.begin() + 1, args.end()});
  std::fputs("{\"error\":\"usage: mordane-pipeline meeting <id> <folder> | asr --audio <path> | diarize <scratch>\"}\n", stdout);
  return 2;
}
