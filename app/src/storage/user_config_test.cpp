#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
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
  EXPECT_TRUE(logs.contains("user.json failed to parse; falling back to defaults"));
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
