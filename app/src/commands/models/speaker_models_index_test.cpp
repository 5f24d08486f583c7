// The speaker-model index the build installs among the app's resources reads, names the models the
// start-up hands to the sidecars, keeps every file inside its model's folder, and lists exactly the
// files the folders hold, with their true sizes and digests.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "commands/models/speaker_provision.h"
#include "fs/fs.h"

namespace {

namespace fsys = std::filesystem;

TEST(ShippedSpeakerIndex, ListsTheInstalledModelsTheStartUpLooksUp) {
  const auto resources = fsys::path(QUORVANE_BUILT_RESOURCES) / "models";
  auto index = commands::speaker_provision::load_speaker_index(resources);
  ASSERT_TRUE(index) << index.error();
  for (const char* name : {"benquil-coreml", "ecapa_embedding_192.mlpackage", "wespeaker_resnet_b8.mlpackage"}) {
    ASSERT_TRUE(index->dirs.contains(name)) << name;
    EXPECT_FALSE(index->dirs.at(name).empty()) << name;
  }
  for (const auto& [name, files] : index->dirs) {
    std::set<std::string> listed, held;
    for (const auto& f : files) {
      EXPECT_TRUE(f.path.starts_with(name + "/")) << f.path;
      EXPECT_TRUE(fs::check_relative_path(f.path)) << f.path;
      EXPECT_TRUE(commands::speaker_provision::speaker_file_valid(resources, f)) << f.path;
      listed.insert(f.path);
    }
    for (const auto& e : fsys::recursive_directory_iterator(resources / name))
      if (e.is_regular_file()) held.insert(fsys::relative(e.path(), resources).generic_string());
    EXPECT_EQ(listed, held) << name;
  }
}

}  // namespace
