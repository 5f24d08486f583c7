// Importing audio on real files, and the detached pipeline run through the mordane stand-in.
#include <gtest/gtest.h>
#include <fmt/chrono.h>

#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "commands/base/error_sanitize.h"
#include "commands/library/import.h"
#include "commands/library/sidecar_run.h"
#include "storage/meetings.h"

namespace {

namespace fsys = std::filesystem;
namespace imp = commands::import;

std::string read(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own meetings root, picks folder and home, passed to the code under test
// through environment variables. Those belong to the whole process, so tests on this fixture can't
// run side by side in one process; the pid in the folder name keeps separate processes apart.
class Import : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fsys::path(::testing::TempDir()) / ("picked-audio-" + std::to_string(::getpid()));
    // A run that died before its TearDown may have left this folder behind under the same pid, and
    // stale meetings would upset the counts and the dedup checks.
    fsys::remove_all(tmp_);
    fsys::create_directories(tmp_ / "meetings");
    fsys::create_directories(tmp_ / "picks");
    fsys::create_directories(tmp_ / "home");
    ::setenv("QUORVANE_MEETING_ROOT", (tmp_ / "meetings").c_str(), 1);
    ::setenv("QUORVANE_IMPORT_NO_SPAWN", "1", 1);
    // Copied into a string before the setenv below replaces the value getenv points to.
    if (const char* h = std::getenv("HOME")) home_ = h;
    ::setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MEETING_ROOT");
    ::unsetenv("QUORVANE_IMPORT_NO_SPAWN");
    ::unsetenv("QUORVANE_MORDANE_CLI");
    ::unsetenv("MORDANE_STANDIN_LOG");
    ::unsetenv("MORDANE_STANDIN_HANG_AT");
    if (home_) ::setenv("HOME", home_->c_str(), 1);
    fsys::remove_all(tmp_);
  }
  // The temporary stream closes at the end of its statement, so the bytes are on disk before the
  // path is returned. Imports dedup by content: picks meant to become separate meetings need
  // different bytes.
  fsys::path pick(const std::string& name, const std::string& bytes = "RIFF....WAVE") {
    std::ofstream(tmp_ / "picks" / name, std::ios::binary) << bytes;
    return tmp_ / "picks" / name;
  }
  // Counts every entry, hidden ones included, so a stage folder left behind by a failed import
  // would show up too.
  std::size_t meeting_count() {
    return static_cast<std::size_t>(std::distance(fsys::directory_iterator(tmp_ / "meetings"), fsys::directory_iterator()));
  }
  fsys::path tmp_;
  std::optional<std::string> home_;
};

TEST(ImportNames, SlugTitleAndId) {
  // In "--A  b--" the slug folds the two spaces into one "-" and drops the ends, while the title
  // turns each "-" into one space and trims nothing. "é" is not ASCII, so it breaks the slug like
  // punctuation: " é" gives one "-" and the last "é" vanishes.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"Team Sync_03", "team-sync-03", "Team Sync 03"},
      {"--A  b--", "a-b", "  A  b  "},
      {"!!!", "", "!!!"},
      {"Réunion été", "r-union-t", "Réunion été"},
  };
  for (const auto& [stem, slug, title] : cases) {
    EXPECT_EQ(imp::slug(stem), slug) << stem;
    EXPECT_EQ(imp::title_of(stem), title) << stem;
  }
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 2 mean March 2026.
  tm.tm_year = 126;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  EXPECT_EQ(imp::meeting_id_for(tm, "Team Sync_03"), "mtg-imp-20260304-0905-team-sync-03");
  EXPECT_EQ(imp::meeting_id_for(tm, "!!!"), "mtg-imp-20260304-0905-audio");
  // The stub is compared byte for byte. The quotes in the title are escaped in the front matter
  // but stand as they are in the heading, and without a source_filename no line for it appears.
  EXPECT_EQ(imp::render_stub("mtg-x", "Say \"hi\"", tm, "ab", "rel/x.wav"),
            "---\nmeeting_id: mtg-x\ntitle: \"Say \\\"hi\\\"\"\ndate: 2026-03-04\nstart_time: \"09:05\"\nduration_seconds: 0\n"
            "duration_human: \"pending\"\naudio_hash: \"ab\"\nspeakers: []\nclusters:\n  - id: cl_unsorted\n    name: unsorted\n"
            "    color: \"#94918B\"\nstatus: pending_pipeline\nsource: imported\nprogress: 0\n---\n\n# Say \"hi\"\n\n"
            "_Pipeline pending. Imported from `rel/x.wav` \u2014 mordane will process in the background and rewrite this "
            "file when complete._\n");
}

