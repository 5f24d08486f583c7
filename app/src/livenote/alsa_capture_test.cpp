// The microphone path end to end through the real ALSA backend: ALSA's own file plugin serves a
// capture device whose input is a FIFO this test feeds with flite speech at a steady pace. In
// process, and in the real program killed mid-recording and started again.
#include <gtest/gtest.h>

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "testing/livenote/live_test_rig.h"
#include "livenote/storage.h"
#include "proc/proc.h"

namespace livenote::testing {
namespace {

// The three voices' samples one after another: what the device delivers, in order.
std::string source_bytes() {
  std::string out;
  for (const char* v : {"slt", "rms", "awb"}) out += slurp(speech(v)).substr(44);
  out.resize((out.size() + 2047) / 2048 * 2048, '\0');  // whole chunks only
  return out;
}

// Writes the source into the FIFO in period-sized chunks (1024 mono frames), then silence, one
// chunk at a time: the next only once the reader took the last (the file plugin reads its input
// in its own sizes, so a backlog in the FIFO would be cut), looking every 5 ms. Opened
// read-write, so neither side's open ever waits on the other.
class Feeder {
 public:
  Feeder(const fsys::path& fifo, std::string data) : data_(std::move(data)) {
    ::mkfifo(fifo.c_str(), 0600);
    fd_ = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    thread_ = std::thread([this] {
      std::size_t pos = 0;
      const std::string silence(2048, '\0');
      while (!stop_) {
        int queued = 0;
        if (::ioctl(fd_, FIONREAD, &queued) == 0 && queued > 0) {
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const std::string_view chunk = pos < data_.size() ? std::string_view(data_).substr(pos, 2048) : std::string_view(silence);
        if (::write(fd_, chunk.data(), chunk.size()) < 0 && errno != EINTR) break;
        pos += chunk.size();
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~Feeder() {
    stop_ = true;
    // Unblock a write that waits for room.
    std::string sink(1 << 16, '\0');
    const int flags = ::fcntl(fd_, F_GETFL);
    ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    while (::read(fd_, sink.data(), sink.size()) > 0) {
    }
    thread_.join();
    ::close(fd_);
  }

 private:
  std::string data_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void write_asoundrc(const fsys::path& home, const fsys::path& fifo) {
  fsys::create_directories(home);
  std::ofstream(home / ".asoundrc") << "pcm.!default {\n  type file\n  slave.pcm \"null\"\n  file \"/dev/null\"\n  infile \""
                                    << fifo.string() << "\"\n  format \"raw\"\n}\n";
}

// The recording begins with the source, byte for byte; past its end the feeder sends silence.
bool leads_with_source(const std::string& recorded, const std::string& source) {
  const std::size_t n = std::min(recorded.size(), source.size());
  if (recorded.compare(0, n, source, 0, n) != 0) return false;
  return recorded.find_first_not_of('\0', n) == std::string::npos;
}

std::string data_of(const std::string& wav) {
  std::string d = wav.size() > 44 ? wav.substr(44) : std::string();
  d.resize(d.size() - d.size() % 2);
  return d;
}

TEST_F(LiveRig, AlsaFileDeviceRecordsTheSpeechItIsFed) {
  const fsys::path fifo = base / "mic.fifo";
  write_asoundrc(home, fifo);
  snd_config_update_free_global();  // this test's HOME, with its .asoundrc
  const std::string source = source_bytes();
  Feeder feeder(fifo, source);
  capture::set_audio_host_for_testing(nullptr);
  auto r = call("livenote_start");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_NE(r.json.find(R"("deviceName":"default")"), std::string::npos) << r.json;
  const std::string id = json::parse(r.json)->as_object()[0].second.as_string();
  std::this_thread::sleep_for(600ms);
  ok("livenote_stop", id_arg(id));
  const std::string audio = data_of(slurp(root / id / "audio.wav"));
  ASSERT_GT(audio.size(), 20000u);
  EXPECT_TRUE(leads_with_source(audio, source)) << "the note holds the fed speech, byte for byte";
}

std::filesystem::path exe() { return std::filesystem::path(QUORVANE_TEST_BIN_DIR) / "quorvane"; }

TEST_F(LiveRig, KilledWhileRecordingTheNoteIsFoundAndFinishedFromWhatReachedTheDisk) {
  ASSERT_TRUE(fsys::exists(exe())) << exe();
  const fsys::path fifo = base / "mic.fifo";
  write_asoundrc(home, fifo);
  const std::string source = source_bytes();
  Feeder feeder(fifo, source);
  proc::Options opts{.env = {{"HOME", home.string()}, {"QUORVANE_MEETING_ROOT", root.string()},
                             {"QUORVANE_GATE_OVERRIDE", "unsupported_mac_os"}, {"QUORVANE_LOG", "info"}, {"FFMPEG_PATH", "ffmpeg"}},
                     .unset_env = {"QUORVANE_USER_HOME", "QUORVANE_LIVENOTE_AUDIO_DEVICE"},
                     .timeout = 120s};
  auto invoke = [&](const std::string& command, const std::string& args) {
    auto r = proc::run(exe(), {"invoke", "--running", command, args}, opts);
    EXPECT_TRUE(r) << r.error();
    auto v = json::parse(r->out);
    EXPECT_TRUE(v) << r->out << r->err;
    return std::pair{v ? *v : json::Value(), r->exit_code == 0};
  };
  auto launch = [&](std::vector<std::string>* lines) {
    auto child = proc::Child::spawn(exe(), {}, opts);
    EXPECT_TRUE(child) << child.error();
    bool ready = false;
    while (auto line = child->read_line(60s)) {
      if (lines) lines->push_back(*line);
      if (line->find("is running; bridge on 127.0.0.1:") != std::string::npos) {
        ready = true;
        break;
      }
    }
    EXPECT_TRUE(ready) << child->drain_stderr();
    return std::move(*child);
  };

  auto first = launch(nullptr);
  auto [started, start_ok] = invoke("livenote_start", R"({"title":"Kill test"})");
  ASSERT_TRUE(start_ok) << json::write(started);
  const std::string id = started.as_object()[0].second.as_string();
  for (const auto& [text, t] : std::vector<std::pair<std::string, int>>{{"first point", 300}, {"second point", 900}}) {
    auto [_, jot_ok] = invoke("livenote_commit_jot", R"({"meetingId":")" + id + R"(","text":")" + text + R"(","tMs":)" + std::to_string(t) + "}");
    ASSERT_TRUE(jot_ok);
  }
  std::this_thread::sleep_for(1500ms);
  first.kill(SIGKILL);
  first.wait();
  // What the segment holds at the kill: the header may trail it by up to a second.
  const std::string at_kill = data_of(slurp(root / id / "segment_000.wav"));
  ASSERT_GT(at_kill.size(), 20000u);
  EXPECT_TRUE(leads_with_source(at_kill, source));

  std::vector<std::string> lines;
  auto second = launch(&lines);
  bool announced = false;
  for (const auto& l : lines)
    announced = announced || (l.find("livenote: orphaned session found on startup") != std::string::npos && l.find(id) != std::string::npos);
  EXPECT_TRUE(announced) << "the launch announces the note it found";
  auto [resumed, resume_ok] = invoke("livenote_resume_recovery", R"({"meetingId":")" + id + R"("})");
  ASSERT_TRUE(resume_ok) << json::write(resumed);
  const std::string audio = data_of(slurp(root / id / "audio.wav"));
  EXPECT_EQ(audio.size(), at_kill.size());
  EXPECT_TRUE(audio == at_kill) << "every sample on disk at the kill, nothing else";
  auto block = livenote::storage::read_live_note(root / id);
  ASSERT_TRUE(block);
  ASSERT_EQ(block->jots.size(), 2u);
  EXPECT_EQ(block->jots[1].text, "second point");
  ::kill(second.pid(), SIGINT);
  EXPECT_EQ(second.wait(), 0) << second.drain_stderr();
}

}  // namespace
}  // namespace livenote::testing
