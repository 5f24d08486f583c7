// The meeting-store commands driven the way the front end calls them: by name, with JSON
// arguments, through the dispatcher, on real files in a temporary library.
#include "commands/library/backup.h"

#include <gtest/gtest.h>

#include <set>

#include "fs/hostile.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "fs/test_files.h"
#include "ipc/command_table.h"
#include "json/reader.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "testing/shell/test_app.h"
#include "storage/dictionary.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;

using fs::testing::put;

// Writes a minimal processed meeting. The audio is exactly 9 bytes, the figure the size estimate
// is checked against.
void meeting(const fsys::path& root, const std::string& id, const std::string& date) {
  put(root / id / "meta.md", "---\nmeeting_id: " + id + "\ntitle: T " + id + "\ndate: '" + date +
                                 "'\nstart_time: '09:30'\nduration_seconds: 5\nduration_human: 1m\nspeakers: []\n"
                                 "clusters: []\nstatus: processed\nsource: tovrin_k7\n---\n");
  put(root / id / "audio.mp3", "ID3 bytes");
}

// Builds a real app over a fresh temporary library for each test and sends commands to it by name.
// The environment variables point the home, data and meeting folders into that directory, so they
// must be set before the app is created.
class StoreCommands : public ::testing::Test {
 protected:
  fsys::path base, data, root;
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "store_commands.XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a mutable string.
    base = ::mkdtemp(t.data());
    data = base / "data";
    root = data / "meetings";
    fsys::create_directories(root);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_USER_HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_DATA_ROOT", data.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    // Drops whatever an earlier test in this process left in the caches, after the new paths are
    // set and before the app can read them.
    storage::user_config::reset_cache_for_testing();
    storage::dictionary::reset_cache_for_testing();
    // The app gets only a pointer to the pool, so the pool has to outlive it.
    auto created = shell::App::create([&] { shell::AppOptions o; o.commands = ipc::command_table(); o.async_pool = &pool; return o; }());
    ASSERT_TRUE(created.has_value()) << created.error();
    app = std::move(*created);
  }
  void TearDown() override {
    // The app goes first because it uses the pool; the files are deleted last, when neither can
    // still touch them.
    app.reset();
    pool.shutdown();
    ::unsetenv("QUORVANE_DATA_ROOT");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::unsetenv("QUORVANE_USER_HOME");
    storage::dictionary::reset_cache_for_testing();
    fsys::remove_all(base);
  }
  shell::Reply call(const std::string& name, const std::string& payload = "{}") {
    return shell::invoke(app->handle(), name, payload);
  }
  // For calls that must succeed. The parsed value is returned by copy and does not depend on the
  // reply, which ends here.
  json::Value ok(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return *json::parse(r.json);
  }
  // For calls that must fail: the body of an error reply is a single JSON string, returned here
  // without its quotes.
  std::string error(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    EXPECT_FALSE(r.ok) << name << ": " << r.json;
    return json::parse(r.json)->as_string();
  }

  // Declared before the app, so it is destroyed after it even when SetUp stops early.
  runtime::WorkerPool pool{2, "store-commands", 8};
  std::unique_ptr<shell::App> app;
};

TEST_F(StoreCommands, DictionaryCommands) {
  EXPECT_EQ(call("list_dictionary").json, "[]");
  // The spaces around "teh" must be gone in the listing that follows.
  auto added = ok("add_dictionary_entry", R"({"from":" teh ","to":"the"})");
  const std::string id = added.find("id")->as_string();
  EXPECT_EQ(call("list_dictionary").json, R"([{"id":")" + id + R"(","from":"teh","to":"the","enabled":true}])");
  // Commands without a result answer with the JSON text null.
  EXPECT_EQ(call("set_dictionary_entry_enabled", R"({"id":")" + id + R"(","enabled":false})").json, "null");
  EXPECT_EQ(call("update_dictionary_entry", R"({"id":")" + id + R"(","from":"hte","to":"the"})").json, "null");
  // The update replaced the words but left the entry disabled.
  EXPECT_EQ(call("list_dictionary").json, R"([{"id":")" + id + R"(","from":"hte","to":"the","enabled":false}])");
  EXPECT_EQ(error("add_dictionary_entry", R"({"from":"","to":"x"})"), "`from` must be non-empty");
  EXPECT_EQ(error("delete_dictionary_entry", R"({"id":"dict-1"})"), "dictionary entry not found: dict-1");
  EXPECT_EQ(call("delete_dictionary_entry", R"({"id":")" + id + R"("})").json, "null");
  EXPECT_EQ(call("list_dictionary").json, "[]");
}

