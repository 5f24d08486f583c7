// Asking about meetings and rewriting text, through the command table with the processing
// stand-in `mordane` as the child, as the front end drives them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "commands/ask/ask.h"
#include "commands/app/provider_keys.h"
#include "platform/keychain.h"
#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "storage/user_config.h"

namespace {

using commands::testing::put;
using commands::testing::slurp;

// Environment variables are process-wide, so a value left by one test would reach the next.
// `TearDown` clears the names listed here, which lets a test set a fault without undoing it, even
// when an ASSERT ends it early. A new variable used by an `Ask` test belongs in this list.
constexpr const char* kFaultVars[] = {"MORDANE_STANDIN_ASK_FAULT",      "MORDANE_STANDIN_ASK_STEP_MS",
                                      "MORDANE_STANDIN_REWRITE_STDOUT", "MORDANE_STANDIN_REWRITE_FAIL_EXIT",
                                      "MORDANE_STANDIN_REWRITE_FAIL_STDERR", "MORDANE_STANDIN_REWRITE_HANG",
                                      "QUORVANE_ASK_LINE_GAP_SECS",     "QUORVANE_REWRITE_TIMEOUT_SECS",
                                      "MORDANE_STANDIN_LOG"};

// Runs the real commands against a small library of one meeting, m1, in cluster c7. Questions go
// through `ask`, which collects the channel's events; rewrites are called directly.
class Ask : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
    // A remote engine: the on-device one is not brought up for these runs.
    auto config = storage::user_config::load();
    // With this backend `engine_not_ready` returns before it reaches `tvrn_llm::ensure_healthy`,
    // so a question goes straight on to starting the child.
    config.burstcell_backend = types::BurstcellBackend::self_hosted;
    // A fatal failure in `SetUp` makes gtest skip the test body, so no test runs with the wrong
    // backend.
    ASSERT_TRUE(storage::user_config::save(config).has_value());
    // The title and date come back in the expected selection event, and c7 is the cluster the
    // cluster question names. Changing any of them means changing those expectations too.
    put(root / "m1" / "meta.md", "---\ntitle: Budget review\ndate: 2026-03-02\nclusters:\n  - id: c7\n---\n");
    // The second line holds the sentence the answer must quote; the weather line is there to be
    // left out of it.
    put(root / "m1" / "transcript.md",
        "# Transcript\n\n[00:00:01] **Ann**: The budget for the launch is still open.\n"
        "[00:00:09] **Bo**: I will send the updated budget numbers before Friday.\n"
        "[00:00:15] **Ann**: The weather was nice this weekend.\n");
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MORDANE_CLI");
    for (const char* v : kFaultVars) ::unsetenv(v);
    Library::TearDown();
  }

  // What one question gave: `events` is the stream read from the channel, while `ok` comes from
  // the command's reply and says whether a done event was relayed.
  struct Run {
    bool ok = false;
    std::vector<std::string> events;  // compact JSON, in order
    std::string kinds() const {       // the event types, "selection,token,…"
      std::string out;
      for (const auto& e : events) {
        auto v = json::parse(e);
        if (!out.empty()) out += ',';
        // An event that is not valid JSON shows up as "?", so it spoils a comparison of kinds
        // instead of vanishing from the list.
        out += v ? v->find("type")->as_string() : "?";
      }
      return out;
    }
    std::string answer() const {
      std::string out;
      // The token texts are joined without a separator, so a sentence spread over several tokens
      // can still be searched for as a whole.
      for (const auto& e : events)
        if (auto v = json::parse(e); v && v->find("type")->as_string() == "token") out += v->find("text")->as_string();
      return out;
    }
    std::string last_error() const {
      // Searches from the end, so the latest error wins. The result has the form "bad_args: prompt
      // is empty", or "none" without an error event.
      for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (auto v = json::parse(*it); v && v->find("type")->as_string() == "error")
          return v->find("kind")->as_string() + ": " + v->find("message")->as_string();
      return "none";
    }
  };

  // One question as the front end asks it; `during` runs once the first event has arrived.
  Run ask(const std::string& args, std::function<void()> during = {}) {
    // The channel is created and its reader attached before the command starts, so the first event
    // already has someone to read it.
    auto& hub = the_app().handle().channels();
    const std::uint32_t id = hub.create();
    auto reader = hub.attach(id);
    EXPECT_TRUE(reader.has_value());
    // `args` is a list of JSON members without braces; the comma is added only when there are
    // some. For channel 5, `"scope":"general"` becomes
    // `{"scope":"general","onEvent":"__CHANNEL__:5"}`.
    std::string payload = "{" + args + (args.empty() ? "" : ",") + "\"onEvent\":\"__CHANNEL__:" + std::to_string(id) + "\"}";
    // The command returns only when the question is over, so it runs on its own thread while this
    // one reads events. The lambda refers to `payload`, which stays alive until `reply.get()`
    // below.
    auto reply = std::async(std::launch::async, [&] { return call("ask_meeting", payload); });
    Run run;
    while (true) {
      // The 60 s limit applies to each wait for an event, not to the whole question. Whatever is
      // not a string ends the loop, and only a closed channel passes the check after it.
      auto got = reader->recv(std::chrono::seconds(60));
      if (auto* s = std::get_if<std::string>(&got)) {
        run.events.push_back(*s);
        // Runs on the reading thread. `run_with_sink` puts the child in its slot before relaying
        // anything, so a cancel made here finds the child once a relayed event has arrived.
        if (run.events.size() == 1 && during) during();
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<runtime::Closed>(got)) << "the channel went quiet";
      break;
    }
    auto r = reply.get();
    EXPECT_TRUE(r.ok) << r.json;
    // A refused or failed question is still a successful command call: `r.ok` is true and the body
    // carries `{"ok":false}`. Any other body fails the check below.
    run.ok = r.json == R"({"ok":true})";
    EXPECT_TRUE(run.ok || r.json == R"({"ok":false})") << r.json;
    return run;
  }
};

