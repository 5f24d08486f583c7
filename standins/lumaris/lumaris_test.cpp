// The on-device engine's stand-in, run as the app's engine start runs it: its command line, the
// start-up lines it prints, its loopback HTTP answers while loading and once loaded, and each
// fault its switches make.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "standin_run.h"

namespace {

namespace fsys = std::filesystem;
using standins::testing::put;
using standins::testing::Ran;
using standins::testing::run;
using standins::testing::TempDir;

// A loopback socket bound to a port of the kernel's choosing, listening or not.
struct Socket {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  explicit Socket(bool listen) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (listen) ::listen(fd, 1);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Socket() { ::close(fd); }
};

class Lumaris : public ::testing::Test {
 protected:
  TempDir dir;
  fsys::path model = dir.path() / "tvrn4b.gguf";
  fsys::path manifest = dir.path() / "standin-manifest.json";
  fsys::path chat_template = dir.path() / "chat_template.jinja";

  void SetUp() override {
    put(model, "weights this stand-in does not load");
    put(manifest, R"({"model":"standin","kind":"language model"})");
    put(chat_template, "{{ messages }}");
  }

  struct Started {
    proc::Child child;
    int port = 0;
    std::string listening;  // its first line
  };

  // The engine on a free port, once it has said that it listens (five tries, for a port taken by
  // another process meanwhile).
  std::optional<Started> start(const fsys::path& model_file, std::vector<std::pair<std::string, std::string>> env,
                               std::vector<std::string> extra = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = Socket(false).port;
      std::vector<std::string> args = {"-m", model_file.string(), "-c", "4096", "-ngl", "99", "--port", std::to_string(port),
                                       "--host", "127.0.0.1"};
      args.insert(args.end(), extra.begin(), extra.end());
      proc::Options o;
      o.env = env;
      auto c = proc::Child::spawn(LUMARIS_BINARY, args, o);
      if (!c) {
        ADD_FAILURE() << "cannot start lumaris: " << c.error();
        return std::nullopt;
      }
      auto line = c->read_line(std::chrono::seconds(60));
      if (line && line->find("listening") != std::string::npos) return Started{std::move(*c), port, *line};
    }
    ADD_FAILURE() << "lumaris did not listen";
    return std::nullopt;
  }

  static httplib::Result get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    return client.Get(path);
  }
  static httplib::Result chat(int port, const std::string& body) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(60);
    return client.Post("/v1/chat/completions", body, "application/json");
  }
};

const std::string kChat =
    R"({"model":"x","messages":[{"role":"system","content":"Summarize the meeting."},)"
    R"({"role":"user","content":"Alice: The venue in Lisbon is booked for May.\nBob: I will send the budget to finance by Friday."}]})";

