// Notes left behind by a crash: found at launch, finished from exactly what reached the disk, or
// thrown away; only interrupted live notes are touched.
#include <gtest/gtest.h>

#include "fs/fs.h"
#include "livenote/capture.h"
#include "livenote/jotlog.h"
#include "testing/livenote/live_test_rig.h"
#include "livenote/recovery.h"
#include "livenote/session.h"
#include "livenote/storage.h"

namespace livenote::testing {
namespace {

// Creates the parent folders too, so a meeting folder comes into being with its first file. An
// existing file is replaced.
void write_file(const fsys::path& p, std::string_view bytes) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Little-endian 16-bit samples rising from `start` and beginning again every 3000 samples. With
// start 1, sample 299 is 300, stored as the bytes 2C 01. Another start gives different bytes, so
// tests can tell segments apart.
std::string pcm(std::size_t samples, std::int16_t start = 1) {
  std::string out(samples * 2, '\0');
  for (std::size_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(start + static_cast<std::int16_t>(i % 3000));
    out[2 * i] = static_cast<char>(v & 0xFF);
    out[2 * i + 1] = static_cast<char>(v >> 8);
  }
  return out;
}

// A meta.md as it stands during recording. `extra` lands inside the front matter, so it must end
// with a newline. The duration_human line contains the word "recording", so each stub gets past
// the scan's text check whatever its status, and the status filters have to do the sorting.
std::string stub(const std::string& id, std::string_view status, std::string_view source = "live_note", std::string_view extra = "") {
  return "---\nmeeting_id: " + id + "\ntitle: \"Kill test\"\ndate: 2026-12-17\nstart_time: \"09:00\"\nduration_seconds: 0\n"
         "duration_human: \"recording\"\nspeakers: []\nclusters: []\nstatus: " + std::string(status) + "\nsource: " +
         std::string(source) + "\nprogress: 0\n" + std::string(extra) + "---\n\n# Kill test\n";
}

// One library holds a note of each kind beside near misses, so each finder must pick its own and
// leave the rest.
TEST_F(LiveRig, FindersTellInterruptedStuckAndStrandedNotes) {
  const fsys::path a = root / "mtg-live-20261217-090000";
  write_file(a / "meta.md", stub("mtg-live-20261217-090000", "recording"));
  // Each holds 32,000 bytes of samples at 32,000 bytes per second, which is one second, so the
  // three make the 3 s expected below.
  for (const char* s : {"segment_000.wav", "segment_001.wav", "segment_002.wav"})
    write_file(a / s, capture::wav_header_bytes(1, 16000, 32000) + pcm(16000));
  write_file(a / "segment_003.wav", "tiny");           // under 44 bytes: nothing
  write_file(a / "segment_004.WAV", std::string(900, 'x'));  // not a segment name
  // 48 kHz stereo: one second is 192,000 bytes.
  const fsys::path b = root / "mtg-live-20261217-100000";
  write_file(b / "meta.md", stub("mtg-live-20261217-100000", "recording"));
  // The header claims no data at all, yet 384,000 bytes follow it: the 2 s expected below can only
  // come from the file's size.
  write_file(b / "segment_000.wav", capture::wav_header_bytes(2, 48000, 0) + std::string(192000 * 2, '\0'));
  write_file(root / "stuck" / "meta.md", stub("stuck", "placing_ink"));
  const std::string jots = "live_note:\n  jots:\n  - t_ms: 1\n    text: hi\n";
  write_file(root / "stranded" / "meta.md", stub("stranded", "summarizing", "live_note", jots));
  // A loose anchor still counts as an anchor, so this note is not stranded although its jot has no
  // place in the transcript.
  write_file(root / "anchored" / "meta.md",
             stub("anchored", "summarizing", "live_note", jots + "  anchors:\n  - jot_idx: 0\n    loose: true\n"));
  // With no jots there is nothing to anchor, so missing anchors are no sign of loss.
  write_file(root / "nojots" / "meta.md", stub("nojots", "complete", "live_note", "live_note:\n  jots: []\n"));
  write_file(root / "broken" / "meta.md", "no front matter");

  auto found = recovery::find_interrupted_notes();
  // The finder returns directory order, which is unspecified; sorting makes the indexes below
  // dependable.
  std::sort(found.begin(), found.end(), [](auto& x, auto& y) { return x.meeting_id < y.meeting_id; });
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].meeting_id, "mtg-live-20261217-090000");
  EXPECT_EQ(found[0].title, "Kill test");
  EXPECT_EQ(found[0].duration_seconds, 3u);
  EXPECT_EQ(found[1].duration_seconds, 2u) << "each segment at its own byte rate";
  EXPECT_EQ(recovery::list_stuck_placing_ink(), std::vector<std::string>{"stuck"});
  EXPECT_EQ(recovery::list_stranded_notes(), std::vector<std::string>{"stranded"});
  // The tiny segment_003 is listed, since only names are checked, while the upper-case .WAV is
  // not.
  EXPECT_EQ(recovery::list_segments(a).size(), 4u);
  EXPECT_EQ(recovery::list_segments(a)[2].filename(), "segment_002.wav");

