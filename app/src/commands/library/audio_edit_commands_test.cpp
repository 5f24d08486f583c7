// Cutting a meeting's audio with the real wavolt, on speech made with flite and sox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "commands/library/audio_edit.h"
#include "testing/commands/test_library.h"
#include "proc/proc.h"

namespace {

namespace ae = commands::audio_edit;
using commands::testing::put;
using commands::testing::slurp;
namespace fsys = std::filesystem;

// The second duration_seconds line sits in the body, so a rewrite that ignored the closing fence
// would show up.
const char* kMeta =
    "---\nmeeting_id: m1\ntitle: Talk\nduration_seconds: 1234\nduration_human: \"~20.6 min\"\nstatus: processed\n---\n"
    "duration_seconds: quoted by someone in the notes\n";

// One second of speech, two of silence, one of speech: made once per test process.
const fsys::path& speech_wav() {
  // The static initializer runs once, and the process id in the directory name keeps parallel test
  // processes apart. EXPECT is used because ASSERT cannot stand in a function that returns a
  // value.
  static const fsys::path made = [] {
    fsys::path dir = fsys::temp_directory_path() / ("quorvane-speech-" + std::to_string(::getpid()));
    fsys::create_directories(dir);
    auto ok = [](std::expected<proc::Result, proc::StartError> r) { return r && r->ok(); };
    EXPECT_TRUE(ok(proc::run("flite", {"-voice", "slt", "-t", "hello there", "-o", (dir / "a.wav").string()})));
    // Two seconds of silence go after the first clip and the next call appends the clip again, so
    // talk.wav lasts twice the clip's length plus 2 s.
    EXPECT_TRUE(ok(proc::run("sox", {(dir / "a.wav").string(), (dir / "b.wav").string(), "pad", "0", "2"})));
    EXPECT_TRUE(ok(proc::run("sox", {(dir / "b.wav").string(), (dir / "a.wav").string(), (dir / "talk.wav").string()})));
    return dir / "talk.wav";
  }();
  return made;
}

// The -1 on failure lies outside the tolerance of any real duration, so a missing soxi fails the
// comparison rather than passing it.
double seconds_of(const fsys::path& wav) {
  auto r = proc::run("soxi", {"-D", wav.string()});
  return r && r->ok() ? std::stod(r->out) : -1;
}

// Gives each test a meeting "m1" with its own copy of the speech, so a test may replace or delete
// the audio without touching the shared file.
class AudioEdit : public commands::testing::Library {
 protected:
  fsys::path folder;
  void SetUp() override {
    Library::SetUp();
    folder = root / "m1";
    put(folder / "meta.md", kMeta);
    fsys::copy_file(speech_wav(), folder / "audio.wav");
  }
  // The tool override is cleared here, or a fake wavolt would carry over into the next test.
  void TearDown() override {
    ::unsetenv("QUORVANE_WAVOLT_CLI");
    Library::TearDown();
  }
  // A wavolt that behaves as the script says.
  void fake_wavolt(const std::string& body) {
    put(base / "wavolt", "#!/bin/sh\n" + body + "\n");
    // The script needs its execute bit before it can be started as a program.
    fsys::permissions(base / "wavolt", fsys::perms::owner_all);
    ::setenv("QUORVANE_WAVOLT_CLI", (base / "wavolt").c_str(), 1);
  }
  bool wait_for(const fsys::path& p) {
    // Polls for at most 600 x 50 ms, or 30 seconds, because the pre-warm writes its cache in the
    // background.
    for (int i = 0; i < 600 && !fsys::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return fsys::exists(p);
  }
};

TEST_F(AudioEdit, PeaksAreCachedPerStampAndBucketCount) {
  auto peaks = ae::audio_waveform_peaks_impl("m1", 200);
  ASSERT_TRUE(peaks) << peaks.error();
  EXPECT_EQ(peaks->peaks.size(), 200u);
  // Peaks are scaled so that the loudest bucket is 1.
  EXPECT_FLOAT_EQ(*std::max_element(peaks->peaks.begin(), peaks->peaks.end()), 1.0f);
  EXPECT_NEAR(peaks->duration_seconds, seconds_of(speech_wav()), 0.01);
  auto cache = ae::read_waveform_cache(slurp(folder / ".waveform.json"));
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->buckets, 200u);
  EXPECT_EQ(cache->audio_size, fsys::file_size(folder / "audio.wav"));

