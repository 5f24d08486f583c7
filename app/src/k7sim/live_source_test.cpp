// The simulated recorder's microphone: the newest recording on its card, resampled to the
// stream's 16 kHz stereo, or a tone when the card holds none.
#include "k7sim/live_source.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "proc/proc.h"

namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

TEST(LiveSource, TheNewestRecordingOfTheCardOrATone) {
  const fsys::path dir = fsys::temp_directory_path() / ("k7sim-live-" + std::to_string(::getpid()));
  fsys::remove_all(dir);
  fsys::create_directories(dir);
  k7sim::FolderCard card(dir, k7sim::refuse_for_k7, [](const std::string&, const std::string&) {});
  const auto tone = k7sim::live_audio_from_card(card);
  EXPECT_EQ(tone.format_code, 1u);
  EXPECT_TRUE(tone.loop);
  ASSERT_EQ(tone.frames.size(), 32000u);
  EXPECT_NE(tone.frames[2 * 10], 0);
  EXPECT_EQ(tone.frames[2 * 10], tone.frames[2 * 10 + 1]);

  // An older mono recording at 8 kHz, a newer stereo one at 48 kHz with a silent right channel.
  auto sox = [](std::vector<std::string> args) {
    auto r = proc::run("sox", args, {.timeout = 60s});
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  };
  sox({"-n", "-r", "8000", "-c", "1", "-b", "16", (dir / "REC001.WAV").string(), "synth", "1", "sine", "300"});
  sox({"-n", "-r", "48000", "-c", "2", "-b", "16", (dir / "REC002.WAV").string(), "synth", "0.5", "sine", "500", "remix", "1", "0"});
  fsys::last_write_time(dir / "REC001.WAV", fsys::file_time_type::clock::now() - 1h);
  const auto live = k7sim::live_audio_from_card(card);
  EXPECT_TRUE(live.loop);
  ASSERT_NEAR(static_cast<double>(live.frames.size()) / 2, 8000, 2);
  bool left_heard = false, right_silent = true;
  for (std::size_t i = 0; i + 1 < live.frames.size(); i += 2) {
    left_heard = left_heard || std::abs(live.frames[i]) > 1000;
    right_silent = right_silent && std::abs(live.frames[i + 1]) <= 2;  // sox dithers its silence
  }
  EXPECT_TRUE(left_heard);
  EXPECT_TRUE(right_silent);
  // A file that does not decode is passed over for the next newest.
  std::ofstream(dir / "REC003.WAV") << "RIFF not really";
  EXPECT_NEAR(static_cast<double>(k7sim::live_audio_from_card(card).frames.size()) / 2, 8000, 2);
  fsys::remove_all(dir);
}

}  // namespace
