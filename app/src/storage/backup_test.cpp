/*
 * Exercises backup manifests, cold-tier manifests, and the making and restoring of backups. The
 * first tests work on strings in memory and pin exact JSON text, error messages and checksums. The
 * later ones run on real files through a fixture that points the environment at a fresh temporary
 * folder, builds a small library there and takes snapshots of the live data. A typical test makes
 * a backup, changes the library or the archive, restores, and compares snapshots. Python's zipfile
 * module serves both as an independent reader and as the maker of altered archives, so python3 and
 * unzip have to be installed.
 */
#include <gtest/gtest.h>

#include "storage/backup.h"
#include "storage/cold_tier.h"

namespace {

namespace bk = storage::backup;
namespace ct = storage::cold_tier;

// The text is compared byte for byte with the writer's output, so the key order, the two-space
// indent and the absence of a final line feed all matter. The key order is that of the fields
// tuple in the manifest's Record; moving a field there means moving it here.
constexpr std::string_view kFull = R"({
  "format_version": "v1-plaintext",
  "created_at": "2025-01-02T03:04:05Z",
  "source_app_version": "0.13.5",
  "platform": "macos-aarch64",
  "meeting_count": 1,
  "total_bytes": 10,
  "meetings": [
    {
      "id": "m1",
      "title": "Standup",
      "duration_seconds": 60
    }
  ],
  "audit_log_lines": 2,
  "user_json_present": true,
  "checksum_sha256": "abc",
  "audio_files_included": true,
  "audio_bytes": 4
})";

// Reading and writing again has to reproduce the input exactly, which catches a lost field as well
// as a changed layout. The default manifest shows that an empty list stays on one line as []
// instead of opening an indented block.
TEST(BackupManifest, PrettyFormRoundTrips) {
  auto m = bk::read_manifest(kFull);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->meetings.at(0).title, "Standup");
  EXPECT_EQ(bk::write_manifest(*m), kFull);
  bk::BackupManifest empty;
  EXPECT_NE(bk::write_manifest(empty).find("\"meetings\": [],"), std::string::npos);
}

// Pins which texts the manifest reader takes and the exact message for those it refuses. Unknown
// keys are skipped whatever their value, so a manifest with additional fields can still be read.
TEST(BackupManifest, ReaderCases) {
  // Holds the ten required fields without the braces, so a case can append further keys or replace
  // a value before wrapping it. The two defaulted audio fields are left out on purpose.
  const std::string base =
      R"("format_version":"x","created_at":"c","source_app_version":"v","platform":"p","meeting_count":0,)"
      R"("total_bytes":0,"meetings":[],"audit_log_lines":0,"user_json_present":false,"checksum_sha256":"")";
  // A replace length must match the text it removes: "meeting_count":0 is 17 characters and
  // "meetings":[] is 13. 4294967296 is one above the largest 32-bit value. The repeated meetings
  // key is reported as a duplicate although its element also lacks duration_seconds. A manifest
  // may also be an array in field order: ten elements pass because the last two fields have
  // defaults, while nine leave out the required checksum.
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"later":{"a":[1]}})", "ok"},
      {"{" + base + R"(,"audio_bytes":1,"audio_bytes":2})", "duplicate field `audio_bytes`"},
      {R"({"format_version":"x"})", "missing field `created_at`"},
      {"{" + base + R"(,"meetings":[{"id":"a","title":"t"}]})", "duplicate field `meetings`"},
      {"{" + std::string(base).replace(base.find("\"meeting_count\":0"), 17, "\"meeting_count\":-1") + "}",
       "invalid value: integer `-1`, expected u32"},
      {"{" + std::string(base).replace(base.find("\"meeting_count\":0"), 17, "\"meeting_count\":4294967296") + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + std::string(base).replace(base.find("\"meetings\":[]"), 13, R"("meetings":[{"id":"a","title":"t"}])") + "}",
       "missing field `duration_seconds`"},
      {"{" + base + "}  \n x", "trailing characters"},
      {R"(["x","c","v","p",0,0,[],0,false,""])", "ok"},
      {R"(["x","c","v","p",0,0,[],0,false])", "invalid length 9, expected struct BackupManifest with 12 elements"},
  };
  for (const auto& c : cases) {
    auto r = bk::read_manifest(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text;
    // The accepted cases all omit the audio fields, so this proves that the defaults false and 0
    // are filled in for the object form and the array form alike.
    if (r) {
      EXPECT_FALSE(r->audio_files_included);
      EXPECT_EQ(r->audio_bytes, 0u);
    }
  }
}

