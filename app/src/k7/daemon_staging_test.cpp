// Staging a pulled recording into the library, against real folders under a temporary home.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <regex>

#include "fs/fs.h"
#include "k7/daemon_staging.h"
#include "testing/k7/daemon_test_rig.h"
#include "k7sim/audio.h"
#include "storage/meetings.h"
#include "storage/temp_sweep.h"
#include "storage/whispers.h"

using namespace k7::daemon;
using Bytes = std::vector<std::uint8_t>;
namespace fsys = std::filesystem;

namespace {

// Takes the calendar numbers as written and turns them into tm's offsets: 2025 becomes 125 and
// March becomes 2. Seconds, weekday and day of the year stay zero.
std::tm at(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  return t;
}

// A file that cannot be read comes back as "<missing>", so a failed expectation shows that instead
// of an empty text.
std::string read(const fsys::path& p) { return fs::read_file(p).value_or("<missing>"); }

}  // namespace

// Checks the id rule from its parts: time of the pull, short serial, slug.
TEST(K7Staging, IdsSerialsAndSlugs) {
  const std::tm t = at(2025, 3, 14, 9, 30);
  struct Case {
    std::string file, serial, id;
  };
  // "SN-00A1B2C3" has the alphanumerics SN00A1B2C3, whose last six give a1b2c3. "Rec__007 (1)"
  // shows runs of separators shrinking to one dash and none left at the end. A serial of "--"
  // drops its part with its dash, and a stem of "!!!" falls back to "audio". A stem that is not
  // UTF-8 gives "k7-recording" instead, and "é" stays as it is because lower-casing is ASCII.
  for (const Case& c : std::vector<Case>{
           {"Rec 0007.hda", "SN-00A1B2C3", "mtg-k7-20250314-0930-a1b2c3-rec-0007"},
           {"Rec__007 (1).wav", "K7", "mtg-k7-20250314-0930-k7-rec-007-1"},
           {"!!!.hda", "--", "mtg-k7-20250314-0930-audio"},
           {"\xff\xfe.hda", "X", "mtg-k7-20250314-0930-x-k7-recording"},
           {"Réunion.HDA", "ab", "mtg-k7-20250314-0930-ab-réunion"},
       })
    EXPECT_EQ(meeting_id_for(c.file, c.serial, t), c.id) << c.file;
  EXPECT_EQ(serial_short("SN-00A1B2C3"), "a1b2c3");
  EXPECT_EQ(serial_short("-.-"), "");
  // Besides path tricks and control characters, a name of 4000 characters is refused.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "a\nb", std::string(4000, 'x')})
    EXPECT_FALSE(check_recorder_file_name(bad)) << bad;
  // The length is passed because a plain C string would end at the NUL and test just "a".
  EXPECT_FALSE(check_recorder_file_name(std::string_view("a\0b", 3)));
  EXPECT_TRUE(check_recorder_file_name("2025Jan02-093000-Rec07.hda"));
}

