// The stand-in's subcommands beyond meeting processing, each in its own file, and the faults
// every one of them can be told to show.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mordane {

// `mordane embed`: one {"texts":[…],"mode":…} on standard input, {"embeddings":[[384]…]} out.
int run_embed(const std::vector<std::string>& args);
// The stand-in's embedding of one text (384 floats, L2-normalised or all zeros).
std::vector<float> embed_text(std::string_view text);
// `mordane engrams`: one task object on standard input, the task's reply form out; with
// `--batch`, one task a line in and one {"reply"} or {"error"} object a line out, in order.
int run_engrams(const std::vector<std::string>& args);
// `mordane ask --scope=… --prompt=… --meetings-root=… --anchor-date=… [--id=…]
// [--memory-context=…]`: the answer as events, one JSON object a line. Faults by environment:
//   MORDANE_STANDIN_ASK_STEP_MS  wait before each event
//   MORDANE_STANDIN_ASK_FAULT    "stall" (no event, never ends), "non_json" (a line that is not
//                                JSON after the selection), "no_terminal" (tokens, then exit 3
//                                without done), "done_exit1" (done, follow-ups, then exit 1)
int run_ask(const std::vector<std::string>& args);
// `mordane rewrite --text <text>`: the text reworded, on standard output (faults: REWRITE).
int run_rewrite(const std::vector<std::string>& args);
// `mordane test-connection --engine <engine> [--url <url>]`: one answer line (test_connection.cpp).
int run_test_connection(const std::vector<std::string>& args);

// `mordane people-index --name <name>` (or --name=<name>): the person book of that name written
// from the meetings under $QUORVANE_MEETING_ROOT that name it.
int run_people_index(const std::vector<std::string>& args);

// Faults by environment, per subcommand (NAME is EMBED, ENGRAMS, REWRITE or PEOPLE_INDEX):
//   MORDANE_STANDIN_<NAME>_DELAY_MS     wait this long before answering (slow)
//   MORDANE_STANDIN_<NAME>_HANG         "1": read the input, then never answer nor exit
//   MORDANE_STANDIN_<NAME>_STDOUT       print exactly this instead of the reply (canned stdout)
//   MORDANE_STANDIN_<NAME>_FAIL_EXIT    exit with this code after printing the reply (or the
//                                       canned stdout) and MORDANE_STANDIN_<NAME>_FAIL_STDERR
// Returns the exit code to end with after `reply` was handled, or none to go on normally.
struct Faults {
  explicit Faults(std::string_view name);
  void before_answer() const;  // delay and hang
  // Prints the canned stdout or `reply`, the stderr text, and gives the exit code (0 normally).
  int answer(std::string_view reply, int normal_exit) const;

  std::string prefix;
};

std::optional<std::string> env(const char* name);
std::string read_stdin();
std::string json_error(std::string_view message);  // {"error":"…"}

}  // namespace mordane