TEST(BackupManifest, ChecksumAndCountsFollowTheArchive) {
  // SHA-256 of nothing, for an archive that holds only its manifest.
  EXPECT_EQ(bk::checksum_sha256({{"MANIFEST.json", "ignored"}}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Contents in byte order of the paths ("a" before "a/b" before "b"), paths not hashed: "abc".
  const std::vector<bk::Entry> entries = {{"b", "c"}, {"a/b", "b"}, {"a", "a"}};
  // The entries are listed in reverse path order, so hashing them as given would digest "cba" and
  // fail. The digest expected here is that of "abc".
  EXPECT_EQ(bk::checksum_sha256(entries), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Five seconds before 1970 is clamped to the epoch. The total of 3 is the sum of three one-byte
  // contents; path lengths add nothing to it.
  auto m = bk::make_manifest(bk::created_at_from_unix(-5), {{"m1", "T", 3}}, entries, 2, true, 0);
  EXPECT_EQ(m.created_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(m.meeting_count, 1u);
  EXPECT_EQ(m.total_bytes, 3u);
  EXPECT_FALSE(m.audio_files_included);
  EXPECT_TRUE(bk::checksum_matches(m, bk::checksum_sha256(entries)));
  // This is the same digest in capitals. It has to be refused because the comparison is on bytes,
  // not on the hexadecimal value.
  m.checksum_sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_FALSE(bk::checksum_matches(m, bk::checksum_sha256(entries)));
  // The flag follows the audio byte count alone: 7 bytes set it even though there are no entries.
  // Callers must therefore pass a count that agrees with what they wrote.
  EXPECT_TRUE(bk::make_manifest("t", {}, {}, 0, false, 7).audio_files_included);

  // The three line feeds end "a\r", "b" and the empty line. A carriage return does not count by
  // itself, an empty line does, and "last" has no line feed to count.
  EXPECT_EQ(bk::count_audit_log_lines("a\r\nb\n\nlast"), 3u);
  EXPECT_EQ(bk::count_audit_log_lines(""), 0u);
  // Only the last extension is removed, so audio.tar.gz leaves "audio.tar" and is not audio, while
  // a bare "audio" has nothing to remove and is.
  for (auto [name, audio] : {std::pair{"audio.wav", true}, {"audio.m4a", true}, {"audio", true},
                             {"audio.tar.gz", false}, {"audio2.wav", false}, {"meta.md", false}})
    EXPECT_EQ(bk::is_audio_file(name), audio) << name;
}

// The cold-tier manifest goes through the same round trip. The lookup returns a pointer that is
// null for an unknown id, which is why the test asserts on it before reading the byte count.
TEST(ColdTierManifest, ReadWriteAndLookup) {
  const std::string pretty =
      "{\n  \"archived_meetings\": [\n    {\n      \"id\": \"m1\",\n      \"title\": \"T\",\n"
      "      \"archived_at\": \"1970-01-01T00:00:00Z\",\n      \"bytes\": 12\n    }\n  ]\n}";
  auto m = ct::read_manifest(pretty);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(ct::write_manifest(*m), pretty);
  ASSERT_NE(ct::find_meeting(*m, "m1"), nullptr);
  EXPECT_EQ(ct::find_meeting(*m, "m1")->bytes, 12u);
  EXPECT_EQ(ct::find_meeting(*m, "m2"), nullptr);
  EXPECT_EQ(ct::write_manifest({}), "{\n  \"archived_meetings\": []\n}");

  // All four fields of an archived meeting are required, so a three-element array is refused here,
  // unlike the shortened array a backup manifest accepts. A second JSON value after the record is
  // an error even when separated by a space.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"archived_meetings":[{"id":"m","title":"t","archived_at":"a"}]})", "missing field `bytes`"},
      {R"({"archived_meetings":[["m","t","a",1]]})", "ok"},
      {R"({"archived_meetings":[["m","t","a"]]})", "invalid length 3, expected struct ArchiveManifestEntry with 4 elements"},
      {R"({"archived_meetings":[]} {})", "trailing characters"},
      {R"({})", "missing field `archived_meetings`"},
  };
  for (const auto& c : cases) {
    auto r = ct::read_manifest(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text;
  }
}

}  // namespace

// ---- creating and restoring backups on real files ----

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "fs/hostile.h"
#include "fs/test_files.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/audit.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "storage/zip_io.h"
#include "fs/fs.h"

namespace {

namespace fsys = std::filesystem;

using fs::testing::put;
using fs::testing::slurp;

// Every regular file below `root` with its bytes, keyed by the path below it.
std::map<std::string, std::string> tree(const fsys::path& root) {
  // A missing root gives an empty map, so a folder that was never created compares equal to an
  // empty one. Folders themselves are not recorded. A link to a file appears with its target's
  // bytes, so a test that cares about the link itself has to check for it separately.
  std::map<std::string, std::string> out;
  if (!fsys::exists(root)) return out;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fsys::relative(e.path(), root).string()] = slurp(e.path());
  return out;
}

// The id and title are inserted without quoting, so pass plain words. The duration of 90 seconds
// is fixed, and the round-trip test expects to find it again in the manifest.
std::string meta_text(const std::string& id, const std::string& title, const std::string& date) {
  return "---\nmeeting_id: " + id + "\ntitle: " + title + "\ndate: '" + date +
         "'\nstart_time: '09:30'\nduration_seconds: 90\nduration_human: 1m\nspeakers: []\nclusters: []\n"
         "status: processed\nsource: tovrin_k7\n---\n";
}

// One valid audit entry without its line feed; users of it append the line feed themselves, since
// lines are counted by line feeds.
constexpr std::string_view kAuditLine =
    R"({"ts":"2025-01-01T00:00:00Z","request_id":"r1","session_pubkey_fingerprint":"f","input_chars":1,)"
    R"("output_chars":2,"model":"m","wall_ms":3,"gpu_ms":4,"wipe_confirmed":true,"disk_writes":0})";

// A library under a temporary data root: HOME, the data root and the meeting root all point there.
class Library : public ::testing::Test {
 protected:
  fsys::path base, data, meetings_root, home;
  // mkdtemp overwrites the X's in place, so it needs a writable string and not a literal. The
  // configuration cache is reset after the variables are set, so that nothing cached under an
  // earlier test's paths is used.
  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "backup_test.XXXXXX").string();
    base = ::mkdtemp(t.data());
    home = base / "home";
    data = base / "data";
    meetings_root = data / "meetings";
    fsys::create_directories(home);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("QUORVANE_USER_HOME");
    ::setenv("QUORVANE_DATA_ROOT", data.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", meetings_root.c_str(), 1);
    storage::user_config::reset_cache_for_testing();
  }
  // The cache is cleared again once the variables are gone, so the next test does not inherit this
  // one's configuration. Only what lies below base is removed; a test that creates files elsewhere
  // has to delete them itself.
  void TearDown() override {
    ::unsetenv("QUORVANE_DATA_ROOT");
    ::unsetenv("QUORVANE_MEETING_ROOT");
    storage::user_config::reset_cache_for_testing();
    fsys::remove_all(base);
  }
  // Pass an empty audio string to get a meeting without audio.mp3. The speaker clip is a sound
  // file too, but its name is not "audio", so it counts as other data and stays in a backup made
  // without audio.
  void meeting(const std::string& id, const std::string& title, std::string_view audio = "ID3-audio-bytes") {
    put(meetings_root / id / "meta.md", meta_text(id, title, "2025-03-04"));
    put(meetings_root / id / "transcript.md", "hello " + id + "\n");
    if (!audio.empty()) put(meetings_root / id / "audio.mp3", audio);
    put(meetings_root / id / "speakers" / "clip.wav", "RIFF-clip-" + id);
  }
  void standard_library() {
    meeting("20250304-0900-a", "Standup");
    meeting("20250305-1000-b", "Review");
    put(storage::audit::audit_log_path(), std::string(kAuditLine) + "\n" + std::string(kAuditLine) + "\n");
    put(storage::user_config::config_path(), R"({"name":"tester"})");
  }
  // Everything a restore may touch, for before/after comparisons.
  std::map<std::string, std::string> live() {
    // Meeting files keep paths relative to the meetings root, while log files get the prefix
    // "logs/" and the configuration becomes "user.json". Comparing two of these maps therefore
    // covers changed, added and missing files in all three places.
    auto t = tree(meetings_root);
    for (auto& [k, v] : tree(data / "logs")) t["logs/" + k] = v;
    if (fsys::exists(storage::user_config::config_path())) t["user.json"] = slurp(storage::user_config::config_path());
    return t;
  }
  // Runs a short Python program over an archive (the oracle, and the maker of hostile archives).
  proc::Result python(const std::string& code, const std::vector<std::string>& args) {
    // With -c, Python sees args from sys.argv[1] onwards. A failed start is reported with EXPECT,
    // because ASSERT cannot be used in a function that returns a value; the caller then goes on
    // with an empty result.
    std::vector<std::string> argv{"-c", code};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run("python3", argv);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : proc::Result{};
  }
};

TEST_F(Library, BackupRoundTripsByteForByteAndOtherToolsReadIt) {
  standard_library();
  const auto before = live();
  auto made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->meeting_count, 2u);
  EXPECT_TRUE(made->audio_files_included);
  // Each meeting has 15 audio bytes, so 30 in total; the two speaker clips are not part of it.
  EXPECT_EQ(made->audio_bytes, 2 * std::string_view("ID3-audio-bytes").size());
  EXPECT_EQ(made->format_version, "v1-plaintext");
  const fsys::path zip = made->path;
  EXPECT_EQ(zip.parent_path(), data / "backups");
  EXPECT_TRUE(zip.filename().string().starts_with("backup-"));
  // An entry with another extension would mean that a temporary file was left beside the finished
  // archive.
  for (const auto& e : fsys::directory_iterator(data / "backups")) EXPECT_EQ(e.path().extension(), ".zip");

  auto unzip = proc::run("unzip", {"-t", zip.string()});
  ASSERT_TRUE(unzip);
  EXPECT_TRUE(unzip->ok()) << unzip->out << unzip->err;
  // The manifest has to be the last entry, since it describes those before it. The fixed date is
  // the earliest a ZIP entry can carry, so archives do not depend on the files' own times.
  auto py = python(R"(
import sys, zipfile, json
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
names = z.namelist()
assert names[-1] == "MANIFEST.json", names
assert "logs/audit.log" in names and "user.json" in names
for i in z.infolist():
    assert i.date_time == (1980, 1, 1, 0, 0, 0), i
    assert i.compress_type == zipfile.ZIP_DEFLATED
m = json.loads(z.read("MANIFEST.json"))
print(m["audit_log_lines"], m["user_json_present"], len(m["meetings"]), m["meetings"][0]["duration_seconds"])
)", {zip.string()});
  EXPECT_EQ(py.out, "2 True 2 90\n") << py.err;

  // Damage the live data, then restore.
  fsys::remove_all(meetings_root / "20250304-0900-a");
  // Together with the folder deleted above and the one added below, this covers the three ways
  // live data can differ. The added meeting shows that a restore replaces the library instead of
  // merging into it: it must be gone afterwards.
  put(meetings_root / "20250305-1000-b" / "transcript.md", "edited");
  put(meetings_root / "20250399-new" / "meta.md", meta_text("20250399-new", "New", "2025-03-09"));
  const auto damaged = live();
  auto restored = bk::restore_backup(zip);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->restored_meeting_count, 2u);
  EXPECT_TRUE(restored->app_restart_required);
  EXPECT_EQ(live(), before);
  // The replaced data is kept whole in the safety copy, and nothing is left staged.
  const fsys::path safety = restored->safety_copy_path;
  EXPECT_EQ(safety.parent_path(), data / "safety-copies");
  std::map<std::string, std::string> set_aside;
  // The snapshot mixes logs and configuration with the meeting files, but the safety copy keeps
  // them apart, so only meeting files are compared with its meetings folder.
  for (const auto& [k, v] : damaged)
    if (!k.starts_with("logs/") && k != "user.json") set_aside[k] = v;
  EXPECT_EQ(tree(safety / "meetings"), set_aside);
  EXPECT_EQ(slurp(safety / "user.json"), damaged.at("user.json"));
  EXPECT_FALSE(fsys::exists(safety / "staged"));

  // A second restore in the same second picks another safety copy and succeeds too.
  auto again = bk::restore_backup(zip);
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->safety_copy_path, restored->safety_copy_path);
  EXPECT_EQ(live(), before);
}

