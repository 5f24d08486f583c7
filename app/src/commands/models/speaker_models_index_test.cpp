// The speaker-model index shipped among the app's resources reads, names the models the start-up
// hands to the sidecars, and keeps every file inside its model's folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/models/speaker_provision.h"
#include "fs/fs.h"

namespace {

TEST(ShippedSpeakerIndex, ReadsAndListsTheModelsTheStartUpLooksUp) {
  const auto resources = std::filesystem::path(QUORVANE_SOURCE_TREE) / "app" / "resources" / "models";
  auto index = commands::speaker_provision::load_speaker_index(resources);
  ASSERT_TRUE(index) << index.error();
  for (const char* name : {"benquil-coreml", "ecapa_embedding_192.mlpackage", "wespeaker_resnet_b8.mlpackage"}) {
    ASSERT_TRUE(index->dirs.contains(name)) << name;
    EXPECT_FALSE(index->dirs.at(name).empty()) << name;
  }
  for (const auto& [name, files] : index->dirs) {
    for (const auto& f : files) {
      EXPECT_TRUE(f.path.starts_with(name + "/")) << f.path;
      EXPECT_TRUE(fs::check_relative_path(f.path)) << f.path;
      EXPECT_EQ(f.sha256.size(), 64u) << f.path;
      EXPECT_GT(f.size, 0u) << f.path;
    }
  }
}

}  // namespace