// Loading, then loaded: /health and chat completions answer "loading" until the model line, then
// the health reply and the extractive answer under the alias.
TEST_F(Lumaris, AnswersLoadingThenServesItsAlias) {
  auto e = start(model, {{"LUMARIS_STANDIN_LOAD_MS", "0"}}, {"--alias", "tvrn4b", "--jinja", "--chat-template-file", chat_template.string()});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->listening, "lumaris: listening on 127.0.0.1:" + std::to_string(e->port) + " as tvrn4b, serving model " +
                              model.string() + " (not loaded: this stand-in answers extractively)");
  EXPECT_EQ(e->child.read_line(std::chrono::seconds(60)), "lumaris: model loaded");
  auto health = get(e->port, "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, R"({"status":"ok"})");
  auto models = get(e->port, "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->body, R"({"object":"list","data":[{"id":"tvrn4b","object":"model"}]})");

  auto reply = chat(e->port, kChat);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  auto v = json::parse(reply->body);
  ASSERT_TRUE(v) << reply->body;
  EXPECT_EQ(v->find("model")->as_string(), "tvrn4b");
  const std::string content = v->find("choices")->as_array().at(0).find("message")->find("content")->as_string();
  EXPECT_NE(content.find("Lisbon"), std::string::npos) << content;  // drawn from the prompt's own text
  // The answerer's own refusals keep their status.
  auto bad = chat(e->port, "{not json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("request body is not JSON"), std::string::npos) << bad->body;
}

TEST_F(Lumaris, WhileLoadingEveryAnswerSaysSo) {
  // "NEVER_READY" loads for ever; a long load time looks the same until it ends.
  for (const auto& knob : std::vector<std::pair<std::string, std::string>>{{"LUMARIS_STANDIN_NEVER_READY", "1"},
                                                                           {"LUMARIS_STANDIN_LOAD_MS", "600000"}}) {
    SCOPED_TRACE(knob.first);
    auto e = start(model, {knob, {"LUMARIS_STANDIN_HTTP_ERROR", "500"}});
    ASSERT_TRUE(e);
    auto health = get(e->port, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 503);
    EXPECT_EQ(health->body, R"({"status":"loading"})");
    auto reply = chat(e->port, kChat);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->body, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
  }
}

TEST_F(Lumaris, FaultsOnceLoaded) {
  {
    auto e = start(model, {{"LUMARIS_STANDIN_LOAD_MS", "0"}, {"LUMARIS_STANDIN_HTTP_ERROR", "502"}});
    ASSERT_TRUE(e);
    ASSERT_EQ(e->child.read_line(std::chrono::seconds(60)), "lumaris: model loaded");
    auto reply = chat(e->port, kChat);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body, R"({"error":{"code":502,"message":"injected failure"}})");
  }
  {
    // A 200 that is not the health reply, loaded or not.
    auto e = start(model, {{"LUMARIS_STANDIN_GARBAGE", "1"}, {"LUMARIS_STANDIN_NEVER_READY", "1"}});
    ASSERT_TRUE(e);
    auto health = get(e->port, "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "all good, probably");
  }
}

// The stand-in model set's manifest says what it is; the alias defaults to the model's file name.
TEST_F(Lumaris, NamesTheStandinModelSetAndDefaultsItsAlias) {
  auto e = start(manifest, {{"LUMARIS_STANDIN_LOAD_MS", "0"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->listening, "lumaris: listening on 127.0.0.1:" + std::to_string(e->port) +
                              " as standin-manifest.json, serving the stand-in model set (extractive answers quoting the "
                              "prompt's own text)");
  ASSERT_EQ(e->child.read_line(std::chrono::seconds(60)), "lumaris: model loaded");
  auto models = get(e->port, "/v1/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->body, R"({"object":"list","data":[{"id":"standin-manifest.json","object":"model"}]})");
}

// What cannot start: each refusal with its reason and exit status, before it listens.
TEST_F(Lumaris, RefusesToStartWithItsReason) {
  Socket taken(true);
  const std::string m = model.string(), t = chat_template.string();
  const std::vector<std::string> at = {"--port", "5", "--host", "127.0.0.1"};
  auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    int exit_code;
    std::string error;  // the start of standard error
  };
  const Case cases[] = {
      {with({"-m", (dir.path() / "missing.gguf").string()}, at), {}, 2,
       "lumaris: model file not found: " + (dir.path() / "missing.gguf").string()},
      {with({"-m", dir.path().string()}, at), {}, 2, "lumaris: model file not found: "},
      {with({"-m", m, "--jinja", "--chat-template-file", (dir.path() / "none.jinja").string()}, at), {}, 2,
       "lumaris: chat template not found: "},
      {with({"-m", m, "--chat-template-file", t}, at), {}, 2, "lumaris: --chat-template-file needs --jinja"},
      {{"-m", m, "--host", "127.0.0.1"}, {}, 2, "lumaris: --port and --host are required"},
      {{"-m", m, "--port", "5"}, {}, 2, "lumaris: --port and --host are required"},
      {{"-m", m, "--port", "70000", "--host", "127.0.0.1"}, {}, 2, "lumaris: --port and --host are required"},
      {with({"-m", m, "stray"}, at), {}, 2, "lumaris: unknown argument stray"},
      {with({"-m", m, "--threads", "4"}, at), {}, 2, "lumaris: unknown option: --threads"},
      {{"-m", m, "--port", std::to_string(taken.port), "--host", "127.0.0.1"}, {}, 1,
       "lumaris: cannot listen on 127.0.0.1:" + std::to_string(taken.port)},
      // The start-up fault exits before anything is checked.
      {{}, {{"LUMARIS_STANDIN_EXIT_AT_START", "7"}}, 7, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Ran r = run(LUMARIS_BINARY, c.args, c.env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
  }
}

}  // namespace
