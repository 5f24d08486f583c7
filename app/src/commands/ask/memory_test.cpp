// The review queue end to end on a real repository and a real brain.db: proposals made by the
// merge from a fixture page and fixture model output, listed, accepted and rejected through the
// app's command table (through the dispatcher, and through the app's bridge), then
// listed as resolved; and the user's own edit through the same commands. The app runs in process:
// one command table, its dispatcher and its loopback bridge. Last, the memory status and the
// catch-up rebuild of brain.db that the launch starts: whether the index needs one, and one
// catch-up at a time, never while the processing queue is busy.
#include "commands/ask/memory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/encode.h"
#include "memory/brain_schema.h"
#include "memory/git.h"
#include "memory/hippocampus.h"
#include "memory/merge.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "storage/library_state.h"
#include "storage/user_config.h"

namespace {

namespace h = memory::hippocampus;
using ::memory::testing::EnvVar;
using ::memory::testing::expect_fsck_clean;
using ::memory::testing::git;
using ::memory::testing::read_file;
using ::memory::testing::sqlite3_cli;
using ::memory::testing::TempDir;
using ::memory::testing::write_file;

const std::string kMemoryTranscript =
    "Ada: From next quarter I will lead the platform team and we move to Berlin.\nBo: Noted.\n";

// The app in process with the memory handle registered: commands go through the dispatcher as
// the front end's calls do, and through the loopback bridge of the same app.
class MemoryCommands : public commands::testing::Library {
 protected:
  std::filesystem::path mem_root, db_path;
  std::optional<EnvVar> env_root, env_gate;

  void SetUp() override {
    Library::SetUp();
    mem_root = base / "memory";
    db_path = home / "Library/Application Support/Quorvane/brain.db";
    env_root.emplace("QUORVANE_MEMORY_ROOT", mem_root.string());
    env_gate.emplace("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os");
    the_app().handle().manage(std::make_shared<h::HippocampusHandle>());
  }
  void TearDown() override {
    Library::TearDown();
    storage::meetings::set_active_corpus(types::ActiveCorpus::real);  // a test below switches it
    env_gate.reset();
    env_root.reset();
  }

  // The page and the model's update for it, merged as meeting encoding merges them.
  void propose() {
    ASSERT_TRUE(h::HippocampusFs{}.init());
    write_file(mem_root / "person/ada.md",
               "---\nkind: person\nname: Ada\naliases: []\nfirst_seen: '2024-01-01'\nlast_seen: '2024-01-01'\n"
               "encoding_version: 1\nsource_meetings: []\nrole: engineer\ncity: Paris\n---\n\nNotes.\n");
    auto repo = ::memory::git::init_if_absent(mem_root);
    ASSERT_TRUE(::memory::git::commit_with_message(*repo, "encode: m0"));
    std::filesystem::create_directories(db_path.parent_path());
    auto db = ::memory::storage::open_brain_db(db_path);
    ASSERT_TRUE(db && h::enable_wal(*db) && h::apply_schema(*db));
    auto update = ::memory::types::read_engram_update(*json::parse(R"({
      "path": "person/ada.md", "kind": "person",
      "frontmatter": {"name": "Ada", "role": "platform team lead", "city": "Berlin", "last_seen": "2024-05-01"},
      "body": "Leads the platform team from next quarter.",
      "field_evidence": {"role": {"quote": "I will lead the platform team", "ts_start": 3.0, "ts_end": 6.5},
                         "city": {"quote": "we move to Berlin"}}})"));
    ASSERT_TRUE(update);
    auto merged = h::diff_and_propose(*update, read_file(mem_root / "person/ada.md"), "m1", "Planning", "2024-05-01",
                                      kMemoryTranscript, &*db);
    ASSERT_EQ(merged.proposals, 2u);
    ASSERT_TRUE(::memory::storage::atomic_write(mem_root / "person/ada.md", merged.text));
    ASSERT_TRUE(::memory::git::commit_with_message(*repo, "encode: m1"));
  }