// Compares both meta.md texts byte for byte, then feeds awkward names through them and reads the
// results back with two parsers.
TEST(K7Staging, StubTextsAreThePartsLinesAndReadBack) {
  const std::tm t = at(2025, 3, 14, 9, 30);
  EXPECT_EQ(pending_stub_text("mtg-k7-20250314-0930-a1b2c3-rec-0007", "Rec 0007", t, std::string("Tovrin K7")),
            "---\n"
            "meeting_id: mtg-k7-20250314-0930-a1b2c3-rec-0007\n"
            "title: \"Rec 0007\"\n"
            "date: 2025-03-14\n"
            "start_time: \"09:30\"\n"
            "duration_seconds: 0\n"
            "duration_human: \"pending\"\n"
            "audio_hash: \"\"\n"
            "speakers: []\n"
            "clusters:\n"
            "  - id: cl_unsorted\n"
            "    name: unsorted\n"
            "    color: \"#94918B\"\n"
            "status: pending_pipeline\n"
            "source: tovrin_k7\n"
            "source_device: \"Tovrin K7\"\n"
            "progress: 0\n"
            "---\n"
            "\n"
            "# Rec 0007\n"
            "\n"
            "_Pipeline pending. Imported from Tovrin K7._\n");
  // Double quotes in the reason come out as single quotes, and date and start time stay empty
  // strings.
  EXPECT_EQ(failed_import_text("m1", "Rec", "timeout: no \"reply\""),
            "---\nmeeting_id: m1\ntitle: \"Rec\"\ndate: \"\"\nstart_time: \"\"\nduration_seconds: 0\n"
            "duration_human: \"failed\"\naudio_hash: \"\"\nspeakers: []\nclusters: []\nstatus: failed\n"
            "source: tovrin_k7\nprogress: 0\n---\n\n# Rec\n\n_Import failed: timeout: no 'reply'_\n");

  // Names that try to add keys or break the quoting stay one value each, for PyYAML and for us.
  const auto dir = fsys::temp_directory_path() / ("k7-stub-" + std::to_string(::getpid()));
  struct Case {
    std::string title, device;
  };
  // The second pair closes the quote and starts new lines, so a text that pasted it in raw would
  // gain a second "status" key.
  for (const Case& c : std::vector<Case>{{"Rec 0007", "Tovrin K7"},
                                         {"x\"\nstatus: ready\nevil: \"1", "K7\"\nstatus: ready"},
                                         {"back\\slash \t tab", "dev\\ice"},
                                         {"'single' #hash: colon", "ünïcode"}}) {
    SCOPED_TRACE(c.title);
    fsys::create_directories(dir / "m");
    ASSERT_TRUE(fs::atomic_write(dir / "m" / "meta.md", pending_stub_text("m", c.title, t, c.device)));
    auto py = k7rig::pyyaml_front_matter(dir / "m" / "meta.md");
    ASSERT_TRUE(py.is_object()) << json::write(py);
    // A title loses its line breaks and nothing else: the second case reads back as one value,
    // x"status: readyevil: "1.
    std::string title_nl;
    for (char ch : c.title)
      if (ch != '\n') title_nl.push_back(ch);
    // The device loses its double quotes as well, so the second case reads back as K7status:
    // ready.
    std::string device_nl;
    for (char ch : c.device)
      if (ch != '\n' && ch != '"') device_nl.push_back(ch);
    EXPECT_EQ(py.find("title")->as_string(), title_nl);
    EXPECT_EQ(py.find("source_device")->as_string(), device_nl);
    // The status is still the one the stub wrote, so the "status: ready" inside the names did not
    // become a key.
    EXPECT_EQ(py.find("status")->as_string(), "pending_pipeline");
    auto meta = storage::meetings::read_meta(dir / "m");
    ASSERT_TRUE(meta) << meta.error();
    EXPECT_EQ(meta->title, title_nl);
    EXPECT_EQ(meta->source_device, device_nl);
    // The failed-import text gets the same titles, because it overwrites the stub in the same
    // folder after a failed pull.
    ASSERT_TRUE(fs::atomic_write(dir / "m" / "meta.md", failed_import_text("m", c.title, "r")));
    EXPECT_TRUE(storage::meetings::read_meta(dir / "m")) << read(dir / "m" / "meta.md");
    EXPECT_EQ(k7rig::pyyaml_front_matter(dir / "m" / "meta.md").find("status")->as_string(), "failed");
  }
  fsys::remove_all(dir);
}

// Adds request building and inode lookup to the daemon rig for the staging tests below.
class K7StageRig : public k7rig::DaemonRig {
 protected:
  // The pulled path stays empty because stage_k7_bytes writes the pull file itself. Without an id,
  // staging has to make the meeting's id on its own.
  StageRequest req(std::string file, std::optional<std::string> id = std::nullopt) {
    return StageRequest{file, "SN-00A1B2C3", {}, std::nullopt, std::move(id), std::string("Tovrin K7")};
  }
  // Two paths with one inode number are two names of the same data, which tells a hard link from a
  // copy.
  static ino_t ino(const fsys::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  }
};

