// One home, two processes: the running app and a `quorvane invoke --local` beside it save different
// settings in turn, and neither loses the other's change; a plain `quorvane invoke` goes to the app.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "proc/proc.h"
#include "types/user_config.h"
#include "running_app_test_support.h"

namespace {

using namespace std::chrono_literals;

class TwoProcesses : public ::testing::Test {
 protected:
  std::filesystem::path home;
  std::filesystem::path exe = std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane";
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "settings_owner.XXXXXX").string();
    home = ::mkdtemp(t.data());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
  proc::Options options() const {
    proc::Options o;
    o.env = {{"HOME", home.string()}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
             {"QUORVANE_MODEL_HUB_URL", "http://127.0.0.1:9"}, {"QUORVANE_MODEL_MIRROR_URL", "http://127.0.0.1:9/m"}};
    o.unset_env = {"QUORVANE_USER_HOME", "QUORVANE_MEETING_ROOT", "QUORVANE_DATA_ROOT", "HF_ENDPOINT"};
    o.timeout = 120s;
    return o;
  }
  types::UserConfig on_disk() const {
    auto text = fs::read_file(home / "Library/Application Support/Quorvane/user.json");
    if (!text) return {};
    auto c = types::deserialize_user_config_json(*text);
    EXPECT_TRUE(c) << *text;
    return c ? *c : types::UserConfig{};
  }
};

TEST_F(TwoProcesses, AlternatingSavesOfTheAppAndALocalProcessKeepBothChanges) {
  ASSERT_TRUE(std::filesystem::exists(exe)) << exe;
  proc::Options app_options = options();
  app_options.env.emplace_back("QUORVANE_LOG", "info");
  app_options.timeout = std::chrono::hours(1);
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  const bool ready = running_app::until_running(*app);
  ASSERT_TRUE(ready) << app->drain_stderr();

  // A plain invoke is served by the app: it answers with the app's own process id.
  std::string name = "";
  bool calendar = false;
  for (int i = 0; i < 100; ++i) {
    while (app->read_line(std::chrono::milliseconds(0))) {  // keep its stdout flowing
    }
    if (i % 2 == 0) {
      calendar = !calendar;
      auto r = proc::run(exe, {"invoke", "set_calendar_enabled", fmt::format(R"({{"enabled":{}}})", calendar)}, options());
      ASSERT_TRUE(r);
      ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
      ASSERT_EQ(r->err, "") << "routed to the app, nothing to say";
    } else {
      name = fmt::format("name {}", i);
      auto r = proc::run(exe, {"invoke", "--local", "set_profile_name", fmt::format(R"({{"name":"{}"}})", name)}, options());
      ASSERT_TRUE(r);
      ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
      ASSERT_NE(r->err.find("owns the library and the settings; running the command in this process because of --local"),
                std::string::npos) << r->err;
    }
    const auto c = on_disk();
    ASSERT_EQ(c.name, name) << "step " << i;
    ASSERT_EQ(c.calendar_enabled, calendar) << "step " << i;
  }
  // The app serves what the other process wrote.
  auto r = proc::run(exe, {"invoke", "--running", "get_user_config"}, options());
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find(fmt::format(R"("name":"{}")", name)), std::string::npos) << r->out;

  ::kill(app->pid(), SIGTERM);
  while (app->read_line(60s)) {
  }
  EXPECT_EQ(app->wait(), 0);

  // The app is gone and its token file with it: a plain invoke runs here, silently.
  auto here = proc::run(exe, {"invoke", "get_user_config"}, options());
  ASSERT_TRUE(here);
  EXPECT_EQ(here->exit_code, 0) << here->err;
  EXPECT_EQ(here->err.find("running the command in this process"), std::string::npos) << here->err;
}

