/*
 * Runs the folder migration against a throwaway home directory and checks what it leaves on disk,
 * in the stored configuration and in the log. The fixture points HOME at a fresh temporary folder
 * and clears the override variables, so a test starts with neither data folder present. A test
 * then creates folders, stores a meetings root, runs the migration and reads the root back through
 * a dropped cache, which makes the assertion depend on what was saved.
 */
#include "migrations/tovrin_root_migration.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;

class TovrinRoot : public ::testing::Test {
 protected:
  fsys::path home;
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "tovrin_root.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::unsetenv("QUORVANE_DATA_ROOT");
    // Dropped after HOME has changed, so that nothing cached under an earlier home carries over.
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    storage::user_config::reset_cache_for_testing();
    fsys::remove_all(home);
  }
  void configure_root(const std::string& root) {
    auto c = storage::user_config::load();
    c.meeting_root = root;
    ASSERT_TRUE(storage::user_config::save(c));
  }
  // An unset root reads as an empty string.
  std::string configured_root() {
    storage::user_config::reset_cache_for_testing();
    return storage::user_config::load().meeting_root.value_or("");
  }
};

TEST_F(TovrinRoot, MovesTheLegacyFolderLeavesALinkAndRewritesTheRootOnce) {
  fsys::create_directories(home / "Quorvane" / "meetings" / "m1");
  std::ofstream(home / "Quorvane" / "meetings" / "m1" / "meta.md") << "x";
  configure_root((home / "Quorvane" / "meetings").string());
  {
    logging::CaptureSink logs;
    tovrin_root_migration::run_tovrin_root_migration();
    const auto events = logs.events();
    // An assertion that stops the test, because the lines below index the first two events.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].message, "REQ-691: data folder renamed");
    EXPECT_EQ(events[1].message, "REQ-691: rewrote configured meeting_root onto the new prefix");
  }
  EXPECT_TRUE(fsys::is_regular_file(home / "Tovrin" / "meetings" / "m1" / "meta.md"));
  EXPECT_TRUE(fsys::is_symlink(home / "Quorvane"));
  EXPECT_EQ(fsys::read_symlink(home / "Quorvane"), home / "Tovrin");
  EXPECT_EQ(configured_root(), (home / "Tovrin" / "meetings").string());

  // The old name is now a link and the stored root already lies below Tovrin, so the second run
  // returns before any write or log call.
  logging::CaptureSink quiet;
  tovrin_root_migration::run_tovrin_root_migration();
  EXPECT_TRUE(quiet.events().empty());
}

TEST_F(TovrinRoot, LeavesThingsAloneWhenBothExistOrAnOverrideIsSetOrTheRootIsElsewhere) {
  fsys::create_directories(home / "Quorvane" / "meetings");
  fsys::create_directories(home / "Tovrin");
  configure_root((home / "Quorvane" / "meetings").string());
  {
    logging::CaptureSink logs;
    tovrin_root_migration::run_tovrin_root_migration();
    EXPECT_TRUE(logs.contains("REQ-691: both data folders exist; leaving them untouched"));
  }
  EXPECT_FALSE(fsys::is_symlink(home / "Quorvane"));
  EXPECT_EQ(configured_root(), (home / "Quorvane" / "meetings").string());

  // The memory the app keeps under the legacy name beside a current data folder is no second
  // library: nothing moves and nothing warns.
  fsys::remove_all(home / "Quorvane" / "meetings");
  fsys::create_directories(home / "Quorvane" / "memory");
  {
    logging::CaptureSink logs;
    tovrin_root_migration::run_tovrin_root_migration();
    EXPECT_FALSE(logs.contains("REQ-691: both data folders exist; leaving them untouched"));
  }
  EXPECT_TRUE(fsys::is_directory(home / "Quorvane" / "memory"));
  fsys::create_directories(home / "Quorvane" / "meetings");

  // With Tovrin gone a rename would be possible again. The variable is set but empty, which still
  // counts as an override because getenv returns a non-null pointer.
  fsys::remove_all(home / "Tovrin");
  ::setenv("QUORVANE_DATA_ROOT", "", 1);
  tovrin_root_migration::run_tovrin_root_migration();
  EXPECT_FALSE(fsys::exists(home / "Tovrin"));
  ::unsetenv("QUORVANE_DATA_ROOT");

  // QuorvaneOld shares its first letters with Quorvane but is a different path component, so the
  // folder moves while the root stays.
  configure_root((home / "QuorvaneOld" / "meetings").string());
  tovrin_root_migration::run_tovrin_root_migration();
  EXPECT_TRUE(fsys::is_symlink(home / "Quorvane"));
  EXPECT_EQ(configured_root(), (home / "QuorvaneOld" / "meetings").string());
}

}  // namespace
