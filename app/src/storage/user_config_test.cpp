#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "proc/proc.h"
#include "runtime/turn.h"
#include "storage/meetings.h"
#include "storage/test_lock_holder.h"
#include "storage/user_config.h"
#include "storage/whispers.h"

namespace {

namespace uc = storage::user_config;

class Home : public ::testing::Test {
 protected:
  std::filesystem::path home;
  void SetUp() override {
    std::string t = (std::filesystem::temp_directory_path() / "uc_test.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::unsetenv("QUORVANE_WHISPER_ROOT");
    uc::reset_cache_for_testing();
  }
  void TearDown() override {
    uc::reset_cache_for_testing();
    std::filesystem::remove_all(home);
  }
  void write_user_json(std::string_view text) {
    std::filesystem::create_directories(uc::config_dir());
    std::ofstream(uc::config_path()) << text;
  }
};

TEST_F(Home, MissingFileGivesNormalisedDefaultsAndWritesNothing) {
  auto c = uc::load();
  EXPECT_TRUE(c.ai_engine_configured);  // the default backend is the local one
  EXPECT_EQ(c.name, "");
  EXPECT_FALSE(std::filesystem::exists(uc::config_dir()));
  ASSERT_TRUE(uc::save(c));
  EXPECT_TRUE(std::filesystem::is_regular_file(uc::config_path()));
  EXPECT_EQ(*fs::read_file(uc::config_path()), types::serialize_user_config_pretty(c));
}

TEST_F(Home, NormalisationOnLoadAndSave) {
  write_user_json(R"({"name":"a","gender":"male","job":"","primary_language":"en","ui_theme":"light",
    "personalized_summaries":false,"ask_before_each_send":false,"first_run_completed":true,
    "burstcell_backend":"openai","q9_data_source":"mac_legacy","debug_show_galaxy":true,"workload_backends":{"x":"y"}})");
  auto c = uc::load();
  EXPECT_EQ(c.burstcell_backend, types::BurstcellBackend::tvrn4b);
  EXPECT_TRUE(c.ai_engine_configured);
  EXPECT_EQ(c.q9_data_source, types::DataSource::device);
  EXPECT_FALSE(c.debug_show_galaxy);
  EXPECT_TRUE(c.workload_backends.empty());

  auto demo = uc::update_active_corpus(types::ActiveCorpus::demo);
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->active_corpus, types::ActiveCorpus::demo);  // as set
  EXPECT_EQ(uc::load().active_corpus, types::ActiveCorpus::real);  // as stored
  uc::reset_cache_for_testing();
  EXPECT_EQ(uc::load().active_corpus, types::ActiveCorpus::real);

  types::UserConfig r = uc::load();
  r.burstcell_backend = types::BurstcellBackend::runpod;
  r.ai_engine_configured = false;
  ASSERT_TRUE(uc::save(r));
  EXPECT_EQ(uc::load().burstcell_backend, types::BurstcellBackend::tvrn4b);
  r.ai_engine_configured = true;
  ASSERT_TRUE(uc::save(r));
  EXPECT_EQ(uc::load().burstcell_backend, types::BurstcellBackend::runpod);
}

TEST_F(Home, UnparsableFileFallsBackWithWarningAndIsKeptAsideOnSave) {
  write_user_json(R"({"name":"a"} trailing)");
  logging::CaptureSink logs;
  auto c = uc::load();
  // One warning per read: a value filled in by the app (refused over the broken file) and later
  // reads of the same file say nothing more.
  EXPECT_FALSE(uc::fill_in([](types::UserConfig& u) {
    u.name = "filled";
    return true;
  }));
  EXPECT_EQ(uc::load().name, c.name);
  auto warnings = [&] {
    return std::ranges::count_if(logs.events(), [](const logging::Event& e) {
      return e.message == "user.json failed to parse; falling back to defaults";
    });
  };
  EXPECT_EQ(warnings(), 1);
  write_user_json(R"({"name":"b"} trailing too)");  // another broken file is another read
  (void)uc::load();
  EXPECT_EQ(warnings(), 2);
  write_user_json(R"({"name":"a"} trailing)");
  EXPECT_EQ(c, [] { auto d = types::UserConfig::default_(); uc::normalize(d); return d; }());
  // The broken text stays on disk until a save, which keeps it aside instead of destroying it.
  EXPECT_EQ(*fs::read_file(uc::config_path()), R"({"name":"a"} trailing)");
  c.name = "new";
  ASSERT_TRUE(uc::save(c));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(uc::config_dir())) {
    const std::string n = e.path().filename().string();
    if (n.rfind("user.json.corrupt-", 0) == 0) {
      ++kept;
      EXPECT_EQ(*fs::read_file(e.path()), R"({"name":"a"} trailing)");
    }
  }
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(uc::load().name, "new");
}

