#include <gtest/gtest.h>

#include "storage/backup.h"
#include "storage/cold_tier.h"

namespace {

namespace bk = storage::backup;
namespace ct = storage::cold_tier;

constexpr std::string_view kFull = R"({
  "format_version": "v1-plaintext",
  "created_at": "2025-01-02T03:04:05Z",
  "source_app_version": "0.13.5",
  "platform": "macos-aarch64",
  "meeting_count": 1,
  "total_bytes": 10,
  "meetings": [
    {
      "id": "m1",
      "title": "Standup",
      "duration_seconds": 60
    }
  ],
  "audit_log_lines": 2,
  "user_json_present": true,
  "checksum_sha256": "abc",
  "audio_files_included": true,
  "audio_bytes": 4
})";

TEST(BackupManifest, PrettyFormRoundTrips) {
  auto m = bk::read_manifest(kFull);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->meetings.at(0).title, "Standup");
  EXPECT_EQ(bk::write_manifest(*m), kFull);
  bk::BackupManifest empty;
  EXPECT_NE(bk::write_manifest(empty).find("\"meetings\": [],"), std::string::npos);
}

TEST(BackupManifest, ReaderCases) {
  const std::string base =
      R"("format_version":"x","created_at":"c","source_app_version":"v","platform":"p","meeting_count":0,)"
      R"("total_bytes":0,"meetings":[],"audit_log_lines":0,"user_json_present":false,"checksum_sha256":"")";
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{" + base + "}", "ok"},
      {"{" + base + R"(,"later":{"a":[1]}})", "ok"},
      {"{" + base + R"(,"audio_bytes":1,"audio_bytes":2})", "duplicate field `audio_bytes`"},
      {R"({"format_version":"x"})", "missing field `created_at`"},
      {"{" + base + R"(,"meetings":[{"id":"a","title":"t"}]})", "duplicate field `meetings`"},
      {"{" + std::string(base).replace(base.find("\"meeting_count\":0"), 17, "\"meeting_count\":-1") + "}",
       "invalid value: integer `-1`, expected u32"},
      {"{" + std::string(base).replace(base.find("\"meeting_count\":0"), 17, "\"meeting_count\":4294967296") + "}",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + std::string(base).replace(base.find("\"meetings\":[]"), 13, R"("meetings":[{"id":"a","title":"t"}])") + "}",
       "missing field `duration_seconds`"},
      {"{" + base + "}  \n x", "trailing characters"},
      {R"(["x","c","v","p",0,0,[],0,false,""])", "ok"},
      {R"(["x","c","v","p",0,0,[],0,false])", "invalid length 9, expected struct BackupManifest with 12 elements"},
  };
  for (const auto& c : cases) {
    auto r = bk::read_manifest(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text;
    if (r) {
      EXPECT_FALSE(r->audio_files_included);
      EXPECT_EQ(r->audio_bytes, 0u);
    }
  }
}

TEST(BackupManifest, ChecksumAndCountsFollowTheArchive) {
  // SHA-256 of nothing, for an archive that holds only its manifest.
  EXPECT_EQ(bk::checksum_sha256({{"MANIFEST.json", "ignored"}}),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Contents in byte order of the paths ("a" before "a/b" before "b"), paths not hashed: "abc".
  const std::vector<bk::Entry> entries = {{"b", "c"}, {"a/b", "b"}, {"a", "a"}};
  EXPECT_EQ(bk::checksum_sha256(entries), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  auto m = bk::make_manifest(bk::created_at_from_unix(-5), {{"m1", "T", 3}}, entries, 2, true, 0);
  EXPECT_EQ(m.created_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(m.meeting_count, 1u);
  EXPECT_EQ(m.total_bytes, 3u);
  EXPECT_FALSE(m.audio_files_included);
  EXPECT_TRUE(bk::checksum_matches(m, bk::checksum_sha256(entries)));
  m.checksum_sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
  EXPECT_FALSE(bk::checksum_matches(m, bk::checksum_sha256(entries)));
  EXPECT_TRUE(bk::make_manifest("t", {}, {}, 0, false, 7).audio_files_included);

  EXPECT_EQ(bk::count_audit_log_lines("a\r\nb\n\nlast"), 3u);
  EXPECT_EQ(bk::count_audit_log_lines(""), 0u);
  for (auto [name, audio] : {std::pair{"audio.wav", true}, {"audio.m4a", true}, {"audio", true},
                             {"audio.tar.gz", false}, {"audio2.wav", false}, {"meta.md", false}})
    EXPECT_EQ(bk::is_audio_file(name), audio) << name;
}

TEST(ColdTierManifest, ReadWriteAndLookup) {
  const std::string pretty =
      "{\n  \"archived_meetings\": [\n    {\n      \"id\": \"m1\",\n      \"title\": \"T\",\n"
      "      \"archived_at\": \"1970-01-01T00:00:00Z\",\n      \"bytes\": 12\n    }\n  ]\n}";
  auto m = ct::read_manifest(pretty);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(ct::write_manifest(*m), pretty);
  ASSERT_NE(ct::find_meeting(*m, "m1"), nullptr);
  EXPECT_EQ(ct::find_meeting(*m, "m1")->bytes, 12u);
  EXPECT_EQ(ct::find_meeting(*m, "m2"), nullptr);
  EXPECT_EQ(ct::write_manifest({}), "{\n  \"archived_meetings\": []\n}");

  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"archived_meetings":[{"id":"m","title":"t","archived_at":"a"}]})", "missing field `bytes`"},
      {R"({"archived_meetings":[["m","t","a",1]]})", "ok"},
      {R"({"archived_meetings":[["m","t","a"]]})", "invalid length 3, expected struct ArchiveManifestEntry with 4 elements"},
      {R"({"archived_meetings":[]} {})", "trailing characters"},
      {R"({})", "missing field `archived_meetings`"},
  };
  for (const auto& c : cases) {
    auto r = ct::read_manifest(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().message, c.want) << c.text;
  }
}

}  // namespace