  // One command through the dispatcher: the reply and whether it succeeded.
  std::pair<json::Value, bool> invoke(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return {v ? *v : json::Value(), r.ok};
  }
};

TEST_F(MemoryCommands, ReviewQueueRoundTripThroughDispatcherAndBridge) {
  // No brain.db yet: empty lists, no file made, and resolving is an error.
  EXPECT_EQ(json::write(*commands::memory::list_proposed_updates()), "[]");
  EXPECT_EQ(json::write(*commands::memory::list_resolved_proposed_updates(0)), "[]");
  EXPECT_FALSE(std::filesystem::exists(db_path));
  EXPECT_EQ(commands::memory::resolve_proposed_update("x", "accept").error(),
            "resolve_proposed_update: brain.db not found; cannot resolve proposal x");

  propose();
  auto [pending, ok] = invoke("list_proposed_updates");
  ASSERT_TRUE(ok) << json::write(pending);
  ASSERT_EQ(pending.as_array().size(), 2u);
  const json::Value& role = pending.as_array()[0];
  EXPECT_EQ(role.find("field")->as_string(), "role");
  EXPECT_EQ(role.find("was")->as_string(), "engineer");
  EXPECT_EQ(role.find("now")->as_string(), "platform team lead");
  EXPECT_EQ(json::write(*role.find("why")),
            R"({"meetingId":"m1","meetingTitle":"Planning","tsStart":3.0,"tsEnd":6.5,"quote":"I will lead the platform team"})");
  const std::string role_id = role.find("id")->as_string();
  const std::string city_id = pending.as_array()[1].find("id")->as_string();

  // Bad verdicts and ids change nothing.
  auto [bad, bad_ok] = invoke("resolve_proposed_update", R"({"id":")" + role_id + R"(","verdict":"ACCEPT"})");
  EXPECT_FALSE(bad_ok);
  EXPECT_EQ(bad.as_string(), "resolve_proposed_update: unknown verdict 'ACCEPT'");
  auto [unknown, unknown_ok] = invoke("resolve_proposed_update", R"({"id":"nope","verdict":"reject"})");
  EXPECT_FALSE(unknown_ok);
  EXPECT_TRUE(unknown.as_string().starts_with("resolve_proposed_update: row not found (id=nope)"));

  // Accept through the app's bridge.
  auto [status, accepted_body] =
      bridge_call("resolve_proposed_update", R"({"id":")" + role_id + R"(","verdict":"accept"})");
  ASSERT_EQ(status, 200) << accepted_body;
  auto accepted = json::parse(accepted_body);
  ASSERT_TRUE(accepted) << accepted_body;
  EXPECT_EQ(accepted->find("status")->as_string(), "accepted");

  // Reject in process.
  auto [rejected, rej_ok] = invoke("resolve_proposed_update", R"({"id":")" + city_id + R"(","verdict":"reject"})");
  ASSERT_TRUE(rej_ok) << json::write(rejected);
  auto [again, again_ok] = invoke("resolve_proposed_update", R"({"id":")" + city_id + R"(","verdict":"accept"})");
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again.as_string(), "resolve_proposed_update: proposal " + city_id + " is already rejected");

  auto [resolved, res_ok] = invoke("list_resolved_proposed_updates", R"({"limit":0})");
  ASSERT_TRUE(res_ok);
  ASSERT_EQ(resolved.as_array().size(), 2u);
  EXPECT_EQ(invoke("list_resolved_proposed_updates", R"({"limit":1})").first.as_array().size(), 1u);
  EXPECT_EQ(invoke("list_proposed_updates").first.as_array().size(), 0u);
  auto [huge, huge_ok] = invoke("list_resolved_proposed_updates", R"({"limit":4294967296})");
  EXPECT_FALSE(huge_ok);

