/*
 * Runs the live-note storage functions against real files and checks the results byte by byte. The
 * Folder fixture gives a test its own meetings root with one meeting, m1, so that functions taking
 * a folder and those taking a meeting id reach the same meta.md. The WAV tests build files chunk
 * by chunk from small helpers to reach sizes and orders an encoder would not write. The Segments
 * tests add speech made with flite and sox, so they need those programs and ffmpeg on the machine.
 * Failure cases compare the error text and also check that the files on disk are as they were.
 */
#include "livenote/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/umask.h"
#include "proc/proc.h"

namespace livenote::storage {
namespace {

namespace fsys = std::filesystem;
using types::LiveNoteAnchor;
using types::LiveNoteMeta;

// The process id and the test's name make the root, so test processes running side by side do not
// share a folder. QUORVANE_MEETING_ROOT points at that root, which is how the edits by id find m1.
struct Folder : ::testing::Test {
  fsys::path root = fsys::temp_directory_path() / ("i35-st-" + std::to_string(::getpid()) + "-" +
                                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fsys::path dir = root / "m1";
  void SetUp() override {
    // Clears what an interrupted run with the same process id and test name may have left behind.
    fsys::remove_all(root);
    fsys::create_directories(dir);
    ::setenv("QUORVANE_MEETING_ROOT", root.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(root);
  }
  static void put(const fsys::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }
  static std::string slurp(const fsys::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // The tests compare this time before and after a call to tell a skipped write from a rewrite
  // with equal bytes, which the content alone cannot show.
  static struct timespec mtime(const fsys::path& p) {
    struct stat st{};
    ::stat(p.c_str(), &st);
    return st.st_mtim;
  }
};

// The keys every meta.md carries, so the front matter reads as a meeting record.
const std::string kKeys =
    "meeting_id: m1\ntitle: T\ndate: 2026-01-01\nstart_time: 2026-01-01T00:00:00Z\nduration_seconds: 0\n"
    "duration_human: 0s\nspeakers: []\nclusters: []\nsource: live_note\n";

// The second anchor leaves out its optional number and range but carries an empty label, so a
// round trip has to keep an empty label apart from an absent one.
LiveNoteMeta sample() {
  LiveNoteMeta m;
  m.jots = {{1200, "Budget: approved?"}, {64000, "yes"}};
  m.anchors = {LiveNoteAnchor{0, 3, std::pair<std::uint64_t, std::uint64_t>{0, 12}, false, std::nullopt},
               LiveNoteAnchor{1, std::nullopt, std::nullopt, true, std::string("")}};
  m.anchor_version = 3;
  return m;
}

TEST_F(Folder, WriteLiveNoteSplicesTheBlockAndReadsItBack) {
  // The old block holds a blank line and an unindented stray line, and both must go with it.
  // live_note_extra begins with the same letters but is another key, so matching the prefix alone
  // would lose it. The body has its own --- line, which must not be taken for the end of the front
  // matter.
  put(dir / "meta.md",
      "\r\n---\r\n" + kKeys + "live_note:\r\n  jots: []\r\n\r\nstray\r\n  anchors: []\r\nlive_note_extra: keep\r\nstatus: "
      "recording\r\n---\r\nbody\r\n---\r\n");
  ASSERT_TRUE(write_live_note(dir, sample()));
  const std::string text = slurp(dir / "meta.md");
  EXPECT_TRUE(text.starts_with("\n---\n" + kKeys + "live_note_extra: keep\nstatus: recording\nlive_note:\n  jots:\n"))
      << text;
  EXPECT_TRUE(text.ends_with("\n---\nbody\n---\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(read_live_note(dir), sample());

  // The same block again writes nothing.
  const auto before = mtime(dir / "meta.md");
  ::usleep(20'000);
  ASSERT_TRUE(write_live_note(dir, sample()));
  const auto after = mtime(dir / "meta.md");
  // Only the nanosecond part is compared; the 20 ms pause before the call gives a rewrite a
  // different one.
  EXPECT_EQ(before.tv_nsec, after.tv_nsec);
}

TEST_F(Folder, ReadLiveNoteDefaultsAndRefusals) {
  put(dir / "meta.md", "---\n" + kKeys + "status: processed\nlive_note:\n  jots:\n  - t_ms: 5\n    text: x\n---\n");
  auto only_jots = read_live_note(dir);
  ASSERT_TRUE(only_jots);
  // Keys left out of the block read as defaults: no anchors, ink visible, no version.
  EXPECT_TRUE(only_jots->anchors.empty());
  EXPECT_TRUE(only_jots->ink_visible);
  EXPECT_FALSE(only_jots->anchor_version);

  // In order: jots that are not a list, the block given twice, an anchor without its jot index,
  // and front matter with no closing line. Each makes the whole block absent instead of giving a
  // partial one.
  for (std::string bad : {"live_note:\n  jots: nope\n---\n", "live_note:\n  jots: []\nlive_note:\n  jots: []\n---\n",
                          "live_note:\n  anchors:\n  - loose: true\n---\n", "live_note:\n  jots: []\n"}) {
    put(dir / "meta.md", "---\n" + kKeys + "status: processed\n" + bad);
    EXPECT_FALSE(read_live_note(dir)) << bad;
  }
  fsys::remove(dir / "meta.md");
  EXPECT_FALSE(read_live_note(dir));

  // Reading treats unclosed front matter as no block, but writing must fail: without the closing
  // line there is no place to put the block. The file has to stay byte for byte the same.
  const std::string open = "---\ntitle: T\nlive_note:\n  jots: []\n";
  put(dir / "meta.md", open);
  auto w = write_live_note(dir, sample());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "meta.md frontmatter never closed — refusing to splice live_note block");
  EXPECT_EQ(slurp(dir / "meta.md"), open);
}

TEST_F(Folder, AnchorEditsAndInkVisibility) {
  LiveNoteMeta m = sample();
  // Two anchors share jot index 3, at positions 2 and 3 of the list, to show how each edit treats
  // duplicates.
  m.anchors.push_back(LiveNoteAnchor{3, 1, std::pair<std::uint64_t, std::uint64_t>{0, 2}, false, std::nullopt});
  m.anchors.push_back(LiveNoteAnchor{3, 2, std::pair<std::uint64_t, std::uint64_t>{0, 2}, false, std::nullopt});
  put(dir / "meta.md", "---\n" + kKeys + "status: processed\n---\n");
  ASSERT_TRUE(write_live_note(dir, m));

  ASSERT_TRUE(edit_anchor_label("m1", 3, ""));
  auto b = read_live_note(dir);
  // The label edit changes the first match alone, and the empty string is stored as a label, not
  // taken as a request to remove it.
  EXPECT_EQ(b->anchors[2].label_override, std::optional<std::string>(""));
  EXPECT_FALSE(b->anchors[3].label_override);
  EXPECT_EQ(b->anchor_version, 3u);

  ASSERT_TRUE(delete_anchor("m1", 3));
  // Deleting removes every anchor of the jot, so four become two. A second delete finds none and
  // is an error, not a silent success.
  EXPECT_EQ(read_live_note(dir)->anchors.size(), 2u);
  EXPECT_EQ(delete_anchor("m1", 3).error(), "livenote_delete_anchor: no anchor entry for jot_idx 3");
  EXPECT_EQ(edit_anchor_label("m1", 9, "x").error(), "livenote_edit_anchor: no anchor entry for jot_idx 9");

  ASSERT_TRUE(set_ink_visible("m1", false));
  EXPECT_FALSE(read_live_note(dir)->ink_visible);
  const auto before = mtime(dir / "meta.md");
  ::usleep(20'000);
  // Setting the value already stored succeeds and leaves the file unwritten.
  ASSERT_TRUE(set_ink_visible("m1", false));
  EXPECT_EQ(before.tv_nsec, mtime(dir / "meta.md").tv_nsec);

  fsys::create_directories(root / "plain");
  put(root / "plain" / "meta.md", "---\n" + kKeys + "status: processed\n---\n");
  // A readable meta.md without the block is an error here; the edit does not create one.
  EXPECT_EQ(set_ink_visible("plain", true).error(), "livenote_set_ink_visible: no live_note block for plain");
  // Joined to the root, the first id would climb out of it, and the empty one in the next check
  // would name the root itself.
  EXPECT_FALSE(set_ink_visible("../m1", true));
  EXPECT_FALSE(edit_anchor_label("", 0, "x"));
}

// ---- WAV ----

std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  // Lowest byte first, as RIFF stores its sizes: 1000 is 0x3E8 and becomes E8 03 00 00.
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
// The size field counts the body without its padding byte, so "odd" claims 3 but takes 4 + 4 + 3 +
// 1 = 12 bytes. A claimed size changes the field alone, which is how the tests make a header
// disagree with its content.
std::string chunk(std::string_view id, std::string_view body, std::optional<std::uint32_t> claimed = {}) {
  std::string s(id);
  s += le32(claimed.value_or(static_cast<std::uint32_t>(body.size())));
  s += body;
  if (body.size() % 2) s.push_back('\0');
  return s;
}
std::string fmt_body(std::uint16_t ch, std::uint32_t rate) {
  // Skips the 12-byte RIFF header and the 8-byte chunk header, then takes the 16 bytes of the fmt
  // body.
  std::string b = wav_header(ch, rate, 0).substr(20, 16);
  return b;
}
// The RIFF size counts what follows it, so the 4 bytes of WAVE are added to the chunks.
std::string riff(std::string_view chunks) { return "RIFF" + le32(4 + chunks.size()) + "WAVE" + std::string(chunks); }

TEST(Wav, ParseWalksChunksWithCheckedBounds) {
  struct Case {
    std::string name, bytes;
    std::string error;  // empty: parses
    std::uint64_t off = 0, len = 0;
    std::uint16_t ch = 0;
    std::uint32_t rate = 0;
  };
  const std::string f = chunk("fmt ", fmt_body(2, 48000));
  // Offsets add up from the 12-byte RIFF header: with LIST first, 12 for it, 24 for fmt and 8 for
  // the data header give 56. A data chunk claiming 1000 bytes is cut to the 2 present. In the case
  // of a size past the end, 20 + 0xFFFFFFF0 would wrap to 4 in 32 bits and send the walk
  // backwards.
  const std::vector<Case> cases = {
      {"plain header", wav_header(1, 16000, 4) + "abcd", "", 44, 4, 1, 16000},
      {"LIST first, odd size padded", riff(chunk("LIST", "odd") + f + chunk("data", "xy")), "", 12 + 12 + 24 + 8, 2, 2, 48000},
      {"data before fmt", riff(chunk("data", "xyzw") + f), "", 20, 4, 2, 48000},
      {"data claims more than present", riff(f + chunk("data", "xy", 1000)), "", 44, 2, 2, 48000},
      {"zero-sized LIST ends the walk", riff(chunk("LIST", "") + f + chunk("data", "xy")), "no fmt chunk found"},
      {"no data", riff(f), "no data chunk found"},
      {"not RIFF", "RIFX" + std::string(40, '\0'), "not a recognized RIFF/WAVE file"},
      {"too short", "RIFF", "not a recognized RIFF/WAVE file"},
      {"header only", riff(""), "no fmt chunk found"},
      {"chunk size past the end", riff(chunk("junk", "", 0xFFFFFFF0u).substr(0, 8) + f), "no fmt chunk found"},
      {"truncated fmt", riff("fmt " + le32(16) + "ab"), "no fmt chunk found"},
      {"empty data", riff(f + chunk("data", "")), "", 44, 0, 2, 48000},
  };
  for (const auto& c : cases) {
    auto w = parse_wav(c.bytes);
    if (!c.error.empty()) {
      ASSERT_FALSE(w) << c.name;
      EXPECT_EQ(w.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(w) << c.name << ": " << w.error();
    EXPECT_EQ(w->data_offset, c.off) << c.name;
    EXPECT_EQ(w->data_len, c.len) << c.name;
    EXPECT_EQ(w->channels, c.ch) << c.name;
    EXPECT_EQ(w->sample_rate, c.rate) << c.name;
  }
}

TEST(Wav, ReencodeArgvAndFfmpegLookup) {
  // The list holds the arguments alone; the program's path is not part of it.
  EXPECT_EQ(reencode_argv("/a/s.wav", "/a/s.reencode-tmp.wav", 2, 48000),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "warning", "-i", "/a/s.wav", "-ar", "48000", "-ac", "2",
                                      "-c:a", "pcm_s16le", "-y", "/a/s.reencode-tmp.wav"}));
  ::setenv("FFMPEG_PATH", "/nowhere/ffmpeg", 1);
  // A path set in the environment is returned as given, even when nothing exists there.
  EXPECT_EQ(resolve_ffmpeg_path(), "/nowhere/ffmpeg");
  ::setenv("FFMPEG_PATH", "", 1);
  // An empty value counts as unset. Which path comes back then depends on the machine, so the test
  // asks only for a non-empty one. The variable is cleared afterwards because the Segments tests
  // look ffmpeg up too.
  EXPECT_NE(resolve_ffmpeg_path(), "");
  ::unsetenv("FFMPEG_PATH");
}

struct Segments : Folder {
  // Real speech from flite, shaped by sox.
  fsys::path make(const std::string& name, int rate, int channels, const std::string& words) {
    const fsys::path raw = dir / (name + ".flite.wav");
    const fsys::path out = dir / name;
    auto f = proc::run("flite", {"-voice", "slt", "-t", words, "-o", raw.string()}, {.timeout = std::chrono::seconds(30)});
    // EXPECT and not ASSERT, since gtest's ASSERT macros return without a value and this function
    // must return a path.
    EXPECT_TRUE(f && f->ok());
    auto s = proc::run("sox", {raw.string(), "-r", std::to_string(rate), "-c", std::to_string(channels), "-b", "16", out.string()},
                       {.timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(s && s->ok()) << (s ? s->err : s.error().text);
    fsys::remove(raw);
    return out;
  }
  static std::uint64_t data_len(const fsys::path& p) { return parse_wav_file(p).value().data_len; }
};

TEST_F(Segments, MismatchedSegmentIsConvertedThenJoinedInTheFirstFormat) {
  auto a = make("segment_000.wav", 48000, 2, "first part");
  auto b = make("segment_001.wav", 48000, 2, "second part");
  auto c = make("segment_002.wav", 16000, 1, "third part");
  // The lengths are taken before the join to predict its size. The tolerance used below, 4 * 64 =
  // 256 bytes, is 64 frames of two 16-bit samples.
  const auto la = data_len(a), lb = data_len(b), lc = data_len(c);
  const std::string seg_a = slurp(a);
  auto joined_ok = concat_segments({a, b, c}, dir / "audio.wav", resolve_ffmpeg_path());
  ASSERT_TRUE(joined_ok) << joined_ok.error();
  auto out = parse_wav_file(dir / "audio.wav");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->channels, 2);
  EXPECT_EQ(out->sample_rate, 48000u);
  EXPECT_EQ(out->data_offset, 44u);
  // The third was resampled 3x and doubled to two channels (within ffmpeg's rounding).
  EXPECT_NEAR(static_cast<double>(out->data_len), static_cast<double>(la + lb + lc * 6), 4 * 64.0);
  const std::string joined = slurp(dir / "audio.wav");
  // The segment's samples start where its own header says, which need not be 44; the joined file
  // has a fresh 44-byte header.
  const auto wa = parse_wav_file(a).value();
  EXPECT_EQ(joined.substr(44, la), seg_a.substr(wa.data_offset, la));  // matching segments are copied as they are
  EXPECT_FALSE(fsys::exists(dir / "segment_002.reencode-tmp.wav"));
  // Joining several segments leaves them in place, unlike the single segment, which is moved.
  EXPECT_TRUE(fsys::exists(a) && fsys::exists(b) && fsys::exists(c));
}

TEST_F(Segments, ConversionAndReadFailuresLeaveTheSegments) {
  // The first segment sets the target of 16 kHz mono, so the second is the one that needs ffmpeg
  // in the three failures that follow.
  auto a = make("segment_000.wav", 16000, 1, "one");
  auto b = make("segment_001.wav", 48000, 2, "two");
  const std::string before_b = slurp(b);

  auto missing = concat_segments({a, b}, dir / "audio.wav", dir / "no-ffmpeg-here");
  ASSERT_FALSE(missing);
  // The rest of the message is the system's own text, so only the start is compared.
  EXPECT_TRUE(missing.error().starts_with("spawn ffmpeg reencode (" + (dir / "no-ffmpeg-here").string() + "): ")) << missing.error();

  const fsys::path failing = dir / "ffmpeg-fails";
  // The spaces around the message check that ffmpeg's error output is trimmed before it goes into
  // the error.
  put(failing, "#!/bin/sh\necho '  bad input  ' >&2\nexit 1\n");
  fsys::permissions(failing, fsys::perms::owner_all);
  auto failed = concat_segments({a, b}, dir / "audio.wav", failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ffmpeg reencode " + b.string() + " exited Some(1): bad input");

  const fsys::path hanging = dir / "ffmpeg-hangs";
  // With exec the sleep takes the shell's place, so it is the started process itself that outlives
  // the 300 ms limit. A killed run has no exit code, hence None in the error.
  put(hanging, "#!/bin/sh\nexec sleep 30\n");
  fsys::permissions(hanging, fsys::perms::owner_all);
  auto hung = concat_segments({a, b}, dir / "audio.wav", hanging, std::chrono::milliseconds(300));
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().starts_with("ffmpeg reencode " + b.string() + " exited None: timed out")) << hung.error();

  EXPECT_FALSE(fsys::exists(dir / "audio.wav"));
  EXPECT_EQ(slurp(b), before_b);

  // A damaged first segment: the target falls back to 16 kHz mono and it is converted too, by
  // ffmpeg, which cannot read it either.
  put(dir / "segment_bad.wav", "garbage");
  auto bad = concat_segments({dir / "segment_bad.wav", a}, dir / "audio.wav", resolve_ffmpeg_path());
  ASSERT_FALSE(bad);
  // The exit code is left open, since it is ffmpeg's choice.
  EXPECT_TRUE(bad.error().starts_with("ffmpeg reencode " + (dir / "segment_bad.wav").string() + " exited Some(")) << bad.error();
  // No segments is an error here, while the raw join below accepts an empty list.
  EXPECT_EQ(concat_segments({}, dir / "audio.wav", "ffmpeg").error(), "finalize_segments: no segments to finalize");
}

TEST_F(Segments, RawJoinTakesWhatHeadersCountAndOneSegmentIsMoved) {
  // A crash left the header counting fewer bytes than the file holds; another claims more.
  put(dir / "a.wav", wav_header(1, 16000, 4) + "abcdEXTRA");
  put(dir / "b.wav", riff(chunk("fmt ", fmt_body(1, 16000)) + "data" + le32(100) + "xy"));
  put(dir / "odd.wav", wav_header(1, 16000, 3) + "pqr");
  auto raw_ok = concat_wav_files_raw_pcm({dir / "a.wav", dir / "b.wav", dir / "odd.wav"}, 1, 16000, dir / "out.wav");
  ASSERT_TRUE(raw_ok) << raw_ok.error();
  // The samples are 4 + 2 + 3 = 9 bytes: EXTRA lies beyond the count in its header, and the claim
  // of 100 ends with the file. The odd total gets no padding byte.
  EXPECT_EQ(slurp(dir / "out.wav"), wav_header(1, 16000, 9) + "abcdxypqr");
  // The recording is the user's, as the meeting's other files: 0666 less the user's umask.
  EXPECT_EQ(static_cast<unsigned>(fsys::status(dir / "out.wav").permissions() & fsys::perms::all), 0666u & ~fs::user_umask());
  // Joining nothing succeeds and leaves a bare header with a data length of 0.
  ASSERT_TRUE(concat_wav_files_raw_pcm({}, 1, 16000, dir / "empty.wav"));
  EXPECT_EQ(slurp(dir / "empty.wav"), wav_header(1, 16000, 0));

  put(dir / "junk.wav", "junk");
  // The unreadable input comes second, so the error must name it and not the first.
  auto e = concat_wav_files_raw_pcm({dir / "a.wav", dir / "junk.wav"}, 1, 16000, dir / "out.wav");
  EXPECT_EQ(e.error(), "parse segment " + (dir / "junk.wav").string() + " as WAV: not a recognized RIFF/WAVE file");
  auto r = concat_wav_files_raw_pcm({dir / "gone.wav"}, 1, 16000, dir / "out.wav");
  EXPECT_TRUE(r.error().starts_with("read segment " + (dir / "gone.wav").string() + ": ")) << r.error();
  EXPECT_EQ(slurp(dir / "out.wav"), wav_header(1, 16000, 9) + "abcdxypqr");  // failures leave the old file

  put(dir / "segment_000.wav", "not even a wav");
  // A single segment is renamed without being parsed, so even bytes that are no WAV pass, and the
  // ffmpeg path that does not exist is not used.
  ASSERT_TRUE(concat_segments({dir / "segment_000.wav"}, dir / "audio.wav", "/nowhere/ffmpeg"));
  EXPECT_EQ(slurp(dir / "audio.wav"), "not even a wav");
  EXPECT_FALSE(fsys::exists(dir / "segment_000.wav"));
  // The segment was moved by the call above, so a second rename finds no source.
  EXPECT_TRUE(concat_segments({dir / "segment_000.wav"}, dir / "audio2.wav", "ffmpeg").error().starts_with("rename single segment "));
}

}  // namespace
}  // namespace livenote::storage
