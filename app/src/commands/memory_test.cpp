// The review queue end to end on a real repository and a real brain.db: proposals made by the
// merge from a fixture page and fixture model output, listed, accepted and rejected through the
// real program (in process through the dispatcher, and through the running app's bridge), then
// listed as resolved; and the user's own edit through the same commands.
#include "commands/memory.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "json/reader.h"
#include "memory/brain_schema.h"
#include "memory/git.h"
#include "memory/hippocampus.h"
#include "memory/merge.h"
#include "memory/storage.h"
#include "memory/test_support.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace {

using namespace std::chrono_literals;
namespace h = memory::hippocampus;
using memory::testing::EnvVar;
using memory::testing::expect_fsck_clean;
using memory::testing::git;
using memory::testing::read_file;
using memory::testing::sqlite3_cli;
using memory::testing::TempDir;
using memory::testing::write_file;

// Both quotes in the update below occur here word for word, so the evidence handed to the merge
// has a matching source.
const std::string kTranscript =
    "Ada: From next quarter I will lead the platform team and we move to Berlin.\nBo: Noted.\n";

// Member order matters: the folder comes first, the paths derive from it, and the variables are
// set from the paths. Destruction runs in reverse, so the variables go before the folder does.
struct Fixture {
  TempDir tmp;
  std::filesystem::path home = tmp.path / "home";
  std::filesystem::path root = tmp.path / "memory";
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", root.string()};
  // No value means the variable is unset, so one from the developer's shell can't lead the test to
  // another home; opts does the same for child processes.
  EnvVar env_user{"QUORVANE_USER_HOME", std::nullopt};
  EnvVar env_gate{"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"};
  // Has to match the place the program works out from HOME, since the test opens the file directly
  // while the program finds it by itself.
  std::filesystem::path db_path = home / "Library/Application Support/Quorvane/brain.db";

  // The settings are cached within the process: cleared here so values from an earlier home aren't
  // used, and again at the end so this home's values don't reach later tests.
  Fixture() { storage::user_config::reset_cache_for_testing(); }
  ~Fixture() { storage::user_config::reset_cache_for_testing(); }

  // The page and the model's update for it, merged as meeting encoding merges them.
  void propose() {
    ASSERT_TRUE(h::HippocampusFs{}.init());
    // The starting values: role engineer and city Paris are what the update will contradict.
    write_file(root / "person/ada.md",
               "---\nkind: person\nname: Ada\naliases: []\nfirst_seen: '2024-01-01'\nlast_seen: '2024-01-01'\n"
               "encoding_version: 1\nsource_meetings: []\nrole: engineer\ncity: Paris\n---\n\nNotes.\n");
    auto repo = memory::git::init_if_absent(root);
    ASSERT_TRUE(memory::git::commit_with_message(*repo, "encode: m0"));
    // SQLite creates a missing database file but not its parent folders.
    std::filesystem::create_directories(db_path.parent_path());
    auto db = memory::storage::open_brain_db(db_path);
    // The && chain stops at a failed open, before db is dereferenced.
    ASSERT_TRUE(db && h::enable_wal(*db) && h::apply_schema(*db));
    // The name agrees with the page, the role and city differ, and last_seen is newer. The role's
    // evidence has times and the city's only a quote, so both shapes are covered.
    auto update = memory::types::read_engram_update(*json::parse(R"({
      "path": "person/ada.md", "kind": "person",
      "frontmatter": {"name": "Ada", "role": "platform team lead", "city": "Berlin", "last_seen": "2024-05-01"},
      "body": "Leads the platform team from next quarter.",
      "field_evidence": {"role": {"quote": "I will lead the platform team", "ts_start": 3.0, "ts_end": 6.5},
                         "city": {"quote": "we move to Berlin"}}})"));
    ASSERT_TRUE(update);
    // The merge stores its proposals through the connection and returns the new page text, which
    // is then written and committed here.
    auto merged = h::diff_and_propose(*update, read_file(root / "person/ada.md"), "m1", "Planning", "2024-05-01",
                                      kTranscript, &*db);
    // Of the four front matter fields only role and city need a decision; the same name and the
    // later last_seen raise no proposal.
    ASSERT_EQ(merged.proposals, 2u);
    ASSERT_TRUE(memory::storage::atomic_write(root / "person/ada.md", merged.text));
    ASSERT_TRUE(memory::git::commit_with_message(*repo, "encode: m1"));
  }

