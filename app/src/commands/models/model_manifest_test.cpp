/*
 * Runs the model manifest's reader over a table of JSON texts, comparing one outcome string per
 * text, then uses one parsed manifest to try the size, digest and path checks that work on its
 * parts.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <filesystem>
#include <string>

#include "commands/models/model_manifest.h"

namespace {

namespace tp = commands::tvrn4b_provision;

using json::testing::outcome;

struct ManifestCase {
  const char* text;
  const char* want;
};

TEST(ModelManifest, ReaderAndChecks) {
  // An array is read by position as model, bytes, sha256, parts, so three elements fail on length,
  // while an object fails on the name of the absent field.
  const ManifestCase cases[] = {
      {R"({"model":"m","bytes":3,"sha256":"ab","parts":[]})", "ok"},
      {R"(["m",3,"ab",[["p1",1,"cd"]]])", "ok"},
      {R"(["m",3,"ab"])", "invalid length 3, expected struct Manifest with 4 elements"},
      {R"({"bytes":3,"sha256":"ab","parts":[]})", "missing field `model`"},
      {R"({"model":"m","bytes":"3","sha256":"ab","parts":[]})", "invalid type: string \"3\", expected u64"},
      {R"({"model":"m","bytes":3,"sha256":"ab","parts":[{"name":"p"}]})", "missing field `bytes`"},
      {R"({"model":"m","bytes":-1,"sha256":"ab","parts":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"model":"m","bytes":2.5,"sha256":"ab","parts":[],"extra":{"deep":[{}]}})",
       "invalid type: floating point `2.5`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(tp::read_manifest(c.text)), c.want) << c.text;

  auto m = tp::read_manifest(R"({"model":"m","bytes":3,"sha256":"ABCD","parts":[{"name":"p1","bytes":2,"sha256":"EF01"}]})");
  ASSERT_TRUE(m);
  // Digests written in upper case still match what we compute.
  EXPECT_TRUE(tp::model_matches(*m, "abcd"));
  EXPECT_TRUE(tp::part_matches(m->parts[0], 2, "ef01"));
  EXPECT_FALSE(tp::part_matches(m->parts[0], 3, "ef01"));
  EXPECT_FALSE(tp::part_matches(m->parts[0], 2, "ef02"));
  EXPECT_EQ(*tp::part_path("/d", m->parts[0]), std::filesystem::path("/d/p1"));
  // Joined to "/d", ".." and "a/b" would lead out of the folder or below it, "/abs" would replace
  // it, and "" would name no file in it.
  for (const char* bad : {"..", "a/b", "/abs", ""}) EXPECT_FALSE(tp::part_path("/d", {bad, 1, "x"})) << bad;
}

}  // namespace