TEST_F(Library, WithoutAudioLeavesAudioFilesOutAndEmptyLibraryHasOnlyTheExtras) {
  // This library gets no audit log and no user.json, which is why the last backup of this test can
  // contain the manifest alone.
  meeting("m1", "Only");
  auto made = bk::create_backup(false);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->audio_bytes, 0u);
  EXPECT_FALSE(made->audio_files_included);
  auto py = python("import sys, zipfile; print(' '.join(zipfile.ZipFile(sys.argv[1]).namelist()))", {made->path});
  EXPECT_EQ(py.out.find("audio.mp3"), std::string::npos) << py.out;
  EXPECT_NE(py.out.find("meetings/m1/transcript.md"), std::string::npos) << py.out;

  // Audio files that are all empty do not count as audio included.
  fsys::remove_all(meetings_root);
  meeting("m2", "Silent", "");
  // The helper wrote no audio.mp3 because its audio text is empty; this adds an audio file of zero
  // bytes. It sums to 0 audio bytes, so the flag stays false although audio was asked for.
  put(meetings_root / "m2" / "audio.wav", "");
  made = bk::create_backup(true);
  ASSERT_TRUE(made);
  EXPECT_FALSE(made->audio_files_included);

  // The meetings root itself is removed, not just its contents, so a missing root has to count as
  // a library with zero meetings and not as an error.
  fsys::remove_all(meetings_root);
  ::sleep(1);  // a new backup name
  made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->meeting_count, 0u);
  auto summary = bk::parse_backup_manifest(made->path);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_TRUE(summary->meeting_titles.empty());
  py = python(R"(
import sys, zipfile, json, hashlib
z = zipfile.ZipFile(sys.argv[1])
print(z.namelist(), json.loads(z.read("MANIFEST.json"))["checksum_sha256"] == hashlib.sha256(b"").hexdigest())
)", {made->path});
  EXPECT_EQ(py.out, "['MANIFEST.json'] True\n");
}

