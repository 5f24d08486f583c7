/*
 * Runs the speakers' audio lookup on a real temporary folder, step by step from empty to holding
 * two formats, and compares its choice with that of the storage lookup.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "commands/speakers/speakers.h"
#include "storage/meetings.h"

namespace {

TEST(FindAudioFile, PrefersOpusWhereTheMeetingDetailPrefersMp3) {
  const auto dir = std::filesystem::temp_directory_path() / ("quorvane-speakers-audio-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(commands::speakers::find_audio_file(dir));
  std::ofstream(dir / "audio.mp3") << "m";
  EXPECT_EQ(commands::speakers::find_audio_file(dir), dir / "audio.mp3");
  std::filesystem::create_directories(dir / "audio.opus");  // a folder is no audio file
  EXPECT_EQ(commands::speakers::find_audio_file(dir), dir / "audio.mp3");
  std::filesystem::remove(dir / "audio.opus");
  std::ofstream(dir / "audio.opus") << "o";
  EXPECT_EQ(commands::speakers::find_audio_file(dir), dir / "audio.opus");
  // With both files present the two lookups answer differently, so giving them one shared order
  // would fail here.
  EXPECT_EQ(storage::meetings::find_audio_path(dir), dir / "audio.mp3");
  std::filesystem::remove_all(dir);
}

}  // namespace
