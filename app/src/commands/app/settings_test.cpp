/*
 * Tests the settings commands, the meeting folder, the engine download lists and the readers of
 * the settings and hardware records. Tests that touch user.json use a fixture that points HOME at
 * a fresh temporary folder and drops the cached settings before and after, so no test sees
 * another's values. The reader tests need no folder, as they work on JSON text alone.
 */
#include <gtest/gtest.h>

#include "pipeline/daemon_supervisor.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "commands/models/engine_components.h"
#include "commands/app/hardware.h"
#include "commands/app/hardware_internal.h"
#include "commands/library/meetings.h"
#include "commands/app/settings.h"
#include "commands/app/user_config_arg.h"
#include "json/record.h"
#include "storage/user_config.h"

namespace {

namespace uc = storage::user_config;

// The cache and the hook are process-wide and outlive a test, so a new HOME is not enough by
// itself: both have to be reset too.
class Home : public ::testing::Test {
 protected:
  std::filesystem::path home;
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters in place, so it needs a writable
    // string.
    std::string t = (std::filesystem::temp_directory_path() / "cmd_test.XXXXXX").string();
    home = ::mkdtemp(t.data());
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    uc::reset_cache_for_testing();
  }
  void TearDown() override {
    uc::reset_cache_for_testing();
    // The hook installed by a test captures a local counter by reference, which is gone by now;
    // left in place, a later save could call it.
    commands::set_retarget_hook(nullptr);
    std::filesystem::remove_all(home);
  }
};

TEST_F(Home, GetAndSetUserConfigRetargetOnLanguageChangeOnly) {
  int retargets = 0;
  commands::set_retarget_hook([&] { ++retargets; });
  auto cfg = ipc::command_arg_user_config(*json::parse(
      R"({"config":{"name":"n","gender":"male","job":"j","primary_language":"en","ui_theme":"light",
      "personalized_summaries":true,"ask_before_each_send":false,"first_run_completed":true,"active_corpus":"demo"}})"));
  ASSERT_TRUE(cfg) << cfg.error();
  ASSERT_TRUE(commands::set_user_config(*cfg));
  // The folder starts without settings and this save brings no retarget, so "en" and the unset
  // engine equal the defaults.
  EXPECT_EQ(retargets, 0);
  auto got = json::parse(commands::get_user_config().text);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->find("name")->as_string(), "n");
  // The payload said "demo", yet the stored record answers "real": the value sent for this field
  // is not kept.
  EXPECT_EQ(got->find("active_corpus")->as_string(), "real");
  cfg->primary_language = "de";
  ASSERT_TRUE(commands::set_user_config(*cfg));
  // Only the language differs from the last save, "en" to "de", which makes one call.
  EXPECT_EQ(retargets, 1);
  cfg->cjk_asr_engine = types::CjkAsrEngine::sensevoice;
  ASSERT_TRUE(commands::set_user_config(*cfg));
  // The language stays "de" and only the engine changes, so the engine alone is enough for a
  // second call, even with a language that is not CJK.
  EXPECT_EQ(retargets, 2);
}

