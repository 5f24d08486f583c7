// The bridge end to end: real HTTP on 127.0.0.1 with the curl program as the client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <tuple>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "json/reader.h"
#include "proc/proc.h"
#include "shell/bridge.h"
#include "shell/cli.h"
#include "shell/instance.h"
#include "fs/fs.h"
#include "testing/shell/test_app.h"
#include "text/ascii.h"

using namespace shell;
using namespace std::chrono_literals;

namespace {

struct HttpResult {
  int status = 0;
  std::string headers;  // the response head as received
  std::string body;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t = std::make_unique<TestApp>();
    t->app->handle().register_uri_scheme("testaudio", [this](const AppHandle&, SchemeRequest req, SchemeResponder res) {
      {
        std::lock_guard lock(seen_mu);
        seen_uri = req.uri;
        seen_method = req.method;
      }
      serve_range(std::move(req), std::move(res));
    });
    auto b = bridge::Bridge::start(t->app->handle(), bridge::Options{dir.path / "config"});
    ASSERT_TRUE(b.has_value()) << b.error();
    bridge = std::move(*b);
    base = fmt::format("http://127.0.0.1:{}", bridge->port());
    // This process is the app of the home whose bridge it serves.
    auto held = instance::take(dir.path / "config");
    ASSERT_TRUE(held);
    app_lock = std::move(*held);
  }

  // A tiny server of 1000 bytes (byte i holds i % 251) that honours "bytes=a-b".
  static void serve_range(SchemeRequest req, SchemeResponder res) {
    std::string all(1000, '\0');
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>(i % 251);
    std::size_t a = 0, b = all.size() - 1;
    if (auto r = req.header("range"); r && std::sscanf(std::string(*r).c_str(), "bytes=%zu-%zu", &a, &b) == 2) {
    }
    res.respond(SchemeResponse{206,
                               {{"Content-Type", "audio/mpeg"},
                                {"Content-Range", fmt::format("bytes {}-{}/{}", a, b, all.size())},
                                {"Accept-Ranges", "bytes"}},
                               all.substr(a, b - a + 1)});
  }

  HttpResult curl(std::vector<std::string> args, bool with_token = true) {
    std::vector<std::string> full = {"-s", "-S", "--noproxy", "*", "-D", "-", "--max-time", "60"};
    if (with_token) {
      full.push_back("-H");
      full.push_back("Authorization: Bearer " + bridge->token());
    }
    full.insert(full.end(), args.begin(), args.end());
    auto r = proc::run("curl", full, proc::Options{.timeout = 90s});
    HttpResult out;
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    auto split = r->out.find("\r\n\r\n");
    out.headers = r->out.substr(0, split);
    out.body = split == std::string::npos ? "" : r->out.substr(split + 4);
    std::sscanf(out.headers.c_str(), "HTTP/1.1 %d", &out.status);
    return out;
  }
  HttpResult post(const std::string& command, const std::string& body, bool with_token = true) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body, base + "/invoke/" + command},
                with_token);
  }

  // A streaming client; lines come through read_line.
  proc::Child stream(const std::string& path) {
    auto c = proc::Child::spawn("curl", {"-s", "-N", "--noproxy", "*", "-H", "Authorization: Bearer " + bridge->token(),
                                         base + path});
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }
  static bool read_until(proc::Child& c, const std::string& wanted, std::vector<std::string>* lines = nullptr) {
    for (int i = 0; i < 200; ++i) {
      auto line = c.read_line(std::chrono::milliseconds(300));
      if (!line) {
        if (c.at_eof()) return false;
        continue;
      }
      if (lines) lines->push_back(*line);
      if (*line == wanted) return true;
    }
    return false;
  }

  TempDir dir;
  std::optional<instance::Held> app_lock;
  std::unique_ptr<TestApp> t;
  std::unique_ptr<bridge::Bridge> bridge;
  std::string base;
  // What the scheme handler last saw: written on the main thread, read by the test's thread with
  // only the bridge, curl and the kernel between, which order nothing for the memory model.
  std::pair<std::string, std::string> seen() {
    std::lock_guard lock(seen_mu);
    return {seen_uri, seen_method};
  }
  std::mutex seen_mu;
  std::string seen_uri;
  std::string seen_method;
};