TEST_F(Library, EstimateCountsAudioApartAndSkipsFolderLinks) {
  meeting("m1", "One", "12345");
  put(base / "outside" / "big.bin", std::string(1000, 'x'));
  fsys::create_directory_symlink(base / "outside", meetings_root / "m1" / "linked");
  put(storage::user_config::config_path(), "{}");
  auto est = bk::estimate_backup_size();
  ASSERT_TRUE(est);
  // The parts are meta.md, 9 bytes of transcript, 12 of speaker clip and 2 of configuration. The
  // 1000 bytes behind the folder link would show up here if the link were entered.
  const std::uint64_t other = slurp(meetings_root / "m1" / "meta.md").size() + std::string("hello m1\n").size() +
                              std::string("RIFF-clip-m1").size() + 2;
  EXPECT_EQ(est->audio_bytes, 5u);
  EXPECT_EQ(est->total_without_audio, other);
  EXPECT_EQ(est->total_with_audio, other + 5);
  EXPECT_EQ(est->meeting_count, 1u);
  // The backup does not enter the link either.
  auto made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  auto py = python("import sys, zipfile; print(any('big.bin' in n for n in zipfile.ZipFile(sys.argv[1]).namelist()))", {made->path});
  EXPECT_EQ(py.out, "False\n");
}

