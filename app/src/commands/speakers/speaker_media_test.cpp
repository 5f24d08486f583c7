// Speaker sample clips and meeting waveforms on recordings made with sox at test time, their
// cache file, and the clean-up of clips, through the dispatcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "commands/speakers/speaker_clips.h"
#include "testing/commands/test_library.h"
#include "commands/speakers/voiceprint.h"
#include "json/reader.h"
#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
namespace vp = commands::voiceprint;
using commands::testing::put;
using commands::testing::slurp;

// Builds the value from the highest byte down, so the bytes 44 AC 00 00 (hex) give 0xAC44, which
// is 44100. The cast to unsigned char keeps bytes above 0x7F from being sign-extended into the
// upper bits. operator[] does no range check, so the caller must know that four bytes exist at the
// offset.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}
// Low byte first, like u32_at. Both bytes are promoted to int before the shift, so the high byte
// isn't lost.
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

// Runs the real sox and ffmpeg, so both must be on the PATH. Commands go through the dispatcher
// with call or error_of, while waveform calls the C++ function directly and so sees the float
// values.
class SpeakerMedia : public commands::testing::Library {
 protected:
  // A switch inherited from the shell would replace real decoding with placeholders, so each test
  // starts without it.
  void SetUp() override {
    Library::SetUp();
    ::unsetenv("QUORVANE_TEST_SKIP_FFMPEG");
  }
  // Some tests set the switch in this process's own environment. gtest runs TearDown even after a
  // failed ASSERT, so the value can't leak into the next test.
  void TearDown() override {
    ::unsetenv("QUORVANE_TEST_SKIP_FFMPEG");
    Library::TearDown();
  }
  // sox -n <rate/channels> <out> synth <seconds> <kind> [vol]
  void synth(const fsys::path& out, int rate, int channels, double seconds, const std::string& kind = "sine 440",
             const std::string& vol = "0.9") {
    // sox doesn't create missing folders for its output.
    fsys::create_directories(out.parent_path());
    // -D turns dithering off, so silence is written as exact zeros, which the silence checks rely
    // on. The length is formatted with fmt, so 1.05 is passed as "1.05".
    std::vector<std::string> args{"-D", "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), out.string(), "synth",
                                  fmt::format("{}", seconds)};
    // Arguments reach sox as a list with no shell to split them, so "sine 440" has to become two
    // entries.
    for (auto w : text_words(kind)) args.push_back(w);
    args.push_back("vol");
    args.push_back(vol);
    auto r = proc::run("sox", args);
    // A failed ASSERT here returns only from this helper. The calling test is marked as failed but
    // carries on.
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  }
  static std::vector<std::string> text_words(const std::string& s) {
    std::vector<std::string> out;
    std::size_t a = 0;
    while (a < s.size()) {
      std::size_t b = s.find(' ', a);
      if (b == std::string::npos) b = s.size();
      // An empty stretch is skipped, so double, leading or trailing spaces never yield an empty
      // argument.
      if (b > a) out.push_back(s.substr(a, b - a));
      a = b + 1;
    }
    return out;
  }
  std::string ok_json(const std::string& name, const std::string& payload) {
    auto r = call(name, payload);
    // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. The reply is
    // returned even after a failure.
    EXPECT_TRUE(r.ok) << name << ": " << r.json;
    return r.json;
  }
  std::string clip(const std::string& payload, const std::string& command = "extract_speaker_clip_at") {
    auto v = json::parse(ok_json(command, payload));
    // The reply is a JSON string holding the clip's path. Any other reply gives an empty path.
    return v && v->is_string() ? v->as_string() : std::string();
  }
  vp::MeetingWaveform waveform(const std::string& id) {
    auto w = vp::get_meeting_waveform(id);
    EXPECT_TRUE(w) << w.error();
    // On an error the test is marked as failed and gets an empty waveform, so the result is never
    // dereferenced without a value.
    return w ? *w : vp::MeetingWaveform{};
  }
};

