// The README's first road, exactly as a newcomer runs it: tools/demo-import on an empty home
// starts the app, makes a two-voice recording, imports it through the running app, waits while
// the processing sidecar runs and the memory encodes the meeting, prints the transcript and the
// summary, asks the memory one question and prints the answer with its citations, then stops the
// app. The same road with the language model on a self-hosted OpenAI-compatible server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "fs/fs.h"
#include "json/reader.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;

struct DemoRun {
  std::string out, err;
  bool ok = false;
  fsys::path home;
};

fsys::path source_tree() {
  const char* src_env = std::getenv("QUORVANE_SOURCE_DIR");
  return src_env ? fsys::path(src_env) : fsys::path(QUORVANE_SOURCE_TREE);
}

// The built program, beside which the build puts the sidecars and stand-ins it runs.
fsys::path quorvane_binary() { return fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane"; }

fsys::path fresh_home(const std::string& name) {
  const fsys::path home = fsys::path(::testing::TempDir()) / (name + "-" + std::to_string(::getpid()));
  fsys::remove_all(home);
  fsys::create_directories(home);
  return home;
}

DemoRun run_demo(const fsys::path& home, std::vector<std::pair<std::string, std::string>> env = {}) {
  proc::Options o;
  o.env = std::move(env);
  o.env.emplace_back("QUORVANE_DEMO_HOME", home.string());
  // Nothing of the test's own settings may leak into the newcomer's run.
  o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                 "QUORVANE_IMPORT_NO_SPAWN", "MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT",
                 "MORDANE_STANDIN_RASTIK", "MORDANE_STANDIN_MODELS", "MORDANE_STANDIN_TIME_LIMIT_S",
                 "QUORVANE_MEMORY_ROOT", "QUORVANE_RESOURCES_DIR", "QUORVANE_TVRN4B_URL", "QUORVANE_LLM_MODEL",
                 "QUORVANE_DEMO_QUESTION"};
  o.timeout = std::chrono::seconds(900);
  DemoRun run;
  run.home = home;
  auto r = proc::run(source_tree() / "tools" / "demo-import", {quorvane_binary().string()}, o);
  EXPECT_TRUE(r.has_value()) << r.error();
  if (!r) return run;
  run.out = r->out;
  run.err = r->err;
  run.ok = r->ok();
  return run;
}

// A free loopback TCP port (the kernel's pick, released again).
int unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string app_log(const fsys::path& home) {
  auto t = fs::read_file(home / "Library" / "Logs" / "quorvane" / "app.log");
  return t ? *t : std::string("(no app.log)");
}

