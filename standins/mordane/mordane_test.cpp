// The processing stand-in run as the app runs it: a child with QUORVANE_MEETING_ROOT, on meeting
// folders holding real flite speech, with rastik, its warm daemon and the diarizer child for real,
// and faults made by programs that crash or hang.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "meeting_speech.h"
#include "proc/proc.h"
#include "test_support.h"
#include "text/lines.h"
#include "yaml/node.h"

namespace {

namespace fsys = std::filesystem;
using mordane::testing::Line;
using rastik::testing::TempDir;

std::string read(const fsys::path& p) { return fs::read_file(p).value_or("<missing>"); }

std::string front_value(const std::string& meta, const std::string& key) {
  auto at = meta.find("\n" + key + ": ");
  if (at == std::string::npos) return "<none>";
  at += key.size() + 3;
  return meta.substr(at, meta.find('\n', at) - at);
}

// Three voices, five turns, one commitment: long enough for the stages, short enough to be quick.
const mordane::testing::Recording& speech() {
  static TempDir dir;
  static const auto rec = mordane::testing::speak_meeting(
      dir.path(), "three",
      {{"slt", "Good morning everyone, let us start with the numbers from last week."},
       {"rms", "The shipment from the northern warehouse arrived two days late."},
       {"awb", "I will call the supplier before Friday."},
       {"slt", "Marketing wants a new draft of the product page."},
       {"rms", "The budget for the next quarter is still open."}});
  if (!rec) {
    ADD_FAILURE() << rec.error();
    std::abort();
  }
  return *rec;
}

// One sentence: enough for the normaliser's five seconds, for runs that are meant to fail.
const mordane::testing::Recording& short_speech() {
  static TempDir dir;
  static const auto rec = mordane::testing::speak_meeting(
      dir.path(), "one", {{"slt", "The budget for the next quarter is still open and we need a decision soon."}, {"rms", "We will meet again on Tuesday."}});
  if (!rec) {
    ADD_FAILURE() << rec.error();
    std::abort();
  }
  return *rec;
}

class Mordane : public ::testing::Test {
 protected:
  fsys::path root() const { return tmp_.path() / "meetings"; }
  fsys::path folder(const std::string& id) const { return root() / id; }

  proc::Result run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                   std::vector<int> keep = {}) {
    proc::Options o;
    o.env = {{"QUORVANE_MEETING_ROOT", root().string()}, {"HOME", tmp_.path().string()}};
    for (auto& kv : env) o.env.push_back(std::move(kv));
    o.unset_env = {"MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT", "MORDANE_STANDIN_FAIL_EXIT",
                   "QUORVANE_RASTIK_DAEMON_FDS", "MORDANE_STANDIN_TIME_LIMIT_S"};
    o.keep_fds = std::move(keep);
    o.timeout = std::chrono::seconds(240);
    auto r = proc::run(MORDANE_BINARY, args, o);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r.value_or(proc::Result{});
  }

  // `seconds` of 16 kHz mono silence.
  static bool write_silence(const fsys::path& out, int seconds) {
    auto sox = proc::run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", out.string(), "trim", "0", std::to_string(seconds)},
                         {.timeout = std::chrono::seconds(30)});
    return sox && sox->ok();
  }
  void meeting(const std::string& id, const fsys::path& audio) {
    auto m = mordane::testing::make_meeting(folder(id), id, audio);
    ASSERT_TRUE(m) << m.error();
  }

  // What a finished meeting must hold, whatever was said.
  void expect_finished(const std::string& id) {
    const std::string meta = read(folder(id) / "meta.md");
    EXPECT_EQ(front_value(meta, "status"), "complete") << meta;
    EXPECT_EQ(front_value(meta, "progress"), "100");
    EXPECT_EQ(front_value(meta, "title"), "\"standup\"");  // the import's facts stay
    EXPECT_EQ(front_value(meta, "audio_hash"), "\"abc123\"");
    EXPECT_NE(meta.find("  - id: cl_unsorted\n"), std::string::npos);
    EXPECT_EQ(meta.find("**Pipeline error:**"), std::string::npos);
    EXPECT_TRUE(read(folder(id) / "transcript.md").starts_with("# Transcript\n\n"));
    EXPECT_NE(read(folder(id) / "summary.md").find("_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_"),
              std::string::npos);
    EXPECT_TRUE(read(folder(id) / "todos.md").starts_with(fmt::format("---\nschema_version: 1\nmeeting_id: {}\n", id)));
    for (const auto& e : fsys::directory_iterator(folder(id))) EXPECT_FALSE(e.path().filename().string().starts_with(".s7a"));
  }

  TempDir tmp_;
};

TEST_F(Mordane, ThreeVoicesBecomeTranscriptTurnsSummaryAndTodos) {
  meeting("m1", speech().wav);
  auto r = run({"--meeting-id", "m1"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("m1");

  const std::string meta = read(folder("m1") / "meta.md");
  for (const char* id : {"spk_0", "spk_1", "spk_2"}) EXPECT_NE(meta.find(fmt::format("  - id: {}\n", id)), std::string::npos) << meta;
  EXPECT_EQ(front_value(meta, "duration_seconds"), fmt::format("{}", std::lround(speech().seconds)));
  EXPECT_EQ(front_value(meta, "source_filename"), "\"three.wav\"");
  EXPECT_EQ(front_value(meta, "asr_engine"), "parakeet");

  // One turn line per speaker change, in the order they spoke, words close to the script.
  const std::string transcript = read(folder("m1") / "transcript.md");
  std::vector<std::string> speakers;
  std::string heard;
  std::string_view rest = transcript;
  rest.remove_prefix(std::string_view("# Transcript\n\n").size());
  while (!rest.empty()) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.empty()) continue;
    ASSERT_EQ(line.substr(0, 1), "[") << line;
    ASSERT_EQ(line.substr(9, 4), "] **") << line;
    auto name_end = line.find("**: ", 13);
    ASSERT_NE(name_end, std::string_view::npos) << line;
    speakers.emplace_back(line.substr(13, name_end - 13));
    heard += std::string(line.substr(name_end + 4)) + " ";
  }
  EXPECT_EQ(speakers, (std::vector<std::string>{"Speaker 1", "Speaker 2", "Speaker 3", "Speaker 1", "Speaker 2"})) << transcript;
  EXPECT_LT(rastik::testing::wordErrorRate(speech().reference, heard), 0.3) << heard;

  // Turns for the speaker tools, labelled as the speaker ids are.
  const std::string rttm = read(folder("m1") / "segments.rttm");
  EXPECT_TRUE(rttm.starts_with("SPEAKER audio 1 ")) << rttm;
  for (const char* label : {"SPEAKER_00", "SPEAKER_01", "SPEAKER_02"}) EXPECT_NE(rttm.find(label), std::string::npos) << rttm;

  // The commitment is a to-do of the one who made it.
  const std::string todos = read(folder("m1") / "todos.md");
  EXPECT_NE(todos.find("  assignee: Speaker 3\n"), std::string::npos) << todos;
  EXPECT_NE(todos.find("  text: I will call "), std::string::npos) << todos;
  EXPECT_NE(todos.find("- [ ] Speaker 3: "), std::string::npos) << todos;

  // Summary sentences are transcript text.
  const std::string summary = read(folder("m1") / "summary.md");
  std::string_view s = summary;
  int items = 0;
  for (auto at = s.find("\n- "); at != std::string_view::npos; at = s.find("\n- ", at + 1), ++items) {
    auto item = s.substr(at + 3, s.find('\n', at + 3) - at - 3);
    EXPECT_NE(transcript.find(std::string(item)), std::string::npos) << item;
  }
  EXPECT_GE(items, 1) << summary;

  // The summary subcommand makes the two files again from the transcript alone.
  fsys::remove(folder("m1") / "summary.md");
  fsys::remove(folder("m1") / "todos.md");
  auto again = run({"summary", "--meeting-id", "m1"});
  ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
  EXPECT_EQ(read(folder("m1") / "summary.md"), summary);
  EXPECT_NE(read(folder("m1") / "todos.md").find("  assignee: Speaker 3\n"), std::string::npos);
}