TEST_F(SpeakerMedia, ClipsAreSixteenBitWavFilesOfTheAskedLength) {
  synth(root / "m" / "audio.wav", 44100, 2, 8.0);
  const std::string path = clip(R"({"meetingId":"m","startOffsetS":1.0,"durationS":5})");
  ASSERT_TRUE(path.starts_with((home / "Library" / "Caches" / "Quorvane" / "clips" / "quorvane-clip-").string())) << path;
  ASSERT_TRUE(path.ends_with(".wav"));
  const std::string wav = slurp(path);
  // 5 s x 44100 frames x 2 channels x 2 bytes is 882000, after a 44-byte header. This is an ASSERT
  // because the header checks below index into the string without range checks.
  ASSERT_EQ(wav.size(), 44u + 882000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes: 882044 - 8 = 882036.
  EXPECT_EQ(u32_at(wav, 4), 882036u);
  EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
  // A 16-byte format chunk with format code 1 is plain PCM without extension fields.
  EXPECT_EQ(u32_at(wav, 16), 16u);
  EXPECT_EQ(u16_at(wav, 20), 1u);
  EXPECT_EQ(u16_at(wav, 22), 2u);
  EXPECT_EQ(u32_at(wav, 24), 44100u);
  // Bytes per second are rate times frame size: 44100 x 4. The frame size of 4, checked next, is 2
  // channels of 2 bytes.
  EXPECT_EQ(u32_at(wav, 28), 176400u);
  EXPECT_EQ(u16_at(wav, 32), 4u);
  EXPECT_EQ(u16_at(wav, 34), 16u);
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_EQ(u32_at(wav, 40), 882000u);

  // Shorter than asked: everything from the start; an absurd length is capped before sizing.
  EXPECT_EQ(slurp(clip(R"({"meetingId":"m","startOffsetS":-3,"durationS":4000000000})")).size(), 44u + 8u * 44100 * 2 * 2);
  // Asking for no length and starting at 60 s in an 8 s recording both end in the same error, not
  // in a WAV file with only a header.
  EXPECT_EQ(error_of("extract_speaker_clip_at", R"({"meetingId":"m","startOffsetS":0,"durationS":0})"), "clip: decoded zero samples");
  EXPECT_EQ(error_of("extract_speaker_clip_at", R"({"meetingId":"m","startOffsetS":60,"durationS":2})"), "clip: decoded zero samples");
}

TEST_F(SpeakerMedia, ClipStartsAtTheSpeakersBestTurn) {
  synth(root / "m" / "audio.wav", 16000, 1, 20.0, "sine 300");
  // The speaker's turn from 12 s is silence in the file's second half: the clip holds zeros there.
  auto r = proc::run("sox", {(root / "m" / "audio.wav").string(), (root / "m" / "quiet.wav").string(), "trim", "0", "12", "pad", "0", "8"});
  // The result is still 20 s long: 12 s of tone, then 8 s of padding.
  ASSERT_TRUE(r && r->ok());
  // sox can't read and write the same file in one run, so the result is made under another name
  // and moved over the original.
  fsys::rename(root / "m" / "quiet.wav", root / "m" / "audio.wav");
  // The fourth and fifth fields are start and length in seconds: S1 talks from 1 s to 3 s, S2 from
  // 12 s to 18 s.
  put(root / "m" / "segments.rttm", "SPEAKER m 1 1 2 <NA> <NA> S1 <NA> <NA>\nSPEAKER m 1 12 6 <NA> <NA> S2 <NA> <NA>\n");
  const std::string from_turn = slurp(clip(R"({"meetingId":"m","speakerLabel":"S2","durationS":2})", "extract_speaker_clip"));
  ASSERT_EQ(from_turn.size(), 44u + 64000u);
  // The search skips the header and the first 16000 bytes, half a second at this rate, so a clip
  // that starts slightly before 12 s still passes. The other 1.5 s must be all zeros.
  EXPECT_EQ(from_turn.find_first_not_of('\0', 44 + 16000), std::string::npos) << "from the seek point on, silence";
  // No turns, or no rttm: from the start, where the tone is.
  const std::string from_start = slurp(clip(R"({"meetingId":"m","speakerLabel":"S9","durationS":1})", "extract_speaker_clip"));
  // Finding a non-zero sample shows that an unknown speaker's clip came from the tone, not from
  // S2's silent turn.
  EXPECT_NE(from_start.find_first_not_of('\0', 44), std::string::npos);
  fsys::remove(root / "m" / "segments.rttm");
  EXPECT_EQ(slurp(clip(R"({"meetingId":"m","speakerLabel":"S2","durationS":1})", "extract_speaker_clip")).size(), 44u + 32000u);

  // The Opus file wins over the MP3 one.
  auto enc = proc::run("ffmpeg", {"-v", "quiet", "-y", "-f", "lavfi", "-i", "sine=frequency=500:duration=2:sample_rate=48000",
                                  "-ac", "1", (root / "m" / "audio.opus").string()});
  ASSERT_TRUE(enc && enc->ok());
  // This text can't be decoded, so choosing the MP3 would make the clip fail.
  put(root / "m" / "audio.mp3", "not audio");
  const std::string opus = slurp(clip(R"({"meetingId":"m","startOffsetS":0,"durationS":1})"));
  // The 16000 Hz WAV file is still in the folder, so a rate of 48000 shows that the Opus file was
  // preferred to it as well.
  EXPECT_EQ(u32_at(opus, 24), 48000u);
}

TEST_F(SpeakerMedia, BadMeetingsAndBadAudioGiveTheirErrors) {
  fsys::create_directories(root / "empty");
  put(root / "zero" / "audio.wav", "");
  put(root / "junk" / "audio.wav", std::string(5000, '\x7f'));
  fsys::create_directories(root / "video");
  auto video = proc::run("ffmpeg", {"-v", "quiet", "-y", "-f", "lavfi", "-i", "color=c=black:s=16x16:d=1", "-c:v", "mpeg4", "-f",
                               "mp4", (root / "video" / "audio.m4a").string()});
  // This is a valid MP4 container with a video track and no audio. Probing succeeds and the
  // failure comes later, when a track is chosen.
  ASSERT_TRUE(video && video->ok());
  struct Case {
    const char* payload;
    std::string want;
  };
  const Case cases[] = {
      {R"({"meetingId":"../x","startOffsetS":0,"durationS":1})", "invalid meeting_id: \"../x\""},
      {R"({"meetingId":"nope","startOffsetS":0,"durationS":1})", "meeting dir not found: " + (root / "nope").string()},
      {R"({"meetingId":"empty","startOffsetS":0,"durationS":1})", "no audio file found in meeting dir: " + (root / "empty").string()},
      {R"({"meetingId":"zero","startOffsetS":0,"durationS":1})", "clip: probe: "},
      {R"({"meetingId":"junk","startOffsetS":0,"durationS":1})", "clip: probe: "},
      {R"({"meetingId":"video","startOffsetS":0,"durationS":1})", "clip: no default track"},
  };
  // Compared as prefixes, because the probe errors carry further text after the part given here.
  for (const auto& c : cases) EXPECT_TRUE(error_of("extract_speaker_clip_at", c.payload).starts_with(c.want)) << c.payload;
  // The waveform command words the same failures differently from the clip command, so its
  // messages are checked separately.
  EXPECT_EQ(error_of("get_meeting_waveform", R"({"meetingId":"empty"})"), "no audio file in: " + (root / "empty").string());
  EXPECT_TRUE(error_of("get_meeting_waveform", R"({"meetingId":"junk"})").starts_with("waveform: probe: "));
  EXPECT_EQ(error_of("get_meeting_waveform", R"({"meetingId":"video"})"), "waveform: no default track");
  EXPECT_EQ(error_of("get_meeting_waveform", R"({"meetingId":"a/b"})"), "invalid meeting_id: \"a/b\"");
  // No clip file is left by a failure.
  std::error_code ec;
  std::size_t files = 0;
  // If the clips folder doesn't exist, the constructor sets ec and the loop never runs. That
  // counts as zero files, just like an empty folder.
  for (fsys::directory_iterator it(commands::speaker_clips::clips_dir(), ec), end; !ec && it != end; it.increment(ec)) ++files;
  EXPECT_EQ(files, 0u);

  // The test switch: an empty file, no audio needed; any other value is ignored.
  ::setenv("QUORVANE_TEST_SKIP_FFMPEG", "1", 1);
  const std::string placeholder = clip(R"({"meetingId":"empty","startOffsetS":0,"durationS":1})");
  // file_size throws for a missing file, so this also proves that the placeholder was created.
  EXPECT_EQ(fsys::file_size(placeholder), 0u);
  ::setenv("QUORVANE_TEST_SKIP_FFMPEG", "yes", 1);
  EXPECT_TRUE(error_of("extract_speaker_clip_at", R"({"meetingId":"empty","startOffsetS":0,"durationS":1})").starts_with("no audio"));
}

TEST_F(SpeakerMedia, CleanupRemovesOnlyClipsOfTheClipsFolder) {
  synth(root / "m" / "audio.wav", 8000, 1, 1.0);
  const std::string path = clip(R"({"meetingId":"m","startOffsetS":0,"durationS":1})");
  const fsys::path dir = commands::speaker_clips::clips_dir();
  put(dir / "notes.txt", "keep");
  // The sibling folder's name begins with "clips", so a check that only compared the start of the
  // path text would accept it.
  put(dir.parent_path() / "clips-evil" / "quorvane-clip-1.wav", "keep");
  put(base / "tmp-victim" / "quorvane-clip-2.wav", "keep");
  // A path through this link looks as if it lies under the clips folder, but it leads to a file
  // elsewhere.
  fsys::create_directory_symlink(base / "tmp-victim", dir / "link");
  const std::string refused = "clip_cleanup: path must be a quorvane-clip-*.wav file directly under " + dir.string() + ", got: ";
  // In order: a wrong file name, the sibling folder, the same sibling reached through "..", a file
  // behind the link, another folder, a relative path, and the clips folder itself with a trailing
  // slash. The error must repeat each path exactly as given.
  for (const std::string& bad : {(dir / "notes.txt").string(), (dir.parent_path() / "clips-evil" / "quorvane-clip-1.wav").string(),
                                (dir / ".." / "clips-evil" / "quorvane-clip-1.wav").string(), (dir / "link" / "quorvane-clip-2.wav").string(),
                                std::string("/tmp/quorvane-clip-3.wav"), std::string("quorvane-clip-4.wav"), (dir / "").string()})
    EXPECT_EQ(error_of("clip_cleanup", R"({"path":")" + bad + R"("})"), refused + bad) << bad;
  EXPECT_EQ(slurp(dir / "notes.txt"), "keep");
  EXPECT_EQ(slurp(base / "tmp-victim" / "quorvane-clip-2.wav"), "keep");

  EXPECT_EQ(ok_json("clip_cleanup", R"({"path":")" + path + R"("})"), "null");
  EXPECT_FALSE(fsys::exists(path));
  // Removing a clip twice succeeds both times, so callers needn't track whether it still exists.
  EXPECT_EQ(ok_json("clip_cleanup", R"({"path":")" + path + R"("})"), "null");  // already gone
}

TEST_F(SpeakerMedia, WaveformPeaksTenPerSecondNormalised) {
  struct Case {
    int rate;
    int channels;
    double seconds;
    std::string vol;
    std::size_t samples;
    float top;  // the loudest value after normalising
  };
  // The bucket count rounds up: 1.05 s at 44100 Hz is 46305 frames, or 10.5 buckets of 4410,
  // giving 11 values. Volume 0.5 is scaled up to a top of 1.0, while 0.08 is left as it is.
  const Case cases[] = {
      {16000, 1, 60.0, "0.9", 600, 1.0f},
      {11025, 1, 1.0, "0.9", 10, 1.0f},  // 1103 frames a bucket (1102.5 rounds up): nine full, one partial
      {44100, 2, 1.05, "0.5", 11, 1.0f},
      {8000, 1, 2.0, "0.08", 20, 0.08f},  // too quiet to scale
      {8000, 1, 2.0, "0", 20, 0.0f},      // silence stays zero
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids run from w0 to w4 in table order. The dispatcher check below uses w3, the quiet 2 s
    // recording.
    const std::string id = "w" + std::to_string(n++);
    synth(root / id / "audio.wav", c.rate, c.channels, c.seconds, "sine 200", c.vol);
    const auto w = waveform(id);
    EXPECT_EQ(w.samples.size(), c.samples) << id;
    EXPECT_NEAR(w.duration_s, c.seconds, 1e-3) << id;
    EXPECT_EQ(w.samples_per_second, 10.0f);
    float top = 0;
    for (float v : w.samples) {
      EXPECT_GE(v, 0.0f);
      EXPECT_LE(v, 1.0f);
      top = std::max(top, v);
    }
    EXPECT_NEAR(top, c.top, 0.01) << id;
  }
  // Through the dispatcher: the keys in order.
  const std::string reply = ok_json("get_meeting_waveform", R"({"meetingId":"w3"})");
  EXPECT_TRUE(reply.starts_with(R"({"duration_s":2.0,"samples_per_second":10.0,"samples":[)")) << reply.substr(0, 80);

  ::setenv("QUORVANE_TEST_SKIP_FFMPEG", "1", 1);
  const auto fake = waveform("any-id");
  // No folder exists for this id, so the switch must act before any lookup. 100 values at 10 per
  // second match the 10 s duration.
  ASSERT_EQ(fake.samples.size(), 100u);
  EXPECT_EQ(fake.samples.front(), 0.0f);
  EXPECT_EQ(fake.samples.back(), 1.0f);
  EXPECT_EQ(fake.duration_s, 10.0f);
}

TEST_F(SpeakerMedia, WaveformCacheIsTrustedOnlyWhenWholeAndCurrent) {
  synth(root / "m" / "audio.wav", 8000, 1, 3.0);
  const auto first = waveform("m");
  const fsys::path cache = vp::waveform_cache_dir() / "m.bin";
  const std::string bytes = slurp(cache);
  // A 28-byte header, then one 4-byte float for each peak: 3 s gives 30 peaks and 148 bytes.
  ASSERT_EQ(bytes.size(), 28u + 4u * first.samples.size());
  EXPECT_EQ(bytes.substr(0, 4), "QVWV");
  EXPECT_EQ(u32_at(bytes, 4), 1u);
  EXPECT_FALSE(fsys::exists(vp::waveform_cache_dir() / "m.tmp"));

  struct stat st {};
  ASSERT_EQ(::stat((root / "m" / "audio.wav").c_str(), &st), 0);
  // The cache stamp is the audio file's modification time in whole seconds, so the planted entries
  // must carry this exact number to count as current.
  const auto mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  // Deliberately unlike the real 3 s recording, so the result shows whether the cache was read or
  // the peaks were computed again.
  const vp::MeetingWaveform planted{7.0f, 10.0f, {0.25f, 0.5f}};
  // A whole current file is used as it is (bytes after the samples ignored).
  put(cache, vp::encode_waveform_cache(planted, mtime) + "tail");
  EXPECT_EQ(waveform("m"), planted);
  // Another version, a short file, or a stale stamp: computed again and replaced.
  std::string other = vp::encode_waveform_cache(planted, mtime);
  // Byte 4 is the low byte of the version number, so this turns version 1 into 2 and leaves the
  // rest valid.
  other[4] = 2;
  // A whole planted entry is 28 + 2 x 4 = 36 bytes. Cutting it at 30 keeps the header intact but
  // breaks off inside the first sample, so checking the header alone wouldn't catch it.
  const std::string cases[] = {other, vp::encode_waveform_cache(planted, mtime).substr(0, 30), vp::encode_waveform_cache(planted, mtime + 1),
                               "QVWV"};
  for (const auto& c : cases) {
    put(cache, c);
    EXPECT_EQ(waveform("m"), first);
    // The audio hasn't changed, so the rewritten file must match the first one byte for byte,
    // stamp included.
    EXPECT_EQ(slurp(cache), bytes);
  }
  // Touching the audio makes the entry stale.
  put(cache, vp::encode_waveform_cache(planted, mtime));
  // The stamp holds whole seconds, so the shift must be at least a second to be certain of
  // showing.
  fsys::last_write_time(root / "m" / "audio.wav", fsys::last_write_time(root / "m" / "audio.wav") + std::chrono::seconds(5));
  EXPECT_EQ(waveform("m"), first);

  // No peaks: a header of 28 bytes. A folder that cannot be made: nothing, silently.
  vp::write_waveform_cache(base / "c" / "e.bin", {0.0f, 10.0f, {}}, 9);
  // The folder "c" didn't exist before, so the write also has to create it.
  EXPECT_EQ(fsys::file_size(base / "c" / "e.bin"), 28u);
  // A regular file stands where a folder is needed, which makes creating "sub" fail.
  put(base / "file", "x");
  vp::write_waveform_cache(base / "file" / "sub" / "x.bin", planted, 9);
  EXPECT_FALSE(fsys::exists(base / "file" / "sub"));
}

TEST_F(SpeakerMedia, AutoClipWindowEndsWithTheAudio) {
  synth(root / "m" / "audio.wav", 16000, 1, 15.0);
  put(root / "m" / "segments.rttm", "SPEAKER m 1 12.5 2.5 <NA> <NA> S1 <NA> <NA>\nSPEAKER m 1 1 6 <NA> <NA> S2 <NA> <NA>\n");
  // S1's only run is 2.5 s: no best start. S2 talks 6 s from 1 s.
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S2","durationS":8})"), R"({"start_s":1.0,"end_s":9.0})");
  // This turn is long enough to give a start, but it runs to 17.5 s in a 15 s recording. The
  // window from 12.5 s would end at 20.5 s and is cut to 15.
  put(root / "m" / "segments.rttm", "SPEAKER m 1 12.5 5 <NA> <NA> S1 <NA> <NA>\n");
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S1","durationS":8})"), R"({"start_s":12.5,"end_s":15.0})");
  // A speaker without turns starts at 0, and the 20 s asked for is cut to the recording's length.
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S9","durationS":20})"), R"({"start_s":0.0,"end_s":15.0})");
  // With no meeting folder there is no length to cut to, so the window is simply the 8 s asked
  // for.
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"gone","speakerLabel":"S1","durationS":8})"), R"({"start_s":0.0,"end_s":8.0})");
  // Turns past the recording's end: its last stretch, never a window that ends before it starts.
  put(root / "m" / "segments.rttm", "SPEAKER m 1 40 10 <NA> <NA> S1 <NA> <NA>\n");
  // The turn starts at 40 s, so the window moves back to the last 8 s: 15 - 8 = 7.
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S1","durationS":8})"), R"({"start_s":7.0,"end_s":15.0})");
  // Cutting the clip doesn't move the start back as the offset command does. It seeks to 40 s and
  // finds nothing to decode.
  EXPECT_EQ(error_of("extract_speaker_clip", R"({"meetingId":"m","speakerLabel":"S1","durationS":2})"), "clip: decoded zero samples");
  put(root / "m" / "segments.rttm", "SPEAKER m 1 12.5 5 <NA> <NA> S1 <NA> <NA>\n");
  EXPECT_EQ(error_of("get_auto_clip_offset", R"({"meetingId":"..","speakerLabel":"S1","durationS":8})"), "invalid meeting_id: \"..\"");
  ::setenv("QUORVANE_TEST_SKIP_FFMPEG", "1", 1);
  EXPECT_EQ(ok_json("get_auto_clip_offset", R"({"meetingId":"m","speakerLabel":"S1","durationS":8})"), R"({"start_s":12.5,"end_s":10.0})");
}