TEST_F(Library, ParseManifestChecksTheNameAndTheArchive) {
  standard_library();
  auto made = bk::create_backup(true);
  ASSERT_TRUE(made);
  auto s = bk::parse_backup_manifest(made->path);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->meeting_titles.size(), 2u);
  EXPECT_EQ(s->source_app_version, "0.13.5");
  EXPECT_EQ(json::to_text(*s).substr(0, 14), R"({"created_at":)");

  const fsys::path upper = base / "x.ZIP";
  fsys::copy_file(made->path, upper);
  // The copy is a valid backup, so only its name can be the reason for the refusal: the extension
  // is compared with case.
  EXPECT_EQ(bk::parse_backup_manifest(upper).error(), "parse_backup_manifest expects a .zip file; got: " + upper.string());
  put(base / "junk.zip", "not a zip at all");
  EXPECT_TRUE(bk::parse_backup_manifest(base / "junk.zip").error().starts_with("not a valid ZIP archive: "));
  ASSERT_TRUE(python("import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('a.txt', 'x')",
                     {(base / "nomanifest.zip").string()}).ok());
  EXPECT_EQ(bk::parse_backup_manifest(base / "nomanifest.zip").error(),
            "ZIP does not contain MANIFEST.json at root: " + (base / "nomanifest.zip").string());
}

// Rewrites a real backup with one change, keeping its manifest, so only that change is judged.
constexpr const char* kRewrite = R"(
import sys, zipfile, stat
src, dst, mode, arg = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
zin = zipfile.ZipFile(src)
items = [(i, zin.read(i.filename)) for i in zin.infolist()]
if mode == "reverse":
    items.reverse()
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
    for i, data in items:
        if mode == "flip" and i.filename == arg:
            data = bytes([data[0] ^ 1]) + data[1:]
        if mode == "audit" and i.filename == "logs/audit.log":
            data = data + b"{not an entry}\n"
        z.writestr(i.filename, data)
    if mode == "add":
        z.writestr(arg, b"evil")
    if mode == "link":
        info = zipfile.ZipInfo(arg)
        info.create_system = 3
        info.external_attr = (stat.S_IFLNK | 0o777) << 16
        z.writestr(info, b"/etc/passwd")
)";

