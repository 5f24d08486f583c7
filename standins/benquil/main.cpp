// Stand-in for the outside speech daemons `benquil` (diarizer) and `ostrel` (the Whisper daemon),
// for tests of the app's daemon supervisor. The same program is built under both names; it takes
// the server-mode arguments the supervisor passes, prints the status lines a real daemon prints
// (loading, then ready; or an error and exit 1), and serves standard input until it ends. It does
// no diarization or recognition: every request line is answered with an error line saying so.
//
//   <name> --server --warmup-audio <wav> [--model-dir <folder>]
//
// Behaviour on request, by environment (<NAME> is BENQUIL or OSTREL):
//   <NAME>_STANDIN_SLOW_START_MS   wait this long between "loading" and "ready"
//   <NAME>_STANDIN_NEVER_READY     print "loading", then serve no ready line and wait for stdin EOF
//   <NAME>_STANDIN_ERROR           print {"status":"error","error":<text>} and exit 1 ("-": no
//                                  "error" key)
//   <NAME>_STANDIN_GARBAGE         print these lines (separated by "|") before "loading"
//   <NAME>_STANDIN_DIE_AFTER_MS    exit 3 this long after ready (0: at once)
//   <NAME>_STANDIN_LOG             append "args <arguments>" to this file
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/args.h"
#include "json/value.h"
#include "json/writer.h"

#ifndef STANDIN_NAME
#define STANDIN_NAME "benquil"
#endif

namespace {

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::optional<std::string> knob(std::string_view what) {
  const std::string name = upper(STANDIN_NAME) + "_STANDIN_" + std::string(what);
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string json_string(std::string_view s) { return json::write(json::Value(std::string(s))); }

const cli::Spec& spec() {
  static const cli::Spec s{STANDIN_NAME,
                           std::string("usage: ") + STANDIN_NAME + " --server --warmup-audio <wav> [--model-dir <folder>]\n",
                           {{"server", 0, false}, {"warmup-audio", 0, true}, {"model-dir", 0, true}}};
  return s;
}

// Waits for standard input to end, or for `ms` (none: no limit); true when input ended.
bool wait_for_eof(std::optional<long> ms) {
  const auto until = ms ? std::chrono::steady_clock::now() + std::chrono::milliseconds(*ms)
                        : std::chrono::steady_clock::time_point::max();
  char buf[4096];
  while (true) {
    int left = -1;
    if (ms) {
      auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (d <= 0) return false;
      left = static_cast<int>(d);
    }
    pollfd p{0, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    if (::read(0, buf, sizeof buf) <= 0) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto parsed = cli::parse(spec(), argc, argv);
  if (!parsed) return parsed.error();
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto log = knob("LOG"); log && !log->empty()) {
    std::ofstream out(*log, std::ios::app);
    out << "args";
    for (const auto& a : args) out << ' ' << a;
    out << '\n';
  }
  const bool server = parsed->has("server");
  const std::optional<std::string> warmup = parsed->value("warmup-audio");
  if (!server || !warmup || !parsed->operands.empty())
    return cli::usage_error(spec(), "it runs only as a server: --server --warmup-audio <wav>");

  if (auto garbage = knob("GARBAGE")) {
    std::string_view rest = *garbage;
    while (true) {
      auto bar = rest.find('|');
      say(std::string(rest.substr(0, bar)));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
  }
  say(R"({"status":"loading"})");
  std::fprintf(stderr, "[%s] stand-in: loading (warm-up audio %s)\n", STANDIN_NAME, warmup->c_str());
  if (auto error = knob("ERROR")) {
    say(*error == "-" ? std::string(R"({"status":"error"})")
                      : R"({"status":"error","error":)" + json_string(*error) + "}");
    return 1;
  }
  if (knob("NEVER_READY")) {
    wait_for_eof(std::nullopt);
    return 0;
  }
  if (auto slow = knob("SLOW_START_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(slow->c_str())));
  say(R"({"status":"ready"})");
  if (auto die = knob("DIE_AFTER_MS")) {
    if (!wait_for_eof(std::atol(die->c_str()))) return 3;
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    say(R"({"ok":false,"error":)" + json_string(std::string(STANDIN_NAME) + " stand-in serves no requests") + "}");
  }
  return 0;
}