TEST_F(BridgeTest, TokenFileIsPrivateAndNamesPortAndToken) {
  struct stat st {};
  ASSERT_EQ(::stat(bridge->token_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto ep = bridge::read_token_file(dir.path / "config");
  ASSERT_TRUE(ep.has_value()) << ep.error();
  EXPECT_EQ(ep->port, bridge->port());
  EXPECT_EQ(ep->token, bridge->token());
  EXPECT_EQ(ep->token.size(), 64u);
  bridge->stop();
  EXPECT_FALSE(std::filesystem::exists(bridge->token_file()));
}

// The headless shell's menu bar: a chosen item reaches the app's menu listener on the main
// thread; without the token nothing is chosen.
TEST_F(BridgeTest, AChosenMenuItemReachesTheMenuListener) {
  auto chosen = std::make_shared<std::promise<std::string>>();
  t->app->handle().set_menu_listener([chosen](std::string_view id) { chosen->set_value(std::string(id)); });
  EXPECT_EQ(curl({"-X", "POST", base + "/menu/tovrin-help-center"}, false).status, 401);
  HttpResult r = curl({"-X", "POST", base + "/menu/tovrin-help-center"});
  EXPECT_EQ(r.status, 200);
  auto f = chosen->get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "tovrin-help-center");
}

// The event plugin through the bridge: a front-end listener gets what is emitted, on its channel.
TEST_F(BridgeTest, EventPluginListenersHearEmittedEventsOnTheirChannel) {
  HttpResult made = curl({"-X", "POST", base + "/channels"});
  ASSERT_EQ(made.status, 200) << made.body;
  auto channel = json::parse(made.body);
  ASSERT_TRUE(channel);
  const auto id = channel->find("id")->as_uint();
  HttpResult listen = post("plugin:event|listen",
                           fmt::format(R"({{"event":"jot:saved","target":{{"kind":"Any"}},"handler":"__CHANNEL__:{}"}})", id));
  ASSERT_EQ(listen.status, 200) << listen.body;
  auto reader = stream(fmt::format("/channels/{}", id));
  HttpResult emitted = post("plugin:event|emit", R"({"event":"jot:saved","payload":{"n":1}})");
  EXPECT_EQ(emitted.status, 200) << emitted.body;
  std::vector<std::string> lines;
  bool heard = false;
  for (int i = 0; i < 100 && !heard; ++i)
    if (auto line = reader.read_line(300ms)) heard = line->find(R"("event":"jot:saved")") != std::string::npos &&
                                                   line->find(R"("payload":{"n":1})") != std::string::npos;
  EXPECT_TRUE(heard);
  EXPECT_EQ(post("plugin:event|unlisten", fmt::format(R"({{"event":"jot:saved","eventId":{}}})", listen.body)).status, 200);
  ::kill(reader.pid(), SIGTERM);
  reader.wait();
}

TEST_F(BridgeTest, InvokeRepliesAndErrorsWithTheirStatus) {
  HttpResult ok = post("get_meeting", R"({"id":"m1"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"id":"m1"})");

  HttpResult missing = post("nope", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"("Command nope not found")");

  HttpResult no_key = post("get_meeting", "{}");
  EXPECT_EQ(no_key.status, 400);
  EXPECT_EQ(no_key.body, R"("invalid args `id` for command `get_meeting`: command get_meeting missing required key id")");

  HttpResult wrong = post("get_meeting", R"({"id":5})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"("invalid args `id` for command `get_meeting`: invalid type: integer `5`, expected a string")");

  HttpResult failed = post("fails", "");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"("it \"broke\"\n")");

  HttpResult bad_json = post("get_meeting", "{\"id\":");
  EXPECT_EQ(bad_json.status, 400);
  EXPECT_EQ(t->state->runs.load(), 1);
}

// A command declared non-blocking is answered on the bridge's loop, also while the main thread is
// held by another command; every other command still runs on the main thread.
TEST_F(BridgeTest, NonBlockingCommandsAreAnsweredOnTheLoopAndOthersOnTheMainThread) {
  auto r = post("where_sync", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");
  r = post("where_nonblocking", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "false");

  auto held = t->call_async("main_gate", "{}");
  r = post("where_nonblocking", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "false");
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);  // the main thread is still held
  t->state->gate.set_value();
  ASSERT_EQ(held.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(held.get().json, "\"opened\"");
}

// A synchronous command held on the main thread (a slow engine, a child that takes its time)
// does not stop the bridge: non-blocking and asynchronous calls are answered meanwhile, on other
// connections too; a synchronous call sent meanwhile waits for it and then runs on the main thread.
TEST_F(BridgeTest, ASynchronousCommandHeldOnTheMainThreadLeavesTheBridgeAnsweringOthers) {
  auto held = std::async(std::launch::async, [&] { return post("main_gate", "{}"); });
  for (int i = 0; i < 6000 && t->state->gate_entered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(t->state->gate_entered.load(), 1);
  for (int i = 0; i < 3; ++i) {
    auto r = post("where_nonblocking", "{}");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "false");
    r = post("async_echo", R"({"id":"here"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "\"here\"");
  }
  auto queued = std::async(std::launch::async, [&] { return post("where_sync", "{}"); });
  EXPECT_EQ(queued.wait_for(200ms), std::future_status::timeout);  // behind the held command
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);      // still held while the others were answered
  t->state->gate.set_value();
  auto h = held.get();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "\"opened\"");
  auto q = queued.get();
  EXPECT_EQ(q.status, 200);
  EXPECT_EQ(q.body, "true");
}