TEST_F(Ask, AnswersFromTheMeetingsTranscriptLineByLine) {
  const auto log = base / "mordane.log";
  ::setenv("MORDANE_STANDIN_LOG", log.c_str(), 1);
  Run run = ask(R"("scope":"meeting","scopeId":"m1","prompt":"When are the budget numbers sent?")");
  EXPECT_TRUE(run.ok);
  ASSERT_FALSE(run.events.empty());
  EXPECT_EQ(run.events[0],
            R"({"type":"selection","meetings":[{"id":"m1","title":"Budget review","date":"2026-03-02"}],"mode":"narrow","reasoning":"the meeting asked about"})");
  // The follow-ups come after done, so they reach the channel through `relay_after_answer`; the
  // main relay loop has already counted the run as ended.
  EXPECT_TRUE(run.kinds().ends_with(",token,done,follow_ups")) << run.kinds();
  EXPECT_NE(run.answer().find("I will send the updated budget numbers before Friday."), std::string::npos) << run.answer();
  EXPECT_EQ(run.answer().find("weather"), std::string::npos) << run.answer();
  // The child's arguments: the scope id, no working memory for one meeting.
  const std::string started = slurp(log);
  EXPECT_NE(started.find("--id=m1"), std::string::npos) << started;
  EXPECT_EQ(started.find("--memory-context="), std::string::npos) << started;

  // Everything: the child gets no scope id; the cluster picks its meetings.
  ::setenv("MORDANE_STANDIN_LOG", (base / "general.log").c_str(), 1);
  // A second log file keeps the `--id=m1` of the earlier run out of this search. `run_with_sink`
  // demands an id for the scopes meeting and cluster only.
  Run general = ask(R"("scope":"general","prompt":"budget?")");
  EXPECT_TRUE(general.ok) << general.last_error();
  EXPECT_EQ(slurp(base / "general.log").find("--id="), std::string::npos);
  EXPECT_TRUE(ask(R"("scope":"cluster","scopeId":"c7","prompt":"budget?")").ok);
  // An unknown id passes the app's own checks, which ask only that an id is present. The
  // missing_cluster and missing_meeting errors are events of the child, relayed unchanged.
  EXPECT_EQ(ask(R"("scope":"cluster","scopeId":"c8","prompt":"budget?")").last_error(),
            "missing_cluster: no meetings in cluster c8");
  EXPECT_EQ(ask(R"("scope":"meeting","scopeId":"../m1","prompt":"budget?")").last_error(),
            "missing_meeting: no meeting ../m1");
}

