/*
 * Exercises the cold-tier functions end to end on real meeting folders, access logs and zip
 * archives. The fixture builds a temporary data root and points the environment at it, so each
 * test starts from an empty library. The tests write meetings, archive them or warm them up, and
 * then compare folder trees and archive bytes with snapshots taken beforehand. The programs unzip
 * and python3 act as independent readers and builders of archives, so both must be installed for
 * the tests that call them.
 */
#include "storage/cold_tier.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "fs/test_files.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "storage/user_config.h"

namespace {

namespace ct = storage::cold_tier;
namespace fsys = std::filesystem;
using std::chrono::system_clock;

using fs::testing::put;
using fs::testing::slurp;
// Keys are paths relative to the root, so two trees compare equal wherever they stand. Only
// regular files count: empty folders and broken links leave no trace, and the iterator does not
// descend into linked folders.
std::map<std::string, std::string> tree_of(const fsys::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fsys::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// Steps back in whole 24-hour days and keeps only the UTC date. With now at 2025-06-10 15:00 and
// 100 days the result is 2025-03-02, whose midnight lies 100 days and 15 hours back, so the age is
// never below the number asked for.
std::string date_days_ago(system_clock::time_point now, int days) {
  const std::time_t t = system_clock::to_time_t(now - std::chrono::hours(24 * days));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Gives each test its own library through environment variables, which belong to the whole
// process, so these tests cannot run side by side in threads of one process.
class ColdTier : public ::testing::Test {
 protected:
  fsys::path base, data, root;
  void SetUp() override {
    // mkdtemp fills in the X characters in place, which is why the template is a mutable string
    // and not a path.
    std::string t = (fsys::temp_directory_path() / "cold_tier_test.XXXXXX").string();
    base = ::mkdtemp(t.data());
    data = base / "data";
    root = data / "meetings";
    fsys::create_directories(root);
    ::setenv("HOME", (base / "home").c_str(), 1);
    ::setenv("QUORVANE_DATA_ROOT", data.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
    // Comes after the variables are set, so that settings kept from an earlier test's folders are
    // not used here.
    storage::user_config::reset_cache_for_testing();
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_DATA_ROOT");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(base);
  }
  // The date goes into the front matter unchecked, which lets tests pass malformed ones. The audio
  // file is exactly 303 bytes long, a size another test counts on, and the clip contains the id so
  // that files swapped between meetings would show up in a comparison.
  void meeting(const std::string& id, const std::string& date, const std::string& title = "Talk") {
    put(root / id / "meta.md", "---\nmeeting_id: " + id + "\ntitle: " + title + "\ndate: '" + date +
                                   "'\nstart_time: '09:30'\nduration_seconds: 60\nduration_human: 1m\nspeakers: []\n"
                                   "clusters: []\nstatus: processed\nsource: tovrin_k7\n---\n");
    put(root / id / "audio.mp3", "ID3" + std::string(300, 'a'));
    put(root / id / "speakers" / "clip.wav", "RIFF-" + id);
  }
  // The arguments arrive in the script as sys.argv[1] onwards. A python3 that cannot be started
  // records a failure here, but the exit status is left for the caller to check.
  proc::Result python(const std::string& code, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run("python3", argv);
    EXPECT_TRUE(r);
    return r ? *r : proc::Result{};
  }
};

TEST_F(ColdTier, ClassificationByAgeAndLastAccess) {
  const auto now = system_clock::now();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // An empty accessed_days_ago leaves the meeting out of the log, and a negative one puts the
  // access in the future.
  struct Case {
    std::string id;
    std::string date;
    std::optional<long long> accessed_days_ago;
    ct::StorageTier want;
  };
  // The tier follows from age and last access together: 200 days old is cold, an access 10 days
  // ago lifts it to warm and one 3 days ago to hot, while one exactly 90 days ago no longer
  // counts. An impossible month is expected to rank as old, not as new. An access five days ahead
  // must count as recent, where a plain unsigned subtraction would wrap to an enormous age.
  const std::vector<Case> cases{
      {"today", date_days_ago(now, 0), {}, ct::StorageTier::hot},
      {"d100", date_days_ago(now, 100), {}, ct::StorageTier::warm},
      {"d200", date_days_ago(now, 200), {}, ct::StorageTier::cold},
      {"d200-open10", date_days_ago(now, 200), 10, ct::StorageTier::warm},
      {"d200-open3", date_days_ago(now, 200), 3, ct::StorageTier::hot},
      {"d200-open90", date_days_ago(now, 200), 90, ct::StorageTier::cold},
      {"bad-month", "2025-13-01", {}, ct::StorageTier::cold},
      {"with-time", "2025-03-04T10:00", {}, ct::StorageTier::cold},
      {"bad-month-open", "2025-13-01", 30, ct::StorageTier::warm},
      {"future-access", date_days_ago(now, 200), -5, ct::StorageTier::hot},
  };
  // The opening brace is the only character until the first entry is added, so a length above 1
  // means that a comma is due.
  std::string log = "{";
  for (const auto& c : cases) {
    meeting(c.id, c.date);
    if (c.accessed_days_ago)
      log += fmt::format("{}\"{}\":{}", log.size() > 1 ? "," : "", c.id, secs - *c.accessed_days_ago * 86400);
  }
  put(data / "access_log.json", log + "}");
  for (const auto& c : cases) {
    // Uses the same instant the dates and log values were derived from, so the 90-day case does
    // not drift while the test runs.
    auto tier = ct::classify_meeting(c.id, now);
    ASSERT_TRUE(tier) << tier.error();
    EXPECT_EQ(*tier, c.want) << c.id << " " << c.date;
  }
  EXPECT_EQ(ct::classify_meeting("missing", now).error(), "meeting directory not found: " + (root / "missing").string());

  // A log with a negative or fractional value reads as empty as a whole.
  for (std::string bad : {R"({"d200-open3":-5})", R"({"d200-open3":1.5})", "[]", "{} x"}) {
    // This meeting was hot under the valid log, so cold here shows both that the log is read again
    // on each call and that nothing of a bad one is used.
    put(data / "access_log.json", bad);
    EXPECT_TRUE(ct::read_access_log().empty()) << bad;
    EXPECT_EQ(*ct::classify_meeting("d200-open3", now), ct::StorageTier::cold) << bad;
  }
}

TEST_F(ColdTier, ExactBoundariesOfTheColdTier) {
  const auto midnight = system_clock::time_point(std::chrono::seconds(20000 * 86400LL));  // 2024-10-04
  meeting("m", "2024-10-04");
  // The age counts from midnight UTC of the meeting's date; the start_time of 09:30 in the front
  // matter plays no part.
  const auto at_age = [&](long long s) { return *ct::classify_meeting("m", midnight + std::chrono::seconds(s)); };
  // 180 days are 180 * 86400 = 15552000 seconds and 30 days are 2592000. Both limits belong to the
  // older tier, and one second less gives the younger one.
  EXPECT_EQ(at_age(15552000), ct::StorageTier::cold);
  EXPECT_EQ(at_age(15552000 - 1), ct::StorageTier::warm);
  EXPECT_EQ(at_age(2592000 - 1), ct::StorageTier::hot);
  EXPECT_EQ(at_age(2592000), ct::StorageTier::warm);
}

TEST_F(ColdTier, ArchiveWritesTheMonthArchiveReadableByOtherToolsAndDeletesTheFolder) {
  // Month and day without leading zeros are accepted, and the archive is still named 2025-03.zip.
  meeting("a", "2025-3-7", "First");
  meeting("b", "2025-03-20", "Second");
  fsys::create_symlink(base / "nowhere", root / "a" / "broken");
  // Must be taken before archiving, which deletes the folder. The broken link is not in it, so the
  // sizes and the restored tree can be compared directly.
  const auto a_files = tree_of(root / "a");
  logging::CaptureSink logs;

  auto first = ct::archive_meeting("a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->archive_path, (data / "archive" / "2025-03.zip").string());
  EXPECT_FALSE(first->already_archived);
  std::uint64_t a_bytes = 0;
  for (const auto& [name, bytes] : a_files) a_bytes += bytes.size();
  EXPECT_EQ(first->bytes_archived, a_bytes);
  EXPECT_FALSE(fsys::exists(root / "a"));
  EXPECT_TRUE(logs.contains("cold_tier: broken symlink skipped: "));
  auto second = ct::archive_meeting("b");
  ASSERT_TRUE(second) << second.error();

  const std::string zip = second->archive_path;
  auto unzip = proc::run("unzip", {"-t", zip});
  ASSERT_TRUE(unzip);
  EXPECT_TRUE(unzip->ok()) << unzip->out;
  // Meeting a's three files take positions 0 to 2, so an index above 2 shows that b was added
  // behind them, with the manifest moved to the end again. The fixed 1980 timestamp is the
  // earliest a zip entry can carry.
  auto py = python(R"(
import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert names[-1] == "_manifest.json" and names.index("meeting_b/meta.md") > 2, names
for i in sorted(z.infolist(), key=lambda i: i.filename):
    assert i.date_time == (1980, 1, 1, 0, 0, 0)
    print(i.filename, "stored" if i.compress_type == zipfile.ZIP_STORED else "deflated")
print([(m["id"], m["title"]) for m in json.loads(z.read("_manifest.json"))["archived_meetings"]])
)", {zip});
  // Audio that is already compressed is stored as it is and the rest is deflated. The manifest
  // comes first because the script sorts by name and '_' sorts before 'm'.
  EXPECT_EQ(py.out,
            "_manifest.json deflated\nmeeting_a/audio.mp3 stored\nmeeting_a/meta.md deflated\nmeeting_a/speakers/clip.wav deflated\n"
            "meeting_b/audio.mp3 stored\nmeeting_b/meta.md deflated\nmeeting_b/speakers/clip.wav deflated\n"
            "[('a', 'First'), ('b', 'Second')]\n")
      << py.err;

  // Back again, byte for byte; a second warm-up finds it live.
  auto warm = ct::warmup_meeting("a");
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ(warm->source_archive, zip);
  std::map<std::string, std::string> want = a_files;
  EXPECT_EQ(tree_of(root / "a"), want);
  auto hot = ct::warmup_meeting("a");
  ASSERT_TRUE(hot);
  EXPECT_TRUE(hot->already_hot);
  EXPECT_EQ(hot->source_archive, "");

  auto summary = ct::tier_summary();
  // The warmed-up meeting counts twice, once as archived and once as live, because the archive
  // keeps its copy.
  EXPECT_EQ(summary.archived_count, 2u);
  EXPECT_EQ(summary.cold_count + summary.warm_count + summary.hot_count, 1u);
  // A temporary file left by an interrupted rewrite must not add to the archive size.
  put(data / "archive" / "2025-03.zip.4242.tmp", "left over");
  EXPECT_EQ(ct::tier_summary().archive_bytes, fsys::file_size(zip));
}

TEST_F(ColdTier, ArchivingAWarmedUpMeetingAgainKeepsBothCopies) {
  meeting("a", "2025-03-07");
  auto first = ct::archive_meeting("a");
  ASSERT_TRUE(first) << first.error();
  const auto zip_before = slurp(first->archive_path);
  ASSERT_TRUE(ct::warmup_meeting("a"));
  // Makes the live folder larger than the archived copy, so equal byte counts below can only come
  // from the first archiving.
  put(root / "a" / "transcript.md", "written after the warm-up, a good deal longer than anything before");
  const auto live = tree_of(root / "a");
  auto again = ct::archive_meeting("a");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->already_archived);
  EXPECT_EQ(again->bytes_archived, first->bytes_archived);
  EXPECT_EQ(again->archive_path, first->archive_path);
  // Nothing moved: the edited live folder stays, the archive is byte for byte the first one.
  ASSERT_TRUE(fsys::is_directory(root / "a"));
  EXPECT_EQ(tree_of(root / "a"), live);
  EXPECT_EQ(slurp(first->archive_path), zip_before);
}

TEST_F(ColdTier, RefusalsLeaveTheFolderAndTheArchiveAlone) {
  meeting("bad-date", "March 2025");
  EXPECT_EQ(ct::archive_meeting("bad-date").error(), R"(meetings/bad-date date field "March 2025" is not YYYY-MM-DD)");
  EXPECT_EQ(ct::archive_meeting("gone").error(), "meetings/gone not found");
  EXPECT_FALSE(ct::archive_meeting("../data"));
  EXPECT_FALSE(ct::warmup_meeting("a/b"));

  // An archive whose manifest cannot be read is never rewritten.
  meeting("c", "2025-04-01");
  const fsys::path zip = data / "archive" / "2025-04.zip";
  fsys::create_directories(zip.parent_path());
  // The zip itself is well formed and only the manifest text is broken. Rewriting it would risk
  // losing the old meeting it still holds.
  ASSERT_TRUE(python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("meeting_old/meta.md", "old meeting")
    z.writestr("_manifest.json", "{broken")
)", {zip.string()}).ok());
  const std::string zip_before = slurp(zip);
  const auto live = tree_of(root / "c");
  auto refused = ct::archive_meeting("c");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("refusing to rewrite " + zip.string())) << refused.error();
  EXPECT_EQ(slurp(zip), zip_before);
  EXPECT_EQ(tree_of(root / "c"), live);
}

TEST_F(ColdTier, WarmupWritesNothingOutsideTheMeetingFolder) {
  // A missing archive folder and a folder without the meeting give different messages, so the
  // order of these two checks matters.
  EXPECT_EQ(ct::warmup_meeting("x").error(), "no archive/ directory at " + (data / "archive").string());
  fsys::create_directories(data / "archive");
  EXPECT_EQ(ct::warmup_meeting("x").error(), "meeting x not found in any archive ZIP");
  // Besides one ordinary file, the archive holds a name that climbs with "..", one that becomes
  // absolute once the meeting prefix is cut off, and a symbolic link, marked by the Unix mode in
  // the upper 16 bits of external_attr.
  ASSERT_TRUE(python(R"(
import sys, zipfile, stat
with zipfile.ZipFile(sys.argv[1], "w") as z:
    z.writestr("meeting_x/meta.md", "kept")
    z.writestr("meeting_x/../../escape.txt", "evil")
    z.writestr("meeting_x//etc/escape", "evil")
    link = zipfile.ZipInfo("meeting_x/audio.mp3")
    link.create_system = 3
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(link, "/etc/passwd")
    z.writestr("_manifest.json", '{"archived_meetings":[{"id":"x","title":"X","archived_at":"2025-01-01T00:00:00Z","bytes":4}]}')
)", {(data / "archive" / "2025-01.zip").string()}).ok());
  // The call is expected to succeed: unsuitable entries are passed over and the ordinary file is
  // still restored.
  auto warm = ct::warmup_meeting("x");
  ASSERT_TRUE(warm) << warm.error();
  EXPECT_EQ(tree_of(root / "x"), (std::map<std::string, std::string>{{"meta.md", "kept"}}));
  // Two steps up lead to the data folder from the meeting folder, but to base from the meetings
  // root, so both places are checked.
  EXPECT_FALSE(fsys::exists(base / "escape.txt"));
  EXPECT_FALSE(fsys::exists(data / "escape.txt"));
  EXPECT_FALSE(fsys::exists(root / "x" / "audio.mp3"));
}

TEST_F(ColdTier, FolderLinksAreNotFollowedAndOverlappingArchivingsKeepEveryMeeting) {
  meeting("loop", "2025-05-01");
  // Following this link would never end, since the folder contains itself.
  fsys::create_directory_symlink(root / "loop", root / "loop" / "self");
  put(base / "outside" / "secret.txt", "outside data");
  fsys::create_directory_symlink(base / "outside", root / "loop" / "out");
  const std::uint64_t size = ct::dir_size(root / "loop");
  // Just the meta file, the 303 bytes of audio and the clip count; neither link adds anything.
  EXPECT_EQ(size, slurp(root / "loop" / "meta.md").size() + 303 + std::string("RIFF-loop").size());
  auto archived = ct::archive_meeting("loop");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(archived->bytes_archived, size);
  // Deleting the live folder must remove the link and leave what it points to.
  EXPECT_EQ(slurp(base / "outside" / "secret.txt"), "outside data");

  // Many meetings of one month archived at once: the lock keeps every one listed.
  std::vector<std::string> ids;
  // The dates run from 2025-06-10 to 2025-06-15, so all six meetings compete for the same archive.
  for (int i = 0; i < 6; ++i) {
    ids.push_back(fmt::format("june{}", i));
    meeting(ids.back(), "2025-06-1" + std::to_string(i));
  }
  std::vector<std::thread> workers;
  for (const auto& id : ids) workers.emplace_back([id] { EXPECT_TRUE(ct::archive_meeting(id)); });
  for (auto& w : workers) w.join();
  auto m = ct::read_zip_manifest(data / "archive" / "2025-06.zip");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->archived_meetings.size(), ids.size());
  for (const auto& id : ids) {
    EXPECT_FALSE(fsys::exists(root / id));
    // A listed meeting could still lack its files, so each one is also brought back.
    EXPECT_TRUE(ct::warmup_meeting(id)) << id;
  }
}

TEST_F(ColdTier, EmptyLibrarySummaryIsZero) {
  EXPECT_EQ(ct::tier_summary(), ct::TierSummary{});
  EXPECT_EQ(ct::archive_eligible_bytes(), 0u);
  // Pins the field names, their order and the fact that zeros are written out.
  EXPECT_EQ(json::to_text(ct::TierSummary{}),
            R"({"hot_count":0,"warm_count":0,"cold_count":0,"archived_count":0,"hot_bytes":0,"warm_bytes":0,"cold_eligible_bytes":0,"archive_bytes":0})");
}

}  // namespace