TEST_F(Mordane, TheWarmDaemonIsUsedAndLongRecordingsGoInPieces) {
  // The app's daemon: rastik --server with our own pipes, handed over as the app hands them.
  int to_daemon[2], from_daemon[2];
  ASSERT_EQ(::pipe2(to_daemon, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_daemon, O_CLOEXEC), 0);
  const auto log = tmp_.path() / "daemon.log";
  int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  auto daemon = proc::Process::spawn(rastik::testing::rastikBinary(), {"--server"}, rastik::testing::rastikOptions(),
                                     to_daemon[0], from_daemon[1], err);
  ASSERT_TRUE(daemon) << daemon.error();
  ::close(to_daemon[0]);
  ::close(from_daemon[1]);
  ::close(err);

  meeting("m2", speech().wav);
  auto r = run({"--meeting-id", "m2"},
               {{"QUORVANE_RASTIK_DAEMON_FDS", fmt::format("{},{}", from_daemon[0], to_daemon[1])},
                {"MORDANE_STANDIN_ASR_PIECE_S", "8"}, {"MORDANE_STANDIN_ASR_WORKERS", "1"},
                {"MORDANE_STANDIN_RASTIK", "/nonexistent/rastik"}},
               {from_daemon[0], to_daemon[1]});
  ::close(to_daemon[1]);  // the daemon ends at the end of its input
  daemon->reap();
  ::close(from_daemon[0]);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("m2");
  const std::string served = read(log);
  EXPECT_GE(std::count(served.begin(), served.end(), '\n'), 3);
  EXPECT_NE(served.find("processing id=mordane-"), std::string::npos) << served;
  EXPECT_NE(served.find("file=piece-1.wav"), std::string::npos) << served;  // cut into pieces
  const std::string transcript = read(folder("m2") / "transcript.md");
  EXPECT_LT(rastik::testing::wordErrorRate(speech().reference, transcript), 0.45) << transcript;
}

// A rastik hearing on two threads gives the transcript that one thread gives: the same pieces, the
// same words on the recording's clock, in order.
TEST_F(Mordane, TheTranscriptIsTheSameOnOneThreadAsOnTwo) {
  meeting("serial", speech().wav);
  meeting("parallel", speech().wav);
  auto one = run({"--meeting-id", "serial"}, {{"MORDANE_STANDIN_ASR_PIECE_S", "8"}, {"MORDANE_STANDIN_ASR_WORKERS", "1"}});
  ASSERT_EQ(one.exit_code, 0) << one.out << one.err;
  auto two = run({"--meeting-id", "parallel"}, {{"MORDANE_STANDIN_ASR_PIECE_S", "8"}, {"MORDANE_STANDIN_ASR_WORKERS", "2"}});
  ASSERT_EQ(two.exit_code, 0) << two.out << two.err;
  expect_finished("parallel");
  const std::string serial = read(folder("serial") / "transcript.md");
  EXPECT_FALSE(serial.empty());
  EXPECT_EQ(read(folder("parallel") / "transcript.md"), serial);
}