TEST_F(Import, BadPicksFailWithTheirTexts) {
  const fsys::path txt = pick("notes.txt");
  const fsys::path noext = pick("noext");
  // The name has a supported extension, so only the check of the file type can refuse it.
  fsys::create_directory(tmp_ / "picks" / "folder.wav");
  // Opening a pipe for reading blocks until a writer comes, so an import that opened this one
  // would hang the test.
  ASSERT_EQ(::mkfifo((tmp_ / "picks" / "pipe.wav").c_str(), 0600), 0);
  // The target comes first: the two links point at each other and never reach a file, which is
  // reported like a missing one.
  fsys::create_symlink(tmp_ / "picks" / "loop2.wav", tmp_ / "picks" / "loop1.wav");
  fsys::create_symlink(tmp_ / "picks" / "loop1.wav", tmp_ / "picks" / "loop2.wav");
  const std::string p = (tmp_ / "picks").string() + "/";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {p + "missing.wav", "file does not exist: " + p + "missing.wav"},
      {p + "folder.wav", "not a regular file: " + p + "folder.wav"},
      {p + "pipe.wav", "not a regular file: " + p + "pipe.wav"},  // refused on metadata, never opened
      {p + "loop1.wav", "file does not exist: " + p + "loop1.wav"},
      {txt.string(), "unsupported audio extension 'txt' on canonical target " + txt.string() +
                         "; expected one of [\"mp3\", \"wav\", \"m4a\", \"opus\", \"flac\"]"},
      {noext.string(), "no file extension on canonical target " + noext.string()},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(imp::import_audio_raw(path).error(), want) << path;
  EXPECT_EQ(meeting_count(), 0u);
  // The command answers the class code, not the raw text.
  EXPECT_EQ(imp::import_audio(txt.string()).error(), "import_failed");
  // The missing-file text matches none of the classifier's rules and falls through to "generic",
  // unlike the extension error above.
  EXPECT_EQ(imp::import_audio(p + "missing.wav").error(), "generic");
}

TEST_F(Import, LinksTheAbsolutePickWritesTheStubAndDedups) {
  // The upper-case extension must be accepted and come out as audio.m4a. 200000 bytes make three
  // full 64 KiB blocks and a short one of 3392, so the hash covers several reads.
  const fsys::path target = pick("Board Call.M4A", std::string(200000, 'a'));
  fsys::create_symlink(target, tmp_ / "picks" / "call.link");
  // A relative pick through a link: the link's target extension counts, the stem is the pick's.
  const fsys::path cwd = fsys::current_path();
  // The working directory belongs to the whole process. It is put back before the first ASSERT, so
  // a failure can't leave the process inside a folder that TearDown deletes.
  fsys::current_path(tmp_ / "picks");
  auto r = imp::import_audio_raw("call.link");
  fsys::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_FALSE(r->deduped);
  EXPECT_TRUE(r->meeting_id.starts_with("mtg-imp-"));
  EXPECT_TRUE(r->meeting_id.ends_with("-call"));
  const fsys::path folder = tmp_ / "meetings" / r->meeting_id;
  EXPECT_EQ(fsys::read_symlink(folder / "audio.m4a"), tmp_ / "picks" / "call.link");  // absolute, not resolved
  const std::string meta = read(folder / "meta.md");
  EXPECT_NE(meta.find("audio_hash: \"" + *imp::sha256_file(target) + "\"\n"), std::string::npos);
  EXPECT_NE(meta.find("Imported from `call.link`"), std::string::npos);
  // Reading the stub back through the storage code shows that the app itself can parse what the
  // import wrote.
  auto parsed = storage::meetings::read_meta(folder);
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(parsed->status, types::MeetingStatus::pending_pipeline);
  EXPECT_EQ(parsed->title, "call");

  // Same bytes under another path and name: the first meeting's id comes back and no folder is
  // added.
  auto again = imp::import_audio_raw(target.string());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (imp::ImportResult{r->meeting_id, true}));
  EXPECT_EQ(meeting_count(), 1u);

  // An absolute pick is kept exactly, "." parts and all.
  const std::string dotted = (tmp_ / "picks" / "." / "other.wav").string();
  // The bytes must differ from the first pick's, or the import would dedup and make no new link.
  pick("other.wav", "different bytes");
  auto other = imp::import_audio_raw(dotted);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(fsys::read_symlink(tmp_ / "meetings" / other->meeting_id / "audio.wav").string(), dotted);
}

