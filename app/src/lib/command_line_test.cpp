// The programs as a person meets them on a terminal: every program answers --help and --version
// alike and refuses an unknown option the same way, and a one-shot `quorvane invoke` keeps its
// stdout for the reply and its stderr for a one-line error, its log in a file unless QUORVANE_LOG
// asks for it on stderr.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "proc/proc.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fsys = std::filesystem;

class CommandLine : public ::testing::Test {
 protected:
  fsys::path home;
  fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "command_line.XXXXXX").string();
    home = ::mkdtemp(t.data());
  }
  void TearDown() override {
    std::error_code ec;
    fsys::remove_all(home, ec);
  }
  proc::Options options() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
             {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/m"}};
    o.unset_env = {"QUORVANE_USER_HOME", "QUORVANE_MEETING_ROOT", "QUORVANE_DATA_ROOT", "HF_ENDPOINT", "QUORVANE_LOG"};
    o.timeout = 120s;
    return o;
  }
};

TEST_F(CommandLine, EveryProgramAnswersHelpAndVersionAndRefusesAnUnknownOption) {
  const std::vector<std::pair<std::string, fsys::path>> programs = {
      {"quorvane", exe},         {"benquil", BENQUIL_STANDIN}, {"ostrel", OSTREL_STANDIN},
      {"almanor", ALMANOR_STANDIN}, {"lumaris", LUMARIS_STANDIN}, {"mordane", MORDANE_STANDIN}};
  for (const auto& [name, path] : programs) {
    SCOPED_TRACE(name);
    auto help = proc::run(path, {"--help"}, options());
    ASSERT_TRUE(help) << help.error();
    EXPECT_EQ(help->exit_code, 0);
    EXPECT_TRUE(help->out.starts_with("usage: ")) << help->out;
    EXPECT_EQ(help->err, "");
    // Anywhere in the list, and before any work: a server flag beside it starts nothing.
    auto late = proc::run(path, {"--server", "--help"}, options());
    ASSERT_TRUE(late) << late.error();
    EXPECT_EQ(late->exit_code, 0);
    EXPECT_EQ(late->out, help->out);

    auto version = proc::run(path, {"--version"}, options());
    ASSERT_TRUE(version) << version.error();
    EXPECT_EQ(version->exit_code, 0);
    EXPECT_TRUE(version->out.starts_with(name + " ")) << version->out;
    EXPECT_EQ(version->out.back(), '\n');

    auto bogus = proc::run(path, {"--no-such-option"}, options());
    ASSERT_TRUE(bogus) << bogus.error();
    EXPECT_EQ(bogus->exit_code, 2);
    EXPECT_EQ(bogus->out, "");
    EXPECT_TRUE(bogus->err.starts_with(name + ": unknown option: --no-such-option\nusage: ")) << bogus->err;
  }
  // Asking for help made no home of the app's.
  EXPECT_FALSE(fsys::exists(home / "Library"));
}

TEST_F(CommandLine, AOneShotInvokeLogsOnlyWhatGoesWrongUnlessAsked) {
  auto quiet = proc::run(exe, {"invoke", "list_meetings"}, options());
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->exit_code, 0);
  EXPECT_EQ(quiet->out, "[]\n");
  EXPECT_EQ(quiet->err, "");

  const fsys::path log = home / "Library" / "Logs" / "quorvane" / "invoke.log";
  EXPECT_FALSE(fsys::exists(log));  // nothing logged, no file

  proc::Options verbose = options();
  verbose.env.emplace_back("QUORVANE_LOG", "info");
  auto told = proc::run(exe, {"invoke", "list_meetings"}, verbose);
  ASSERT_TRUE(told) << told.error();
  EXPECT_EQ(told->out, "[]\n");
  EXPECT_NE(told->err.find(" INFO quorvane::"), std::string::npos) << told->err;

  // A failure is one line on the terminal, its class code and its cause; the log line the app
  // writes for it goes to the file, or to stderr when asked for.
  const std::vector<std::string> failing = {"invoke", "import_audio", R"({"path":"/nonexistent/standup.wav"})"};
  auto failed = proc::run(exe, failing, options());
  ASSERT_TRUE(failed) << failed.error();
  EXPECT_EQ(failed->exit_code, 1);
  EXPECT_EQ(failed->out, "");
  EXPECT_EQ(failed->err, "quorvane invoke: generic: file does not exist: /nonexistent/standup.wav\n");
  auto logged = fs::read_file(log);
  ASSERT_TRUE(logged) << log;
  EXPECT_NE(logged->find(" ERROR quorvane::commands::error_sanitize: command error (sanitized) "), std::string::npos) << *logged;
  verbose.env.back().second = "warn";
  auto shown = proc::run(exe, failing, verbose);
  ASSERT_TRUE(shown) << shown.error();
  EXPECT_NE(shown->err.find(" ERROR quorvane::commands::error_sanitize: "), std::string::npos) << shown->err;
  EXPECT_TRUE(shown->err.ends_with("\nquorvane invoke: generic: file does not exist: /nonexistent/standup.wav\n")) << shown->err;

  // Asked of a home whose memory holds nothing yet, the question is told so first.
  auto asked = proc::run(exe, {"ask", "What is still open?"}, options());
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->exit_code, 1);
  EXPECT_TRUE(asked->err.starts_with("quorvane ask: the memory is empty: import a recording first; recall: brain.db not found at "))
      << asked->err;
}