  // The launch pass announces each interrupted note.
  recovery::run_launch_pass([this](std::string_view e, std::string p) { handle().emit_json(e, std::move(p)); });
  // Two notes are interrupted, so two events are due, in either order; that is why the loop below
  // searches for one. The pass also starts tasks for the stuck and stranded notes, whose results
  // are not checked here.
  ASSERT_TRUE(wait_for_event("livenote:recovery-found", 2));
  bool named = false;
  for (const auto& e : seen("livenote:recovery-found"))
    named = named || json::write(e.payload) == R"({"meetingId":"mtg-live-20261217-090000","title":"Kill test","durationSeconds":3})";
  EXPECT_TRUE(named);
}

TEST_F(LiveRig, ResumingJoinsEverySampleOnDiskAndOnlyTouchesInterruptedLiveNotes) {
  const std::string id = "mtg-live-20261217-110000";
  const fsys::path dir = root / id;
  write_file(dir / "meta.md", stub(id, "recording"));
  // A crash between header refreshes: the headers lag the samples, the last frame is torn.
  const std::string a = pcm(16000), b = pcm(8000, 7);
  // This header admits to 4,000 of its 32,000 bytes, and the next one to none of its 16,000. The
  // "x" is half of a two-byte frame and has to be cut off.
  write_file(dir / "segment_000.wav", capture::wav_header_bytes(1, 16000, 4000) + a);
  write_file(dir / "segment_001.wav", capture::wav_header_bytes(1, 16000, 0) + b + "x");
  ASSERT_TRUE(jotlog::append(dir / "live_note_jots.jsonl", {500, "before the crash", std::nullopt}));
  ASSERT_TRUE(jotlog::append(dir / "live_note_jots.jsonl", {900, "also logged", std::nullopt}));
  ASSERT_TRUE(livenote::storage::save_draft(dir, 900, "also logged"));  // repeats the last jot: no duplicate

  // Joined to the root, these would name the root itself, its parent or a nested folder, so they
  // must be refused as ids before any folder is looked up.
  for (const char* bad : {"", "..", ".", "a/b"}) {
    const std::string e = error_of("livenote_resume_recovery", R"({"meetingId":")" + std::string(bad) + R"("})");
    EXPECT_TRUE(e.starts_with("livenote_resume_recovery: invalid meeting id")) << bad << ": " << e;
  }
  EXPECT_EQ(error_of("livenote_resume_recovery", id_arg("nope")), "livenote_resume_recovery: meeting not found: nope");
  // One refusal for each half of the rule: "done" is a live note with the wrong status, "import"
  // has the right status but another source.
  write_file(root / "done" / "meta.md", stub("done", "processed"));
  write_file(root / "import" / "meta.md", stub("import", "recording", "import"));
  EXPECT_EQ(error_of("livenote_discard_recovery", id_arg("done")), "livenote_discard_recovery: done is not an interrupted live note");
  EXPECT_EQ(error_of("livenote_resume_recovery", id_arg("import")), "livenote_resume_recovery: import is not an interrupted live note");
  EXPECT_TRUE(fsys::exists(root / "done" / "meta.md"));
  EXPECT_TRUE(fsys::exists(root / "import" / "meta.md"));

  EXPECT_TRUE(ok("livenote_resume_recovery", id_arg(id)).is_null());
  EXPECT_EQ(queue(), std::vector<std::string>{id});
  const std::string audio = slurp(dir / "audio.wav");
  // 44 + 32,000 + 16,000 = 48,044 bytes: one header, both segments in full and no torn byte.
  ASSERT_EQ(audio.size(), 44 + a.size() + b.size());
  EXPECT_EQ(audio.substr(44), a + b);
  auto info = livenote::storage::parse_wav(audio);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->data_len, a.size() + b.size());
  const std::string meta = slurp(dir / "meta.md");
  EXPECT_NE(meta.find("status: pending_pipeline\nsource: live_note"), std::string::npos) << meta;
  // 48,000 bytes at 32,000 per second are 1500 ms, cut to 1 whole second; as minutes that is
  // 0.025, shown as 0.0.
  EXPECT_NE(meta.find("duration_seconds: 1\nduration_human: \"~0.0 min\""), std::string::npos) << meta;
  auto block = livenote::storage::read_live_note(dir);
  ASSERT_TRUE(block);
  // Two jots were logged, and the draft repeating the second did not become a third.
  ASSERT_EQ(block->jots.size(), 2u);
  EXPECT_EQ(block->jots[0].text, "before the crash");
  // Resumed: no longer interrupted, so neither command acts on it again.
  EXPECT_EQ(error_of("livenote_discard_recovery", id_arg(id)), "livenote_discard_recovery: " + id + " is not an interrupted live note");

  const std::string other = "mtg-live-20261217-120000";
  // A folder with only a meta.md, so discarding does not depend on there being audio.
  write_file(root / other / "meta.md", stub(other, "recording"));
  EXPECT_TRUE(ok("livenote_discard_recovery", id_arg(other)).is_null());
  EXPECT_FALSE(fsys::exists(root / other));
}