TEST_F(Ask, RefusesBadArgumentsWithoutAChild) {
  const auto log = base / "mordane.log";
  ::setenv("MORDANE_STANDIN_LOG", log.c_str(), 1);
  // Each case breaks one rule only, so the order of the checks does not matter here. The `\n\t` is
  // a JSON escape that turns into real whitespace and is trimmed away, and the scope is compared
  // with case.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("scope":"meeting","scopeId":"m1","prompt":"  \n\t")", "bad_args: prompt is empty"},
      {R"("scope":"Meeting","scopeId":"m1","prompt":"q")", "bad_args: invalid scope: Meeting"},
      {R"("scope":"cluster","prompt":"q")", "bad_args: --id is required for scope=cluster"},
  };
  for (const auto& [args, want] : cases) {
    Run run = ask(args);
    EXPECT_FALSE(run.ok);
    // `stop_with` sends a single error event and ends the question, so nothing may come before or
    // after it.
    EXPECT_EQ(run.events.size(), 1u) << args;
    EXPECT_EQ(run.last_error(), want) << args;
  }
  // The child writes this log when it starts, as the previous test relies on, so a missing file
  // shows that none was started.
  EXPECT_FALSE(std::filesystem::exists(log)) << slurp(log);
}

TEST_F(Ask, SidecarFaultsEndTheStream) {
  struct Case {
    const char* fault;
    bool ok;
    std::string error;  // the last error event, "none" when there is none
  };
  // `error` is compared as a prefix, since the parser's own wording follows in the first case. A
  // child that exits with 1 after done still counts as answered: `run_with_sink` returns whether
  // done was seen and only logs the exit status. In no_terminal, the status and standard error
  // text are those of the child.
  const std::vector<Case> cases = {
      {"non_json", false, "internal: failed to parse subprocess line: "},
      {"no_terminal", false, "internal: mordane ask exited (status=3) without a terminal event. stderr: answer cut short\n"},
      {"done_exit1", true, "none"},
      {"stall", false, "llm_error: ask backend produced no output for 1s; the request was stopped"},
  };
  for (const auto& c : cases) {
    ::setenv("MORDANE_STANDIN_ASK_FAULT", c.fault, 1);
    // Only the stalling child gets the short gap: a loaded machine can take longer than 1 s to
    // start a child that then answers, which must not count as a stall.
    if (std::string(c.fault) == "stall") ::setenv("QUORVANE_ASK_LINE_GAP_SECS", "+1", 1);
    else ::unsetenv("QUORVANE_ASK_LINE_GAP_SECS");
    Run run = ask(R"("scope":"meeting","scopeId":"m1","prompt":"budget?")");
    EXPECT_EQ(run.ok, c.ok) << c.fault;
    EXPECT_TRUE(run.last_error().starts_with(c.error)) << c.fault << ": " << run.last_error();
    if (std::string(c.fault) == "non_json") {
      EXPECT_NE(run.last_error().find("(line was: this is not an event)"), std::string::npos);
      // The selection was relayed before the bad line came; that line then ends the relay with one
      // error event.
      EXPECT_EQ(run.kinds(), "selection,error");
    }
    if (std::string(c.fault) == "done_exit1") {
      EXPECT_TRUE(run.kinds().ends_with("done,follow_ups")) << run.kinds();
    }
  }
}

TEST_F(Ask, CancelStopsTheRunningQuestion) {
  // With an empty slot `running()` gives no pid, so the command answers false.
  EXPECT_EQ(call("cancel_ask").json, "false");
  ::setenv("MORDANE_STANDIN_ASK_STEP_MS", "200", 1);
  std::string cancelled;
  Run run = ask(R"("scope":"meeting","scopeId":"m1","prompt":"budget?")", [&] { cancelled = call("cancel_ask").json; });
  EXPECT_EQ(cancelled, "true");
  EXPECT_FALSE(run.ok);
  EXPECT_EQ(run.kinds().find("done"), std::string::npos) << run.kinds();
  // 143 is 128 + 15, the usual way to report an end by SIGTERM, which `cancel_ask` sends. The
  // stream stops without done or error, so `run_with_sink` adds the error itself.
  EXPECT_TRUE(run.last_error().starts_with("internal: mordane ask exited (status=143)")) << run.last_error();
  // The slot is empty again, also through the bridge.
  EXPECT_EQ(bridge_call("cancel_ask", "{}"), (std::pair<int, std::string>{200, "false"}));
}