TEST(ImportHash, Sha256Streaming) {
  const fsys::path p = fsys::path(::testing::TempDir()) / ("hash-" + std::to_string(::getpid()));
  std::ofstream(p, std::ios::binary) << "abc";
  EXPECT_EQ(imp::sha256_file(p), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  {
    std::ofstream out(p, std::ios::binary);
    // The last block is full, so the end of the file only shows as a read of zero bytes, which
    // must finish the hash and not fail it.
    for (int i = 0; i < 3; ++i) out << std::string(65536, 'z');  // exactly three blocks
  }
  auto h = imp::sha256_file(p);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->size(), 64u);
  fsys::remove(p);
  EXPECT_TRUE(imp::sha256_file(p).error().starts_with("open audio for hash "));
}

TEST(ErrorClasses, RulesInOrder) {
  using commands::error_sanitize::classify;
  // Texts that share words must still land in different classes: the same gateway prefix gives
  // summary_auth with 401 but summary_failed with 500, and "daemon" alone is transient while "asr
  // daemon died" is transcription_failed. A new or moved rule that matches too broadly shows up
  // here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"LLM gateway returned 401 Unauthorized", "summary_auth"},
      {"LLM gateway returned 500", "summary_failed"},
      {"openai backend not configured", "failed_backend_config"},
      {"ffmpeg exited with code 1", "audio_decode_failed"},
      {"Cold-Boot Wedge detected", "backend_cold_wedge"},
      {"summary binary not found", "engine_unavailable"},
      {"asr daemon died", "transcription_failed"},
      {"whisper diarization failed", "diarization_failed"},
      {"daemon eof", "transient"},
      {"unsupported audio extension 'txt'", "import_failed"},
      {"", "generic"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(classify(raw), want) << raw;
}

TEST_F(Import, PipelineRunsDetachedWithItsEnvironmentAndLog) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  ::setenv("MORDANE_STANDIN_LOG", (tmp_ / "standin.log").c_str(), 1);
  ::setenv("MORDANE_STANDIN_HANG_AT", "start", 1);
  fsys::create_directories(tmp_ / "meetings" / "m1");
  std::ofstream(tmp_ / "meetings" / "m1" / "meta.md") << "---\nstatus: pending_pipeline\n---\n";
  EXPECT_FALSE(imp::spawn_meeting_pipeline("../m1").has_value());
  // Must exist before the spawn, or the engine's log line checked below would be missed.
  logging::CaptureSink logs;
  auto job = imp::spawn_meeting_pipeline("m1");
  ASSERT_TRUE(job.has_value()) << job.error();
  // The on-device summary engine (the default backend) was asked to come up first; without its
  // model it stays down and the child starts all the same.
  EXPECT_TRUE(logs.contains("tvrn4b: model not installed — engine stays down"));

  // Under the redirected HOME. The test creates only the home folder itself, so the folders below
  // it come from the spawn.
  const fsys::path log_dir = tmp_ / "home" / "Library" / "Logs" / "quorvane";
  const fsys::path log = log_dir / "import-m1.log";
  std::string standin;
  // The child writes its log in its own time, so this polls for at most 500 × 10 ms, or 5 seconds.
  // After that the checks below fail and print what was read.
  for (int i = 0; i < 500 && standin.find("\npid ") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    standin = read(tmp_ / "standin.log");
  }
  EXPECT_TRUE(standin.starts_with("start --meeting-id m1\n")) << standin;
  // The environment in the order it is set, and the sidecar leading its own session.
  const std::size_t root = standin.find("env QUORVANE_MEETING_ROOT=" + (tmp_ / "meetings").string() + "\n");
  // The text ends at a colon: only the front of PATH is fixed, and the rest may differ by machine.
  const std::size_t path = standin.find("env PATH=/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:");
  EXPECT_NE(root, std::string::npos) << standin;
  EXPECT_NE(path, std::string::npos) << standin;
  EXPECT_EQ(standin.find("QUORVANE_RASTIK_DAEMON_FDS"), std::string::npos);
  const std::size_t at = standin.find("\npid ");
  // Must stop the test: npos + 5 would wrap round to 4 and the pid would be read from the wrong
  // text.
  ASSERT_NE(at, std::string::npos);
  const pid_t pid = std::stoi(standin.substr(at + 5));
  // A session's id is the pid of its leader, so equality shows that the child leads one, and the
  // next check that it isn't the test's own.
  EXPECT_EQ(::getsid(pid), pid);
  EXPECT_NE(::getsid(pid), ::getsid(0));

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the log and its folder are open
  // to their owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(log_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE((*job)->finished());
  // The run leaves its record in the meeting folder while it may be at work, and only then.
  const fsys::path record = tmp_ / "meetings" / "m1" / commands::sidecar_run::kFileName;
  EXPECT_TRUE(fsys::exists(record));
  job->reset();  // the queue's time limit: killed with its group and reaped
  // Signal 0 only asks whether the pid exists. A killed child that nobody had waited for would
  // still answer, so a failure here shows it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fsys::exists(record));

  // A run that ends by itself takes its record with it once the queue sees it end.
  ::unsetenv("MORDANE_STANDIN_HANG_AT");
  ::setenv("MORDANE_STANDIN_FAIL_EXIT", "3", 1);
  auto ended = imp::spawn_meeting_pipeline("m1");
  ::unsetenv("MORDANE_STANDIN_FAIL_EXIT");
  ASSERT_TRUE(ended.has_value()) << ended.error();
  // Polling finished() is how the end of the run gets noticed, so the record is checked only after
  // it returns true. Exit code 3 counts as an end like any other.
  for (int i = 0; i < 1000 && !(*ended)->finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE((*ended)->finished());
  EXPECT_FALSE(fsys::exists(record));
}

// An imported recording is dated when it was made: the device's listed time, else the file's
// modification time; a time before 1990 or in the future gives the import's own time.
TEST_F(Import, DatedByTheRecordingsOwnTime) {
  using namespace std::chrono;
  const auto now = system_clock::now();
  // Gives the same minute-precise local text as the stub's date and start time joined by a space.
  const auto local = [](std::int64_t s) {
    const std::time_t t = static_cast<std::time_t>(s);
    std::tm tm{};
    localtime_r(&t, &tm);
    return fmt::format("{:%Y-%m-%d %H:%M}", tm);
  };
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  // Four days and an hour back, so a wrong fall back to the import's time can't give the same
  // date.
  const std::int64_t days_ago = now_s - 4 * 86400 - 3600;
  struct Case {
    std::string name;
    std::int64_t mtime;
    std::optional<std::uint64_t> listed;
    // The expected time in epoch seconds; now_s also marks the cases that must fall back to the
    // time of the import.
    std::int64_t want;
  };
  // A plausible listed time wins over the file's own. A listed 0 is a given value, but it means
  // 1970, before the 1990 limit, so the modification time is used instead.
  const std::vector<Case> cases = {
      {"kept.wav", days_ago, std::nullopt, days_ago},
      {"listed.wav", days_ago, static_cast<std::uint64_t>(days_ago - 86400), days_ago - 86400},
      {"listed-zero.wav", days_ago, 0, days_ago},
      {"future.wav", now_s + 86400 * 30, std::nullopt, now_s},
      {"old.wav", 315532800 /* 1980 */, std::nullopt, now_s},
  };
  for (const auto& c : cases) {
    // The name goes into the bytes so that each case hashes differently; equal bytes would dedup
    // onto the first meeting and its date.
    const fsys::path p = pick(c.name, "bytes of " + c.name);
    // Set after the write, which stamps the file with the current time. The file clock may count
    // from another epoch than the system clock, hence the conversion.
    fsys::last_write_time(p, file_clock::from_sys(system_clock::time_point(seconds(c.mtime))));
    auto r = imp::import_audio_raw(p.string(), imp::AudioPlacement::link_to_source, c.listed);
    ASSERT_TRUE(r) << r.error();
    auto meta = storage::meetings::read_meta(tmp_ / "meetings" / r->meeting_id);
    ASSERT_TRUE(meta) << meta.error();
    const std::string got = meta->date + " " + meta->start_time;
    if (c.want == now_s) {
      // The import's own time: within the minute of the call.
      const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
      // The minute may turn between taking now and the import, say from 09:05:59 to 09:06:00, so
      // both ends are accepted.
      EXPECT_TRUE(got == local(now_s) || got == local(after)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, local(c.want)) << c.name;
    }
    // The id is a key: it keeps the import's time.
    EXPECT_TRUE(r->meeting_id.starts_with(fmt::format("mtg-imp-{}", local(now_s).substr(0, 4)))) << r->meeting_id;
  }
}

}  // namespace