TEST_F(Home, UnreadableFileWarns) {
  if (::geteuid() == 0) {
    // root reads anything; a folder named user.json is "not a regular file" instead: silent defaults.
    std::filesystem::create_directories(uc::config_path());
    logging::CaptureSink logs;
    uc::load();
    EXPECT_FALSE(logs.contains("user.json"));
    return;
  }
  write_user_json("{}");
  ::chmod(uc::config_path().c_str(), 0);
  logging::CaptureSink logs;
  uc::load();
  EXPECT_TRUE(logs.contains("user.json unreadable; falling back to defaults"));
}

TEST_F(Home, SaveFailureLeavesCacheAndFile) {
  ASSERT_TRUE(uc::save(uc::load()));
  // A file where the configuration folder's parent should be makes the folder impossible.
  ::setenv("QUORVANE_USER_HOME", (home / "blocker").c_str(), 1);
  std::ofstream(home / "blocker") << "x";
  uc::reset_cache_for_testing();
  auto c = uc::load();
  c.name = "lost?";
  auto r = uc::save(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("create config dir ", 0), 0u) << r.error();
  EXPECT_EQ(uc::load().name, "");
}

TEST_F(Home, ConcurrentUpdatesBothSurvive) {
  std::thread a([] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(uc::update_analytics_enabled(true));
  });
  std::thread b([] {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(uc::update_calendar_enabled(true));
  });
  a.join();
  b.join();
  uc::reset_cache_for_testing();
  auto c = uc::load();
  EXPECT_TRUE(c.analytics_enabled);
  EXPECT_TRUE(c.calendar_enabled);
}

// Another process (or a hand edit) changes user.json while this one holds a copy: the next load
// serves the edit, and an update here keeps it rather than writing the older copy back.
TEST_F(Home, EditsOnDiskAreSeenAndKeptByTheNextUpdate) {
  // The reply form, kept beside the copy, follows the file as the copy does.
  auto reply_field = [](std::string_view key) {
    auto v = json::parse(uc::load_reply_json());
    EXPECT_TRUE(v) << v.error().text();
    return v && v->find(key) && v->find(key)->is_string() ? v->find(key)->as_string() : std::string("<none>");
  };
  ASSERT_TRUE(uc::update_name("Old"));
  EXPECT_EQ(reply_field("name"), "Old");
  EXPECT_EQ(uc::load().name, "Old");
  EXPECT_EQ(reply_field("name"), "Old");
  types::UserConfig other = uc::load();
  other.name = "Ana";
  other.primary_language = "ko";
  // As another process saves: a new file renamed over the old one.
  ASSERT_TRUE(fs::atomic_write(uc::config_path(), types::serialize_user_config_pretty(other)));
  EXPECT_EQ(reply_field("name"), "Ana");
  other.name = "Bo";  // and once more, renamed into place by a process of its own
  const auto staged = uc::config_dir() / "staged.json";
  std::ofstream(staged) << types::serialize_user_config_pretty(other);
  auto moved = proc::run("mv", {staged.string(), uc::config_path().string()});
  ASSERT_TRUE(moved && moved->exit_code == 0);
  EXPECT_EQ(reply_field("name"), "Bo");
  EXPECT_EQ(uc::load().name, "Bo");
  other.name = "Ana";
  ASSERT_TRUE(fs::atomic_write(uc::config_path(), types::serialize_user_config_pretty(other)));
  auto updated = uc::update_calendar_enabled(true);  // no load in between: the copy here is stale
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "Ana");
  EXPECT_EQ(updated->primary_language, "ko");
  uc::reset_cache_for_testing();
  auto c = uc::load();
  EXPECT_EQ(c.name, "Ana");
  EXPECT_EQ(c.primary_language, "ko");
  EXPECT_TRUE(c.calendar_enabled);
  // An edit in place, same size, same inode: seen at the next load.
  std::string text = *fs::read_file(uc::config_path());
  text.replace(text.find("\"ko\""), 4, "\"ja\"");
  { std::ofstream(uc::config_path(), std::ios::trunc) << text; }
  // The modification time may not have moved on a coarse clock; the size and inode have not.
  struct timespec later[2] = {{0, UTIME_OMIT}, {0, 0}};
  ::clock_gettime(CLOCK_REALTIME, &later[1]);
  later[1].tv_sec += 5;
  ::utimensat(AT_FDCWD, uc::config_path().c_str(), later, 0);
  EXPECT_EQ(reply_field("primary_language"), "ja");
  EXPECT_EQ(uc::load().primary_language, "ja");
  // Removed: the defaults, in both forms.
  std::filesystem::remove(uc::config_path());
  EXPECT_EQ(reply_field("primary_language"), types::UserConfig::default_().primary_language);
  EXPECT_EQ(uc::load().primary_language, types::UserConfig::default_().primary_language);
}