TEST(AskHelpers, StallBoundAndTruncate) {
  // "0" is a number but is refused as zero, "-5" fails on the minus sign, and the row of nines
  // does not fit in 64 bits. All of these fall back to 300, while "+12" loses its plus and gives
  // 12.
  const std::vector<std::pair<const char*, long long>> bounds = {
      {"0", 300}, {"-5", 300}, {"soon", 300}, {"", 300}, {"+12", 12}, {"7", 7}, {"99999999999999999999999", 300}};
  for (const auto& [v, want] : bounds) {
    ::setenv("QUORVANE_ASK_LINE_GAP_SECS", v, 1);
    EXPECT_EQ(commands::ask_meeting::ask_line_gap_timeout().count(), want) << v;
  }
  ::unsetenv("QUORVANE_ASK_LINE_GAP_SECS");
  EXPECT_EQ(commands::ask_meeting::ask_line_gap_timeout().count(), 300);

  std::string wide;
  for (int i = 0; i < 1500; ++i) wide += "é";  // 1,500 characters, 3,000 bytes
  // Bytes decide whether the text is cut, characters decide where. 3,000 bytes exceed 2,000, but
  // the text has only 1,500 characters, so all of it is kept and the ellipsis is still added.
  EXPECT_EQ(commands::ask_meeting::truncate(wide, 2000), wide + "…");
  EXPECT_EQ(commands::ask_meeting::truncate("abcdef", 3), "abc…");
  EXPECT_EQ(commands::ask_meeting::truncate("abc", 3), "abc");
  // This scope returns before the memory store is read, so the test needs no library fixture.
  EXPECT_EQ(commands::ask_meeting::working_memory_for_scope("meeting", "2026-03-02"), "");
}

TEST_F(Ask, RewriteTextAndItsFailures) {
  EXPECT_EQ(call("rewrite_text", R"({"text":"  um the budget   is still   open  "})").json,
            R"("The budget is still open.")");
  // `rewrite_text` trims first and refuses here, before any child is started.
  EXPECT_EQ(error_of("rewrite_text", R"({"text":" \n\t "})"), "Nothing to rewrite.");

  ::setenv("MORDANE_STANDIN_REWRITE_STDOUT", "  \n ", 1);
  // The child succeeded, but its output is empty once trimmed, which counts as a failure of its
  // own.
  EXPECT_EQ(error_of("rewrite_text", R"({"text":"x"})"), "Rewrite produced no text.");
  ::unsetenv("MORDANE_STANDIN_REWRITE_STDOUT");

  ::setenv("MORDANE_STANDIN_REWRITE_FAIL_EXIT", "2", 1);
  ::setenv("MORDANE_STANDIN_REWRITE_FAIL_STDERR", "  engine refused the text \n", 1);
  // On a non-zero exit the trimmed standard error becomes the message.
  EXPECT_EQ(error_of("rewrite_text", R"({"text":"x"})"), "Rewrite failed: engine refused the text");
  ::unsetenv("MORDANE_STANDIN_REWRITE_FAIL_EXIT");
  ::unsetenv("MORDANE_STANDIN_REWRITE_FAIL_STDERR");

  // Nothing running: no effect.
  EXPECT_TRUE(call("cancel_rewrite").ok);

  ::setenv("MORDANE_STANDIN_REWRITE_HANG", "1", 1);
  // The call blocks until its child ends, so it runs on another thread. A cancel sent before the
  // child is in the slot does nothing, which is why one cancel would not be enough.
  auto pending = std::async(std::launch::async, [&] { return call("rewrite_text", R"({"text":"x"})"); });
  // Cancel until the child is there and gone.
  while (pending.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) (void)call("cancel_rewrite");
  auto r = pending.get();
  EXPECT_FALSE(r.ok);
  // A killed child closes its output, so this is not taken for a timeout. With a non-zero code and
  // nothing on standard error, the general message is used.
  EXPECT_EQ(r.json, R"("Rewrite failed. Check your AI engine in Settings.")");

  // A child that never answers meets the time limit.
  ::setenv("QUORVANE_REWRITE_TIMEOUT_SECS", "1", 1);
  // The hang setting is still on. The child is killed at the limit and so also exits non-zero, but
  // `rewrite_blocking` tests the timeout first, which gives this message.
  EXPECT_EQ(error_of("rewrite_text", R"({"text":"x"})"), "Rewrite failed: no answer within 1 s.");
}

}  // namespace