  // The page: the accepted value confirmed, the rejected one untouched; then the user's own edit.
  const std::string page = read_file(mem_root / "person/ada.md");
  EXPECT_NE(page.find("role: platform team lead\n"), std::string::npos) << page;
  EXPECT_NE(page.find("city: Paris\n"), std::string::npos) << page;
  EXPECT_NE(page.find("confirmed_fields:\n  role: "), std::string::npos) << page;
  auto [edited, edit_ok] =
      invoke("user_edit_engram", R"({"path":"person/ada.md","field":"city","value":"Lisbon"})");
  ASSERT_TRUE(edit_ok) << json::write(edited);
  EXPECT_EQ(edited.find("frontmatter")->find("city")->as_string(), "Lisbon");
  EXPECT_EQ(edited.find("kind")->as_string(), "Person");
  for (const char* path : {"../x", "index.md", ".git/config", "person/../../x.md"}) {
    auto [refused, refused_ok] =
        invoke("user_edit_engram", fmt::format(R"({{"path":"{}","field":"city","value":"x"}})", path));
    EXPECT_FALSE(refused_ok) << path;
  }
  EXPECT_EQ(git(mem_root, {"log", "--format=%s"}),
            "edit(person/ada.md): city — user edit\nconfirm(person/ada.md): role — via Brain Inbox\nencode: m1\n"
            "encode: m0\ninit: SCHEMA.md + index.md + log.md\n");
  expect_fsck_clean(mem_root);
  EXPECT_EQ(sqlite3_cli(db_path, "PRAGMA integrity_check"), "ok\n");
}