  // A cache with the audio's stamp is used as it is (and scaled on the way out).
  cache->peaks = {0.2f, 0.4f};
  // These two values cannot come from a run over this audio with 200 buckets, so getting them back
  // proves that the cache was read.
  put(folder / ".waveform.json", ae::write_waveform_cache(*cache));
  // Both are divided by the largest, 0.4: 0.2 becomes 0.5 and 0.4 becomes 1.0.
  EXPECT_EQ(ae::audio_waveform_peaks_impl("m1", 200)->peaks, (std::vector<float>{0.5f, 1.0f}));
  // Another bucket count recomputes and replaces it; 0 buckets counts as 1.
  EXPECT_EQ(ae::audio_waveform_peaks_impl("m1", 0)->peaks.size(), 1u);
  // The cache holds the corrected count of 1, not the 0 that was asked for.
  EXPECT_EQ(ae::read_waveform_cache(slurp(folder / ".waveform.json"))->buckets, 1u);
  // New audio (another modification time) makes the cache stale.
  put(folder / ".waveform.json", ae::write_waveform_cache({cache->audio_size, cache->audio_mtime_ms, 1, 1.0, {0.001f}}));
  EXPECT_EQ(ae::audio_waveform_peaks_impl("m1", 1)->peaks, std::vector<float>{0.001f});  // tiny peaks stay unscaled
  // Only the times change and the size stays the same, so this shows that the modification time
  // alone makes the cache stale.
  const timespec long_ago[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (folder / "audio.wav").c_str(), long_ago, 0);
  // A single recomputed bucket is its own maximum and so scales to exactly 1.
  EXPECT_EQ(ae::audio_waveform_peaks_impl("m1", 1)->peaks, std::vector<float>{1.0f});
}

TEST_F(AudioEdit, SilencesFindTheGapBetweenTurns) {
  auto s = ae::audio_detect_silences_impl("m1");
  ASSERT_TRUE(s) << s.error();
  ASSERT_GE(s->size(), 1u);
  // With a clip of L seconds the whole lasts 2L + 2, so half of it less 1 is L, the start of the
  // padded silence.
  const double speech = seconds_of(speech_wav()) / 2 - 1;  // where the padded first clip ends its speech
  bool gap = false;
  // The padding runs from L to L + 2. A range counts if it is longer than 1.4 s and lies between L
  // - 1 and L + 3, which leaves room for quiet edges of the speech.
  for (const auto& r : *s) gap = gap || (r[1] - r[0] > 1.4 && r[0] > speech - 1 && r[1] < speech + 3);
  EXPECT_TRUE(gap);
}

TEST_F(AudioEdit, SavesRenderBackUpOnceAndKeepEveryOriginal) {
  const std::string original = slurp(folder / "audio.wav");
  // The empty segment {4,4} is dropped and the other two give 1 + 1 = 2 seconds.
  auto first = ae::audio_save_edited_impl("m1", {{0, 1}, {2.5, 3.5}, {4, 4}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_NEAR(first->new_duration_seconds, 2.0, 0.1);
  EXPECT_EQ(first->audio_path, (folder / "audio.m4a").string());
  // The source may go because this first save made the backup from it.
  EXPECT_FALSE(fsys::exists(folder / "audio.wav"));
  EXPECT_FALSE(fsys::exists(folder / "audio.edit.tmp.m4a"));
  EXPECT_EQ(slurp(folder / "audio.orig.wav"), original);
  const std::string meta = slurp(folder / "meta.md");
  // 2 s is 0.03 minutes, within 0.05 of zero, hence "0 min". The quoted line in the body must
  // survive next to it.
  EXPECT_NE(meta.find("\nduration_seconds: 2\nduration_human: \"0 min\"\n"), std::string::npos) << meta;
  EXPECT_NE(meta.find("\nduration_seconds: quoted by someone in the notes\n"), std::string::npos);
  // The save's prewarm fills a fresh 200-bucket cache for the new audio.
  ASSERT_TRUE(wait_for(folder / ".waveform.json"));

  // The source is now audio.m4a and a backup exists, so the file is replaced and the first backup
  // must stay byte for byte the same.
  auto second = ae::audio_save_edited_impl("m1", {{0, 1}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(slurp(folder / "audio.orig.wav"), original);
  EXPECT_NEAR(second->new_duration_seconds, 1.0, 0.1);

  // Audio brought in again beside an existing backup is kept under a further backup name.
  fsys::copy_file(speech_wav(), folder / "audio.wav");
  // audio.wav and audio.m4a are both present here, and the checks below hold only if the save
  // takes audio.wav as its source.
  ASSERT_TRUE(ae::audio_save_edited_impl("m1", {{0, 1}}));
  EXPECT_FALSE(fsys::exists(folder / "audio.wav"));
  EXPECT_EQ(slurp(folder / "audio.orig.2.wav"), original);
  EXPECT_EQ(slurp(folder / "audio.orig.wav"), original);
}

TEST_F(AudioEdit, RefusalsLeaveTheMeetingAsItWas) {
  // No segments at all, then an empty and a reversed one, then a NaN start, for which start < end
  // is false.
  for (const std::vector<ae::Segment>& none : {std::vector<ae::Segment>{}, {{5, 5}, {7, 3}}, {{NAN, 2}}})
    EXPECT_EQ(commands::testing::error_text(ae::audio_save_edited_impl("m1", none)), "no audio remains after edit");
  // Ids that climb out, are empty, name the root itself, end in a slash or do not exist get one
  // and the same message.
  for (const char* id : {"../m1", "", ".", "m1/", "nope"})
    EXPECT_EQ(commands::testing::error_text(ae::audio_waveform_peaks_impl(id, 10)), std::string("no meeting dir for id ") + id);
  // The tool's stderr becomes the reason in the error text.
  fake_wavolt("echo 'cannot render here' >&2; exit 1");
  EXPECT_EQ(commands::testing::error_text(ae::audio_save_edited_impl("m1", {{0, 1}})), "audio edit render failed: cannot render here");
  // The render reports success but writes plain text to $3, the output path; every other call
  // fails. This gets past the exit code and size checks to the read-back.
  fake_wavolt("if [ \"$1\" = render ]; then echo nope > \"$3\"; exit 0; fi; echo 'not audio' >&2; exit 1");
  EXPECT_EQ(commands::testing::error_text(ae::audio_save_edited_impl("m1", {{0, 1}})),
            "audio edit render failed: the rendered file does not read back as audio");
  // Exits with 0 and prints valid JSON of the wrong shape, so both failures come from parsing and
  // not from the run.
  fake_wavolt("echo '{\"peaks\":1}'");
  EXPECT_TRUE(commands::testing::error_text(ae::audio_waveform_peaks_impl("m1", 5)).starts_with("waveform parse: "));
  EXPECT_EQ(commands::testing::error_text(ae::audio_detect_silences_impl("m1")), "silences parse: missing field `silences`");
  ::setenv("QUORVANE_WAVOLT_CLI", (base / "missing").c_str(), 1);
  // A program that cannot be started is reported differently from one that runs and fails.
  EXPECT_EQ(commands::testing::error_text(ae::audio_detect_silences_impl("m1")), "wavolt spawn: No such file or directory");
  // Checked after all the refusals above: the audio is still there, no temporary render is left,
  // and meta.md is unchanged.
  EXPECT_TRUE(fsys::exists(folder / "audio.wav"));
  EXPECT_FALSE(fsys::exists(folder / "audio.edit.tmp.m4a"));
  EXPECT_EQ(slurp(folder / "meta.md"), kMeta);
  std::error_code ec;
  fsys::remove(folder / "audio.wav", ec);
  EXPECT_EQ(commands::testing::error_text(ae::audio_save_edited_impl("m1", {{0, 1}})), "no audio file for this note");
}

TEST_F(AudioEdit, DurationLinesOfTheFrontMatter) {
  // Each text is "<seconds>|<human>". 3597 s is 59.95 minutes, just inside the 0.05 margin, so it
  // reads "60 min"; 3 s is exactly 0.05, not below it, so it keeps the "~". For -5 the seconds
  // stop at 0 while the human text keeps the sign.
  const std::pair<double, std::string> cases[] = {
      {600.4, "600|10 min"}, {630, "630|~10.5 min"}, {3597, "3597|60 min"}, {3, "3|~0.1 min"}, {1, "1|0 min"}, {-5, "0|~-0.1 min"}};
  for (const auto& [s, want] : cases) {
    // CR LF endings, an indented key and no final newline go in; plain LF, no indent and a closing
    // newline must come out.
    put(folder / "meta.md", "---\r\n  duration_seconds: 1\r\nduration_human: x\r\n---\r\nbody");
    ASSERT_TRUE(ae::update_meta_duration(folder, s));
    const auto bar = want.find('|');
    EXPECT_EQ(slurp(folder / "meta.md"), "---\nduration_seconds: " + want.substr(0, bar) + "\nduration_human: \"" +
                                             want.substr(bar + 1) + "\"\n---\nbody\n")
        << s;
  }
}

TEST_F(AudioEdit, CommandsAnswerThroughTheDispatcher) {
  auto peaks = call("audio_waveform_peaks", R"({"meetingId":"m1","buckets":4})");
  ASSERT_TRUE(peaks.ok) << peaks.json;
  EXPECT_EQ(json::parse(peaks.json)->find("peaks")->as_array().size(), 4u);
  // Only the start of the message is compared. A fractional bucket count and a segment of three
  // numbers must both be refused as arguments.
  EXPECT_EQ(error_of("audio_waveform_peaks", R"({"meetingId":"m1","buckets":1.5})").substr(0, 9), "invalid a");
  EXPECT_EQ(error_of("audio_save_edited", R"({"meetingId":"m1","segments":[[1,2,3]]})").substr(0, 9), "invalid a");
  // Failures reach the front end as their class code only.
  EXPECT_EQ(error_of("audio_save_edited", R"({"meetingId":"m1","segments":[]})"), "generic");
  EXPECT_EQ(error_of("audio_detect_silences", R"({"meetingId":"zz"})"), "generic");
  auto saved = call("audio_save_edited", R"({"meetingId":"m1","segments":[[0,1]]})");
  ASSERT_TRUE(saved.ok) << saved.json;
  // The 24 characters end right after the first key, as the duration itself depends on the render.
  EXPECT_EQ(saved.json.substr(0, 24), R"({"new_duration_seconds":)");
  // The same command over the bridge must give status 200 and the same kind of body.
  auto over_bridge = bridge_call("audio_waveform_peaks", R"({"meetingId":"m1","buckets":3})");
  EXPECT_EQ(over_bridge.first, 200);
  EXPECT_EQ(json::parse(over_bridge.second)->find("peaks")->as_array().size(), 3u);
}

}  // namespace