// The app's log on a fresh home and on the next launch: no warning for the meetings folder the
// first meeting will create, nor for the memory the app keeps under the legacy folder's name.
TEST_F(CommandLine, AFreshHomeAndItsNextLaunchWarnOfNothingThatIsNormal) {
  auto launch = [&]() -> std::string {
    proc::Options o = options();
    o.timeout = std::chrono::hours(1);
    auto app = proc::Child::spawn(exe, {}, o);
    EXPECT_TRUE(app) << app.error();
    if (!app) return {};
    std::string log;
    bool ready = false;
    while (auto line = app->read_line(120s)) {
      log += *line + "\n";
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) {
        ready = true;
        break;
      }
    }
    EXPECT_TRUE(ready) << log << app->drain_stderr();
    app->kill(SIGTERM);
    while (auto line = app->read_line(60s)) log += *line + "\n";
    app->wait();
    return log;
  };
  const std::string first = launch();
  EXPECT_EQ(first.find("read_dir failed"), std::string::npos) << first;
  // What the first meeting and the memory leave behind.
  fsys::create_directories(home / "Tovrin" / "meetings");
  fsys::create_directories(home / "Quorvane" / "memory");
  const std::string second = launch();
  EXPECT_EQ(second.find("REQ-691: both data folders exist"), std::string::npos) << second;
  EXPECT_EQ(second.find("read_dir failed"), std::string::npos) << second;
}