TEST_F(BridgeTest, RequestsWithoutTheTokenOrFromAnotherHostRunNothing) {
  const std::string body = R"({"id":"m1"})";
  EXPECT_EQ(post("get_meeting", body, false).status, 401);
  auto wrong = curl({"-X", "POST", "-H", "Authorization: Bearer " + std::string(64, '0'), "--data-binary", body,
                     base + "/invoke/get_meeting"},
                    false);
  EXPECT_EQ(wrong.status, 401);
  // The token in the URL counts for nothing.
  EXPECT_EQ(curl({"-X", "POST", "--data-binary", body, base + "/invoke/get_meeting?token=" + bridge->token()}, false).status,
            401);
  // A page that resolved its own name to 127.0.0.1 still sends its own Host.
  auto rebound = curl({"-X", "POST", "-H", fmt::format("Host: evil.example:{}", bridge->port()), "--data-binary", body,
                       base + "/invoke/get_meeting"});
  EXPECT_EQ(rebound.status, 403);
  auto other_port = curl({"-X", "POST", "-H", "Host: localhost:1", "--data-binary", body, base + "/invoke/get_meeting"});
  EXPECT_EQ(other_port.status, 403);
  EXPECT_EQ(curl({base + "/events", "--max-time", "2"}, false).status, 401);
  EXPECT_EQ(t->state->runs.load(), 0);

  auto by_name = curl({"-X", "POST", "-H", fmt::format("Host: localhost:{}", bridge->port()), "-H",
                       "Origin: https://evil.example", "--data-binary", body, base + "/invoke/get_meeting"});
  EXPECT_EQ(by_name.status, 200);
  EXPECT_EQ(by_name.headers.find("Access-Control"), std::string::npos);
  EXPECT_EQ(t->state->runs.load(), 1);
}