TEST_F(SpeakerMedia, ImportPrewarmsTheWaveformBeforeAOneShotProcessEnds) {
  synth(base / "call.wav", 16000, 1, 3.0);
  // The peaks tool answers late: a pre-warm left on a detached thread would be cut off by the exit.
  const fsys::path wavolt = fsys::path(QUORVANE_TEST_BIN_DIR).parent_path() / "sidecars" / "wavolt" / "wavolt";
  // The script waits a second, then exec replaces it with the real tool, passing the arguments on
  // unchanged.
  put(base / "slow-wavolt", "#!/bin/sh\nsleep 1\nexec '" + wavolt.string() + "' \"$@\"\n");
  put(base / "quiet-mordane", "#!/bin/sh\nexit 0\n");
  ::chmod((base / "slow-wavolt").c_str(), 0755);
  ::chmod((base / "quiet-mordane").c_str(), 0755);
  // A separate process is needed because the point is what happens at its exit. Its environment
  // directs it to the test's own folders and to the two scripts, and the timeout stops a hang from
  // blocking the test run.
  auto r = proc::run(fsys::path(QUORVANE_TEST_BIN_DIR) / "quorvane",
                     {"invoke", "import_audio", R"({"path":")" + (base / "call.wav").string() + R"("})"},
                     proc::Options{.env = {{"HOME", home.string()}, {"QUORVANE_USER_HOME", home.string()},
                                           {"QUORVANE_MEETING_ROOT", root.string()}, {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"},
                                           {"QUORVANE_WAVOLT_CLI", (base / "slow-wavolt").string()},
                                           {"QUORVANE_MORDANE_CLI", (base / "quiet-mordane").string()}},
                                   .unset_env = {"QUORVANE_IMPORT_NO_SPAWN"},
                                   .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().text);
  auto reply = json::parse(r->out);
  ASSERT_TRUE(reply && reply->find("meeting_id")) << r->out;
  const fsys::path folder = root / reply->find("meeting_id")->as_string();
  // Read straight after the process has ended, with no waiting or retrying, so the peaks must have
  // been written before the exit.
  EXPECT_NE(slurp(folder / ".waveform.json").find("\"peaks\""), std::string::npos) << "the pre-warm finished before the exit";
}

}  // namespace