TEST_F(StoreCommands, BackupCommands) {
  meeting(root, "m1", "2025-01-02");
  auto est = ok("estimate_backup_size");
  // The 9 bytes of the one audio file written above.
  EXPECT_EQ(est.find("audio_bytes")->as_uint(), 9u);
  EXPECT_EQ(est.find("meeting_count")->as_uint(), 1u);

  // Absent and null mean audio included; false leaves it out.
  for (const auto& [payload, audio] : std::vector<std::pair<std::string, bool>>{
           {"{}", true}, {R"({"includeAudio":null})", true}, {R"({"includeAudio":false})", false}}) {
    // Clears the archive of the round before, so each payload is judged on a new one.
    fsys::remove_all(data / "backups");
    auto made = ok("create_backup", payload);
    EXPECT_EQ(made.find("audio_files_included")->as_bool(), audio) << payload;
    EXPECT_EQ(made.find("meeting_count")->as_uint(), 1u);
  }
  auto made = call("create_backup", R"({"includeAudio":true})");
  ASSERT_TRUE(made.ok) << made.json;
  // The nine characters are the opening of the reply, which shows that the path is its first
  // field.
  EXPECT_EQ(made.json.substr(0, 9), R"({"path":")");
  const std::string zip = (*json::parse(made.json)).find("path")->as_string();

  auto summary = ok("parse_backup_manifest", R"({"zipPath":")" + zip + R"("})");
  EXPECT_EQ(summary.find("meeting_titles")->as_array().at(0).as_string(), "T m1");
  // The two commands word a missing file differently, and neither puts its "failed" prefix before
  // it.
  EXPECT_EQ(error("parse_backup_manifest", R"({"zipPath":"/nonexistent/x.zip"})"), "file not found: /nonexistent/x.zip");
  EXPECT_EQ(error("restore_backup", R"({"zipPath":"/nonexistent/x.zip"})"), "backup file not found: /nonexistent/x.zip");
  // This file exists and so passes the lookup; the error then comes from the store and does carry
  // the command's prefix.
  put(base / "bad.zip", "junk");
  EXPECT_TRUE(error("restore_backup", R"({"zipPath":")" + (base / "bad.zip").string() + R"("})")
                  .starts_with("restore_backup failed: not a valid ZIP: "));

  // With the meeting gone from disk, finding it again proves that the restore wrote it. The audio
  // returns too, since this archive was made with audio included.
  fsys::remove_all(root / "m1");
  auto restored = ok("restore_backup", R"({"zipPath":")" + zip + R"("})");
  EXPECT_EQ(restored.find("restored_meeting_count")->as_uint(), 1u);
  EXPECT_TRUE(restored.find("app_restart_required")->as_bool());
  EXPECT_TRUE(fsys::exists(root / "m1" / "audio.mp3"));
}

