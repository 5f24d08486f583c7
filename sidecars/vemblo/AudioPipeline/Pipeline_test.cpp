// The stages one after the other on real speech: flite → S0 → S4 (PocketSphinx) → S5 → S7a, and
// the meeting they write read back by the app and by PyYAML.
#include <gtest/gtest.h>

#include "S0Normalizer.h"
#include "S4ASR.h"
#include "S5Reconciler.h"
#include "S7aWriter.h"
#include "fs/fs.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "test_support.h"

namespace AudioPipeline {
namespace {

using rastik::testing::TempDir;

// Runs each stage on the real output of the one before, except for the diarization, which is fixed
// so that the speaker labels can be predicted.
TEST(Pipeline, FliteSpeechBecomesAMeetingTheAppReads) {
  TempDir dir;
  const std::string said =
      "the meeting starts at nine. we will talk about the budget and the new office. please bring your notes. "
      "after lunch the team will review the plan for the next quarter and decide who takes which task. "
      "on friday we will meet again to look at the numbers and write the report for the board.";
  auto mono = rastik::testing::speak(dir.path(), "speech", "slt", said, 44100);
  ASSERT_TRUE(mono) << mono.error();
  const auto stereo = dir.path() / "speech-stereo.wav";
  // Doubles the mono speech into two channels, so the normalizer gets a stereo source and has to
  // report "2" below.
  auto sox = proc::run("sox", {mono->string(), "-c", "2", stereo.string()}, {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(sox && sox->ok());

  S0Normalizer s0(ffmpegDecoderOpener(), dir.path() / "caches");
  auto audio = s0.normalize(stereo);
  ASSERT_TRUE(audio) << audio.error().text();
  EXPECT_EQ(audio->metadata.at("source_channels"), "2");

  // The bundle's entries are made up: this build recognises with PocketSphinx.
  const auto bundle = dir.path() / "resources" / std::string(kModelFolderName);
  // The router is given the parent "resources" folder, so the bundle is laid out one level below
  // it.
  for (int i = 0; i < 4; ++i) std::filesystem::create_directories(bundle / std::string(kBundleEntries[i]));
  fs::atomic_write(bundle / "parakeet_vocab.json", R"(["<blank>"])");
  S4ASRRouter router(dir.path() / "resources");
  auto segments = router.transcribe(*audio, ASRLanguage::englishParakeet, "");
  ASSERT_TRUE(segments) << segments.error().text();
  ASSERT_FALSE(segments->empty());
  std::string heard;
  // Starts at 0, so the first segment may not begin before the recording; after that each segment
  // has to start no earlier than the one before it ended.
  std::int64_t lastEnd = 0;
  for (const auto& s : *segments) {
    heard += s.text + " ";
    EXPECT_LE(s.startMs, s.endMs);
    EXPECT_LE(lastEnd, s.startMs);
    lastEnd = s.endMs;
  }
  // The product is cut to whole milliseconds, so one extra is allowed: at 13.0006 s the limit is
  // 13001, which admits an end that was rounded up.
  EXPECT_LE(lastEnd, static_cast<std::int64_t>(audio->durationSeconds * 1000) + 1);
  // Synthetic speech is not recognised word for word, so the test asks only for fewer than half as
  // many word errors as there are spoken words.
  EXPECT_LT(rastik::testing::wordErrorRate(said, heard), 0.5) << heard;

  // A fixed diarization: one speaker for the first 9 s, another after; the 12 s cap splits the
  // unpunctuated recognition there, so each part has its own dominant speaker.
  ASSERT_GT(audio->durationSeconds, 13.0);
  // With a single segment, front() and back() would be the same one and could not carry different
  // speakers.
  ASSERT_GE(segments->size(), 2U);
  const double half = 9.0;
  // The earlier speaker has the higher id, 4 before 1, so labels taken from order of appearance
  // instead of the id would fail the checks below.
  std::vector<DiarSegment> diar(2);
  diar[0].startTime = 0;
  diar[0].endTime = half;
  diar[0].localSpeakerID = 4;
  diar[1].startTime = half;
  diar[1].endTime = audio->durationSeconds;
  diar[1].localSpeakerID = 1;
  S5Reconciler s5;
  auto reconciled = s5.reconcile(*segments, diar);
  auto speakers = s5.buildSpeakerDisplay(diar);
  ASSERT_EQ(speakers.size(), 2U);
  EXPECT_EQ(reconciled.front().speakerLabel, "SPEAKER_04");
  EXPECT_EQ(reconciled.back().speakerLabel, "SPEAKER_01");

  const auto meeting = dir.path() / "meetings" / "2026-12-17-m1";
  S7aWriter s7a;
  // The quotes and the slash in the file name test the escaping in meta.md; both readers below
  // have to return the name unchanged.
  auto written = s7a.write("2026-12-17-m1", "rec/speech \"one\".wav", reconciled, speakers, audio->durationSeconds,
                           "0.1", meeting);
  ASSERT_TRUE(written) << written.error().text();
  // Transcription was the last step to read the normalised audio; write() took only its duration.
  std::filesystem::remove(audio->scratchURL);

  auto meta = storage::meetings::read_meta(meeting);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->meeting_id, "2026-12-17-m1");
  EXPECT_EQ(meta->title, "(pending)");
  EXPECT_EQ(meta->source_filename, "rec/speech \"one\".wav");
  ASSERT_EQ(meta->speakers.size(), 2U);
  EXPECT_EQ(meta->speakers[0].id, "spk_0");
  EXPECT_EQ(meta->speakers[0].display_name, "Speaker 1");
  EXPECT_EQ(meta->progress, 50);
  EXPECT_EQ(meta->date.size(), 10U);

  // Parses the same file with a second, independent YAML reader. Splitting at the "---" lines
  // leaves the front matter as element 1, and the "|" separator keeps the fields apart although
  // the file name contains a space.
  const std::string script =
      "import sys, yaml\n"
      "text = open(sys.argv[1], encoding='utf-8').read()\n"
      "front = yaml.safe_load(text.split('---\\n')[1])\n"
      "print(front['source_filename'], front['speakers'][1]['display_name'], front['status'], front['progress'],"
      " front['clusters'][0]['color'], sep='|')\n";
  auto py = proc::run("python3", {"-c", script, (meeting / "meta.md").string()}, {.timeout = std::chrono::seconds(30)});
  ASSERT_TRUE(py && py->ok()) << (py ? py->err : py.error().text);
  EXPECT_EQ(py->out, "rec/speech \"one\".wav|Speaker 2|pending_summary|50|#B0B0B0\n");

  const std::string transcript = fs::read_file(meeting / "transcript.md").value();
  // The prefix stops before the last digit of the seconds, so the first segment may start anywhere
  // from 00:00:00 to 00:00:09.
  EXPECT_TRUE(transcript.starts_with("# Transcript\n\n[00:00:0")) << transcript;
  EXPECT_NE(transcript.find("**Speaker 2**: "), std::string::npos) << transcript;  // SPEAKER_04 is the second id
}

}  // namespace
}  // namespace AudioPipeline
