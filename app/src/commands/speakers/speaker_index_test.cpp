/*
 * Checks the index reader against a table of JSON texts and their expected outcomes, then the path
 * and digest helpers on single entries. Each table row passes through the same reader, so a
 * changed error text shows up beside the JSON that caused it.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <filesystem>
#include <string>

#include "commands/speakers/speaker_index.h"

namespace {

namespace sp = commands::speaker_provision;

using json::testing::outcome;

// `want` is "ok" or the exact error text.
struct IndexCase {
  const char* text;
  const char* want;
};

TEST(SpeakerIndex, ReaderAndChecks) {
  const IndexCase cases[] = {
      {R"({"dirs":{}})", "ok"},
      {R"({"dirs":{"a":[]}})", "ok"},
      {R"({"dirs":{"a":[["a/f",1,"x"]]}})", "ok"},
      {"{}", "missing field `dirs`"},
      {R"({"dirs":[]})", "invalid type: sequence, expected a map"},
      {R"({"dirs":{"a":[{"path":"a/f"}]}})", "missing field `size`"},
      {R"({"dirs":{"a":[{"path":"a/f","size":-1,"sha256":"x"}]}})", "invalid value: integer `-1`, expected u64"},
      {R"({"dirs":{"a":[{"path":"a/f","size":1.5,"sha256":"x"}]}})", "invalid type: floating point `1.5`, expected u64"},
      {R"([])", "invalid length 0, expected struct SpeakerIndex with 1 element"},
      // The form that keys the folders by `files` reads the same; without either key the read
      // fails naming `dirs`.
      {R"({"files":{"a":[{"path":"a/f","size":1,"sha256":"x"}]}})", "ok"},
      {R"({"files":{"a":[{"path":"a/f","sha256":"x"}]}})", "missing field `size`"},
      {R"({"files":[]})", "invalid type: sequence, expected a map"},
      {R"({"folders":{}})", "missing field `dirs`"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(sp::read_index(c.text)), c.want) << c.text;
  // The unknown keys `x` and `y` are ignored, and the repeated folder `a` is not an error.
  auto idx = sp::read_index(R"({"x":1,"dirs":{"a":[{"path":"p1","size":1,"sha256":"A","y":{}}],"a":[]}})");
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->dirs.at("a").empty());  // the later list wins
  auto by_files = sp::read_index(R"({"files":{"m":[{"path":"m/f","size":3,"sha256":"ab"}]}})");
  ASSERT_TRUE(by_files);
  ASSERT_EQ(by_files->dirs.at("m").size(), 1u);
  EXPECT_EQ(by_files->dirs.at("m")[0].size, 3u);
  // With both keys present only the folders under `dirs` are returned; the two maps are not
  // merged.
  auto both = sp::read_index(R"({"files":{"f":[]},"dirs":{"d":[]}})");
  ASSERT_TRUE(both);
  EXPECT_TRUE(both->dirs.contains("d"));
  EXPECT_FALSE(both->dirs.contains("f"));

  // The listed digest is in upper case and the one compared with it in lower case, so the match
  // shows that case is ignored.
  const sp::SpeakerFile f{"benquil-coreml/weights.bin", 4, "ABCDEF"};
  EXPECT_EQ(*sp::local_path("/models", f), std::filesystem::path("/models/benquil-coreml/weights.bin"));
  EXPECT_TRUE(sp::file_matches(f, 4, "abcdef"));
  EXPECT_FALSE(sp::file_matches(f, 5, "abcdef"));
  // A climb out of the folder, an absolute path and a "." component are each refused.
  for (const char* bad : {"../../.ssh/authorized_keys", "/etc/x", "a/./b"})
    EXPECT_FALSE(sp::local_path("/models", {bad, 1, "x"})) << bad;
}

}  // namespace