// Every command of the memory store through the dispatcher, as the front end sends them.
TEST_F(MemoryCommands, StoreCommandsThroughTheDispatcher) {
  EnvVar cli("QUORVANE_MORDANE_CLI", MORDANE_STANDIN);
  ASSERT_TRUE(h::HippocampusFs{}.init());
  write_file(mem_root / "person/ada.md", "---\nkind: person\nname: Ada\nlast_seen: '2024-05-01'\n---\n\nNotes.\n");
  auto repo = ::memory::git::init_if_absent(mem_root);
  ASSERT_TRUE(::memory::git::commit_with_message(*repo, "encode: m0"));

  auto [engram, engram_ok] = invoke("get_engram", R"({"path":"person/ada.md"})");
  ASSERT_TRUE(engram_ok) << json::write(engram);
  EXPECT_EQ(engram.find("kind")->as_string(), "Person");
  EXPECT_EQ(json::write(invoke("list_engrams", R"({"kind":"Topic"})").first), "[]");
  EXPECT_EQ(invoke("list_engrams", R"({"kind":{"Person":null}})").first.as_array().size(), 1u);
  EXPECT_TRUE(invoke("list_engrams", R"({"kind":"person"})").first.as_string().starts_with(
      "invalid args `kind` for command `list_engrams`: unknown variant `person`"));

  auto [history, history_ok] = invoke("engram_history", R"({"path":"person/ada.md"})");
  ASSERT_TRUE(history_ok && !history.as_array().empty()) << json::write(history);
  json::Value commit = history.as_array()[0];
  commit.set("extra", 1);
  auto [at, at_ok] = invoke("read_engram_at", R"({"path":"person/ada.md","commit":)" + json::write(commit) + "}");
  ASSERT_TRUE(at_ok) << json::write(at);
  EXPECT_EQ(at.find("body")->as_string(), engram.find("body")->as_string());
  auto& members = commit.as_object();
  std::erase_if(members, [](const json::Member& m) { return m.first == "summary"; });
  EXPECT_EQ(invoke("read_engram_at", R"({"path":"person/ada.md","commit":)" + json::write(commit) + "}").first.as_string(),
            "invalid args `commit` for command `read_engram_at`: missing field `summary`");

  for (const char* scope : {R"("All")", R"({"Meeting":"m1"})", R"({"Person":"ada"})", R"({"Topic":"t"})",
                            R"({"DateRange":{"from":"2024-01-01","to":"2024-12-31"}})"}) {
    auto [hits, hits_ok] = invoke("query_memory", fmt::format(R"({{"q":"budget","scope":{}}})", scope));
    EXPECT_TRUE(hits_ok) << scope << " " << json::write(hits);
  }
  EXPECT_FALSE(invoke("query_memory", R"({"q":"x","scope":{"Meeting":"m1","Person":"p"}})").second);

  auto [status, status_ok] = invoke("memory_status");
  ASSERT_TRUE(status_ok);
  EXPECT_EQ(status.find("person_count")->as_uint(), 1u);
  // The page lacks the store's required fields: the lint says so and leaves index.md alone.
  const std::string index_before = read_file(mem_root / "index.md");
  auto [lint, lint_ok] = invoke("memory_lint");
  ASSERT_TRUE(lint_ok);
  EXPECT_EQ(lint.as_array().size(), 4u) << json::write(lint);
  EXPECT_EQ(read_file(mem_root / "index.md"), index_before);
  auto [report, report_ok] = invoke("rebuild_brain_db");
  ASSERT_TRUE(report_ok) << json::write(report);
  EXPECT_EQ(json::write(report), R"({"sentence_rows":0,"raptor_rows":0,"entity_rows":1})");
  EXPECT_EQ(json::write(invoke("list_resolved_proposed_updates", R"({"limit":0})").first), "[]");

  // The switch reaches its body (which installs the demo corpus).
  EXPECT_EQ(invoke("get_active_corpus").first.as_string(), "real");
  for (int i = 0; i < 51; ++i)  // the smallest demo corpus the switch accepts
    write_file(base / fmt::format("demo/d{}/meta.md", i), fmt::format("---\nmeeting_id: d{}\n---\n", i));
  EnvVar demo("QUORVANE_DEMO_MEETINGS_ROOT", (base / "demo").string());
  auto [switched, switched_ok] = invoke("set_active_corpus", R"({"corpus":"demo"})");
  ASSERT_TRUE(switched_ok) << json::write(switched);
  EXPECT_EQ(switched.find("active_corpus")->as_string(), "demo");
  EXPECT_FALSE(invoke("set_active_corpus", R"({"corpus":"Demo"})").second);

  // The asynchronous re-encode: its errors come back as the command's.
  auto [gone, gone_ok] = invoke("force_reencode_meeting", R"({"meetingId":"nope"})");
  EXPECT_FALSE(gone_ok);
  EXPECT_TRUE(gone.as_string().starts_with("encode_meeting: meeting directory not found: ")) << gone.as_string();
  EXPECT_FALSE(invoke("force_reencode_meeting", R"({"meetingId":"../x"})").second);
  // The FAIL line of "nope" is committed under its own name: nothing is left to commit.
  EXPECT_EQ(git(mem_root, {"status", "--porcelain"}), "");
  EXPECT_EQ(git(mem_root, {"log", "-1", "--format=%s"}), "log: nope FAIL\n");
}

// Without the memory handle the store commands refuse, after their arguments were read.
class MemoryWithoutHandle : public commands::testing::Library {};
TEST_F(MemoryWithoutHandle, StoreCommandsNeedTheHandle) {
  EXPECT_EQ(error_of("get_engram", R"({"path":"person/ada.md"})"),
            "state not managed for field `state` on command `get_engram`. You must call `.manage()` before using this "
            "command");
  EXPECT_EQ(error_of("get_engram"),
            "invalid args `path` for command `get_engram`: command get_engram missing required key path");
  EXPECT_EQ(error_of("force_reencode_meeting", R"({"meetingId":"m1"})"),
            "state not managed for field `state` on command `force_reencode_meeting`. You must call `.manage()` before "
            "using this command");
}


const std::string kCatchUpBudget =
    "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros. We sign the lease in June.\n"
    "[00:00:40] **Bo**: Facilities will move the servers. Ana owns the vendor list.\n";