// The commands that take a path or an id, against the shared hostile inputs: each a clear error,
// nothing outside read into the app, written or removed.
TEST_F(StoreCommands, HostilePathsAndIdsGetClearErrors) {
  meeting(root, "m1", "2020-01-02");
  auto made = call("create_backup", "{}");
  ASSERT_TRUE(made.ok) << made.json;
  const std::string zip = json::parse(made.json)->find("path")->as_string();
  const fsys::path outside = base / "outside";
  auto arg = [](std::string_view key, const std::string& v) {
    json::Value o = json::Value::object();
    o.set(key, v);
    return json::write(o);
  };
  // A NUL would have the checks judge one file and the reader open another (the real backup).
  const std::string cut = zip + std::string(1, '\0') + ".other.zip";
  EXPECT_EQ(error("parse_backup_manifest", arg("zipPath", cut)), "parse_backup_manifest failed: path contains a NUL byte");
  EXPECT_EQ(error("restore_backup", arg("zipPath", cut)), "restore_backup failed: path contains a NUL byte");
  // The part before the NUL is an existing folder, yet the whole text must be refused. rfind with
  // position 0 tests only the start of the message.
  EXPECT_EQ(error("set_meeting_root", arg("path", root.string() + std::string(1, '\0') + "x")).rfind("Path does not exist: ", 0), 0u);
  // `c.what` names the case in a failure message, as the paths themselves can be hard to read.
  for (const auto& c : fs::hostile::paths_out_of(base / "in", outside)) {
    EXPECT_FALSE(call("parse_backup_manifest", arg("zipPath", c.text)).ok) << c.what;
    EXPECT_FALSE(call("restore_backup", arg("zipPath", c.text)).ok) << c.what;
  }
  for (const auto& c : fs::hostile::names()) EXPECT_FALSE(call("archive_meeting", arg("id", c.text)).ok) << c.what;
  // A link inside the meeting root that leads out of it: archiving must refuse it rather than
  // delete what it points to.
  fsys::create_directory_symlink(outside, root / "link-out");
  EXPECT_EQ(error("archive_meeting", R"({"id":"link-out"})"),
            "archive_meeting(link-out): meetings/link-out is a symbolic link: refusing to archive and delete it");
  std::set<std::string> left;
  for (const auto& e : fsys::directory_iterator(outside)) left.insert(e.path().filename().string());
  // The whole set is compared, so a deleted file and an added one both fail the test.
  EXPECT_EQ(left, std::set<std::string>{"secret.txt"});
  EXPECT_TRUE(fsys::exists(root / "m1" / "meta.md"));
}

TEST_F(StoreCommands, TierAndArchiveCommands) {
  // With no meetings the reply is an empty list and zero bytes, not an error.
  EXPECT_EQ(call("archive_eligible").json, R"({"meeting_ids":[],"estimated_bytes":0})");
  // One date lies far in the past and one far in the future, so which meeting counts as cold does
  // not depend on the day the test runs.
  meeting(root, "old", "2020-01-05");
  meeting(root, "new", "2999-01-05");
  // A folder without meta.md must not be counted as a meeting.
  put(root / "no-meta" / "x.txt", "not a meeting");
  auto eligible = ok("archive_eligible");
  ASSERT_EQ(eligible.find("meeting_ids")->as_array().size(), 1u);
  EXPECT_EQ(eligible.find("meeting_ids")->as_array()[0].as_string(), "old");
  EXPECT_GT(eligible.find("estimated_bytes")->as_uint(), 0u);
  EXPECT_EQ(ok("list_tiers").find("cold_count")->as_uint(), 1u);

  // An empty id has its own message; an unknown one is named in brackets after the command.
  EXPECT_EQ(error("archive_meeting", R"({"id":""})"), "archive_meeting: id must not be empty");
  EXPECT_EQ(error("archive_meeting", R"({"id":"gone"})"), "archive_meeting(gone): meetings/gone not found");
  auto archived = ok("archive_meeting", R"({"id":"old"})");
  // The archive takes its name from the meeting's year and month: 2020-01-05 goes into
  // 2020-01.zip.
  EXPECT_EQ(archived.find("archive_path")->as_string(), (data / "archive" / "2020-01.zip").string());
  EXPECT_FALSE(archived.find("already_archived")->as_bool());
  // The archived meeting must move from the cold count to the archived count and not appear in
  // both.
  auto tiers = ok("list_tiers");
  EXPECT_EQ(tiers.find("archived_count")->as_uint(), 1u);
  EXPECT_EQ(tiers.find("cold_count")->as_uint(), 0u);

  EXPECT_EQ(error("prune_archives_older_than", R"({"months":6})"), "prune_archives_older_than: not yet implemented");
  EXPECT_FALSE(call("prune_archives_older_than", R"({"months":-1})").ok);
  EXPECT_TRUE(fsys::exists(data / "archive" / "2020-01.zip"));
}

}  // namespace