// Ten minutes in pieces of about 100 s: one rastik at a time, the pieces in time order, each
// child told how many threads to hear on, and the words joined in order. The stand-in rastik
// names its piece, its length in samples and its threads.
TEST_F(Mordane, LongRecordingsGoInPiecesToOneRastikAtATime) {
  const auto tone = tmp_.path() / "tone.wav";
  auto sox = proc::run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(), "synth", "600", "sine", "300", "vol",
                               "0.3"},
                       {.timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(sox && sox->ok()) << (sox ? sox->err : sox.error().text);
  const auto bin = tmp_.path() / "bin";
  fsys::create_directories(bin);
  const auto log = tmp_.path() / "pieces.log";
  const auto rastik = bin / "piece-rastik";
  // A float WAV of 16 kHz mono: a 44-byte header and four bytes a sample.
  fs::atomic_write(rastik, "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do case $1 in --audio) a=$2;; --output-json) o=$2;; esac; shift; done\n"
                           "n=$(basename \"$a\" .wav); s=$(( ($(stat -c %s \"$a\") - 44) / 4 ))\n"
                           "echo \"start $n $s $QUORVANE_RASTIK_THREADS\" >> " + log.string() + "\n"
                           "sleep 0.1\n"
                           "echo \"end $n\" >> " + log.string() + "\n"
                           "printf '{\"segments\":[{\"words\":[{\"text\":\"%s\",\"start_ms\":0,\"end_ms\":10}]}]}' \"$n\" > \"$o\"\n")
      .value();
  fsys::permissions(rastik, fsys::perms::owner_all);
  auto r = run({"asr", "--audio", tone.string()}, {{"MORDANE_STANDIN_RASTIK", rastik.string()},
                                                   {"MORDANE_STANDIN_ASR_WORKERS", "3"},
                                                   {"MORDANE_STANDIN_ASR_PIECE_S", "100"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  const std::string lines = read(log);
  std::string_view rest = lines;
  std::size_t piece = 0;
  bool running = false;
  double total = 0;
  std::string words;
  while (!rest.empty()) {
    auto line = rest.substr(0, rest.find('\n'));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    char name[32] = {};
    long samples = 0;
    int threads = 0;
    if (std::sscanf(std::string(line).c_str(), "start %31s %ld %d", name, &samples, &threads) == 3) {
      EXPECT_FALSE(running) << "two rastik children at once\n" << lines;
      running = true;
      EXPECT_EQ(std::string(name), fmt::format("piece-{}", piece)) << "in time order\n" << lines;
      EXPECT_EQ(threads, 3);
      // About 100 s, its end moved back into a pause by up to 10 s; the rest stays with the last.
      if (piece + 1 < 6) { EXPECT_NEAR(samples / 16000.0, 95.0, 5.01) << lines; }
      total += samples / 16000.0;
      words += (piece ? " " : "") + std::string(name);
      ++piece;
    } else if (line.starts_with("end ")) {
      running = false;
    }
  }
  EXPECT_EQ(piece, 6u) << lines;
  EXPECT_NEAR(total, 600.0, 0.01);
  EXPECT_EQ(r.out, fmt::format("{{\"text\":\"{}\",\"language\":\"en\"}}\n", words));
}

TEST_F(Mordane, ADaemonThatIsGoneLeavesTheWorkToARastikOfItsOwn) {
  int to_daemon[2], from_daemon[2];
  ASSERT_EQ(::pipe2(to_daemon, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_daemon, O_CLOEXEC), 0);
  ::close(to_daemon[0]);  // nobody reads the requests, nobody answers
  ::close(from_daemon[1]);
  meeting("m3", short_speech().wav);
  auto r = run({"--meeting-id", "m3"}, {{"QUORVANE_RASTIK_DAEMON_FDS", fmt::format("{},{}", from_daemon[0], to_daemon[1])}},
               {from_daemon[0], to_daemon[1]});
  ::close(to_daemon[1]);
  ::close(from_daemon[0]);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("rastik daemon failed (daemon write: Broken pipe); using a one-shot rastik"), std::string::npos) << r.err;
  expect_finished("m3");
  EXPECT_NE(read(folder("m3") / "transcript.md").find("budget"), std::string::npos);
}

TEST_F(Mordane, SilenceIsAFinishedMeetingWithNothingSaid) {
  const auto silence = tmp_.path() / "quiet.wav";
  ASSERT_TRUE(write_silence(silence, 12));
  meeting("quiet", silence);
  auto r = run({"--meeting-id", "quiet"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("quiet");
  EXPECT_EQ(read(folder("quiet") / "transcript.md"), "# Transcript\n\n");
  EXPECT_EQ(read(folder("quiet") / "segments.rttm"), "");
  EXPECT_NE(read(folder("quiet") / "summary.md").find("No speech was detected in this recording."), std::string::npos);
  EXPECT_NE(read(folder("quiet") / "todos.md").find("todos: []\n---\n\n## \u2753 Todo List\n\n_No todos extracted._\n"),
            std::string::npos)
      << read(folder("quiet") / "todos.md");
  EXPECT_EQ(front_value(read(folder("quiet") / "meta.md"), "duration_seconds"), "12");
}

// Audio the app copied into the meeting folder (a recorder's download) is named "audio.<ext>"
// there: the recording's name the import wrote down stays the meeting's source file name.
TEST_F(Mordane, ACopiedRecordingKeepsTheNameItWasImportedUnder) {
  const auto silence = tmp_.path() / "quiet.wav";
  ASSERT_TRUE(write_silence(silence, 12));
  meeting("copied", silence);
  fsys::remove(folder("copied") / "audio.wav");
  fsys::copy_file(silence, folder("copied") / "audio.wav");
  std::string meta = read(folder("copied") / "meta.md");
  meta.replace(meta.find("progress: 0\n"), 12, "progress: 0\nsource_filename: \"rec-0002.wav\"\n");
  ASSERT_TRUE(fs::atomic_write(folder("copied") / "meta.md", meta));
  auto r = run({"--meeting-id", "copied"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("copied");
  EXPECT_EQ(front_value(read(folder("copied") / "meta.md"), "source_filename"), "\"rec-0002.wav\"");
}

TEST_F(Mordane, AFolderNameThatIsNotUtf8StillWorks) {
  const auto odd = tmp_.path() / "rec\xff\xfe";
  fsys::create_directories(odd);
  fsys::copy_file(short_speech().wav, odd / "take\xff.wav");
  meeting("odd", odd / "take\xff.wav");
  auto r = run({"--meeting-id", "odd"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("odd");
  EXPECT_EQ(front_value(read(folder("odd") / "meta.md"), "source_filename"), "\"take\uFFFD.wav\"");
}

// Every way a run can fail leaves status "failed", the error line the readers take, an error
// object on standard output, exit status 1, and the meeting's earlier files as they were.
TEST_F(Mordane, FailuresAreRecordedAndLoseNothing) {
  const auto bin = tmp_.path() / "bin";
  fsys::create_directories(bin);
  auto script = [&](const std::string& name, const std::string& body) {
    const auto p = bin / name;
    fs::atomic_write(p, "#!/bin/sh\n" + body + "\n");
    fsys::permissions(p, fsys::perms::owner_all);
    return p.string();
  };
  const auto empty = tmp_.path() / "empty.wav";
  fs::atomic_write(empty, "");
  const auto text = tmp_.path() / "notes.wav";
  fs::atomic_write(text, std::string(4000, 'x'));
  const std::string crash = script("crash", "kill -SEGV $$");
  const std::string hang = script("hang", "exec sleep 600");
  // A rastik that answers at once, for the cases about the stages after it.
  const std::string quick = script("quick",
      "while [ $# -gt 0 ]; do [ \"$1\" = --output-json ] && out=$2; shift; done\n"
      "printf '{\"segments\":[{\"start_ms\":500,\"end_ms\":1400,\"text\":\"hello there\",\"words\":["
      "{\"text\":\"hello\",\"start_ms\":500,\"end_ms\":900,\"confidence\":1},"
      "{\"text\":\"there\",\"start_ms\":950,\"end_ms\":1400,\"confidence\":1}]}]}' > \"$out\"");

  struct Case {
    std::string name;
    fsys::path audio;  // empty: the meeting has no audio link
    std::vector<std::pair<std::string, std::string>> env;
    std::string error;  // what the recorded error begins with
  };
  const std::vector<Case> cases = {
      {"dangling", tmp_.path() / "gone.wav", {}, "audio missing: "},
      {"no-audio", {}, {}, "no audio in the meeting folder"},
      {"empty", empty, {}, "S0: audio unreadable — "},
      {"not-audio", text, {}, "S0: audio unreadable — "},
      {"rastik-missing", short_speech().wav, {{"MORDANE_STANDIN_RASTIK", "/nonexistent/rastik"}}, "transcription: spawn "},
      {"rastik-crash", short_speech().wav, {{"MORDANE_STANDIN_RASTIK", crash}}, "transcription: rastik crashed (signal 11)"},
      {"rastik-hang", short_speech().wav, {{"MORDANE_STANDIN_RASTIK", hang}, {"MORDANE_STANDIN_TIME_LIMIT_S", "2"}},
       "transcription: rastik gave no result within 2 s"},
      {"models-missing", short_speech().wav, {{"MORDANE_STANDIN_RASTIK", quick}, {"MORDANE_STANDIN_MODELS", "/nonexistent"}},
       "speaker labelling: speaker models in /nonexistent"},
      {"diarizer-crash", short_speech().wav, {{"MORDANE_STANDIN_RASTIK", quick}, {"MORDANE_STANDIN_DIARIZE_FAULT", "crash"}},
       "speaker labelling: diarizer crashed"},
      {"diarizer-hang", short_speech().wav,
       {{"MORDANE_STANDIN_RASTIK", quick}, {"MORDANE_STANDIN_DIARIZE_FAULT", "hang"}, {"MORDANE_STANDIN_TIME_LIMIT_S", "3"}},
       "speaker labelling: diarizer gave no result within 3 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.audio.empty()) {
      ASSERT_TRUE(mordane::testing::make_meeting(folder(c.name), c.name, tmp_.path() / "x.wav"));
      fsys::remove(folder(c.name) / "audio.wav");
    } else {
      meeting(c.name, c.audio);
    }
    fs::atomic_write(folder(c.name) / "transcript.md", "# Transcript\n\n[00:00:00] **Ana**: the old words\n");
    fs::atomic_write(folder(c.name) / "summary.md", "old summary\n");
    auto r = run({"--meeting-id", c.name}, c.env);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("{\"error\":")) << r.out;
    const std::string meta = read(folder(c.name) / "meta.md");
    EXPECT_EQ(front_value(meta, "status"), "failed") << meta;
    const auto line = meta.find("\n**Pipeline error:** ");
    ASSERT_NE(line, std::string::npos) << meta;
    EXPECT_EQ(meta.substr(line + 21, c.error.size()), c.error) << meta;
    EXPECT_EQ(front_value(meta, "title"), "\"standup\"");
    EXPECT_EQ(read(folder(c.name) / "transcript.md"), "# Transcript\n\n[00:00:00] **Ana**: the old words\n");
    EXPECT_EQ(read(folder(c.name) / "summary.md"), "old summary\n");
  }

  // A later run that succeeds takes the error line away again.
  fsys::remove(folder("dangling") / "audio.wav");
  fsys::create_symlink(short_speech().wav, folder("dangling") / "audio.wav");
  auto r = run({"--meeting-id", "dangling"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("dangling");
}

// A child of `parent` whose command line holds `arg`, or 0.
pid_t child_with_arg(pid_t parent, std::string_view arg) {
  std::error_code ec;
  for (const auto& task : fsys::directory_iterator(fmt::format("/proc/{}/task", parent), ec)) {
    std::istringstream kids(fs::read_file(task.path() / "children").value_or(""));
    for (pid_t kid = 0; kids >> kid;) {
      std::string cmd = fs::read_file(fmt::format("/proc/{}/cmdline", kid)).value_or("");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      if (cmd.find(arg) != std::string::npos) return kid;
    }
  }
  return 0;
}

// Ended: no such process, or one that only waits to be reaped.
bool ended(pid_t pid) {
  const std::string stat = fs::read_file(fmt::format("/proc/{}/stat", pid)).value_or("");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 1, 3) == " Z ";
}

// A run that is killed takes its diarizer along: hanging here, it would otherwise live on with
// nobody left to stop it at its time limit.
TEST_F(Mordane, AKilledRunTakesItsDiarizerAlong) {
  meeting("killed", short_speech().wav);
  proc::Options o;
  o.env = {{"QUORVANE_MEETING_ROOT", root().string()}, {"HOME", tmp_.path().string()},
           {"MORDANE_STANDIN_DIARIZE_FAULT", "hang"}, {"MORDANE_STANDIN_TIME_LIMIT_S", "600"}};
  o.unset_env = {"MORDANE_STANDIN_STATUSES", "MORDANE_STANDIN_HANG_AT", "QUORVANE_RASTIK_DAEMON_FDS"};
  auto run = proc::Child::spawn(MORDANE_BINARY, {"--meeting-id", "killed"}, o);
  ASSERT_TRUE(run) << run.error();
  pid_t diarizer = 0;
  for (int i = 0; i < 1800 && !diarizer && !run->try_wait(); ++i) {
    diarizer = child_with_arg(run->pid(), " diarize ");
    if (!diarizer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(diarizer, 0) << run->drain_stderr();
  run->kill(SIGKILL);
  run->wait();
  bool gone = false;
  for (int i = 0; i < 600 && !(gone = ended(diarizer)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(gone) << "the diarizer outlived the run";
  if (!gone) ::kill(diarizer, SIGKILL);
}

// With two cores or more, the diarizer runs while the words are recognised: a rastik that waits
// for it to appear sees it (it hangs here, so it is there until its time limit ends it).
TEST_F(Mordane, SpeakersAreFoundWhileTheWordsAre) {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2)
    GTEST_SKIP() << "one core: the stages run one after the other";
  const auto bin = tmp_.path() / "bin";
  fsys::create_directories(bin);
  const auto marker = tmp_.path() / "diarizer-seen";
  const auto rastik = bin / "waiting-rastik";
  fs::atomic_write(rastik, "#!/bin/sh\n"
                           "while [ $# -gt 0 ]; do [ \"$1\" = --output-json ] && out=$2; shift; done\n"
                           "i=0; while [ $i -lt 300 ]; do\n"
                           "  if pgrep -P $PPID -f diarize >/dev/null; then echo seen > " + marker.string() + "; break; fi\n"
                           "  sleep 0.05; i=$((i+1)); done\n"
                           "printf '{\"segments\":[]}' > \"$out\"\n");
  fsys::permissions(rastik, fsys::perms::owner_all);
  meeting("both", short_speech().wav);
  auto r = run({"--meeting-id", "both"}, {{"MORDANE_STANDIN_RASTIK", rastik.string()},
                                          {"MORDANE_STANDIN_DIARIZE_FAULT", "hang"},
                                          {"MORDANE_STANDIN_TIME_LIMIT_S", "15"}});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(read(marker), "seen\n");
  const std::string meta = read(folder("both") / "meta.md");
  EXPECT_NE(meta.find("\n**Pipeline error:** speaker labelling: diarizer gave no result within 15 s"), std::string::npos)
      << meta;
}

// Whisper notes: one recording's words as JSON, short memos and silence included.
TEST_F(Mordane, AsrGivesTheWordsOfOneRecording) {
  const auto memo = tmp_.path() / "memo.wav";
  ASSERT_TRUE(rastik::testing::speak(tmp_.path(), "memo", "rms", "Please call our supplier before Friday."));
  auto r = run({"asr", "--audio", memo.string()});  // under the normaliser's five seconds
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("{\"text\":\"")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\",\"language\":\"en\"}\n")) << r.out;
  EXPECT_NE(r.out.find("supplier before Friday"), std::string::npos) << r.out;

  const auto silence = tmp_.path() / "quiet.wav";
  ASSERT_TRUE(write_silence(silence, 12));
  r = run({"asr", "--audio", silence.string()});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "{\"text\":\"\",\"language\":\"en\"}\n");

  r = run({"asr", "--audio", (tmp_.path() / "none.wav").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.out.starts_with("{\"error\":\"S0: audio unreadable")) << r.out;
}

TEST_F(Mordane, MeetingIdsAndScriptedStatuses) {
  for (const std::string id : {"../escape", "a/b", "..", ""}) {
    auto r = run({"--meeting-id", id});
    EXPECT_EQ(r.exit_code, 1) << id;
    EXPECT_TRUE(r.out.starts_with("{\"error\":\"bad meeting id: ")) << r.out;
  }
  EXPECT_FALSE(fsys::exists(tmp_.path() / "escape"));

  // The queue's tests script the statuses on meetings without a recording; nothing else is written.
  ASSERT_TRUE(mordane::testing::make_meeting(folder("s"), "s", tmp_.path() / "none.wav"));
  auto r = run({"--meeting-id", "s"}, {{"MORDANE_STANDIN_STATUSES", "preparing,transcribing,complete"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(front_value(read(folder("s") / "meta.md"), "status"), "complete");
  EXPECT_FALSE(fsys::exists(folder("s") / "transcript.md"));
  EXPECT_FALSE(fsys::exists(folder("s") / "summary.md"));
}

}  // namespace

namespace {

// A confirmed contact's voiceprint from the turns of its speaker in the meetings tied to it.
TEST_F(Mordane, VoiceprintEnrolWritesTheMeanEmbeddingOfTheContactsTurns) {
  fsys::create_directories(folder("m1"));
  fsys::copy_file(short_speech().wav, folder("m1") / "audio.wav");
  fs::atomic_write(folder("m1") / "meta.md",
                   "---\nmeeting_id: m1\nspeakers:\n  - id: spk_1\n    display_name: Ann Lee\n  - id: spk_2\n    display_name: Bo\n---\n")
      .value();
  fs::atomic_write(folder("m1") / "segments.rttm",
                   "SPEAKER m1 1 0.1 3.5 <NA> <NA> SPEAKER_01 <NA> <NA>\nSPEAKER m1 1 5.0 0.5 <NA> <NA> SPEAKER_02 <NA> <NA>\n")
      .value();
  const fsys::path contacts = tmp_.path() / "contacts";
  fsys::create_directories(contacts);
  fs::atomic_write(contacts / "contacts.md",
                   "---\nsynced_at: \"x\"\n---\n\n# Quorvane Contacts\n\n## Ann Lee\n- mac_id: A:1\n- label_status: confirmed\n"
                   "- label_meetings: [\"m1\", \"gone\"]\n\n## Bo\n- mac_id: B2\n- label_status: accumulating\n"
                   "- label_meetings: [\"m1\"]\n")
      .value();

  auto r = run({"voiceprint-enroll", "--all-missing"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("voiceprint-enroll: argv: voiceprint-enroll --all-missing\n")) << r.out;
  auto print = json::parse(read(contacts / "voiceprints" / "A_1.json"));
  ASSERT_TRUE(print && print->is_object()) << r.out << r.err;
  EXPECT_EQ(print->find("mac_id")->as_string(), "A:1");
  EXPECT_EQ(json::write(*print->find("meetings")), R"(["m1"])");
  const auto& values = print->find("embedding")->as_array();
  ASSERT_EQ(values.size(), 256u);
  double norm = 0;
  for (const auto& v : values) norm += v.number() * v.number();
  EXPECT_NEAR(norm, 1.0, 1e-6);
  EXPECT_FALSE(fsys::exists(contacts / "voiceprints" / "B2.json")) << "only confirmed contacts are enrolled";

  // Every confirmed contact has one now; a contact the document lacks is an error.
  r = run({"voiceprint-enroll", "--all-missing"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("every confirmed contact has a voiceprint"), std::string::npos) << r.out;
  r = run({"voiceprint-enroll", "--mac-id=nobody"});
  EXPECT_EQ(r.exit_code, 1);
  // Bo's only turn is too short to embed: nothing is written for him.
  r = run({"voiceprint-enroll", "--mac-id=B2"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("B2: no usable turns; nothing written"), std::string::npos) << r.out;
  EXPECT_EQ(run({"voiceprint-enroll", "--mac-id", "A:1"}).exit_code, 2);  // the id is glued to its option
}

}  // namespace

namespace {

// A known voice is named in a new meeting: the voiceprints of two confirmed contacts (slt and rms,
// enrolled from recordings of their own), then a meeting of slt and awb with other words. slt's
// speaker becomes the contact, with its speaker_contacts entry; awb, enrolled by nobody, stays
// "Speaker N". Voiceprint files that are truncated, of the wrong length, without their fields or
// all zero are passed over with a warning.
TEST_F(Mordane, KnownVoicesAreNamedByTheirVoiceprints) {
  const fsys::path contacts = tmp_.path() / "contacts";
  fsys::create_directories(contacts);
  std::string book = "---\nsynced_at: \"x\"\n---\n\n# Quorvane Contacts\n\n";
  for (const auto& [voice, name, id] : std::vector<std::array<std::string, 3>>{{"slt", "Sam Lee", "S1"}, {"rms", "Ravi Mehta", "R2"}}) {
    auto rec = mordane::testing::speak_meeting(tmp_.path(), voice,
                                               {{voice, "Good morning, the numbers from the northern office came in late again."},
                                                {voice, "We should decide on the new supplier before the end of the month."}});
    ASSERT_TRUE(rec) << rec.error();
    const std::string m = "enrol-" + voice;
    fsys::create_directories(folder(m));
    fsys::copy_file(rec->wav, folder(m) / "audio.wav");
    fs::atomic_write(folder(m) / "meta.md", fmt::format("---\nmeeting_id: {}\nspeakers:\n  - id: spk_0\n    display_name: {}\n---\n", m, name)).value();
    fs::atomic_write(folder(m) / "segments.rttm", fmt::format("SPEAKER {} 1 0.1 {:.3f} <NA> <NA> SPEAKER_00 <NA> <NA>\n", m, rec->seconds - 0.3)).value();
    book += fmt::format("## {}\n- mac_id: {}\n- label_status: confirmed\n- label_meetings: [\"{}\"]\n\n", name, id, m);
  }
  fs::atomic_write(contacts / "contacts.md", book).value();
  auto enrolled = run({"voiceprint-enroll", "--all-missing"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;
  const std::string good = read(contacts / "voiceprints" / "S1.json");
  const fsys::path prints = contacts / "voiceprints";
  fs::atomic_write(prints / "cut.json", good.substr(0, good.size() / 2)).value();
  fs::atomic_write(prints / "short.json", R"({"mac_id":"X1","full_name":"Xu","embedding":[0.5,0.5,0.5]})").value();
  fs::atomic_write(prints / "bare.json", R"({"full_name":"Yan"})").value();
  std::string zeros = R"({"mac_id":"Z1","full_name":"Zed","embedding":[0)";
  for (int i = 1; i < 256; ++i) zeros += ",0";
  fs::atomic_write(prints / "zero.json", zeros + "]}").value();
  // A second contact whose print also matches slt's speaker, less well: the better one names it.
  {
    const auto sam = json::parse(good)->find("embedding")->as_array();
    const auto ravi = json::parse(read(prints / "R2.json"))->find("embedding")->as_array();
    json::Array twin;
    for (std::size_t i = 0; i < sam.size(); ++i) twin.emplace_back(0.6 * sam[i].number() + 0.4 * ravi[i].number());
    const std::string model = json::parse(good)->find("model")->as_string();
    fs::atomic_write(prints / "T3.json", json::write(json::Value(json::Object{
                                             {"mac_id", "T3"}, {"full_name", "Sam Twin"}, {"model", model}, {"embedding", twin}})))
        .value();
    // The same values said to come from another embedding model: never compared.
    fs::atomic_write(prints / "old.json", json::write(json::Value(json::Object{
                                              {"mac_id", "O4"}, {"full_name", "Old Print"}, {"model", "statistics-or-other"}, {"embedding", std::move(twin)}})))
        .value();
  }

  auto rec = mordane::testing::speak_meeting(tmp_.path(), "later",
                                             {{"slt", "Thank you all for coming, I have three points for today."},
                                              {"awb", "Before we start, the printer on the second floor is broken."},
                                              {"slt", "Then let us keep the first point short and move on."}});
  ASSERT_TRUE(rec) << rec.error();
  meeting("later", rec->wav);
  auto r = run({"--meeting-id", "later"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("later");
  const std::string meta = read(folder("later") / "meta.md");
  auto fm = text::between_fences(meta);
  ASSERT_TRUE(fm);
  auto doc = yaml::Document::load(*fm);
  ASSERT_TRUE(doc);
  const yaml::Node* links = doc->get(*doc->root(), "speaker_contacts");
  ASSERT_NE(links, nullptr) << meta << r.err;
  ASSERT_EQ(doc->children(*links).size(), 2u) << meta;  // one key and its value
  EXPECT_EQ(doc->node(doc->children(*links)[0].node).value, "SPEAKER_00");
  const yaml::Node& entry = doc->node(doc->children(*links)[1].node);
  EXPECT_EQ(doc->get(entry, "contact_name")->value, "Sam Lee");
  EXPECT_EQ(doc->get(entry, "mac_id")->value, "S1");
  const std::string confidence = doc->get(entry, "confidence")->value;
  EXPECT_TRUE(confidence == "high" || confidence == "medium" || confidence == "low") << confidence;
  EXPECT_TRUE(doc->get(entry, "match_source")->value.starts_with("voiceprint ")) << meta;
  std::vector<std::string> names;
  for (const auto& s : doc->children(*doc->get(*doc->root(), "speakers"))) names.push_back(doc->get(doc->node(s.node), "display_name")->value);
  EXPECT_EQ(names, (std::vector<std::string>{"Sam Lee", "Speaker 2"})) << meta;
  EXPECT_NE(read(folder("later") / "transcript.md").find("**Sam Lee**"), std::string::npos);
  EXPECT_NE(r.err.find("SPEAKER_00 ~ T3"), std::string::npos) << r.err;  // compared, and passed over
  for (const char* bad : {"cut.json", "short.json", "bare.json", "zero.json", "old.json"})
    EXPECT_NE(r.err.find(std::string("voiceprint: ") + bad + " ignored"), std::string::npos) << bad << "\n" << r.err;
}

// The same road on real people's voices: a reader enrolled from one recording of theirs is named
// in a later meeting where they read another line among two other real speakers, who stay
// "Speaker N". Needs the voice encoder and the recordings of real speech.
TEST_F(Mordane, KnownRealVoicesAreNamedAndStrangersAreNot) {
  const char* env = std::getenv("QUORVANE_REAL_SPEECH");
  const fsys::path real = env && *env ? env : "/work/shared/real-speech";
  if (!fsys::exists(real / "lv0870.wav") || !fsys::exists(fsys::path(MORDANE_BINARY).parent_path() / "mordane-models" / "voice-encoder.qvenc"))
    GTEST_SKIP() << "needs the recordings of real speech and the voice encoder (tools/install-deps)";
  // Recordings joined with 0.6 s pauses, as a meeting's audio.
  auto join = [&](const std::string& name, const std::vector<std::string>& parts) {
    std::vector<std::string> args;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) args.push_back((tmp_.path() / "pause.wav").string());
      args.push_back((real / (parts[i] + ".wav")).string());
    }
    args.push_back((tmp_.path() / (name + ".wav")).string());
    return args;
  };
  auto made = proc::run("sox", {"-n", "-r", "16000", "-c", "1", "-b", "16", (tmp_.path() / "pause.wav").string(), "trim", "0", "0.6"});
  ASSERT_TRUE(made && made->ok());
  made = proc::run("sox", join("enrol", {"lv0870"}));
  ASSERT_TRUE(made && made->ok());
  made = proc::run("sox", join("later", {"spk2_snt1", "lv0880", "stars", "spk2_snt4"}));
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");

  fsys::create_directories(folder("enrol"));
  fsys::copy_file(tmp_.path() / "enrol.wav", folder("enrol") / "audio.wav");
  fs::atomic_write(folder("enrol") / "meta.md", "---\nmeeting_id: enrol\nspeakers:\n  - id: spk_0\n    display_name: Lena Voss\n---\n").value();
  fs::atomic_write(folder("enrol") / "segments.rttm", "SPEAKER enrol 1 0.0 7.0 <NA> <NA> SPEAKER_00 <NA> <NA>\n").value();
  const fsys::path contacts = tmp_.path() / "contacts";
  fsys::create_directories(contacts);
  fs::atomic_write(contacts / "contacts.md", "---\nsynced_at: \"x\"\n---\n\n# Quorvane Contacts\n\n## Lena Voss\n- mac_id: L1\n"
                                             "- label_status: confirmed\n- label_meetings: [\"enrol\"]\n")
      .value();
  auto enrolled = run({"voiceprint-enroll", "--all-missing"});
  ASSERT_EQ(enrolled.exit_code, 0) << enrolled.out << enrolled.err;

  meeting("later", tmp_.path() / "later.wav");
  auto r = run({"--meeting-id", "later"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  expect_finished("later");
  const std::string meta = read(folder("later") / "meta.md");
  auto doc = yaml::Document::load(*text::between_fences(meta));
  ASSERT_TRUE(doc);
  std::vector<std::string> names;
  for (const auto& sp : doc->children(*doc->get(*doc->root(), "speakers"))) names.push_back(doc->get(doc->node(sp.node), "display_name")->value);
  // spk2 reads first and last, the reader second, stars third: three speakers, one of them named.
  EXPECT_EQ(names, (std::vector<std::string>{"Speaker 1", "Lena Voss", "Speaker 3"})) << meta << r.err;
  EXPECT_NE(meta.find("mac_id: \"L1\""), std::string::npos) << meta;
}

// One voice is one speaker, and two voices are two even with no pause between them: the real
// reader of lv0870 and lv0880 for ten seconds without a break, then flite's slt and rms, the
// second starting the moment the first stops. The change of speaker is found where the voice
// changes, not at a pause.
TEST_F(Mordane, OneVoiceIsOneSpeakerAndTwoVoicesWithNoPauseAreTwo) {
  const char* env = std::getenv("QUORVANE_REAL_SPEECH");
  const fsys::path real = env && *env ? env : "/work/shared/real-speech";
  if (!fsys::exists(real / "lv0870.wav") || !fsys::exists(fsys::path(MORDANE_BINARY).parent_path() / "mordane-models" / "voice-encoder.qvenc"))
    GTEST_SKIP() << "needs the recordings of real speech and the voice encoder (tools/install-deps)";
  // The labels of segments.rttm in order of their turns, with each turn's start.
  auto turns = [&](const std::string& id) {
    std::vector<std::pair<double, std::string>> out;
    std::istringstream in(read(folder(id) / "segments.rttm"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string kind, uri, channel, start, duration, o1, o2, label;
      f >> kind >> uri >> channel >> start >> duration >> o1 >> o2 >> label;
      out.emplace_back(std::stod(start), label);
    }
    return out;
  };
  auto labels = [](const std::vector<std::pair<double, std::string>>& t) {
    std::set<std::string> s;
    for (const auto& [_, l] : t) s.insert(l);
    return s.size();
  };

  auto made = proc::run("sox", {(real / "lv0870.wav").string(), (real / "lv0880.wav").string(), (tmp_.path() / "one.wav").string()});
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
  meeting("one", tmp_.path() / "one.wav");
  auto r = run({"--meeting-id", "one"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(labels(turns("one")), 1u) << read(folder("one") / "segments.rttm");

  // Each sentence with its leading and trailing quiet cut, then the two back to back.
  std::vector<std::string> parts;
  for (const auto& [voice, text] : {std::pair{"slt", "The shipment from the northern warehouse arrived two days late this week."},
                                    std::pair{"rms", "I will call the supplier before Friday and ask for a new date."}}) {
    const auto raw = tmp_.path() / (std::string(voice) + ".raw.wav"), cut = tmp_.path() / (std::string(voice) + ".wav");
    made = proc::run("flite", {"-voice", voice, "-t", text, "-o", raw.string()});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
    made = proc::run("sox", {raw.string(), "-r", "16000", cut.string(), "silence", "1", "0.02", "1%", "reverse", "silence", "1", "0.02",
                             "1%", "reverse"});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
    parts.push_back(cut.string());
  }
  auto first = proc::run("soxi", {"-D", parts[0]});
  ASSERT_TRUE(first && first->ok());
  const double change = std::stod(first->out);
  parts.push_back((tmp_.path() / "two.wav").string());
  made = proc::run("sox", parts);
  ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
  meeting("two", tmp_.path() / "two.wav");
  r = run({"--meeting-id", "two"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto two = turns("two");
  const std::string rttm = read(folder("two") / "segments.rttm");
  ASSERT_EQ(labels(two), 2u) << rttm;
  ASSERT_EQ(two.size(), 2u) << rttm;
  EXPECT_NEAR(two[1].first, change, 0.5) << rttm;
}

// Two male synthetic voices in short turns (about two seconds each, with pauses, as the running
// app's meetings are spoken) stay two speakers: a recording this short measures how far its own
// voices' windows spread, and does not take a room's figure, which would take so much noise out
// of the turns' means that the two voices come together.
TEST_F(Mordane, TwoMaleVoicesInShortTurnsStayTwoSpeakers) {
  if (!fsys::exists(fsys::path(MORDANE_BINARY).parent_path() / "mordane-models" / "voice-encoder.qvenc"))
    GTEST_SKIP() << "needs the voice encoder (tools/install-deps)";
  TempDir dir;
  const auto rec = mordane::testing::speak_meeting(dir.path(), "male",
                                                   {{"rms", "We sent the invoice to Northwind on Monday."},
                                                    {"awb", "Northwind wants the new prices by Friday."},
                                                    {"rms", "I will call Northwind about the delivery."},
                                                    {"awb", "The contract is signed."}},
                                                   0.6);
  ASSERT_TRUE(rec) << rec.error();
  meeting("male", rec->wav);
  auto r = run({"--meeting-id", "male"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string rttm = read(folder("male") / "segments.rttm");
  std::vector<std::string> labels;
  std::istringstream in(rttm);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind, uri, channel, start, duration, o1, o2, label;
    f >> kind >> uri >> channel >> start >> duration >> o1 >> o2 >> label;
    labels.push_back(label);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01", "SPEAKER_00", "SPEAKER_01"})) << rttm;
}

// Steady sound is nobody's voice, however loud: three seconds of loud white noise before the first
// voice and a held note between the two get no speaker turn (beyond the edges of the speech next
// to them), and the two voices stay the meeting's only speakers.
TEST_F(Mordane, NoiseAndAHeldNoteAreNoSpeaker) {
  auto sox = [&](std::vector<std::string> args) {
    auto made = proc::run("sox", args, {.timeout = std::chrono::seconds(30)});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
  };
  const std::string noise = (tmp_.path() / "noise.wav").string(), note = (tmp_.path() / "note.wav").string();
  sox({"-n", "-r", "16000", "-c", "1", "-b", "16", noise, "synth", "3", "whitenoise", "vol", "0.3"});
  sox({"-n", "-r", "16000", "-c", "1", "-b", "16", note, "synth", "3", "sawtooth", "220", "vol", "0.3"});
  std::vector<std::string> parts{noise};
  for (const auto& [voice, text] : {std::pair{"slt", "The shipment from the northern warehouse arrived two days late this week."},
                                    std::pair{"rms", "I will call the supplier before Friday and ask for a new date."}}) {
    const auto raw = tmp_.path() / (std::string(voice) + ".raw.wav"), cut = tmp_.path() / (std::string(voice) + ".wav");
    auto made = proc::run("flite", {"-voice", voice, "-t", text, "-o", raw.string()});
    ASSERT_TRUE(made && made->ok()) << (made ? made->err : "");
    sox({raw.string(), "-r", "16000", "-c", "1", "-b", "16", cut.string()});
    parts.push_back(cut.string());
    if (parts.size() == 2) parts.push_back(note);
  }
  auto length = [](const std::string& wav) {
    auto r = proc::run("soxi", {"-D", wav});
    return r && r->ok() ? std::stod(r->out) : 0.0;
  };
  const double note_start = 3.0 + length(parts[1]), note_end = note_start + 3.0;
  parts.push_back((tmp_.path() / "mixed.wav").string());
  sox(parts);
  meeting("mixed", tmp_.path() / "mixed.wav");
  auto r = run({"--meeting-id", "mixed"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::string rttm = read(folder("mixed") / "segments.rttm");
  std::set<std::string> labels;
  double in_noise = 0, in_note = 0;
  std::istringstream in(rttm);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string kind, uri, channel, o1, o2, label;
    double start = 0, duration = 0;
    f >> kind >> uri >> channel >> start >> duration >> o1 >> o2 >> label;
    labels.insert(label);
    in_noise += std::max(0.0, std::min(start + duration, 3.0) - start);
    in_note += std::max(0.0, std::min(start + duration, note_end) - std::max(start, note_start));
  }
  EXPECT_EQ(labels.size(), 2u) << rttm;
  // The speech's own edges reach less than a second into the steady sound beside it.
  EXPECT_LT(in_noise, 1.0) << rttm;
  EXPECT_LT(in_note, 2.0) << rttm;
}

// The enrolment keeps its own time limit: past it the run stops, says so once, and leaves no
// voiceprint, whole or partial.
TEST_F(Mordane, VoiceprintEnrolStopsAtItsTimeLimit) {
  const fsys::path contacts = tmp_.path() / "contacts";
  fsys::create_directories(contacts);
  fs::atomic_write(contacts / "contacts.md", "---\n---\n\n## Ann Lee\n- mac_id: A1\n- label_status: confirmed\n- label_meetings: [\"m1\"]\n").value();
  auto r = run({"voiceprint-enroll", "--all-missing"}, {{"MORDANE_VOICEPRINT_TIME_LIMIT_S", "0.001"}});
  EXPECT_EQ(r.exit_code, 1);
  std::size_t said = 0;
  for (std::size_t at = r.out.find("time limit"); at != std::string::npos; at = r.out.find("time limit", at + 1)) ++said;
  EXPECT_EQ(said, 1u) << r.out;
  std::error_code ec;
  EXPECT_TRUE(!fsys::exists(contacts / "voiceprints", ec) || fsys::is_empty(contacts / "voiceprints", ec));
}

// A chat-completions engine on a loopback port that gives every request the same answer.
class CannedEngine {
 public:
  CannedEngine() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      const std::string body = R"({"model":"canned","choices":[{"message":{"content":"  A short summary.\n"}}],)"
                               R"("usage":{"prompt_tokens":3,"completion_tokens":2}})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      while (true) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char buf[4096];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) {
          req.append(buf, static_cast<std::size_t>(n));
          const auto end = req.find("\r\n\r\n");
          const auto len_at = req.find("Content-Length: ");
          if (end != std::string::npos && len_at != std::string::npos && req.size() >= end + 4 + std::stoul(req.substr(len_at + 16)))
            break;
        }
        ++requests;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~CannedEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> requests{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// The program the app starts answers embeddings, and memory tasks for an engine on this machine,
// by itself: a copy of it without mordane-full beside it still does, giving what the pair gives,
// and hands a task for a remote engine over (here to a program that is not there).
TEST(MordaneFront, AnswersEmbeddingsAndLocalMemoryTasksItself) {
  TempDir dir;
  const fsys::path alone = dir.path() / "mordane";
  fsys::copy_file(MORDANE_BINARY, alone);
  CannedEngine engine;
  auto ask = [&](const fsys::path& program, const std::string& sub, const std::string& input, const std::string& url) {
    proc::Options o;
    o.env = {{"QUORVANE_BURSTCELL_BACKEND", "self_hosted"}, {"QUORVANE_SELF_HOSTED_URL", url}};
    o.unset_env = {"MORDANE_STANDIN_LOG", "MORDANE_STANDIN_ENGRAMS_STDOUT", "MORDANE_STANDIN_ENGRAMS_FAIL_EXIT"};
    o.stdin_data = input;
    o.timeout = std::chrono::seconds(60);
    auto r = proc::run(program, {sub}, o);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(proc::Result{});
  };
  const std::string task = R"({"task":"raptor_summarize","passages":"One.\n\nTwo."})";
  const auto local = ask(alone, "engrams", task, engine.url());
  EXPECT_EQ(local.exit_code, 0) << local.out;
  EXPECT_EQ(local.out, R"({"summary":"A short summary.","model":"canned","prompt_tokens":3,"completion_tokens":2,"total_tokens":5})"
                       "\n");
  EXPECT_EQ(ask(MORDANE_BINARY, "engrams", task, engine.url()).out, local.out);
  EXPECT_EQ(engine.requests, 2);

  const auto embedded = ask(alone, "embed", R"({"texts":["budget review"],"mode":"passage"})", engine.url());
  EXPECT_EQ(embedded.exit_code, 0);
  EXPECT_TRUE(embedded.out.starts_with("{\"embeddings\":[[")) << embedded.out;

  const auto remote = ask(alone, "engrams", task, "https://127.0.0.1:1");
  EXPECT_EQ(remote.exit_code, 1);
  EXPECT_NE(remote.out.find("start " + (dir.path() / "mordane-full").string()), std::string::npos) << remote.out;
  EXPECT_EQ(engine.requests, 2);
}

// The vectors come back in the compact form when the request names it, the very floats the JSON
// reply spells out; a form this sidecar does not know gets the JSON reply, which every reader takes.
TEST(MordaneFront, EmbeddingsComeInTheFormTheRequestNames) {
  auto embed = [](const std::string& input) {
    proc::Options o;
    o.unset_env = {"MORDANE_STANDIN_EMBED_STDOUT", "MORDANE_STANDIN_EMBED_FAIL_EXIT"};
    o.stdin_data = input;
    o.timeout = std::chrono::seconds(60);
    auto r = proc::run(MORDANE_BINARY, {"embed"}, o);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(proc::Result{});
  };
  const std::string texts = R"("texts":["The budget review needs the vendor list.","","Ünïcode wörds, twice: wörds"])";
  const auto json_reply = embed("{" + texts + R"(,"mode":"passage"})");
  ASSERT_EQ(json_reply.exit_code, 0);
  const auto parsed = json::parse(json_reply.out);
  ASSERT_TRUE(parsed) << json_reply.out;
  const auto& rows = parsed->find("embeddings")->as_array();
  ASSERT_EQ(rows.size(), 3u);

  const auto compact = embed("{" + texts + R"(,"mode":"passage","reply":"f32le-1"})");
  ASSERT_EQ(compact.exit_code, 0);
  ASSERT_EQ(compact.out.size(), 16 + 3 * 384 * 4 + 1);
  EXPECT_EQ(compact.out.substr(0, 16), std::string("\0QVE\1\0\0\0\3\0\0\0\x80\1\0\0", 16));
  for (std::size_t r = 0; r < 3; ++r)
    for (std::size_t i = 0; i < 384; ++i) {
      float x;
      std::memcpy(&x, compact.out.data() + 16 + (r * 384 + i) * 4, 4);
      ASSERT_EQ(x, static_cast<float>(rows[r].as_array()[i].number())) << "row " << r << " value " << i;
    }

  EXPECT_EQ(embed("{" + texts + R"(,"mode":"passage","reply":"f32le-9"})").out, json_reply.out);
}

}  // namespace