// Of the three status lines, only the top-level one in the front matter may change: the indented
// one and the one in the body stay. Line endings come out as plain newlines.
TEST(LiveNoteMeta, StatusRewriteTouchesOnlyTopLevelLines) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // folder.
  const fsys::path dir = fsys::temp_directory_path() / ("quorvane-meta-" + std::to_string(::getpid()));
  fsys::create_directories(dir);
  write_file(dir / "meta.md",
             "---\r\ntitle: x\r\nstatus: recording\r\nduration_seconds: 0\r\nduration_human: \"recording\"\r\nnested:\r\n  status: keep\r\n---\r\nstatus: body\r\n");
  // 59,999 ms is cut down to 59 whole seconds, but the minutes are rounded, so 0.99998 reads as
  // 1.0.
  ASSERT_TRUE(session::update_stub_meta_status(dir, "pending_pipeline", 59999));
  EXPECT_EQ(slurp(dir / "meta.md"),
            "---\ntitle: x\nstatus: pending_pipeline\nduration_seconds: 59\nduration_human: \"~1.0 min\"\nnested:\n  status: keep\n---\nstatus: body\n");
  // A second rewrite works on the output of the first, and zero is written out as a real duration.
  ASSERT_TRUE(session::update_stub_meta_status(dir, "failed", 0));
  EXPECT_NE(slurp(dir / "meta.md").find("duration_seconds: 0\nduration_human: \"~0.0 min\""), std::string::npos);
  EXPECT_TRUE(session::update_stub_meta_status(dir / "missing", "failed", 0).error().starts_with("read "));
  fsys::remove_all(dir);
}

}  // namespace
}  // namespace livenote::testing