TEST_F(BridgeTest, EmittedEventsReachTheEventStream) {
  proc::Child events = stream("/events");
  ASSERT_TRUE(read_until(events, ": ready"));
  EXPECT_EQ(post("emit", R"({"name":"k7://status-changed"})").status, 200);
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(events, R"(data: {"from":"test"})", &lines));
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "event: k7://status-changed");
}

// What start-up announces before a front end connects is kept (the last 256) for the first
// client, ahead of the live events; a later client sees only what comes after it.
TEST_F(BridgeTest, EventsBeforeAnyClientReachTheFirstClient) {
  const AppHandle& h = t->app->handle();
  for (int i = 1; i <= 300; ++i) h.emit_json("livenote:recovery-found", fmt::format(R"({{"n":{}}})", i));
  proc::Child first = stream("/events");
  std::vector<std::string> data;
  for (int i = 0; i < 5000 && (data.empty() || data.back() != R"(data: {"n":300})"); ++i) {
    auto line = first.read_line(std::chrono::milliseconds(300));
    if (!line && first.at_eof()) break;
    if (line && line->starts_with("data: ")) data.push_back(*line);
  }
  std::vector<std::string> lines;
  ASSERT_EQ(data.size(), 256u);
  EXPECT_EQ(data.front(), R"(data: {"n":45})");
  proc::Child second = stream("/events");
  ASSERT_TRUE(read_until(second, ": ready"));
  h.emit_json("k7://status-changed", R"({"n":301})");
  ASSERT_TRUE(read_until(first, R"(data: {"n":301})"));
  lines.clear();
  ASSERT_TRUE(read_until(second, R"(data: {"n":301})", &lines));
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with(R"(data: {"n":)") && l != R"(data: {"n":301})") << l;
}

TEST_F(BridgeTest, ChannelStreamsTheCommandsMessagesThenCloses) {
  HttpResult made = curl({"-X", "POST", "--data-binary", "", base + "/channels"});
  ASSERT_EQ(made.status, 200);
  auto v = json::parse(made.body);
  ASSERT_TRUE(v.has_value());
  const std::string ref = v->find("channel")->as_string();
  proc::Child ch = stream(fmt::format("/channels/{}", v->find("id")->as_uint()));
  ASSERT_TRUE(read_until(ch, ": ready"));
  EXPECT_EQ(post("stream", R"({"n":2,"onEvent":")" + ref + R"("})").status, 200);
  std::vector<std::string> lines;
  ASSERT_TRUE(read_until(ch, "event: close", &lines));
  std::vector<std::string> data;
  for (const auto& l : lines)
    if (l.starts_with("data: ")) data.push_back(l);
  EXPECT_EQ(data, (std::vector<std::string>{R"(data: {"i":0})", R"(data: {"i":1})"}));
}

TEST_F(BridgeTest, SchemeRequestsPassRangeThroughAndComeBackUnchanged) {
  HttpResult r = curl({"-H", "Range: bytes=10-19", base + "/scheme/testaudio/stream/K7SER/a%20b.wav?size=1000"});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(seen().first, "testaudio://stream/K7SER/a%20b.wav?size=1000");
  EXPECT_NE(r.headers.find("Content-Range: bytes 10-19/1000"), std::string::npos) << r.headers;
  EXPECT_NE(r.headers.find("Content-Type: audio/mpeg"), std::string::npos);
  ASSERT_EQ(r.body.size(), 10u);
  for (std::size_t i = 0; i < r.body.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(r.body[i]), (10 + i) % 251);
  EXPECT_EQ(curl({base + "/scheme/unknown/x"}).status, 404);
  // Any method reaches the handler as it was sent; the handler decides what it means.
  for (const char* method : {"PUT", "PATCH", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(curl({"-X", method, "--data-binary", "x", "-H", "Range: bytes=0-1", base + "/scheme/testaudio/x"}).status, 206)
        << method;
    EXPECT_EQ(seen().second, method);
  }
}

// The values of `name` in a response head, whatever the case of the name.
std::vector<std::string> header_values(const std::string& head, std::string_view name) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < head.size()) {
    std::size_t nl = head.find("\r\n", at);
    std::string line = head.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    at = nl == std::string::npos ? head.size() : nl + 2;
    auto colon = line.find(':');
    if (colon != name.size()) continue;
    if (text::ascii_iequal(std::string_view(line).substr(0, colon), name))
      out.push_back(line.substr(line.find_first_not_of(' ', colon + 1)));
  }
  return out;
}