TEST_F(Library, DamagedAndHostileArchivesAreRefusedAndNothingLiveChanges) {
  standard_library();
  auto made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  // Makes the live data differ from the backup. Without this edit a restore that wrongly succeeded
  // would put back identical files and the snapshot comparison would not notice.
  put(meetings_root / "20250305-1000-b" / "transcript.md", "newer than the backup");
  const auto before = live();

  struct Case {
    std::string mode, arg, error_start;
  };
  // The front end matches the restore's failure texts: refusals read as failed extractions.
  const std::string kRefused = "extract failed — rolled back to pre-restore state: ";
  // A flipped bit keeps the entry's size, so only the checksum can reveal it. The added entries
  // also alter the contents, yet the expected error names the entry, so names and links are judged
  // before the checksum. The link case uses a name a backup could well write, which leaves the
  // link type as the only reason to refuse it.
  const std::vector<Case> cases{
      {"flip", "meetings/20250304-0900-a/transcript.md", "backup checksum mismatch — expected "},
      {"flip", "user.json", "backup checksum mismatch — expected "},
      {"add", "meetings/../escape.txt", kRefused + "backup entry refused: meetings/../escape.txt ("},
      {"add", "meetings/m1/../../../escape.txt", kRefused + "backup entry refused: meetings/m1/../../../escape.txt ("},
      {"add", "logs//etc/passwd", kRefused + "backup entry refused: logs//etc/passwd ("},
      {"add", "/etc/escape", kRefused + "backup entry refused: /etc/escape ("},
      {"add", "notes.txt", kRefused + "backup entry refused: notes.txt (is not a name a backup writes)"},
      {"add", "meetings/m1/", kRefused + "backup entry refused: meetings/m1/ ("},
      {"link", "meetings/m1/audio.mp3", kRefused + "backup entry refused: meetings/m1/audio.mp3 is a link"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fsys::path hostile = base / fmt::format("hostile{}.zip", n++);
    auto r = python(kRewrite, {made->path, hostile.string(), c.mode, c.arg});
    ASSERT_TRUE(r.ok()) << r.err;
    auto restored = bk::restore_backup(hostile);
    ASSERT_FALSE(restored) << c.mode << " " << c.arg;
    EXPECT_TRUE(restored.error().starts_with(c.error_start)) << restored.error();
    EXPECT_EQ(live(), before) << c.mode << " " << c.arg;
    // Taken from the data root, meetings/../escape.txt would land in data and
    // meetings/m1/../../../escape.txt one level higher in base, so both places are checked.
    EXPECT_FALSE(fsys::exists(base / "escape.txt"));
    EXPECT_FALSE(fsys::exists(data / "escape.txt"));
  }
  // Nothing was left in the safety copies either: every attempt stopped before the swap.
  EXPECT_FALSE(fsys::exists(data / "safety-copies") && !fsys::is_empty(data / "safety-copies"));

  put(base / "junk.zip", "PK junk");
  EXPECT_TRUE(bk::restore_backup(base / "junk.zip").error().starts_with("not a valid ZIP: "));
  ASSERT_TRUE(python("import sys, zipfile; zipfile.ZipFile(sys.argv[1], 'w').writestr('user.json', '{}')",
                     {(base / "nm.zip").string()}).ok());
  EXPECT_EQ(bk::restore_backup(base / "nm.zip").error(), "ZIP missing MANIFEST.json");
  EXPECT_EQ(live(), before);

  // A backup made from an audit log with a bad line is refused whole at restore.
  put(storage::audit::audit_log_path(), std::string(kAuditLine) + "\n\n{not an entry}\n");
  ::sleep(1);
  auto bad_audit = bk::create_backup(true);
  ASSERT_TRUE(bad_audit) << bad_audit.error();
  const auto with_bad_log = live();
  auto refused = bk::restore_backup(bad_audit->path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "backup audit log failed verification — rolled back: restored audit log line 3 is corrupt: "
            "key must be a string at line 1 column 2 — raw: \"{not an entry}\"");
  EXPECT_EQ(live(), with_bad_log);

  // The order of the entries is not part of the checksum.
  const fsys::path reversed = base / "reversed.zip";
  // Reversing puts the manifest first, so a restore may not rely on it being the last entry, even
  // though the writer places it there.
  ASSERT_TRUE(python(kRewrite, {made->path, reversed.string(), "reverse", ""}).ok());
  auto ok = bk::restore_backup(reversed);
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(Library, MoveAcrossFileSystemsCopiesVerifiesThenDeletes) {
  if (!fsys::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system";
  std::string t = "/dev/shm/backup_move.XXXXXX";
  const fsys::path other = ::mkdtemp(t.data());
  put(other / "tree" / "a.txt", "alpha");
  // The length is given because the content starts with a zero byte; built from a plain literal,
  // the string would end up empty.
  put(other / "tree" / "sub" / "b.bin", std::string("\0\1\2", 3));
  // The target is relative, so the link still resolves after the move. The tree comparison would
  // also accept a plain copy of a.txt in its place, hence the separate symlink check below.
  fsys::create_symlink("a.txt", other / "tree" / "link");
  const auto before = tree(other / "tree");
  auto moved = bk::move_path(other / "tree", base / "moved" / "tree");
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(fsys::exists(other / "tree"));
  EXPECT_EQ(tree(base / "moved" / "tree"), before);
  EXPECT_TRUE(fsys::is_symlink(base / "moved" / "tree" / "link"));
  // A destination that exists is never merged into.
  put(other / "again" / "x", "x");
  // The destination holds a different file, so a merge would have been possible without
  // overwriting. The move must still fail and leave the source in place.
  put(base / "moved" / "again" / "y", "y");
  EXPECT_FALSE(bk::move_path(other / "again", base / "moved" / "again"));
  EXPECT_TRUE(fsys::exists(other / "again" / "x"));
  // This folder lies outside base, so the fixture's clean-up does not reach it.
  fsys::remove_all(other);
}

}  // namespace

namespace {

// Uses lstat, so a link is judged itself and not its target. The mask keeps the permission bits
// and drops the file type.
mode_t mode_of(const fsys::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Writes a backup-shaped archive whose entries declare sizes they do not have.
//   lie:  one 4 MiB entry that declares 16 bytes
//   huge: 400 small entries each declaring nearly 4 GiB
//   pad:  a valid manifest followed by 2 MiB of spaces
constexpr const char* kCrafted = R"(
import sys, zipfile, json, struct
out, mode = sys.argv[1], sys.argv[2]
names = {}
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    if mode == "lie":
        names["meetings/m1/big.bin"] = 16
        z.writestr("meetings/m1/big.bin", b"\0" * (4 << 20))
    elif mode == "huge":
        for i in range(400):
            n = "meetings/m1/f%d.bin" % i
            names[n] = 0xFFFFFFF0
            z.writestr(n, b"x")
    total = sum(names.values())
    m = {"format_version": "v1-plaintext", "created_at": "c", "source_app_version": "v", "platform": "p",
         "meeting_count": 1, "total_bytes": total, "meetings": [{"id": "m1", "title": "t", "duration_seconds": 1}],
         "audit_log_lines": 0, "user_json_present": False, "checksum_sha256": "0" * 64,
         "audio_files_included": False, "audio_bytes": 0}
    text = json.dumps(m, indent=2)
    if mode == "pad":
        text += " " * (2 << 20)
    z.writestr("MANIFEST.json", text)
data = bytearray(open(out, "rb").read())
def patch(sig, size_at, name_len_at, name_at):
    i = 0
    while True:
        i = data.find(sig, i)
        if i < 0:
            return
        n = struct.unpack_from("<H", data, i + name_len_at)[0]
        name = bytes(data[i + name_at:i + name_at + n]).decode()
        if name in names:
            struct.pack_into("<I", data, i + size_at, names[name])
        i += 4
patch(b"PK\x01\x02", 24, 28, 46)
patch(b"PK\x03\x04", 22, 26, 30)
open(out, "wb").write(bytes(data))
)";

// A meeting folder that is a link, and links to files out of the library: nothing outside the
// meetings root is read into a backup, archived or deleted; what the app writes is private.
TEST_F(Library, LinksOutOfTheLibraryAreNeverFollowedAndFilesArePrivate) {
  standard_library();
  const fsys::path outside = base / "outside";
  put(outside / "meta.md", meta_text("linked", "Elsewhere", "2020-01-01"));
  put(outside / "precious.txt", "not the app's");
  // The target holds a well-formed meta.md, so the folder looks like a real meeting in all but
  // being a link. The count of 2 below shows that neither link is taken for a meeting.
  fsys::create_directory_symlink(outside, meetings_root / "linked");
  put(outside / "file", "a file");
  fsys::create_symlink(outside / "file", meetings_root / "file-link");

  auto made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->meeting_count, 2u);
  auto listed = python("import sys, zipfile; print(sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if 'linked' in n or 'precious' in n))",
                       {made->path});
  EXPECT_EQ(listed.out, "[]\n") << listed.err;
  EXPECT_EQ(mode_of(made->path), 0600u);
  EXPECT_EQ(mode_of(data / "backups"), 0700u);

  for (const auto& bad : fs::hostile::names()) {
    auto r = ct::archive_meeting(bad.text);
    EXPECT_FALSE(r) << bad.what;
  }
  for (const char* id : {"linked", "file-link"}) {
    auto r = ct::archive_meeting(id);
    ASSERT_FALSE(r) << id;
  }
  EXPECT_EQ(ct::archive_meeting("linked").error(), "meetings/linked is a symbolic link: refusing to archive and delete it");
  EXPECT_EQ(slurp(outside / "precious.txt"), "not the app's");
  EXPECT_EQ(slurp(outside / "file"), "a file");
  // The linked meeting is dated 2020-01-01, so an archive for January 2020 would exist only if it
  // had been archived after all.
  EXPECT_FALSE(fsys::exists(ct::archive_dir()) && !fsys::is_empty(ct::archive_dir()) &&
               fsys::exists(ct::archive_zip_path(2020, 1)));

  // A real archiving writes a private archive in a private folder.
  auto archived = ct::archive_meeting("20250304-0900-a");
  ASSERT_TRUE(archived) << archived.error();
  EXPECT_EQ(mode_of(archived->archive_path), 0600u);
  EXPECT_EQ(mode_of(ct::archive_dir()), 0700u);
}

// The archive writer writes into the temporary file its caller named (which the start-up sweep
// knows) and into no other: the file is private from the moment it is created, and committing
// leaves that same file, with no second temporary file beside it at any point.
TEST_F(Library, ArchivesAreWrittenInPlaceIntoOnePrivateFile) {
  const fsys::path dir = base / "zips";
  fsys::create_directories(dir);
  const pid_t gone = ::fork();  // a writer's pid that no longer runs
  // The child leaves with _exit so it runs none of the test program's exit handlers. The parent
  // then waits for it, because an unreaped child would still hold its pid and look alive.
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  const std::string tmp_name = "backup-x.zip." + std::to_string(gone) + ".tmp";
  const fsys::path tmp = dir / tmp_name;
  // Under this mask an ordinarily created file would be readable by others. Finding 0600 therefore
  // proves that the writer sets the mode itself and does not depend on the caller's mask.
  const mode_t old_mask = ::umask(022);
  auto archive = storage::zip_io::create(tmp);
  ::umask(old_mask);
  ASSERT_TRUE(archive) << archive.error();
  struct stat before {};
  ASSERT_EQ(::lstat(tmp.c_str(), &before), 0);  // there at once, not only after commit
  EXPECT_EQ(before.st_mode & 07777, 0600u);
  const std::string big(3 << 20, 'x');
  put(base / "big.bin", big);
  ASSERT_TRUE(storage::zip_io::add_file(archive->get(), "big.bin", base / "big.bin", storage::zip_io::Method::Deflate, 1));
  ASSERT_TRUE(storage::zip_io::add_bytes(archive->get(), "MANIFEST.json", "{}", storage::zip_io::Method::Store, 0));
  ASSERT_TRUE(storage::zip_io::commit(*archive));
  struct stat after {};
  ASSERT_EQ(::lstat(tmp.c_str(), &after), 0);
  // An equal inode number shows that commit filled the file created at the start and did not
  // rename another one over it.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  std::vector<std::string> names;
  for (const auto& e : fsys::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{tmp_name});
  auto py = python("import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(z.testzip(), len(z.read('big.bin')), z.read('MANIFEST.json'))",
                   {tmp.string()});
  EXPECT_EQ(py.out, "None 3145728 b'{}'\n") << py.err;
  // A stale one of a writer that is gone is what the start-up sweep removes.
  EXPECT_EQ(fs::remove_stale_temp_files(dir, std::chrono::seconds(0)), 1u);
}

// The meeting's own audio may be a link to the imported recording: backups and archives keep its
// bytes. Any other link to a file inside a meeting folder (at the top or deeper, an "audio" name
// deeper down included) is left out, so no outside bytes end up in an archive.
TEST_F(Library, OnlyTheMeetingsOwnAudioLinkIsFollowed) {
  // No audio.mp3 is written, so the link made below is the meeting's only audio.
  meeting("20240304-0900-a", "Old", "");
  const fsys::path m = meetings_root / "20240304-0900-a";
  const fsys::path outside = base / "outside";
  put(outside / "imported.m4a", "the imported recording");
  put(outside / "secret.txt", "outside bytes");
  fsys::create_symlink(outside / "imported.m4a", m / "audio.m4a");
  fsys::create_symlink(outside / "secret.txt", m / "notes.txt");
  fsys::create_symlink(outside / "secret.txt", m / "speakers" / "audio.wav");
  const std::string list = R"(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
names = [n for n in z.namelist() if n.endswith(("audio.m4a", "notes.txt", "audio.wav"))]
print(sorted(names), [z.read(n).decode() for n in sorted(names)], any(b"outside bytes" in z.read(n) for n in z.namelist()))
)";
  auto made = bk::create_backup(true);
  ASSERT_TRUE(made) << made.error();
  auto backed = python(list, {made->path});
  EXPECT_EQ(backed.out, "['meetings/20240304-0900-a/audio.m4a'] ['the imported recording'] False\n") << backed.err;
  auto size = bk::estimate_backup_size();
  ASSERT_TRUE(size) << size.error();
  // The 22 bytes are those of the link's target, not the length of the link, so the estimate
  // agrees with what the backup stores.
  EXPECT_EQ(size->audio_bytes, std::string_view("the imported recording").size());

  auto archived = ct::archive_meeting("20240304-0900-a");
  ASSERT_TRUE(archived) << archived.error();
  auto in_archive = python(list, {archived->archive_path});
  EXPECT_EQ(in_archive.out, "['meeting_20240304-0900-a/audio.m4a'] ['the imported recording'] False\n") << in_archive.err;
  // Both targets have to survive the archiving of the meeting that linked to them.
  EXPECT_EQ(slurp(outside / "secret.txt"), "outside bytes");
  EXPECT_EQ(slurp(outside / "imported.m4a"), "the imported recording");
}

// Manifests are read under a cap; entries may not pass their declared sizes, nor the declared
// total the free space; every such restore leaves nothing behind and changes nothing live.
TEST_F(Library, CraftedArchivesCannotExhaustMemoryOrDisk) {
  standard_library();
  const auto before = live();
  const std::string kRefused = "extract failed — rolled back to pre-restore state: ";
  const fsys::path pad = base / "pad.zip", lie = base / "lie.zip", huge = base / "huge.zip";
  for (const auto& [p, mode] : {std::pair{pad, "pad"}, std::pair{lie, "lie"}, std::pair{huge, "huge"}}) {
    auto r = python(kCrafted, {p.string(), mode});
    ASSERT_TRUE(r.ok()) << r.err;
  }
  auto parsed = bk::parse_backup_manifest(pad);
  ASSERT_FALSE(parsed);
  // The manifest is valid and followed by 2 MiB of spaces, which the reader would allow after the
  // record. Only the limit of 1 MiB on the entry can refuse it.
  EXPECT_EQ(parsed.error(), "MANIFEST.json parse error: MANIFEST.json is larger than 1048576 bytes");
  auto padded = bk::restore_backup(pad);
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), "MANIFEST.json parse: MANIFEST.json is larger than 1048576 bytes");

  // The entry declares 16 bytes but unpacks to 4194304. The error names the entry, so extraction
  // stops there, before any checksum is compared.
  auto lied = bk::restore_backup(lie);
  ASSERT_FALSE(lied);
  EXPECT_TRUE(lied.error().starts_with(kRefused + "meetings/m1/big.bin: ")) << lied.error();
  // 400 entries of 4294967280 declared bytes come to about 1.7 TB, though they really hold one
  // byte each. The refusal rests on the declared sum, so this case needs a disk with less free
  // space than that.
  auto big = bk::restore_backup(huge);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().starts_with(kRefused + "not enough free space: the backup needs ")) << big.error();

  EXPECT_EQ(live(), before);
  EXPECT_TRUE(!fsys::exists(data / "safety-copies") || fsys::is_empty(data / "safety-copies"));
}

}  // namespace