// Follows one recording through the whole of staging: raw file, links, marks, meta.md, queue and
// the lookups afterwards.
TEST_F(K7StageRig, MeetingFolderOfAnHdaRecording) {
  const Bytes audio = k7sim::mpeg_like(3000);
  // 3000 bytes of audio followed by a trailer with marks at 1000 and 2000 ms. The raw file must
  // equal the audio alone, and the marks must turn up in voice-marks.json.
  auto id = stage_k7_bytes(*ctx, req("REC01.HDA"), k7sim::with_voice_marks(audio, {1000, 2000}));
  ASSERT_TRUE(id) << id.error();
  // The request carried no id, so the date and time in it come from the rig's clock.
  EXPECT_EQ(*id, "mtg-k7-20250101-0000-a1b2c3-rec01");
  const fsys::path folder = meetings() / *id;
  EXPECT_EQ(read(folder / "REC01.HDA"), std::string(audio.begin(), audio.end()));  // trailer cut off
  // The link target is a bare file name, so the link still works when the folder moves.
  EXPECT_EQ(fsys::read_symlink(folder / "audio.hda"), "REC01.HDA");
  EXPECT_EQ(ino(folder / "audio.mp3"), ino(folder / "REC01.HDA"));
  // Parsed and written again, so the file's own spacing does not matter.
  EXPECT_EQ(json::write(*json::parse(read(folder / "voice-marks.json"))), R"({"marks_ms":[1000,2000]})");
  auto meta = storage::meetings::read_meta(folder);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->status, types::MeetingStatus::pending_pipeline);
  EXPECT_EQ(meta->title, "REC01");
  EXPECT_EQ(queue(), std::vector<std::string>{*id});
  EXPECT_TRUE(is_file_synced_on_disk("REC01.HDA", "SN-00A1B2C3"));
  EXPECT_FALSE(is_file_synced_on_disk("REC01.HDA", "SN-00FFFFFF"));  // another recorder
  // The folder also holds an audio.hda link; the lookup prefers audio.mp3.
  EXPECT_EQ(find_imported_audio_path("REC01.HDA", "SN-00A1B2C3"), folder / "audio.mp3");
  // No pull file is left behind.
  for (const auto& e : fsys::directory_iterator(meetings())) EXPECT_FALSE(e.path().filename().string().starts_with(".k7-pull"));
}