// The asset protocol's answers alone carry no content security policy: the front end's files
// are served as the configuration says, with none.
TEST_F(BridgeTest, EveryResponseCarriesTheStrictSecurityHeaders) {
  // Handlers that try to loosen them.
  auto loose = [](const AppHandle&, SchemeRequest, SchemeResponder res) {
    res.respond(SchemeResponse{200,
                               {{"Content-Type", "text/html"},
                                {"content-security-policy", "default-src *"},
                                {"X-Content-Type-Options", "sniff"}},
                               "<script>alert(1)</script>"});
  };
  t->app->handle().register_uri_scheme("loose", loose);
  t->app->handle().register_uri_scheme(std::string(kAssetScheme), loose);
  const std::string body = R"({"id":"m1"})";
  struct Case {
    const char* what;
    HttpResult r;
    int status;
    bool policy = true;
  };
  const std::vector<Case> cases = {
      {"invoke", post("get_meeting", body), 200},
      {"unknown command", post("nope", "{}"), 404},
      {"bad arguments", post("get_meeting", "{\"id\":"), 400},
      {"command error", post("fails", ""), 500},
      {"no token", post("get_meeting", body, false), 401},
      {"foreign host",
       curl({"-X", "POST", "-H", "Host: evil.example:1", "--data-binary", body, base + "/invoke/get_meeting"}), 403},
      {"new channel", curl({"-X", "POST", "--data-binary", "", base + "/channels"}), 200},
      {"no such route", curl({base + "/nothing-here"}), 404},
      {"scheme", curl({"-H", "Range: bytes=0-9", base + "/scheme/testaudio/x"}), 206},
      {"unknown scheme", curl({base + "/scheme/unknown/x"}), 404},
      {"scheme with its own headers", curl({base + "/scheme/loose/page"}), 200},
      {"asset", curl({base + "/scheme/asset/page"}), 200, false},
      // The stream never ends by itself; curl gives up after a while, with the head received.
      {"event stream", curl({base + "/events", "--max-time", "5"}), 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.r.status, c.status) << c.r.headers;
    EXPECT_EQ(header_values(c.r.headers, "Content-Security-Policy"),
              c.policy ? std::vector<std::string>{"default-src 'none'; frame-ancestors 'none'; sandbox"}
                       : std::vector<std::string>{})
        << c.r.headers;
    EXPECT_EQ(header_values(c.r.headers, "X-Content-Type-Options"), std::vector<std::string>{"nosniff"}) << c.r.headers;
  }
}

TEST_F(BridgeTest, CommandLineClientTalksToTheRunningApp) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const std::string file = bridge->token_file().string();
  std::vector<std::string_view> ok_args = {"--running", "--token-file", file, "get_meeting", R"({"id":"z"})"};
  EXPECT_EQ(cli::invoke_main(ok_args, {}, out, err), 0);
  std::vector<std::string_view> bad_args = {"--url", base, "--token-file", file, "get_meeting", "{}"};
  EXPECT_EQ(cli::invoke_main(bad_args, {}, out, err), 1);
  // The reply goes to stdout; an error's text to stderr, and nothing of it to stdout.
  std::rewind(out);
  char buf[512] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, out));
  EXPECT_EQ(text, "{\"id\":\"z\"}\n");
  std::rewind(err);
  char ebuf[512] = {};
  std::string etext(ebuf, std::fread(ebuf, 1, sizeof ebuf - 1, err));
  EXPECT_EQ(etext, "quorvane invoke: invalid args `id` for command `get_meeting`: command get_meeting missing required key id\n");
  std::fclose(out);
  std::fclose(err);
}

