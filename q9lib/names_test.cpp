/*
 * Pins the naming, identifier, checksum and framing functions to worked examples, mostly as tables
 * of input and expected result. The cases sit on the edges of the rules, such as the byte limit of
 * a name, the cut of a long stem and the largest chunk index.
 */
#include "q9lib/names.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

// Lengths count in bytes: 59 characters make 177, which with ".md" is exactly the limit of 180,
// while 60 make 183.
std::string threes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\xe6\x97\xa5";  // three bytes each
  return s;
}

TEST(RemoteName, ValidityTable) {
  const struct {
    std::string name;
    bool ok;
  } cases[] = {
      {"Weekly Sync 2024.opus", true},
      {"Meeting_2024-05-01 10.30.opus", true},
      {"folder/a.md", true},
      {threes(59) + ".md", true},
      {".md", false},  // starts with a dot, though the extension is fine
      {threes(60) + ".md", false},
      {"", false},
      {".a.md", false},
      {"a..b.mp3", false},
      {"/a.md", false},
      {"a.md/", false},
      {"folder//a.md", false},
      {"folder/.x.md", false},
      {"a.m4a", false},
      {"a:b.md", false},
      {"a\tb.md", false},
      {"A.WAV", true},
      {"a\x7f.md", false},
      {"a|b.ogg", false},
      {std::string(178, 'a') + ".md", false},  // 181 bytes
      {std::string(177, 'a') + ".md", true},   // 180 bytes
  };
  // The name is streamed into the message so that a failing row can be told from the others.
  for (const auto& c : cases) EXPECT_EQ(q9lib::is_valid_remote_name(c.name), c.ok) << c.name;
  EXPECT_TRUE(q9lib::supported_file_name(".md"));
  EXPECT_FALSE(q9lib::supported_file_name("a.md.txt"));
}

// In the first row the stem cleans to "Notes-plan" and is cut to 6 characters, "Notes-". The dash
// left by the cut meets the dash of the suffix, hence the two in the result.
TEST(RemoteName, DerivedFromLocalNames) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Notes: plan?.md", "Notes--1a2b3c4d.md"},
      {".hidden.wav", "hidde-1a2b3c4d.wav"},
      {"a..b.mp3", "a-b-1a2b3c4d.mp3"},
      {"/abs/path.md", "abspat-1a2b3c4d.md"},
      {"noext", "noext-1a2b3c4d"},
      {".opus", "file-1a2b3c4d.opus"},
      {"Team Sync (final).m4a", "Team--1a2b3c4d.m4a"},
      {"Weekly Sync.opus", "Weekly Sync.opus"},  // already valid: unchanged
      {"\xc3\xa9t\xc3\xa9.md", "\xc3\xa9t\xc3\xa9.md"},  // any script is a valid name
      {"\xc3\xa9t\xc3\xa9?.md", "t-1a2b3c4d.md"},           // non-ASCII letters leave the stem
  };
  for (const auto& c : cases) EXPECT_EQ(q9lib::remote_name_for(c.in, 0x1A2B3C4D), c.out) << c.in;
  // The original extension is kept, so a name with an unsupported one stays invalid after the
  // rebuild.
  EXPECT_FALSE(q9lib::is_valid_remote_name(q9lib::remote_name_for("Team Sync (final).m4a", 0x1A2B3C4D)));
  // A small identifier is padded to eight digits.
  EXPECT_EQ(q9lib::remote_name_for("x?.md", 0), "x-00000000.md");
}

TEST(RemoteName, FileNameOfPaths) {
  EXPECT_EQ(q9lib::file_name("/a/b/").value(), "b");
  EXPECT_EQ(q9lib::file_name("/a/b/.").value(), "b");
  EXPECT_EQ(q9lib::file_name("rel/c.md").value(), "c.md");
  // A parent step, a bare root, an empty path and a name that is not UTF-8 all give the same
  // error.
  for (const char* none : {"/a/..", "/", "", "..", "a/\xff"})
    EXPECT_EQ(q9lib::file_name(none).error(), "Missing file name") << none;
}

TEST(Names, Q9DemoAdvertisedNames) {
  EXPECT_TRUE(q9lib::is_q9demo_name("Q9DEMO-01"));
  EXPECT_TRUE(q9lib::is_q9demo_name("my q9demo"));
  // The hyphen breaks the run of letters that is searched for.
  EXPECT_FALSE(q9lib::is_q9demo_name("q9-demo"));
  EXPECT_FALSE(q9lib::is_q9demo_name("unnamed"));
}

TEST(Names, TransferIdsAreMillisecondsSince1970) {
  using namespace std::chrono;
  const sys_time<milliseconds> new_year = sys_days{year{2024} / January / 1};
  EXPECT_EQ(q9lib::transfer_id("wifi", new_year), "wifi-1704067200000");
  // 1999 microseconds add one millisecond, since the conversion cuts and does not round.
  EXPECT_EQ(q9lib::transfer_id("ota", new_year + microseconds(1999)), "ota-1704067200001");
  EXPECT_EQ(q9lib::transfer_id("obj", system_clock::time_point(seconds(-5))), "obj-0");
  EXPECT_TRUE(q9lib::transfer_id("obj").starts_with("obj-1"));
}

TEST(Names, Fnv1aAndFrames) {
  // With no bytes to mix in, the hash is its starting value.
  EXPECT_EQ(q9lib::fnv1a(std::string_view()), 0x811C9DC5u);
  EXPECT_EQ(q9lib::fnv1a(std::string_view("a")), 0xE40C292Cu);
  EXPECT_EQ(q9lib::fnv1a(std::string_view("foobar")), 0xBF9CF968u);
  const std::vector<std::uint8_t> payload = {0xAA, 0xBB};
  // 258 is 0x0102, so the low byte 0x02 comes first.
  EXPECT_EQ(q9lib::raw_ota_frame(258, payload), (std::vector<std::uint8_t>{0x51, 0x39, 0x4F, 0x02, 0x01, 0xAA, 0xBB}));
  // The largest index with no payload leaves just the five header bytes.
  EXPECT_EQ(q9lib::raw_ota_frame(65535, {}), (std::vector<std::uint8_t>{0x51, 0x39, 0x4F, 0xFF, 0xFF}));
}

}  // namespace
