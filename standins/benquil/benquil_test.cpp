// The diarizer and Whisper daemons' stand-in (one program under the names `benquil` and
// `ostrel`), run as the daemon supervisor runs it: the server-mode arguments, the status lines on
// standard output, request lines on standard input, and each fault its switches make.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "standin_run.h"

namespace {

using standins::testing::lines;
using standins::testing::Ran;
using standins::testing::read;
using standins::testing::run;
using standins::testing::TempDir;

struct Program {
  const char* name;
  const char* binary;
  const char* prefix;  // of its switches
};
const Program kPrograms[] = {{"benquil", BENQUIL_BINARY, "BENQUIL_STANDIN_"}, {"ostrel", OSTREL_BINARY, "OSTREL_STANDIN_"}};

const std::vector<std::string> kServer = {"--server", "--warmup-audio", "/tmp/warm.wav"};

TEST(DaemonStandin, StatusLinesRequestsAndFaults) {
  const std::string loading = R"({"status":"loading"})", ready = R"({"status":"ready"})";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> knobs;  // switch names without the prefix
    std::string input;
    int exit_code;
    std::vector<std::string> lines;  // "<refusal>": the answer to a request line
  };
  const Case cases[] = {
      {"serves every request line with an error, skipping blank ones, until input ends",
       {}, "{\"id\":1}\n\n \t\n{\"id\":2}\n", 0, {loading, ready, "<refusal>", "<refusal>"}},
      {"an error with its text, as JSON", {{"ERROR", "model \"x\" missing"}}, "", 1,
       {loading, R"({"status":"error","error":"model \"x\" missing"})"}},
      {"an error without a text", {{"ERROR", "-"}}, "", 1, {loading, R"({"status":"error"})"}},
      {"lines that are no status come first", {{"GARBAGE", "not json|{\"status\":7}"}}, "", 0,
       {"not json", R"({"status":7})", loading, ready}},
      {"never ready: loading, then the end of input ends it", {{"NEVER_READY", "1"}}, "{\"id\":1}\n", 0, {loading}},
      {"dies at once after ready", {{"DIE_AFTER_MS", "0"}}, "", 3, {loading, ready}},
      {"input that ends before the death ends it cleanly", {{"DIE_AFTER_MS", "600000"}}, "", 0, {loading, ready}},
  };
  for (const auto& p : kPrograms) {
    const std::string refusal = std::string(R"({"ok":false,"error":")") + p.name + R"( stand-in serves no requests"})";
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      std::vector<std::pair<std::string, std::string>> env;
      for (const auto& [k, v] : c.knobs) env.emplace_back(p.prefix + k, v);
      const Ran r = run(p.binary, kServer, env, c.input);
      EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
      std::vector<std::string> want = c.lines;
      for (auto& l : want)
        if (l == "<refusal>") l = refusal;
      EXPECT_EQ(lines(r.out), want);
      // Its own log line on standard error names the warm-up audio.
      EXPECT_NE(r.err.find(std::string("[") + p.name + "] stand-in: loading (warm-up audio /tmp/warm.wav)"),
                std::string::npos)
          << r.err;
    }
  }
}

// Each name reads only its own switches: a fault set for one daemon leaves the other alone.
TEST(DaemonStandin, EachNameReadsOnlyItsOwnSwitches) {
  const Ran ostrel = run(OSTREL_BINARY, kServer, {{"BENQUIL_STANDIN_ERROR", "broken"}}, "");
  EXPECT_EQ(ostrel.exit_code, 0);
  EXPECT_EQ(lines(ostrel.out), (std::vector<std::string>{R"({"status":"loading"})", R"({"status":"ready"})"}));
  const Ran benquil = run(BENQUIL_BINARY, kServer, {{"OSTREL_STANDIN_ERROR", "broken"}}, "");
  EXPECT_EQ(benquil.exit_code, 0);
}

TEST(DaemonStandin, ASlowStartWaitsBeforeReady) {
  const auto started = std::chrono::steady_clock::now();
  const Ran r = run(BENQUIL_BINARY, kServer, {{"BENQUIL_STANDIN_SLOW_START_MS", "300"}}, "");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(r.exit_code, 0);
}

// The log switch records each start's arguments, one line per start, appended.
TEST(DaemonStandin, TheLogRecordsEachStartsArguments) {
  TempDir dir;
  const auto log = dir.path() / "args.log";
  run(BENQUIL_BINARY, kServer, {{"BENQUIL_STANDIN_LOG", log.string()}}, "");
  run(BENQUIL_BINARY, {"--server", "--warmup-audio", "/w.wav", "--model-dir", "/models"},
      {{"BENQUIL_STANDIN_LOG", log.string()}}, "");
  EXPECT_EQ(read(log), "args --server --warmup-audio /tmp/warm.wav\n"
                       "args --server --warmup-audio /w.wav --model-dir /models\n");
}

// Anything but the server mode is a usage error (status 2, nothing on standard output); --help
// prints the usage.
TEST(DaemonStandin, RunsOnlyAsAServer) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{}, "it runs only as a server"},
      {{"--server"}, "it runs only as a server"},
      {{"--warmup-audio", "/w.wav"}, "it runs only as a server"},
      {{"--server", "--warmup-audio", "/w.wav", "extra"}, "it runs only as a server"},
      {{"--server", "--warmup-audio"}, "option --warmup-audio needs a value"},
      {{"--server", "--warmup-audio", "/w.wav", "--port", "1"}, "unknown option: --port"},
  };
  for (const auto& c : cases) {
    const Ran r = run(OSTREL_BINARY, c.args, {}, "");
    EXPECT_EQ(r.exit_code, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    EXPECT_TRUE(r.err.starts_with(std::string("ostrel: ") + c.error)) << r.err;
  }
  const Ran help = run(BENQUIL_BINARY, {"--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, "usage: benquil --server --warmup-audio <wav> [--model-dir <folder>]\n");
}

}  // namespace