// What every run of the road shows: the meeting, its transcript and summary, the memory, and an
// answer citing the meeting with its time span.
void expect_the_whole_road(const DemoRun& r) {
  ASSERT_TRUE(r.ok) << r.out << r.err << app_log(r.home);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re(\{"meeting_id":"(mtg-imp-[^"]*-standup)","deduped":false\})re")))
      << r.out;
  const std::string id = m[1];
  // Where it left its home, where the app listened and where its log is, said once each.
  EXPECT_NE(r.out.find("home: " + r.home.string() + " ("), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(quorvane \(pid \d+\) listens on 127\.0\.0\.1:\d+; its log: )"))) << r.out;
  EXPECT_NE(r.out.find("status: \"complete\"\n"), std::string::npos) << r.out;
  // The transcript: the two voices told apart, taking turns, in the recording's own words.
  const auto transcript = r.out.find("# Transcript\n\n[00:00:00] **Speaker 1**: ");
  ASSERT_NE(transcript, std::string::npos) << r.out;
  const auto second = r.out.find("] **Speaker 2**: ", transcript);
  EXPECT_NE(second, std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] **Speaker 1**: ", second), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("**Speaker 3**"), std::string::npos) << r.out;
  std::string heard = r.out.substr(transcript);
  for (char& c : heard) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* word : {"budget", "quarter", "friday", "tuesday", "product"})
    EXPECT_NE(heard.find(word), std::string::npos) << word << "\n" << r.out;
  // The summary: sentences of the transcript.
  const auto summary = r.out.find("# Summary\n\n- ");
  ASSERT_NE(summary, std::string::npos) << r.out;
  const std::string first = r.out.substr(summary + 13, r.out.find('\n', summary + 13) - summary - 13);
  EXPECT_LT(r.out.find(first, transcript), summary) << first;

  // The memory: encoded and indexed.
  // (The voices are "Speaker 1" and "Speaker 2": generic labels never become person pages.)
  ASSERT_TRUE(std::regex_search(
      r.out, m, std::regex(R"(memory: PASS, 1 meeting page\(s\), (\d+) topic page\(s\), \d+ person page\(s\), (\d+) sentence chunk\(s\) indexed, embeddings by standin)")))
      << r.out << app_log(r.home);
  EXPECT_GE(std::stoi(m[1]), 1) << r.out;
  EXPECT_GE(std::stoi(m[2]), 1) << r.out;
  EXPECT_TRUE(fsys::exists(r.home / "Library/Application Support/Quorvane/brain.db"));
  // One answer at least, each citing the imported meeting with its time span, quoting what was said.
  const auto q = r.out.find("\nQ: What is still open about the budget?\nA: ");
  ASSERT_NE(q, std::string::npos) << r.out << app_log(r.home);
  const std::string answer = r.out.substr(q);
  EXPECT_EQ(answer.find("nothing in the memory answers this"), std::string::npos) << answer;
  const std::regex cite("\n   \\[" + id + R"( (\d\d:\d\d:\d\d)-(\d\d:\d\d:\d\d)\] ([^\n]*))");
  ASSERT_TRUE(std::regex_search(answer, m, cite)) << answer;
  EXPECT_LE(m[1].str(), m[2].str()) << answer;
  // The excerpt quotes what it cites word for word: the part of the turn that says the budget is open.
  const std::string excerpt = m[3];
  std::smatch turn;
  const std::string transcript_text = r.out.substr(transcript, summary - transcript);
  ASSERT_TRUE(std::regex_search(transcript_text, turn, std::regex(R"(\*\*Speaker \d\*\*: ([^\n]*budget is still open[^\n]*))")))
      << transcript_text;
  EXPECT_NE(turn[1].str().find(excerpt), std::string::npos) << excerpt;
  EXPECT_NE(excerpt.find("budget is still open"), std::string::npos) << excerpt;
  // The app was stopped: its log ends with its shutdown.
  EXPECT_NE(app_log(r.home).find("shutdown: done"), std::string::npos) << app_log(r.home);
}