namespace {

// Keeps provider keys in the in-memory keychain under names that begin with `prefix`. As a member
// it is initialised when gtest constructs the fixture, so `SetUp` can already build names from it.
class ProviderKeys : public commands::testing::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    ::setenv("QUORVANE_KEYCHAIN", "memory", 1);
    ::setenv("QUORVANE_PROVIDER_KEY_TEST_PREFIX", prefix.c_str(), 1);
    ::setenv("QUORVANE_BYOK_TEST_SERVICE", (prefix + "-quorvane-openai-byok").c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"QUORVANE_KEYCHAIN", "QUORVANE_PROVIDER_KEY_TEST_PREFIX", "QUORVANE_BYOK_TEST_SERVICE"}) ::unsetenv(v);
    Library::TearDown();
  }
  // Each test its own items in the process's keychain.
  const std::string prefix = "t" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(ProviderKeys, StoreFindAndRemoveWithoutEverShowingTheKey) {
  const std::string key = "sk-test-4b1d9f0c";
  EXPECT_EQ(call("get_byok_key_id").json, "null");
  // Stored trimmed; the reply is the key id, never the key.
  auto stored = call("set_provider_key", R"({"provider":"anthropic","key":"  )" + key + R"(  "})");
  EXPECT_EQ(stored.json, R"("default")");
  auto item = platform::keychain::get(prefix + "-quorvane-anthropic", "default");
  // The outer value says whether the lookup worked, the inner one whether an item exists; both
  // must hold before the double dereference below.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, key);
  EXPECT_EQ(call("get_provider_key_id", R"({"provider":"anthropic"})").json, R"("default")");
  EXPECT_EQ(call("get_provider_key_id", R"({"provider":"gemini"})").json, "null");

  // The OpenAI provider key and the bring-your-own key are one item.
  EXPECT_EQ(call("set_provider_key", R"({"provider":"openai","key":"k2"})").json, R"("default")");
  EXPECT_EQ(call("get_byok_key_id").json, R"("default")");
  EXPECT_EQ(call("set_byok_key", R"({"key":"k3"})").json, R"("default")");
  // k3 has replaced k2 in the shared item, which is stored under the name set for the
  // bring-your-own key.
  EXPECT_EQ(**platform::keychain::get(prefix + "-quorvane-openai-byok", "default"), "k3");

  EXPECT_EQ(call("clear_provider_key", R"({"provider":"anthropic"})").json, "null");
  EXPECT_EQ(call("get_provider_key_id", R"({"provider":"anthropic"})").json, "null");
  EXPECT_TRUE(call("clear_provider_key", R"({"provider":"selfhosted"})").ok);  // never stored

  // No file under the home holds a key.
  for (const auto& e : std::filesystem::recursive_directory_iterator(base))
    if (e.is_regular_file()) {
      const std::string body = slurp(e.path());
      EXPECT_EQ(body.find(key), std::string::npos) << e.path();
      EXPECT_EQ(body.find("k3"), std::string::npos) << e.path();
    }
}

TEST_F(ProviderKeys, RefusalTexts) {
  // The blank key is reported even for the unknown provider "Nope", so the key is checked before
  // the name. Names must match exactly: "OpenAI" and " gemini" are refused. In the quoted case the
  // JSON decodes to `a"b\c`, and the error text escapes the quote and the backslash again.
  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> cases = {
      {{"set_byok_key", R"({"key":"   "})"}, "BYOK key cannot be empty"},
      {{"set_provider_key", R"({"provider":"Nope","key":" "})"}, "API key for provider Nope cannot be empty"},
      {{"set_provider_key", R"({"provider":"OpenAI","key":"k"})"},
       "unknown provider: \"OpenAI\"; expected openai|anthropic|gemini|selfhosted"},
      {{"get_provider_key_id", R"({"provider":"a\"b\\c"})"},
       "unknown provider: \"a\\\"b\\\\c\"; expected openai|anthropic|gemini|selfhosted"},
      {{"clear_provider_key", R"({"provider":" gemini"})"},
       "unknown provider: \" gemini\"; expected openai|anthropic|gemini|selfhosted"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(error_of(c.first, c.second), want) << c.second;
  // Adjacent occurrences are replaced one by one, so "k1k1" gives two markers.
  EXPECT_EQ(commands::ai_engine::redact_key("bad key k1 and k1k1", "k1"), "bad key <redacted> and <redacted><redacted>");
}

}  // namespace