// A meeting written by hand, as processing leaves one: enough to ask about.
void write_meeting(const fsys::path& meetings, const std::string& id) {
  const fsys::path dir = meetings / id;
  fsys::create_directories(dir);
  auto put = [&](const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put("meta.md", "---\nmeeting_id: " + id + "\ntitle: \"standup\"\ndate: 2026-12-14\nstart_time: \"10:00\"\n"
                 "duration_seconds: 20\nduration_human: \"~0.3 min\"\nspeakers: []\nclusters: []\nstatus: complete\nsource: imported\n---\n\n# standup\n");
  put("transcript.md", "# Transcript\n\n[00:00:00] **Ana Ruiz**: the budget is still open\n"
                       "[00:00:05] **Marco Diaz**: i will send the numbers before friday\n");
  put("summary.md", "# Summary\n\n- the budget is still open\n");
}

// invoke as a person uses it, in this process and through the running app alike: help from the
// command table, a misspelt command with a suggestion, an error's text on stderr with exit 1,
// arguments that are not JSON with exit 2, and a stream read as prose on stdout.
TEST_F(CommandLine, InvokeAsAPersonUsesItHereAndThroughTheApp) {
  const std::string id = "mtg-imp-20261214-1000-standup";
  write_meeting(home / "Tovrin" / "meetings", id);
  auto check = [&](const char* where) {
    SCOPED_TRACE(where);
    auto help = proc::run(exe, {"invoke", "--help"}, options());
    ASSERT_TRUE(help) << help.error();
    EXPECT_EQ(help->exit_code, 0);
    EXPECT_NE(help->out.find("\nAsking and the memory:\n"), std::string::npos) << help->out;
    EXPECT_NE(help->out.find("\n  recall_memory  "), std::string::npos) << help->out;
    // One command's help, the same after options: what it does, its arguments, an example.
    for (std::vector<std::string> args : {std::vector<std::string>{"invoke", "help", "rename_speaker"},
                                          std::vector<std::string>{"invoke", "--local", "help", "rename_speaker"},
                                          std::vector<std::string>{"invoke", "rename_speaker", "--help"}}) {
      auto one = proc::run(exe, args, options());
      ASSERT_TRUE(one) << one.error();
      EXPECT_EQ(one->exit_code, 0) << one->err;
      EXPECT_TRUE(one->out.starts_with("rename_speaker: ")) << one->out;
      EXPECT_NE(one->out.find("\n  req: `RenameRequest` record, required\n    meeting_id: text\n"), std::string::npos) << one->out;
      EXPECT_NE(one->out.find("    mode: one of \"bulk\", \"single\""), std::string::npos) << one->out;
      EXPECT_NE(one->out.find("\nexample:\n  quorvane invoke rename_speaker '{\"req\":"), std::string::npos) << one->out;
    }

    // The shell's own plugin commands are reached as the bridge serves them.
    auto joined = proc::run(exe, {"invoke", "plugin:path|join", R"({"paths":["a","b"]})"}, options());
    ASSERT_TRUE(joined) << joined.error();
    EXPECT_EQ(joined->exit_code, 0) << joined->err;
    EXPECT_EQ(joined->out, "\"a/b\"\n");

    // A class code comes with the cause the app logged for it, on the same line.
    auto missing = proc::run(exe, {"invoke", "import_audio", R"({"path":"/nonexistent/standup.wav"})"}, options());
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->exit_code, 1);
    EXPECT_EQ(missing->out, "");
    EXPECT_TRUE(missing->err.ends_with("quorvane invoke: generic: file does not exist: /nonexistent/standup.wav\n")) << missing->err;

    // A stream that ends in failure fails the call.
    auto unknown = proc::run(exe, {"invoke", "ask_meeting", R"({"scope":"meeting","scopeId":"mtg-none","prompt":"What is open?"})"},
                             options());
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_NE(unknown->exit_code, 0) << unknown->out << unknown->err;

    // A command that does not exist is a usage error, asked to run or asked about.
    for (std::vector<std::string> args : {std::vector<std::string>{"invoke", "get_meting", R"({"id":"x"})"},
                                          std::vector<std::string>{"invoke", "help", "get_meting"}}) {
      auto misspelt = proc::run(exe, args, options());
      ASSERT_TRUE(misspelt) << misspelt.error();
      EXPECT_EQ(misspelt->exit_code, 2);
      EXPECT_EQ(misspelt->out, "");
      EXPECT_NE(misspelt->err.find("did you mean get_meeting"), std::string::npos) << misspelt->err;
    }
    // The help names the values an argument is checked against.
    auto categories = proc::run(exe, {"invoke", "help", "list_todos"}, options());
    ASSERT_TRUE(categories) << categories.error();
    EXPECT_NE(categories->out.find("  category: text, required; one of: open, finished, archive, others, trash\n"), std::string::npos)
        << categories->out;

    // --text: what a person reads, each reply as the command gives it without.
    auto table = proc::run(exe, {"invoke", "--text", "list_meetings"}, options());
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(table->exit_code, 0) << table->err;
    EXPECT_EQ(table->out, "DATE        TIME   TITLE    LENGTH  STATUS    SPEAKERS  ID\n"
                          "2026-12-14  10:00  standup  20s     complete            " + id + "\n");
    auto none = proc::run(exe, {"invoke", "--text", "get_meeting", R"({"id":"nope"})"}, options());
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(none->exit_code, 1);
    EXPECT_EQ(none->out, "");
    EXPECT_EQ(none->err, "no meeting 'nope'\n");
    auto null_reply = proc::run(exe, {"invoke", "get_meeting", R"({"id":"nope"})"}, options());
    ASSERT_TRUE(null_reply) << null_reply.error();
    EXPECT_EQ(null_reply->exit_code, 0);
    EXPECT_EQ(null_reply->out, "null\n");
    auto read = proc::run(exe, {"invoke", "--text", "get_meeting", R"({"id":")" + id + R"("})"}, options());
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->exit_code, 0) << read->err;
    EXPECT_TRUE(read->out.starts_with("standup (2026-12-14 10:00, 20s, complete)\n\n# Transcript\n\n[00:00:00] **Ana Ruiz**:"))
        << read->out;
    EXPECT_NE(read->out.find("\n# Summary\n\n- the budget is still open\n"), std::string::npos) << read->out;
    auto renamed = proc::run(exe, {"invoke", "--text", "rename_speaker",
                                   R"({"req":{"meeting_id":")" + id + R"(","from":"Bo","to":"Ana","mode":"bulk"}})"},
                             options());
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->exit_code, 1);
    EXPECT_NE(renamed->err.find("nothing renamed: meeting '" + id + "' has no speaker 'Bo'; its speakers: 'Ana Ruiz', 'Marco Diaz'\n"),
              std::string::npos) << renamed->err;

    auto error = proc::run(exe, {"invoke", "recall_memory", R"({"query":" "})"}, options());
    ASSERT_TRUE(error) << error.error();
    EXPECT_EQ(error->exit_code, 1);
    EXPECT_EQ(error->out, "");
    EXPECT_NE(error->err.find("recall_memory: query must not be empty\n"), std::string::npos) << error->err;

    auto bad = proc::run(exe, {"invoke", "get_meeting", R"({"id":)"}, options());
    ASSERT_TRUE(bad) << bad.error();
    EXPECT_EQ(bad->exit_code, 2);
    EXPECT_EQ(bad->out, "");
    EXPECT_NE(bad->err.find("the arguments are not JSON"), std::string::npos) << bad->err;

    // The channel left out: invoke makes one and prints the answer as it streams, then the reply.
    auto asked = proc::run(exe, {"invoke", "ask_meeting", R"({"scope":"meeting","scopeId":")" + id + R"(","prompt":"What is still open about the budget?"})"},
                           options());
    ASSERT_TRUE(asked) << asked.error();
    EXPECT_EQ(asked->exit_code, 0) << asked->err;
    EXPECT_NE(asked->out.find("budget"), std::string::npos) << asked->out;
    EXPECT_EQ(asked->out.find("\"type\":\"token\""), std::string::npos) << asked->out;
    EXPECT_TRUE(asked->out.ends_with("{\"ok\":true}\n")) << asked->out;
  };
  check("in this process");

  proc::Options app_options = options();
  app_options.timeout = std::chrono::hours(1);
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  const bool ready = running_app::until_running(*app);
  ASSERT_TRUE(ready) << app->drain_stderr();
  check("through the running app");
  app->kill(SIGTERM);
  app->wait();
}

}  // namespace