class BrainCatchUp : public ::testing::Test {
 protected:
  TempDir home;
  EnvVar user_home{"QUORVANE_USER_HOME", home.path.string()};
  EnvVar memory_root{"QUORVANE_MEMORY_ROOT", (home.path / "memory").string()};
  EnvVar meeting_root{"QUORVANE_MEETING_ROOT", (home.path / "meetings").string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};

  void add_meeting(const std::string& id, const std::string& transcript) {
    write_file(home.path / "memory/meeting" / ("2024-05-01-" + id + ".md"),
               fmt::format("---\nmeeting_id: {}\ndate: '2024-05-01'\nduration_seconds: 90\n---\n", id));
    write_file(home.path / "meetings" / id / "transcript.md", transcript);
  }
};

TEST_F(BrainCatchUp, StatusNeedsRebuildAndCatchUp) {
  auto status = json::write(commands::memory::memory_status());
  EXPECT_EQ(status,
            R"({"person_count":0,"topic_count":0,"meeting_count":0,"last_encoding_ts":null,"last_encode_result":null,)"
            R"("sentence_rows":0,"raptor_rows":0,"entity_rows":0,"brain_db_present":false})");
  EXPECT_FALSE(commands::memory::brain_db_needs_rebuild());  // no page folders

  add_meeting("m1", kCatchUpBudget);
  write_file(home.path / "memory/log.md",
             "# Encoding Log\n\n2024-05-01T10:00:00Z  m1  PASS  3 pages\n2024-05-01T11:00:00Z  m2  START\n");
  EXPECT_TRUE(commands::memory::brain_db_needs_rebuild());
  commands::memory::run_brain_db_catch_up([] { return true; });  // the queue is busy: nothing happens
  EXPECT_FALSE(std::filesystem::exists(::memory::storage::brain_db_path()));
  {
    logging::CaptureSink logs;
    commands::memory::run_brain_db_catch_up([] { return false; });
    bool reported = false;
    for (const auto& e : logs.events())
      if (e.message == "REQ-515: brain.db catch-up complete") {
        ASSERT_EQ(e.fields.size(), 1u);
        EXPECT_EQ(e.fields[0].key, "report");
        reported = e.fields[0].value.starts_with(R"({"sentence_rows":)");
      }
    EXPECT_TRUE(reported);
  }
  EXPECT_FALSE(commands::memory::brain_db_needs_rebuild());

  auto after = commands::memory::memory_status();
  EXPECT_EQ(json::write(*after.find("last_encoding_ts")), R"("2024-05-01T10:00:00Z")");
  EXPECT_EQ(json::write(*after.find("last_encode_result")), R"("PASS")");
  EXPECT_EQ(json::write(*after.find("meeting_count")), "1");
  EXPECT_EQ(json::write(*after.find("brain_db_present")), "true");
  EXPECT_GT(after.find("sentence_rows")->as_uint(), 0u);
}

TEST_F(BrainCatchUp, ASecondCatchUpGivesUpAtOnceWhileOneRuns) {
  add_meeting("m1", kCatchUpBudget);
  ASSERT_TRUE(commands::memory::brain_db_needs_rebuild());
  logging::CaptureSink logs;
  // The first catch-up holds its lock while it asks whether the queue is busy.
  std::promise<void> asked, answer;
  std::thread first([&] {
    commands::memory::run_brain_db_catch_up([&] {
      asked.set_value();
      answer.get_future().wait();
      return true;
    });
  });
  asked.get_future().wait();
  commands::memory::run_brain_db_catch_up([] { return false; });
  EXPECT_TRUE(logs.contains("REQ-515: brain.db catch-up skipped (already running)"));
  EXPECT_FALSE(std::filesystem::exists(::memory::storage::brain_db_path()));
  answer.set_value();
  first.join();
  EXPECT_TRUE(logs.contains("REQ-515: brain.db catch-up skipped (pipeline active)"));
  EXPECT_FALSE(logs.contains("REQ-515: brain.db catch-up starting"));
}

}  // namespace
