/*
 * Feeds JSON text to the firmware index reader and compares its error messages word for word, then
 * checks how an image name is joined to a directory and how a size and digest are matched. The
 * table of cases goes through `outcome`, which folds success and failure into one string; a
 * separate index is then read to look at the field values themselves. The image checks build their
 * `VersionEntry` by hand and need no JSON.
 */
#include <gtest/gtest.h>

#include "firmware/firmware.h"

namespace {

// Leaves out `min_ota_fw` and `versions`, which the reader must accept. The closing brace has to
// stay the last character, because a later check cuts it off to append another field.
constexpr std::string_view kEntry = R"({"codename":"c","version":"1.2","ota_bin":"k7.bin","size":10,"sha256":"AB"})";

std::string outcome(std::string_view text) {
  auto r = firmware::read_index(text);
  return r ? std::string("ok") : r.error().message;
}

std::string index_of(std::string_view entry) { return R"({"models":{"K7":)" + std::string(entry) + "}}"; }

// The array rows show that a record may also come as a sequence in field order: six elements pass
// because the seventh, `versions`, may be missing, while five fail. The number rows sit on the
// limits: 18446744073709551615 is the largest u64, and 4294967296 is one more than a u32 holds.
TEST(FirmwareIndex, ReaderCases) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"models":{}})", "ok"},
      {R"({"schema":1})", "missing field `models`"},
      {index_of(kEntry), "ok"},
      {index_of(R"({"codename":"c","version":"1","sha256":"x"})"), "missing field `ota_bin`"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":-1,"sha256":"x"})"),
       "invalid value: integer `-1`, expected u64"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":1.0,"sha256":"x"})"),
       "invalid type: floating point `1.0`, expected u64"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":18446744073709551615,"sha256":"x"})"), "ok"},
      {R"({"schema":4294967296,"models":{}})", "invalid value: integer `4294967296`, expected u32"},
      {index_of(R"(["c","1","","b",1,"x"])"), "ok"},
      {index_of(R"(["c","1","","b",1])"), "invalid length 5, expected struct FirmwareEntry with 7 elements"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":1,"sha256":"x","versions":null})"),
       "invalid type: null, expected a sequence"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":1,"sha256":"x","versions":[]})"), "ok"},
      {index_of(R"({"codename":"c","version":"1","ota_bin":"b","size":1,"sha256":"x","versions":[["2","c.bin",3]]})"),
       "invalid length 3, expected struct VersionEntry with 4 elements"},
      {R"({"models":[]})", "invalid type: sequence, expected a map"},
      {R"([1])", "invalid length 1, expected struct FirmwareIndex with 2 elements"},
      {R"({"models":{}} })", "trailing characters"},
      {R"("index")", "invalid type: string \"index\", expected struct FirmwareIndex"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;

  // Unknown fields (`extra`, `note`) must be skipped, and a missing `schema` must read as 0.
  auto idx = firmware::read_index(R"({"extra":{"a":1},"models":{"K7":{"codename":"old","version":"0","ota_bin":"o","size":1,"sha256":"x"},)"
                                  R"("K7":)" + std::string(kEntry.substr(0, kEntry.size() - 1)) + R"(,"note":[1]}}})");
  ASSERT_TRUE(idx) << idx.error().text();
  EXPECT_EQ(idx->schema, 0u);
  const auto& k7 = idx->models.at("K7");  // the later entry wins
  EXPECT_EQ(k7.codename, "c");
  EXPECT_EQ(k7.min_ota_fw, "");
  EXPECT_TRUE(k7.versions.empty());
  EXPECT_TRUE(firmware::read_versions(R"([{"version":"2","ota_bin":"b2","size":3,"sha256":"d"}])"));
}

TEST(FirmwareIndex, ImageNamesAndDigests) {
  // The digest is in mixed case on purpose: `abcd` must still match it.
  const firmware::VersionEntry image{"1.2", "k7.bin", 10, "ABcd"};
  EXPECT_EQ(*firmware::image_path("/res/firmware", image), std::filesystem::path("/res/firmware/k7.bin"));
  for (const char* bad : {"../../etc/passwd", "sub/k7.bin", "/abs.bin", "..", ""})
    EXPECT_FALSE(firmware::image_path("/res/firmware", {"1", bad, 1, "x"})) << bad;
  EXPECT_TRUE(firmware::image_matches(image, 10, "abcd"));
  EXPECT_FALSE(firmware::image_matches(image, 11, "abcd"));
  EXPECT_FALSE(firmware::image_matches(image, 10, "abce"));
}

}  // namespace