// Without --running the command goes to the app that serves this home; --local runs it here
// with a note; a token file naming a dead process is noted and ignored.
TEST_F(BridgeTest, CommandLineClientPrefersTheRunningAppOfThisHome) {
  auto run = [](std::vector<std::string_view> args, const std::filesystem::path& config_dir) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    cli::InvokeSetup setup;  // in this process: an app without commands
    setup.config_dir = config_dir;
    const int code = cli::invoke_main(args, std::move(setup), out, err);
    auto text = [](std::FILE* f) {
      std::rewind(f);
      std::string s;
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
      std::fclose(f);
      return s;
    };
    return std::tuple{code, text(out), text(err)};
  };
  const auto config = dir.path / "config";
  auto [code, out, err] = run({"get_meeting", R"({"id":"z"})"}, config);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "{\"id\":\"z\"}\n");  // the running app's answer
  EXPECT_EQ(err, "");

  // A per-call channel of the arguments reaches stderr as in this process, under the id given.
  std::tie(code, out, err) = run({"stream", R"({"n":3,"onEvent":"__CHANNEL__:7"})"}, config);
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(err, "{\"channel\":7,\"message\":{\"i\":0}}\n{\"channel\":7,\"message\":{\"i\":1}}\n"
                 "{\"channel\":7,\"message\":{\"i\":2}}\n");

  std::tie(code, out, err) = run({"--local", "get_meeting", R"({"id":"z"})"}, config);
  EXPECT_EQ(code, 1);  // this process has no such command
  EXPECT_NE(err.find(fmt::format("the running app (pid {}) owns the library", ::getpid())), std::string::npos) << err;
  std::vector<std::string_view> both = {"--local", "--running", "get_meeting"};
  EXPECT_EQ(std::get<0>(run(both, config)), 2);

  // A token file left by an app that died.
  const auto stale = dir.path / "stale";
  std::filesystem::create_directories(stale);
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  ASSERT_TRUE(fs::atomic_write(stale / "bridge.json",
                               fmt::format(R"({{"port":{},"token":"{}","pid":{}}})", bridge->port(), bridge->token(), dead)));
  std::tie(code, out, err) = run({"get_meeting", R"({"id":"z"})"}, stale);
  EXPECT_EQ(code, 1);  // ran here, not in the app
  EXPECT_NE(err.find(fmt::format("names process {}, which is not running; running the command in this process", dead)),
            std::string::npos) << err;
}

// The token goes only to this machine: any other --url is refused before anything is sent.
TEST_F(BridgeTest, CommandLineClientSendsTheTokenOnlyToLoopback) {
  for (const char* ok : {"http://127.0.0.1:1", "http://127.9.8.7:80/x", "http://localhost:5", "http://LOCALHOST:5",
                         "http://[::1]:7"})
    EXPECT_TRUE(cli::check_loopback_url(ok)) << ok;
  for (const char* bad : {"http://example.com:80", "https://127.0.0.1:1", "http://127.0.0.1@example.com/",
                          "http://128.0.0.1:1", "http://127.0.0.1.example.com/", "http://10.0.0.1", "ftp://localhost/",
                          "http://[::2]:1", "not a url"})
    EXPECT_FALSE(cli::check_loopback_url(bad)) << bad;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  const std::string file = bridge->token_file().string();
  std::vector<std::string_view> args = {"--url", "http://example.invalid:9", "--token-file", file, "get_meeting", "{}"};
  EXPECT_EQ(cli::invoke_main(args, {}, out, err), 2);
  std::rewind(err);
  char buf[512] = {};
  std::string text(buf, std::fread(buf, 1, sizeof buf - 1, err));
  EXPECT_NE(text.find("refusing to send the token to http://example.invalid:9"), std::string::npos) << text;
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
