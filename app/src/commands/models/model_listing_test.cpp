/*
 * Pins down which listing answers parse, the exact error text for those that don't, and which
 * listed paths are refused. Most cases are table rows, and a failing row prints its input.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <filesystem>
#include <string>

#include "commands/models/model_listing.h"

namespace {

namespace cp = commands::coreml_provision;

using json::testing::outcome;

struct ListingCase {
  const char* text;
  const char* want;
};

TEST(ModelListing, HubAndModelScopeAnswers) {
  // Records may also arrive as arrays in field order: two elements suffice because size and lfs
  // have defaults, but one lacks the required path. The "dir" row still fails on its lfs, showing
  // that parsing checks entries whatever their type.
  const ListingCase hub[] = {
      {"[]", "ok"},
      {R"([{"type":"file","path":"a/b"}])", "ok"},
      {R"([{"type":"file","path":"a/b","lfs":null}])", "ok"},
      {R"([["file","a/b"]])", "ok"},
      {R"([["file"]])", "invalid length 1, expected struct HfEntry with 4 elements"},
      {R"([{"type":"dir","path":"a","lfs":{"oid":"x"}}])", "missing field `size`"},
      {R"([{"type":"f","path":"a","size":-1}])", "invalid value: integer `-1`, expected u64"},
      {R"([{"type":"f","path":"a","size":1.5}])", "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"file"})", "invalid type: map, expected a sequence"},
      {R"([{"path":"a","type":"file","type":"x"}])", "duplicate field `type`"},
      {R"([{"type":"file","path":"a","lfs":7}])", "invalid type: integer `7`, expected struct HfLfs"},
  };
  for (const auto& c : hub) EXPECT_EQ(outcome(cp::read_hf_listing(c.text)), c.want) << c.text;
  // The extra key "x" inside lfs is ignored rather than rejected.
  auto hf = cp::read_hf_listing(R"([{"type":"file","path":"m/w.bin","size":5,"lfs":{"size":900,"x":1}},
                                    {"type":"file","path":"m/c.json","size":7,"lfs":{"size":0}}])");
  ASSERT_TRUE(hf);
  EXPECT_EQ(cp::effective_size(hf->at(0)), 900u);
  EXPECT_EQ(cp::effective_size(hf->at(1)), 7u);

  // Keys are case-sensitive, so lower-case "type" counts as missing. Data may be absent or null,
  // but once present it needs Files.
  const ListingCase ms[] = {
      {"{}", "ok"},
      {R"({"Data":null})", "ok"},
      {R"({"Data":{"Files":[{"Type":"blob","Path":"p","Size":3}]}})", "ok"},
      {"[]", "invalid length 0, expected struct MsListResponse with 1 element"},
      {R"({"Data":{}})", "missing field `Files`"},
      {R"({"Data":{"Files":[{"type":"blob","path":"p","size":3}]}})", "missing field `Type`"},
      {R"({"Data":{"Files":[]}} x)", "trailing characters"},
  };
  for (const auto& c : ms) EXPECT_EQ(outcome(cp::read_ms_listing(c.text)), c.want) << c.text;
  // A successful parse can still carry no Data, so callers have to test for it before reading
  // Files.
  EXPECT_FALSE(cp::read_ms_listing("{}")->Data);
}

TEST(ModelListing, ListedPathsStayInsideTheModelFolder) {
  EXPECT_EQ(*cp::local_path("/m", "sub/model.bin"), std::filesystem::path("/m/sub/model.bin"));
  // "a//b" would stay inside the folder, yet its empty component is refused too.
  for (const char* bad : {"../x", "/etc/passwd", "a/../../b", "a//b", ""}) EXPECT_FALSE(cp::local_path("/m", bad)) << bad;
}

}  // namespace