// The reads of one turn of the main thread look at the watch once: an edit made after the turn
// began may go unseen until it ends, but every turn sees what was edited before it began, and a
// save of this process at once.
TEST_F(Home, ReadsInATurnLookOnceAndEveryTurnSeesTheEditsMadeBeforeIt) {
  ASSERT_TRUE(uc::update_name("n0"));
  auto edit_elsewhere = [](const std::string& name) {
    types::UserConfig c = uc::load();
    c.name = name;
    ASSERT_TRUE(fs::atomic_write(uc::config_path(), types::serialize_user_config_pretty(c)));
  };
  for (int i = 1; i <= 20; ++i) {
    const std::string before = "n" + std::to_string(i - 1), now = "n" + std::to_string(i);
    {
      const runtime::turn::Scope turn(runtime::turn::Clock::now());
      EXPECT_EQ(uc::load().name, before);
      edit_elsewhere(now);
      EXPECT_EQ(uc::load().name, before) << "looked again within the turn";
      EXPECT_NE(uc::load_reply_json().find("\"" + before + "\""), std::string::npos);
    }
    const runtime::turn::Scope next(runtime::turn::Clock::now());
    EXPECT_EQ(uc::load().name, now);
    EXPECT_NE(uc::load_reply_json().find("\"" + now + "\""), std::string::npos);
    ASSERT_TRUE(uc::update_name(now + "-saved"));
    EXPECT_EQ(uc::load().name, now + "-saved") << "a save here is seen in the same turn";
    ASSERT_TRUE(uc::update_name(now));
  }
  EXPECT_EQ(uc::load().name, "n20");  // outside a turn every read looks
}

// A hand edit that breaks the JSON while the process holds good settings: they stay in use, the
// broken file is kept aside at the next save, which writes them back with its own change.
// Edits the kept copy must not miss: one of the same size that puts the modification time back,
// and one made through a hard link in another folder.
TEST_F(Home, EditsThatKeepSizeAndTimeOrGoThroughAnotherLinkAreSeen) {
  types::UserConfig first;
  first.name = "aaaa";
  const std::string text = types::serialize_user_config_pretty(first);
  write_user_json(text);
  EXPECT_EQ(uc::load().name, "aaaa");
  // Written in place, same size, under the name the user wants.
  auto edit = [&](const std::filesystem::path& file, const std::string& name) {
    std::string changed = text;
    changed.replace(changed.find("\"aaaa\""), 6, "\"" + name + "\"");
    std::ofstream(file, std::ios::in | std::ios::out) << changed;
  };
  const auto when = std::filesystem::last_write_time(uc::config_path());
  for (const char* name : {"bbbb", "cccc", "dddd"}) {
    edit(uc::config_path(), name);
    std::filesystem::last_write_time(uc::config_path(), when);
    EXPECT_EQ(uc::load().name, name);
  }
  const auto other = home / "elsewhere";
  std::filesystem::create_directories(other);
  std::filesystem::create_hard_link(uc::config_path(), other / "user.json");
  EXPECT_EQ(uc::load().name, "dddd");
  for (const char* name : {"eeee", "ffff"}) {
    edit(other / "user.json", name);
    EXPECT_EQ(uc::load().name, name);
  }
}