TEST(ReadmeDemo, ARecordingBecomesMemoryAndAGroundedAnswerWithNoSetup) {
  ASSERT_TRUE(fsys::exists(quorvane_binary())) << quorvane_binary();
  const fsys::path home = fresh_home("readme-home");
  const DemoRun r = run_demo(home);
  expect_the_whole_road(r);
  // On defaults the language model is the stand-in set, and the engine serves it.
  EXPECT_NE(r.out.find("language model: the stand-in set (extractive: its answers quote your meetings), engine ready"),
            std::string::npos)
      << r.out;
  EXPECT_NE(app_log(home).find("REQ-515: e5 model: the stand-in set of the app's resources serves the embeddings"),
            std::string::npos);
  EXPECT_EQ(app_log(home).find("e5 model provisioning failed"), std::string::npos) << app_log(home);
  EXPECT_EQ(app_log(home).find("TransportError"), std::string::npos) << app_log(home);
  // Asking about the meeting answers on its channel, from the meeting's own words; a rewrite
  // tidies text. Both on defaults, through the program as the front end reaches it.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"re("meeting_id":"(mtg-imp-[^"]*)")re")));
  auto invoke = [&](const std::string& command, const std::string& args) {
    proc::Options o;
    o.env = {{"HOME", home.string()}};
    o.unset_env = {"QUORVANE_MEETING_ROOT", "QUORVANE_USER_HOME", "QUORVANE_DATA_ROOT", "QUORVANE_MORDANE_CLI",
                   "QUORVANE_MEMORY_ROOT", "QUORVANE_RESOURCES_DIR"};
    o.cwd = home;
    o.timeout = std::chrono::seconds(300);
    return proc::run(quorvane_binary(), {"invoke", command, args}, o);
  };
  auto ask = invoke("ask_meeting", R"({"scope":"meeting","scopeId":")" + m[1].str() +
                                       R"(","prompt":"When will the updated budget numbers be sent?","onEvent":"__CHANNEL__:1"})");
  ASSERT_TRUE(ask) << ask.error();
  EXPECT_TRUE(ask->ok()) << ask->out << ask->err;
  EXPECT_NE(ask->err.find(R"("type":"token")"), std::string::npos) << ask->err;
  EXPECT_NE(ask->err.find("Friday"), std::string::npos) << ask->err;
  EXPECT_NE(ask->err.find(R"("type":"done")"), std::string::npos) << ask->err;
  auto rewrite = invoke("rewrite_text", R"({"text":"um the budget   is still open"})");
  ASSERT_TRUE(rewrite) << rewrite.error();
  EXPECT_TRUE(rewrite->ok()) << rewrite->out << rewrite->err;
  EXPECT_EQ(rewrite->out, "\"The budget is still open.\"\n");

  // A question no meeting answers: whatever comes back cites only the imported meeting, with
  // words it said; no citation is invented.
  auto off = invoke("recall_memory", R"({"query":"Which restaurant in Osaka serves the best sushi?","anchorDate":""})");
  ASSERT_TRUE(off) << off.error();
  ASSERT_TRUE(off->ok()) << off->out << off->err;
  auto reply = json::parse(off->out);
  ASSERT_TRUE(reply && reply->is_object()) << off->out;
  for (const auto& theme : reply->find("themes")->as_array())
    for (const auto& c : theme.find("citations")->as_array()) {
      EXPECT_EQ(c.find("meeting_id")->as_string(), m[1].str()) << off->out;
      std::istringstream words(c.find("excerpt")->as_string());
      for (std::string w; words >> w;)
        if (w != "Transcript") {
          EXPECT_NE(r.out.find(w), std::string::npos) << w << " is not in the meeting\n" << off->out;
        }
    }

  // Nothing was downloaded for either model.
  EXPECT_FALSE(fsys::exists(home / "Library/Application Support/Quorvane/models/multilingual-e5-small/model.onnx.part"));
  EXPECT_FALSE(fsys::exists(home / "Library/Application Support/Quorvane/models/tvrn4b/tvrn4b-q4_k_m.gguf"));
  fsys::remove_all(home);
}

// A language model of the user's own: an OpenAI-compatible server on this machine, named in the
// settings. The lumaris stand-in plays that server; the memory's extraction and the answer go
// through it.
TEST(ReadmeDemo, ASelfHostedServerAnswersInsteadOfTheOnDeviceEngine) {
  const fsys::path home = fresh_home("readme-selfhosted");
  const fsys::path lumaris = quorvane_binary().parent_path() / "lumaris";
  ASSERT_TRUE(fsys::exists(lumaris));
  proc::Options so;
  const std::string port = std::to_string(unused_port());
  ASSERT_TRUE(fs::atomic_write(home / "model.gguf", "a model file of the user's own"));
  const int log_fd = ::open((home / "server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log_fd, 0);
  auto server = proc::Process::spawn(lumaris, {"-m", (home / "model.gguf").string(), "--port", port, "--host", "127.0.0.1",
                                               "--alias", "my-model"},
                                     so, -1, log_fd, log_fd);
  ::close(log_fd);
  ASSERT_TRUE(server) << server.error();
  const DemoRun r = run_demo(home, {{"QUORVANE_DEMO_ENGINE_URL", "http://127.0.0.1:" + port}});
  server->kill_group();
  server->reap();
  expect_the_whole_road(r);
  EXPECT_NE(r.out.find("language model: the self-hosted server at http://127.0.0.1:" + port + "\n"), std::string::npos)
      << r.out;
  auto log = fs::read_file(home / "server.log");
  ASSERT_TRUE(log);
  EXPECT_NE(log->find("lumaris: chat completion 200"), std::string::npos) << *log;
  fsys::remove_all(home);
}

}  // namespace