// The daemon choice follows an edit of user.json made while the app runs, within one check.
TEST_F(TwoProcesses, TheRunningAppFollowsAnEditOfItsSettingsFile) {
  proc::Options app_options = options();
  app_options.timeout = std::chrono::hours(1);
  auto app = proc::Child::spawn(exe, {}, app_options);
  ASSERT_TRUE(app) << app.error();
  const bool ready = running_app::until_running(*app);
  ASSERT_TRUE(ready) << app->drain_stderr();
  // The supervisor has chosen rastik for English and is checking every 5 s.
  const auto daemon_log = home / "Library/Logs/quorvane/daemon.log";
  auto log_has = [&](std::string_view what, std::size_t from) {
    auto text = fs::read_file(daemon_log);
    return text && text->size() > from && text->find(what, from) != std::string::npos;
  };
  for (int i = 0; i < 3600 && !log_has("supervisor init complete", 0); ++i) {
    while (app->read_line(std::chrono::milliseconds(0))) {  // keep its stdout flowing
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(log_has("daemon: rastik pid=", 0)) << fs::read_file(daemon_log).value_or("");
  const std::size_t before = fs::read_file(daemon_log).value_or("").size();
  // Edited by another program, not through the app.
  auto c = on_disk();
  c.name = "Ana";
  c.primary_language = "ko";
  ASSERT_TRUE(fs::atomic_write(home / "Library/Application Support/Quorvane/user.json",
                               types::serialize_user_config_pretty(c)));
  auto r = proc::run(exe, {"invoke", "get_user_config"}, options());
  ASSERT_TRUE(r);
  EXPECT_NE(r->out.find(R"("name":"Ana")"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find(R"("primary_language":"ko")"), std::string::npos) << r->out;
  bool retargeted = false;
  for (int i = 0; i < 1200 && !retargeted; ++i) {  // one 5 s check is enough; 60 s is the give-up bound
    while (app->read_line(std::chrono::milliseconds(0))) {
    }
    retargeted = log_has("rastik stopped — no longer the target ASR", before);
    if (!retargeted) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(retargeted) << fs::read_file(daemon_log).value_or("");
  ::kill(app->pid(), SIGTERM);
  while (app->read_line(60s)) {
  }
  EXPECT_EQ(app->wait(), 0);
}

// QUORVANE_LOG governs a one-shot process from its first line: a broken user.json warns under
// the default filter, into the one-shot log file (the terminal keeps the reply), says so on
// stderr when the filter asks for warnings, and says nothing under "error" or "off".
TEST_F(TwoProcesses, TheLogFilterGovernsAOneShotProcessFromItsFirstLine) {
  std::filesystem::create_directories(home / "Library/Application Support/Quorvane");
  ASSERT_TRUE(fs::atomic_write(home / "Library/Application Support/Quorvane/user.json", "{ broken"));
  const auto log = home / "Library/Logs/quorvane/invoke.log";
  for (const char* filter : {"", "warn", "error", "off"}) {
    proc::Options o = options();
    if (*filter)
      o.env.emplace_back("QUORVANE_LOG", filter);
    else
      o.unset_env.push_back("QUORVANE_LOG");
    auto r = proc::run(exe, {"invoke", "get_user_config"}, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0) << r->err;
    const std::string_view warning = "user.json failed to parse; falling back to defaults";
    if (*filter == '\0') {
      EXPECT_EQ(r->err, "");
      EXPECT_NE(fs::read_file(log).value_or("").find(warning), std::string::npos);
      std::filesystem::remove(log);
    } else if (std::string_view(filter) == "warn") {
      EXPECT_NE(r->err.find(warning), std::string::npos) << r->err;
    } else {
      EXPECT_EQ(r->err, "") << filter;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log));  // the lines asked for on stderr go there alone
}

// A one-shot process that starts a summary run waits for it, saying so, instead of exiting with
// the run's backup files left behind and its status never settled.
TEST_F(TwoProcesses, AOneShotSummaryRunIsWaitedFor) {
  const auto root = home / "meetings";
  std::filesystem::create_directories(root / "m1");
  ASSERT_TRUE(fs::atomic_write(root / "m1/meta.md",
                               "---\nmeeting_id: m1\ntitle: Weekly\ndate: 2025-03-01\nstart_time: \"10:00\"\n"
                               "duration_seconds: 60\nduration_human: 1m\nspeakers: []\nclusters: []\nsource: imported\n"
                               "status: processed\n---\n"));
  ASSERT_TRUE(fs::atomic_write(root / "m1/transcript.md",
                               "[00:00:01] **Ana**: Hello all.\n[00:00:05] **Bo**: I will send the deck.\n"));
  ASSERT_TRUE(fs::atomic_write(root / "m1/summary.md", "old summary\n"));
  proc::Options o = options();
  o.env.emplace_back("QUORVANE_MEETING_ROOT", root.string());
  o.env.emplace_back("MORDANE_STANDIN_STEP_MS", "300");  // the run outlasts the reply
  auto r = proc::run(exe, {"invoke", "regenerate_summary", R"({"id":"m1"})"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "null\n");
  EXPECT_NE(r->err.find("waiting for background work to finish: the summary run of meeting m1"), std::string::npos)
      << r->err;
  EXPECT_FALSE(std::filesystem::exists(root / "m1/summary.md.cancel-bak"));
  EXPECT_NE(fs::read_file(root / "m1/meta.md").value_or("").find("status: complete"), std::string::npos)
      << fs::read_file(root / "m1/meta.md").value_or("");
  EXPECT_NE(fs::read_file(root / "m1/summary.md").value_or("").find("_LLM-summarized"), std::string::npos);
}

// A one-shot import waits for the processing run it started: when the process has gone the run's
// record has left the meeting folder and the meeting is marked for the memory; a one-shot rebuild
// then encodes it and indexes it, and recall cites it.
TEST_F(TwoProcesses, AOneShotImportLeavesNoRunRecordAndARebuildFindsItsMeeting) {
  auto said = proc::run("flite", {"-voice", "slt", "-t", "The budget for the Berlin office is forty thousand euros. We sign the lease in June.", "-o",
                                  (home / "budget.wav").string()},
                        {.timeout = 60s});
  ASSERT_TRUE(said && said->ok());
  proc::Options o = options();
  o.timeout = 300s;
  auto imported = proc::run(exe, {"invoke", "import_audio", fmt::format(R"({{"path":"{}"}})", (home / "budget.wav").string())}, o);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->exit_code, 0) << imported->err;
  EXPECT_NE(imported->err.find("waiting for background work to finish: the processing run of meeting mtg-imp-"),
            std::string::npos)
      << imported->err;
  std::vector<std::filesystem::path> folders;
  for (const auto& e : std::filesystem::directory_iterator(home / "Tovrin" / "meetings")) folders.push_back(e.path());
  ASSERT_EQ(folders.size(), 1u);
  const auto folder = folders[0];
  EXPECT_FALSE(std::filesystem::exists(folder / ".sidecar-run")) << "the run's record outlived it";
  EXPECT_NE(fs::read_file(folder / "meta.md").value_or("").find("status: complete"), std::string::npos)
      << fs::read_file(folder / "meta.md").value_or("");
  EXPECT_TRUE(std::filesystem::exists(folder / ".reencode-pending")) << "not marked for the memory";

  auto rebuilt = proc::run(exe, {"invoke", "rebuild_brain_db"}, o);
  ASSERT_TRUE(rebuilt);
  ASSERT_EQ(rebuilt->exit_code, 0) << rebuilt->err;
  EXPECT_EQ(rebuilt->out.find(R"("sentence_rows":0)"), std::string::npos) << rebuilt->out;
  EXPECT_FALSE(std::filesystem::exists(folder / ".reencode-pending")) << "the rebuild's encode answers the mark";
  auto recalled = proc::run(exe, {"invoke", "recall_memory", R"({"query":"What is the budget for the Berlin office?"})"}, o);
  ASSERT_TRUE(recalled);
  ASSERT_EQ(recalled->exit_code, 0) << recalled->err;
  EXPECT_NE(recalled->out.find(fmt::format(R"("meeting_id":"{}")", folder.filename().string())), std::string::npos)
      << recalled->out;
}

// A run that fails leaves no record of itself either: the one-shot waits for its end, not for the
// hour a meeting may take.
TEST_F(TwoProcesses, AOneShotImportWhoseRunFailsLeavesNoRunRecord) {
  auto said = proc::run("flite", {"-voice", "slt", "-t", "Hello everyone, thank you for coming in today.", "-o", (home / "hello.wav").string()}, {.timeout = 60s});
  ASSERT_TRUE(said && said->ok());
  proc::Options o = options();
  o.timeout = 300s;
  o.env.emplace_back("MORDANE_STANDIN_STATUSES", "preparing,transcribing");
  o.env.emplace_back("MORDANE_STANDIN_FAIL_EXIT", "3");
  auto imported = proc::run(exe, {"invoke", "import_audio", fmt::format(R"({{"path":"{}"}})", (home / "hello.wav").string())}, o);
  ASSERT_TRUE(imported);
  ASSERT_EQ(imported->exit_code, 0) << imported->err;
  std::size_t meetings = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "Tovrin" / "meetings")) {
    ++meetings;
    EXPECT_FALSE(std::filesystem::exists(e.path() / ".sidecar-run")) << "the failed run's record outlived it";
  }
  EXPECT_EQ(meetings, 1u);
}

// A one-shot migration of a misrouted recording waits for the transcription it started: the new
// whisper is finished when the process has gone, not left at "transcribing" for good.
TEST_F(TwoProcesses, AOneShotWhisperMigrationWaitsForItsTranscription) {
  const auto root = home / "meetings";
  const auto misrouted = root / "mtg-k7-0102-wip07";
  std::filesystem::create_directories(misrouted);
  auto said = proc::run("flite", {"-voice", "slt", "-t", "call the printer company on monday", "-o", (home / "memo.wav").string()},
                        {.timeout = 60s});
  ASSERT_TRUE(said && said->ok());
  auto mp3 = proc::run("ffmpeg", {"-nostdin", "-loglevel", "error", "-y", "-i", (home / "memo.wav").string(), "-c:a",
                                  "libmp3lame", "-b:a", "64k", (misrouted / "audio.mp3").string()},
                       {.timeout = 60s});
  ASSERT_TRUE(mp3 && mp3->ok()) << (mp3 ? mp3->err : mp3.error().text);
  proc::Options o = options();
  o.env.emplace_back("QUORVANE_MEETING_ROOT", root.string());
  o.env.emplace_back("QUORVANE_WHISPER_ROOT", (home / "whispers").string());
  o.timeout = 300s;
  auto r = proc::run(exe, {"invoke", "migrate_misrouted_whispers"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find(R"("migrated":["wsp-)"), std::string::npos) << r->out;
  EXPECT_NE(r->err.find("waiting for background work to finish: the transcription of whisper wsp-"), std::string::npos)
      << r->err;
  std::size_t whispers = 0;
  for (const auto& e : std::filesystem::directory_iterator(home / "whispers")) {
    if (e.path().filename().string().starts_with('.')) continue;  // the migration's own bookkeeping
    ++whispers;
    const std::string meta = fs::read_file(e.path() / "meta.md").value_or("");
    EXPECT_NE(meta.find("status: ready"), std::string::npos) << meta;
    EXPECT_NE(meta.find("printer"), std::string::npos) << meta;
  }
  EXPECT_EQ(whispers, 1u);
  EXPECT_FALSE(std::filesystem::exists(misrouted));
}

// A keychain that cannot be reached: every key command says which provider and the code it ended
// with, and never shows the key.
TEST_F(TwoProcesses, KeychainFailuresNameTheProviderAndTheCode) {
  proc::Options o = options();
  o.env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string());
  o.unset_env.insert(o.unset_env.end(), {"QUORVANE_KEYCHAIN", "DISPLAY"});
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"set_provider_key", R"({"provider":"gemini","key":"sk-9f8e7d"})"}, "Keychain write failed for provider gemini (exit -1): "},
      {{"set_byok_key", R"({"key":"sk-9f8e7d"})"}, "Keychain write failed (exit -1): "},
      {{"clear_provider_key", R"({"provider":"anthropic"})"}, "Keychain delete failed for provider anthropic (exit -1): "},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv{"invoke", "--local"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run(exe, argv, o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 1) << r->out << r->err;
    EXPECT_NE(r->err.find(want), std::string::npos) << r->err;
    EXPECT_EQ(r->out.find("sk-9f8e7d"), std::string::npos) << r->out;
    EXPECT_EQ(r->err.find("sk-9f8e7d"), std::string::npos) << r->err;
  }
}

}  // namespace

namespace {

// Eight local processes add to the dictionary at once with no app running: every entry is kept.
TEST_F(TwoProcesses, EightLocalWritersOfTheDictionaryLoseNothing) {
  std::vector<proc::Child> writers;
  for (int i = 0; i < 8; ++i) {
    auto c = proc::Child::spawn(
        exe, {"invoke", "--local", "add_dictionary_entry", fmt::format(R"({{"from":"word{}","to":"w{}"}})", i, i)}, options());
    ASSERT_TRUE(c) << c.error();
    writers.push_back(std::move(*c));
  }
  for (auto& w : writers) {
    while (w.read_line(120s)) {
    }
    EXPECT_EQ(w.wait(), 0) << w.drain_stderr();
  }
  auto text = fs::read_file(home / "Library/Application Support/Quorvane/dictionary.json");
  ASSERT_TRUE(text);
  for (int i = 0; i < 8; ++i) EXPECT_NE(text->find(fmt::format(R"("from": "word{}")", i)), std::string::npos) << *text;
}

}  // namespace