TEST_F(Home, SetMeetingRoot) {
  std::filesystem::create_directories(home / "lib");
  // Blanks around the path are trimmed before it is checked and stored, so the next line expects
  // the bare folder.
  ASSERT_TRUE(commands::meetings::set_meeting_root("  " + (home / "lib").string() + " \t"));
  EXPECT_EQ(*uc::load().meeting_root, (home / "lib").string());
  EXPECT_EQ(commands::meetings::set_meeting_root("   ").error(), "meeting_root path must be non-empty");
  std::ofstream(home / "file") << "x";
  EXPECT_EQ(commands::meetings::set_meeting_root((home / "file").string()).error(),
            "Path is not a directory: " + (home / "file").string());
  EXPECT_EQ(commands::meetings::set_meeting_root((home / "nope").string()).error(),
            "Path does not exist: " + (home / "nope").string());
  // A NUL would make the folder checked another than the one stored: refused, nothing stored.
  const std::string cut = (home / "lib").string() + std::string(1, '\0') + "/../elsewhere";
  // Calls that take C strings stop at the NUL and would see only the existing "lib" folder. The
  // error has to carry the full string, NUL included.
  EXPECT_EQ(commands::meetings::set_meeting_root(cut).error(), "Path does not exist: " + cut);
  // Four refused paths later, the root is still the one from the first call.
  EXPECT_EQ(*uc::load().meeting_root, (home / "lib").string());
  // The settings file is the user's alone, in a folder that is too.
  struct stat st {};
  ASSERT_EQ(::stat(uc::config_path().c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(uc::config_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Home, EngineComponentLists) {
  namespace ec = commands::engine_components;
  // The full list in its fixed order: three required components, then the background one, which
  // the shorter queue leaves out.
  EXPECT_EQ(json::to_text(ec::engine_max_queue_components()),
            R"([{"id":"lid","tier":"required","size_bytes":147951465},)"
            R"({"id":"dunvale-turbo","tier":"required","size_bytes":1924942235},)"
            R"({"id":"tvrn4b","tier":"required","size_bytes":2708803904},)"
            R"({"id":"ja-asr","tier":"background","size_bytes":574041195}])");
  types::UserConfig cfg;
  // With default settings the Japanese speech component is not queued, which leaves three of the
  // four.
  EXPECT_EQ(ec::engine_queue_components(cfg).size(), 3u);
  // Case and surrounding blanks don't matter: " JA " and "ZH-HANT" each add the fourth component.
  for (const char* lang : {" JA ", "zh", "zh-Hans", "ZH-HANT"}) {
    cfg.primary_language = lang;
    EXPECT_EQ(ec::engine_queue_components(cfg).size(), 4u) << lang;
  }
  cfg.primary_language = "en";
  cfg.secondary_language = "ja";
  // A secondary language is enough to add the component, and it comes last, after the required
  // ones.
  EXPECT_EQ(ec::engine_queue_components(cfg).back().id, types::DownloadComponentId::ja_asr);
  // Codes are matched whole and not by their beginning: "zh-tw" is refused although "zh" and
  // "zh-Hant" are accepted.
  for (const char* lang : {"", "jp", "zh-tw", "en"}) EXPECT_FALSE(daemon_supervisor::is_cjk_language(lang)) << lang;
}

TEST(CommandArg, UserConfigArgumentErrors) {
  EXPECT_EQ(ipc::command_arg_user_config(*json::parse("{}")).error(), "command set_user_config missing required key config");
  EXPECT_EQ(ipc::command_arg_user_config(*json::parse(R"({"config":{}})")).error(),
            "invalid args `config` for command `set_user_config`: missing field `name`");
  // In array form the fields go by position. Ten elements are too few, while the same array with
  // one more null is accepted below, so the fields after the eleventh may be left out although the
  // message speaks of 40.
  EXPECT_EQ(ipc::command_arg_user_config(*json::parse(R"({"config":["n","male","j","en",null,"fr","light",true,false,true]})")).error(),
            "invalid args `config` for command `set_user_config`: invalid length 10, expected struct UserConfig with 40 elements");
  auto ok = ipc::command_arg_user_config(*json::parse(R"({"config":["n","male","j","en",null,"fr","light",true,false,true,null]})"));
  ASSERT_TRUE(ok);
  // "fr" is the sixth element, which shows that the null before it still takes up a position.
  EXPECT_EQ(ok->ui_language, "fr");
}


TEST(HardwareSpecsRecord, ReadsAndWrites) {
  using commands::hardware::parse_hardware_specs;
  auto r = parse_hardware_specs(R"({"chip":"Apple M3","memory_gb":16,"macos_version":"26.1","meets_min_spec":true})");
  ASSERT_TRUE(r);
  // The input leaves out the reason and both disk sizes: they read as empty and 0, and the writer
  // still puts out all seven keys.
  EXPECT_FALSE(r->min_spec_reason);
  EXPECT_EQ(r->free_disk_bytes, 0u);
  EXPECT_EQ(commands::hardware::write_hardware_specs(*r),
            R"({"chip":"Apple M3","memory_gb":16,"macos_version":"26.1","meets_min_spec":true,"min_spec_reason":null,"free_disk_bytes":0,"total_disk_bytes":0})");
  EXPECT_EQ(*parse_hardware_specs(commands::hardware::write_hardware_specs(*r)), *r);
  // Columns count from 1 and point to where reading stopped. A missing field is reported at the
  // closing brace, such as column 35 of the second text, which lacks two fields and names the
  // first. 4294967296 is one more than a u32 can hold, and its last digit is at column 34. The
  // eight-element array fails at column 29, on the element after the seventh.
  struct Case { const char* text; const char* error; } cases[] = {
      {R"({"chip":"c","macos_version":"v","meets_min_spec":true})", "missing field `memory_gb` at line 1 column 54"},
      {R"({"memory_gb":1,"macos_version":"v"})", "missing field `chip` at line 1 column 35"},
      {R"({"chip":"c","memory_gb":4294967296,"macos_version":"v","meets_min_spec":true})", "invalid value: integer `4294967296`, expected u32 at line 1 column 34"},
      {R"({"chip":"c","memory_gb":1.5,"macos_version":"v","meets_min_spec":true})", "invalid type: floating point `1.5`, expected u32 at line 1 column 27"},
      {R"({"chip":"c","memory_gb":1,"macos_version":"v","meets_min_spec":"yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 68"},
      {R"(["c",8,"v",false])", "invalid length 4, expected struct HardwareSpecs with 7 elements at line 1 column 17"},
      {R"(["c",8,"v",false,"slow",1,2,3])", "trailing characters at line 1 column 29"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hardware_specs(c.text).error().text(), c.error) << c.text;
  // Five elements are the fewest accepted here: the four-element array above fails, and the two
  // disk sizes left off become 0.
  auto five = parse_hardware_specs(R"(["c",8,"v",false,"too old"])");
  ASSERT_TRUE(five);
  EXPECT_EQ(*five->min_spec_reason, "too old");
  EXPECT_EQ(five->total_disk_bytes, 0u);
}

}  // namespace