// A pull file, of a recording in the meetings root or of a whisper note in the whispers root, is
// one of our temporary files and private from the start; one that a killed app left behind is
// removed at the next start, while a live app's pull stays.
TEST_F(K7StageRig, PullFilesAreTemporaryFilesTheStartSweepKnows) {
  // The name carries this process's pid first, then two more numbers, then ".tmp".
  const std::regex rule("\\.k7-pull\\." + std::to_string(::getpid()) + "\\.[0-9]+\\.[0-9]+\\.tmp");
  for (const fsys::path& dir : {meetings(), home / "whispers"}) {
    SCOPED_TRACE(dir.string());
    auto live = make_pull_file(dir);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(live->parent_path(), dir);
    EXPECT_TRUE(std::regex_match(live->filename().string(), rule)) << *live;
    struct stat st {};
    ASSERT_EQ(::lstat(live->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A pid above the kernel's limit: a writer that cannot be running.
    const fsys::path dead = dir / ".k7-pull.99999999.1700000000000000000.7.tmp";
    ASSERT_TRUE(fs::atomic_write(dead, "half a recording"));
    // Both files are made an hour old, so age cannot be what saves the live one; the pid in the
    // name is.
    const auto old = fsys::file_time_type::clock::now() - std::chrono::hours(1);
    fsys::last_write_time(dead, old);
    fsys::last_write_time(*live, old);
    storage::temp_sweep::remove_stale_temp_files();
    EXPECT_FALSE(fsys::exists(dead));
    EXPECT_TRUE(fsys::exists(*live));
    // No staging follows here to move the live file away, so the test removes it.
    fsys::remove(*live);
  }
}

TEST_F(K7StageRig, ExtensionsOpusAndFailures) {
  // No extension: an "audio.wav" link and no format staging.
  auto plain = stage_k7_bytes(*ctx, req("NOEXT"), k7sim::mpeg_like(100));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(fsys::read_symlink(meetings() / *plain / "audio.wav"), "NOEXT");
  EXPECT_FALSE(fsys::exists(meetings() / *plain / "audio.mp3"));
  // Ogg-Opus in a ".hda": a transcoded audio.mp3 that is its own file.
  auto ogg = stage_k7_bytes(*ctx, req("OGG1.hda"), k7sim::ogg_opus(1, 50));
  ASSERT_TRUE(ogg) << ogg.error();
  // Different inodes: the mp3 is new data, while the raw ".hda" keeps the Ogg bytes.
  EXPECT_NE(ino(meetings() / *ogg / "audio.mp3"), ino(meetings() / *ogg / "OGG1.hda"));
  // Unknown bytes fail the import with their reason and are not queued.
  auto bad = stage_k7_bytes(*ctx, req("ZERO.hda"), Bytes(500, 0));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("unrecognised audio format: 500 bytes beginning 0000")) << bad.error();
  // The two are NOEXT and OGG1.hda; the failed import added nothing.
  EXPECT_EQ(queue().size(), 2u);
  EXPECT_FALSE(is_file_synced_on_disk("ZERO.hda", "SN-00A1B2C3"));
}

// Two names that give one slug within the same minute must still end in two folders, each found by
// its own raw file.
TEST_F(K7StageRig, TwoRecordingsNeverShareAFolder) {
  // One instant serves both ids, so they collide for certain.
  const std::tm t = local_time(clock.system_now());
  // "Rec 1.hda" and "rec-1.hda" have one slug; the second placeholder gets a suffix.
  auto a = emit_meeting_importing_stub(*ctx, meeting_id_for("Rec 1.hda", "SN-00A1B2C3", t), "Rec 1.hda", "SN-00A1B2C3", std::nullopt, t);
  auto b = emit_meeting_importing_stub(*ctx, meeting_id_for("rec-1.hda", "SN-00A1B2C3", t), "rec-1.hda", "SN-00A1B2C3", std::nullopt, t);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*b, *a + "-2");
  EXPECT_FALSE(is_file_synced_on_disk("Rec 1.hda", "SN-00A1B2C3"));  // a placeholder holds no audio
  // Passing the placeholder's id makes staging fill that folder rather than open another.
  ASSERT_TRUE(stage_k7_bytes(*ctx, req("Rec 1.hda", *a), k7sim::mpeg_like(64)));
  EXPECT_TRUE(is_file_synced_on_disk("Rec 1.hda", "SN-00A1B2C3"));
  EXPECT_FALSE(is_file_synced_on_disk("rec-1.hda", "SN-00A1B2C3"));  // same slug, other raw file
  ASSERT_TRUE(stage_k7_bytes(*ctx, req("rec-1.hda", *b), k7sim::mpeg_like(64)));
  EXPECT_TRUE(is_file_synced_on_disk("rec-1.hda", "SN-00A1B2C3"));
  EXPECT_EQ(read(meetings() / *a / "Rec 1.hda").size(), 64u);
  // One event for each placeholder; staging into them sent no more.
  EXPECT_EQ(seen("k7://meeting-importing-started").size(), 2u);
}

// Names marked "Wip" or "-wip" are staged as whisper notes, under the whispers root and past the
// meeting queue.
TEST_F(K7StageRig, WhispersGoToTheWhispersFolder) {
  auto id = stage_k7_bytes(*ctx, req("2025Jan02-093000-Wip07.hda"), k7sim::mpeg_like(200));
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with("wsp-") && id->ends_with("-2025jan02-093000-wip07")) << *id;
  auto meta = storage::whispers::read_meta(home / "whispers" / *id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->source, "tovrin_k7");
  // The lookup succeeds with an unrelated serial, so a whisper is found by its file name.
  EXPECT_TRUE(is_file_synced_on_disk("2025Jan02-093000-Wip07.hda", "any"));
  auto raw = stage_k7_bytes(*ctx, req("memo-wip.opu"), k7sim::raw_opus(50));
  ASSERT_TRUE(raw) << raw.error();
  // Raw Opus packets have no container, yet staging still yields an audio.mp3 with real content.
  EXPECT_GT(read(home / "whispers" / *raw / "audio.mp3").size(), 1000u);
  EXPECT_TRUE(queue().empty());
  // The rig's list is read under its mutex.
  std::lock_guard l(mu);
  EXPECT_EQ(whispers_processed, (std::vector<std::string>{*id, *raw}));  // each staged note goes on to processing
}