  std::filesystem::path exe() const {
    return std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  }
  // Repeats the fixture's environment for child processes; the timeout turns a hang into a
  // failure.
  proc::Options opts() const {
    return proc::Options{.env = {{"HOME", home.string()}, {"QUORVANE_MEMORY_ROOT", root.string()},
                                 {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}, {"QUORVANE_LOG", "info"}},
                         .unset_env = {"QUORVANE_USER_HOME"},
                         .timeout = 60s};
  }
  // One command through `quorvane invoke`: the reply and whether it succeeded.
  std::pair<json::Value, bool> invoke(std::vector<std::string> args) {
    // Gives "quorvane invoke <command> <json>". Refusals are also read as JSON from standard
    // output, as a string, and the exit code tells them from results.
    args.insert(args.begin(), "invoke");
    auto r = proc::run(exe(), args, opts());
    EXPECT_TRUE(r) << r.error();
    auto v = json::parse(r->out);
    EXPECT_TRUE(v) << r->out << r->err;
    return {v ? *v : json::Value(), r->exit_code == 0};
  }
};

// One long test on purpose of its state: each stage works on the queue, page and history left by
// the one before, so the stages can't be reordered.
TEST(MemoryCommands, ReviewQueueRoundTripThroughDispatcherAndBridge) {
  Fixture f;
  ASSERT_TRUE(std::filesystem::exists(f.exe())) << f.exe();
  // No brain.db yet: empty lists, no file made, and resolving is an error.
  EXPECT_EQ(json::write(*commands::memory::list_proposed_updates()), "[]");
  EXPECT_EQ(json::write(*commands::memory::list_resolved_proposed_updates(0)), "[]");
  EXPECT_FALSE(std::filesystem::exists(f.db_path));
  EXPECT_EQ(commands::memory::resolve_proposed_update("x", "accept").error(),
            "resolve_proposed_update: brain.db not found; cannot resolve proposal x");

  f.propose();
  auto [pending, ok] = f.invoke({"list_proposed_updates"});
  ASSERT_TRUE(ok) << json::write(pending);
  ASSERT_EQ(pending.as_array().size(), 2u);
  // The role comes first and the city second; the ids taken below rely on that order.
  const json::Value& role = pending.as_array()[0];
  EXPECT_EQ(role.find("field")->as_string(), "role");
  EXPECT_EQ(role.find("was")->as_string(), "engineer");
  EXPECT_EQ(role.find("now")->as_string(), "platform team lead");
  // Compared as written text, which also fixes the key order and the form 3.0 for whole seconds.
  EXPECT_EQ(json::write(*role.find("why")),
            R"({"meetingId":"m1","meetingTitle":"Planning","tsStart":3.0,"tsEnd":6.5,"quote":"I will lead the platform team"})");
  const std::string role_id = role.find("id")->as_string();
  const std::string city_id = pending.as_array()[1].find("id")->as_string();

  // Bad verdicts and ids change nothing.
  auto [bad, bad_ok] = f.invoke({"resolve_proposed_update", R"({"id":")" + role_id + R"(","verdict":"ACCEPT"})"});
  EXPECT_FALSE(bad_ok);
  // Verdicts are case-sensitive: only the lower-case "accept" used further down is taken.
  EXPECT_EQ(bad.as_string(), "resolve_proposed_update: unknown verdict 'ACCEPT'");
  auto [unknown, unknown_ok] = f.invoke({"resolve_proposed_update", R"({"id":"nope","verdict":"reject"})"});
  EXPECT_FALSE(unknown_ok);
  EXPECT_TRUE(unknown.as_string().starts_with("resolve_proposed_update: row not found (id=nope)"));

  // Accept through the running app's bridge.
  auto child = proc::Child::spawn(f.exe(), {}, f.opts());
  ASSERT_TRUE(child) << child.error();
  bool ready = false;
  // Reads the app's output until it reports its bridge, since a command sent earlier might find
  // nobody listening. If the output ends first, ready stays false and the test stops with the
  // app's error output.
  while (auto line = child->read_line(60s))
    if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) {
      ready = true;
      break;
    }
  ASSERT_TRUE(ready) << child->drain_stderr();
  // With --running the command goes to the app started above; the other calls do their work in the
  // invoked process itself.
  auto [accepted, acc_ok] =
      f.invoke({"--running", "resolve_proposed_update", R"({"id":")" + role_id + R"(","verdict":"accept"})"});
  ::kill(child->pid(), SIGINT);
  // The app is stopped and waited for before the reply is checked, so a failed accept leaves no
  // process behind. Exit code 0 shows that it handled SIGINT and ended in order.
  EXPECT_EQ(child->wait(), 0) << child->drain_stderr();
  ASSERT_TRUE(acc_ok) << json::write(accepted);
  EXPECT_EQ(accepted.find("status")->as_string(), "accepted");

  // Reject in process.
  auto [rejected, rej_ok] = f.invoke({"resolve_proposed_update", R"({"id":")" + city_id + R"(","verdict":"reject"})"});
  ASSERT_TRUE(rej_ok) << json::write(rejected);
  // A proposal can be resolved only once, even when the second verdict differs from the first.
  auto [again, again_ok] = f.invoke({"resolve_proposed_update", R"({"id":")" + city_id + R"(","verdict":"accept"})"});
  EXPECT_FALSE(again_ok);
  EXPECT_EQ(again.as_string(), "resolve_proposed_update: proposal " + city_id + " is already rejected");

  // Limit 0 stands for 20, so both resolved rows come back; limit 1 below cuts the list to one.
  auto [resolved, res_ok] = f.invoke({"list_resolved_proposed_updates", R"({"limit":0})"});
  ASSERT_TRUE(res_ok);
  ASSERT_EQ(resolved.as_array().size(), 2u);
  EXPECT_EQ(f.invoke({"list_resolved_proposed_updates", R"({"limit":1})"}).first.as_array().size(), 1u);
  EXPECT_EQ(f.invoke({"list_proposed_updates"}).first.as_array().size(), 0u);
  // 4294967296 is 2^32, one more than a 32-bit limit can hold. Cut to 32 bits it would be 0 and
  // quietly mean 20, so it has to be refused.
  auto [huge, huge_ok] = f.invoke({"list_resolved_proposed_updates", R"({"limit":4294967296})"});
  EXPECT_FALSE(huge_ok);

  // The page: the accepted value confirmed, the rejected one untouched; then the user's own edit.
  const std::string page = read_file(f.root / "person/ada.md");
  EXPECT_NE(page.find("role: platform team lead\n"), std::string::npos) << page;
  // A proposal doesn't change the page until it is accepted, so after the rejection the old city
  // is still there.
  EXPECT_NE(page.find("city: Paris\n"), std::string::npos) << page;
  EXPECT_NE(page.find("confirmed_fields:\n  role: "), std::string::npos) << page;
  auto [edited, edit_ok] =
      f.invoke({"user_edit_engram", R"({"path":"person/ada.md","field":"city","value":"Lisbon"})"});
  ASSERT_TRUE(edit_ok) << json::write(edited);
  // The user's own edit goes straight to the page, although a proposal for the same field was
  // rejected before.
  EXPECT_EQ(edited.find("frontmatter")->find("city")->as_string(), "Lisbon");
  // The reply spells the kind "Person", while the page's front matter has "person".
  EXPECT_EQ(edited.find("kind")->as_string(), "Person");
  // Two paths climb out of the memory folder, the last only after a valid first part: person/.. is
  // the root and the next .. lies above it. The other two are inside it but aren't engram pages.
  for (const char* path : {"../x", "index.md", ".git/config", "person/../../x.md"}) {
    // The doubled braces are fmt's escape for the literal braces of the JSON.
    auto [refused, refused_ok] =
        f.invoke({"user_edit_engram", fmt::format(R"({{"path":"{}","field":"city","value":"x"}})", path)});
    EXPECT_FALSE(refused_ok) << path;
  }
  // Newest first, one commit for each change to the repository. The rejection, the bad verdicts
  // and the refused edits leave no commit, so an extra line here means that one of them wrote
  // something.
  EXPECT_EQ(git(f.root, {"log", "--format=%s"}),
            "edit(person/ada.md): city — user edit\nconfirm(person/ada.md): role — via Brain Inbox\nencode: m1\n"
            "encode: m0\ninit: SCHEMA.md + index.md + log.md\n");
  expect_fsck_clean(f.root);
  // The file has been opened by the test, several invoked processes and the running app, so its
  // structure is checked at the very end.
  EXPECT_EQ(sqlite3_cli(f.db_path, "PRAGMA integrity_check"), "ok\n");
}

}  // namespace
