// The two memory recall commands as the front end calls them: through the dispatcher, through
// the loopback bridge and through `quorvane invoke`, on a temporary home with a memory root.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "commands/ask/memory.h"
#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "memory/recall.h"
#include "testing/memory/recall_test_corpus.h"
#include "proc/proc.h"

namespace {

using namespace std::chrono_literals;
using commands::testing::put;
namespace fsys = std::filesystem;

// One fixture for three ways into the same commands: call and bridge_call run in the test process,
// while invoke starts the built binary. They can be compared because all of them read the pages
// and brain.db under the same temporary home.
class RecallCommands : public commands::testing::Library {
 protected:
  // Holds only while QUORVANE_MEMORY_ROOT is unset, which SetUp and invoke both see to; a value
  // left in the environment could send the commands to another folder than the one the tests fill.
  fsys::path memory_root() const { return home / "Quorvane" / "memory"; }
  fsys::path brain_db() const { return home / "Library" / "Application Support" / "Quorvane" / "brain.db"; }
  void SetUp() override {
    Library::SetUp();
    ::unsetenv("QUORVANE_MEMORY_ROOT");
  }
  // `quorvane invoke <name> <json>`: the reply and whether it succeeded.
  std::pair<json::Value, bool> invoke(const std::string& name, const std::string& payload) {
    const fsys::path exe = fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
    auto r = proc::run(exe, {"invoke", name, payload},
                       proc::Options{.env = {{"HOME", home.string()}, {"QUORVANE_USER_HOME", home.string()},
                                             {"QUORVANE_MEETING_ROOT", root.string()},
                                             {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
                                             {"QUORVANE_MORDANE_CLI", MORDANE_STANDIN}},
                                     .unset_env = {"QUORVANE_MEMORY_ROOT"},
                                     .timeout = 120s});
    EXPECT_TRUE(r) << r.error();
    // A process that could not be run has no exit code or output to read; a null value and false
    // let the caller's own checks fail.
    if (!r) return {json::Value(), false};
    if (r->exit_code != 0) {
      // An error reply's text is told on stderr, after "quorvane invoke: ".
      std::string text = r->err;
      const std::string prefix = "quorvane invoke: ";
      // The last occurrence counts, so anything written to stderr earlier is dropped:
      // "note\nquorvane invoke: bad id\n" becomes "bad id" once the newline is trimmed. Without
      // the prefix the whole of stderr is kept, which shows up in the caller's comparison.
      if (const auto at = text.rfind(prefix); at != std::string::npos) text = text.substr(at + prefix.size());
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A failed command must leave stdout empty, as stdout carries only the JSON reply.
      EXPECT_EQ(r->out, "");
      return {json::Value(text), false};
    }
    auto v = json::parse(r->out);
    EXPECT_TRUE(v) << r->out << r->err;
    return {v ? *v : json::Value(), true};
  }
};

TEST_F(RecallCommands, ArgumentsAndBlankQueries) {
  // The arguments go through the JSON writer because the tab and newline must be escaped. The
  // blank anchorDate is valid, so the refusal comes from the query alone.
  for (const char* q : {"", "   ", "\t\n"}) {
    json::Value args = json::Value::object();
    args.set("query", q);
    args.set("anchorDate", "");
    EXPECT_EQ(error_of("recall_memory", json::write(args)), "recall_memory: query must not be empty");
  }
  // Leaving the key out is an argument error, unlike sending it blank.
  EXPECT_EQ(error_of("recall_memory", R"({"query":"Ana"})"),
            "invalid args `anchorDate` for command `recall_memory`: command recall_memory missing required key anchorDate");
  EXPECT_EQ(error_of("get_working_memory", "{}"),
            "invalid args `anchorDate` for command `get_working_memory`: command get_working_memory missing required key "
            "anchorDate");
  EXPECT_NE(error_of("get_working_memory", R"({"anchorDate":5})").find("anchorDate"), std::string::npos);
  // No brain.db: the recall's own text, and nothing is created.
  EXPECT_EQ(error_of("recall_memory", R"({"query":"Ana","anchorDate":""})"),
            fmt::format("recall: brain.db not found at {}; run rebuild_brain_db first", brain_db().string()));
  EXPECT_FALSE(fsys::exists(brain_db()));
}

TEST_F(RecallCommands, WorkingMemoryThroughDispatcherBridgeAndInvoke) {
  // If midnight UTC passes during the test, the page is merely one day old, still inside the
  // window, and the expected text keeps the date written here.
  const std::string today = commands::memory::utc_today_ymd();
  put(memory_root() / "person" / "ana.md", fmt::format("---\nname: Ana\nlast_seen: '{}'\n---\nLeads Berlin.\n", today));
  put(memory_root() / "topic" / "old.md", "---\nname: Old\nlast_seen: '2001-01-01'\n---\nLong ago.\n");
  put(memory_root() / "persona.md", "I am the user.\n");
  // The first "---" separates the persona from the pages; the second opens Ana's own front matter,
  // since a page is quoted whole.
  const std::string want =
      fmt::format("## Persona\nI am the user.\n\n\n---\n\n---\nname: Ana\nlast_seen: '{}'\n---\nLeads Berlin.\n", today);

  // A blank anchor means today: the old page falls outside the 14 days.
  auto r = call("get_working_memory", R"({"anchorDate":"  "})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, json::write(json::Value(want)));
  // An anchor that does not parse keeps every page, newest first.
  r = call("get_working_memory", R"({"anchorDate":"whenever"})");
  ASSERT_TRUE(r.ok);
  EXPECT_NE(json::parse(r.json)->as_string().find("Long ago."), std::string::npos);

  auto [status, body] = bridge_call("get_working_memory", R"({"anchorDate":""})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json::write(json::Value(want)));

  // Seen from this anchor the old page is one day old, so the window that dropped it above now
  // keeps it.
  auto [value, ok] = invoke("get_working_memory", R"({"anchorDate":"2001-01-02"})");
  ASSERT_TRUE(ok);
  EXPECT_NE(value.as_string().find("Long ago."), std::string::npos);
  auto [bad, bad_ok] = invoke("recall_memory", R"({"query":" ","anchorDate":""})");
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad.as_string(), "recall_memory: query must not be empty");
}

// A memory indexed with the embedder stand-in and summarised by the engine stand-in, asked
// through the dispatcher, the bridge and `quorvane invoke`.
TEST_F(RecallCommands, RecallAnswersThroughEveryEntrance) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  ::memory::testing::EngineStandIn engine;
  // The engine must be up before build_corpus uses the llm, and as a local it lasts through all
  // three calls below.
  engine.start();
  auto deps = ::memory::recall::sidecar_deps();
  auto embed = deps.make_embedder();
  auto llm = deps.make_llm();
  // Either factory may return null, and both results are dereferenced next.
  ASSERT_TRUE(embed && llm);
  ::memory::testing::build_corpus(memory_root(), brain_db(), *embed, *llm);

  const std::string ask = R"({"query":"What did Ana Lima say about the Berlin budget?","anchorDate":"2024-05-02"})";
  // A failed ASSERT leaves only this lambda, so the remaining entrances are still tried.
  auto check = [](const json::Value& v) {
    ASSERT_TRUE(v.is_object()) << json::write(v);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.as_object()) keys.push_back(k);
    // The keys are compared as an ordered list: adding, dropping or moving a field of the reply
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"pivot", "scope_description", "themes", "dossier_card", "fragments",
                                              "synthesis", "telemetry"}));
    EXPECT_EQ(v.find("pivot")->as_string(), "name");
    ASSERT_FALSE(v.find("themes")->as_array().empty()) << json::write(v);
    const auto& cite = v.find("themes")->as_array()[0].find("citations")->as_array().at(0);
    EXPECT_EQ(cite.find("meeting_id")->as_string(), "20240501-0900-k7a-planning");
    EXPECT_EQ(cite.find("side")->as_string(), "theirs");
    // One latency per stage; a change in the number of stages has to be matched here.
    EXPECT_EQ(v.find("telemetry")->find("stage_latencies_ms")->as_array().size(), 7u);
  };
  auto r = call("recall_memory", ask);
  ASSERT_TRUE(r.ok) << r.json;
  check(*json::parse(r.json));
  auto [status, body] = bridge_call("recall_memory", ask);
  EXPECT_EQ(status, 200) << body;
  check(*json::parse(body));
  auto [value, ok] = invoke("recall_memory", ask);
  ASSERT_TRUE(ok) << json::write(value);
  check(value);
  ::unsetenv("QUORVANE_MORDANE_CLI");
}

}  // namespace