TEST_F(Home, HandEditIntoInvalidJsonLosesNothing) {
  ASSERT_TRUE(uc::update_name("Kept"));
  EXPECT_EQ(uc::load().name, "Kept");
  write_user_json(R"({"name": "Kept", oops)");
  logging::CaptureSink logs;
  EXPECT_EQ(uc::load().name, "Kept");
  EXPECT_TRUE(logs.contains("user.json failed to parse; falling back to defaults"));
  ASSERT_TRUE(uc::update_calendar_enabled(true));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(uc::config_dir()))
    if (e.path().filename().string().starts_with("user.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(*fs::read_file(e.path()), R"({"name": "Kept", oops)");
    }
  EXPECT_EQ(kept, 1);
  uc::reset_cache_for_testing();
  EXPECT_EQ(uc::load().name, "Kept");
  EXPECT_TRUE(uc::load().calendar_enabled);
}

// A value the app fills in by itself never rewrites a file that does not parse (one bad value of a
// hand edit); only a change the user asks for sets that file aside, as before.
TEST_F(Home, AFillInNeverRewritesAFileThatDoesNotParse) {
  const std::string bad = R"({"name": "Hand", "calendar_enabled": "yes"})";
  write_user_json(bad);
  auto filled = uc::fill_in([](types::UserConfig& c) {
    c.account_platform_suffix = "abcd1234";
    return true;
  });
  EXPECT_FALSE(filled);
  EXPECT_EQ(*fs::read_file(uc::config_path()), bad);
  for (const auto& e : std::filesystem::directory_iterator(uc::config_dir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("user.json.corrupt-")) << e.path();
  (void)uc::load_reply_json();
  EXPECT_EQ(*fs::read_file(uc::config_path()), bad);
  ASSERT_TRUE(uc::update_name("Asked"));
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(uc::config_dir()))
    if (e.path().filename().string().starts_with("user.json.corrupt-")) {
      ++kept;
      EXPECT_EQ(*fs::read_file(e.path()), bad);
    }
  EXPECT_EQ(kept, 1);
}

// The lock file: a live holder is waited for a bounded time, then the save fails and says who
// holds it, as the kernel has it (a pid written into the file proves nothing); a holder that died
// leaves nothing to wait for.
TEST_F(Home, LockOfALiveHolderTimesOutADeadOnesIsTakenOver) {
  ASSERT_TRUE(uc::save(uc::load()));
  const auto lock_path = uc::config_dir() / "user.json.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    (void)!::ftruncate(fd, 0);
    (void)!::pwrite(fd, "1\n", 2, 0);  // not who holds it
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  char x;
  ASSERT_EQ(::read(ready[0], &x, 1), 1);
  uc::set_lock_wait_for_testing(std::chrono::milliseconds(300));
  auto blocked = uc::update_name("while held");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("the settings are in use by another process"), std::string::npos) << blocked.error();
  EXPECT_NE(blocked.error().find(fmt::format("held by process {} (", holder)), std::string::npos) << blocked.error();
  EXPECT_EQ(uc::load().name, "");
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  uc::set_lock_wait_for_testing(std::chrono::milliseconds(-1));
  ASSERT_TRUE(uc::update_name("after"));
  EXPECT_EQ(uc::load().name, "after");
}

TEST_F(Home, InstallIdIsAVersion4Uuid) {
  auto c = uc::regenerate_analytics_install_id();
  ASSERT_TRUE(c);
  const std::string& id = *c->analytics_install_id;
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_EQ(id.find_first_of("ABCDEF"), std::string::npos);
}

TEST_F(Home, Roots) {
  EXPECT_EQ(storage::meetings::user_data_root(), home / "Tovrin");
  EXPECT_EQ(storage::meetings::meeting_root(), home / "Tovrin" / "meetings");
  std::filesystem::create_directories(home / "Quorvane" / "meetings");
  EXPECT_EQ(storage::meetings::user_data_root(), home / "Quorvane");
  std::filesystem::create_directories(home / "Tovrin" / "meetings");
  EXPECT_EQ(storage::meetings::user_data_root(), home / "Tovrin");
  std::filesystem::remove_all(home / "Tovrin");
  std::filesystem::rename(home / "Quorvane", home / "elsewhere");
  std::filesystem::create_directory_symlink(home / "elsewhere", home / "Quorvane");
  EXPECT_EQ(storage::meetings::user_data_root(), home / "Tovrin");  // a link is never chosen

  ASSERT_TRUE(uc::update_meeting_root(""));
  EXPECT_EQ(storage::meetings::meeting_root(), home / "Tovrin" / "meetings");
  ASSERT_TRUE(uc::update_meeting_root((home / "lib").string()));
  EXPECT_EQ(storage::meetings::meeting_root(), home / "lib");
  ::setenv("QUORVANE_MEETING_ROOT", (home / "env").c_str(), 1);
  EXPECT_EQ(storage::meetings::meeting_root(), home / "env");
  ::setenv("QUORVANE_MEETING_ROOT", "", 1);
  EXPECT_EQ(storage::meetings::meeting_root(), std::filesystem::path());
  ::unsetenv("QUORVANE_MEETING_ROOT");

  ::setenv("QUORVANE_USER_HOME", "/tmp/x", 1);
  EXPECT_EQ(uc::config_dir(), std::filesystem::path("/tmp/x/Library/Application Support/Quorvane"));
  EXPECT_EQ(storage::whispers::whisper_root(), home / "Quorvane" / "whispers");
  ::unsetenv("QUORVANE_USER_HOME");
}

TEST(Iso8601, ProlepticGregorianUtc) {
  EXPECT_EQ(storage::meetings::iso8601_from_unix(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(storage::meetings::iso8601_from_unix(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(storage::meetings::iso8601_from_unix(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(storage::meetings::iso8601_now().size(), 20u);
}

TEST_F(Home, ReadTextFile) {
  EXPECT_EQ(storage::meetings::read_text_file(home).error(), "not found: " + home.string());
  std::ofstream(home / "bad") << "\xff";
  EXPECT_EQ(storage::meetings::read_text_file(home / "bad").error().rfind("read " + (home / "bad").string() + ": ", 0), 0u);
  std::ofstream(home / "ok") << "h\xc3\xa9";
  EXPECT_EQ(*storage::meetings::read_text_file(home / "ok"), "h\xc3\xa9");
}

}  // namespace
