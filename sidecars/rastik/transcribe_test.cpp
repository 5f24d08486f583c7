/*
 * Checks the result file's JSON text and its writing to disk, starting from a hand-made AsrResult,
 * so no recognizer is needed. The tests pass sample() through resultDictionary and resultFileText,
 * or through writeResultFile, which calls both. One test pins the whole text, so a changed key,
 * order or indent shows up there.
 */
#include "transcribe.h"

#include <gtest/gtest.h>

#include "json/reader.h"

namespace rastik {
namespace {

// The path holds a space and quotes to exercise JSON escaping. The durations are exact in binary,
// so they print without rounding digits, and languageHint stays unset.
AsrResult sample() {
  AsrResult r;
  r.audioPath = "/tmp/a b/\"x\".wav";
  r.derivedDuration = 2.5;
  r.asrElapsed = 0.25;
  r.totalElapsed = 1.75;
  r.modelLoadElapsed = 1.5;
  r.derivedRtfx = 10.0f;
  r.text = "hello world";
  // Segment and Word take the start before the end, the reverse of ResultSegment and ResultWord.
  r.segments = {Segment{0, 640, "hello world", {Word{0, 250, "hello", 0.8f}, Word{300, 640, "world", 0.7f}}}};
  return r;
}

TEST(RastikResultFile, SortedIndentedKeysAndFixedModelTexts) {
  const std::string text = resultFileText(resultDictionary(sample()));
  // Confidence has to stay a float up to the printer: 0.8f widened to double is about 0.800000012
  // and would no longer print as 0.8.
  EXPECT_EQ(text,
            "{\n"
            "  \"audio_duration_seconds\": 2.5,\n"
            "  \"audio_path\": \"/tmp/a b/\\\"x\\\".wav\",\n"
            "  \"encoder_precision\": \"int8\",\n"
            "  \"model_load_seconds\": 1.5,\n"
            "  \"model_version\": \"parakeet-tdt-0.6b-v3\",\n"
            "  \"rtfx\": 10.0,\n"
            "  \"segments\": [\n"
            "    {\n"
            "      \"end_ms\": 640,\n"
            "      \"start_ms\": 0,\n"
            "      \"text\": \"hello world\",\n"
            "      \"words\": [\n"
            "        {\n"
            "          \"confidence\": 0.8,\n"
            "          \"end_ms\": 250,\n"
            "          \"start_ms\": 0,\n"
            "          \"text\": \"hello\"\n"
            "        },\n"
            "        {\n"
            "          \"confidence\": 0.7,\n"
            "          \"end_ms\": 640,\n"
            "          \"start_ms\": 300,\n"
            "          \"text\": \"world\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"text\": \"hello world\",\n"
            "  \"wall_clock_seconds\": 0.25,\n"
            "  \"wall_clock_total_seconds\": 1.75\n"
            "}");
}

TEST(RastikResultFile, LanguageHintOnlyWhenPassed) {
  AsrResult r = sample();
  r.languageHint = "xx";
  auto withHint = json::parse(resultFileText(resultDictionary(r)));
  ASSERT_TRUE(withHint);
  const auto& members = withHint->as_object();
  // Index 3 follows from the sorted keys: audio_duration_seconds, audio_path and encoder_precision
  // come first.
  ASSERT_EQ(members[3].first, "language_hint");
  EXPECT_EQ(members[3].second, json::Value("xx"));
  // An empty hint still counts as passed and is written as an empty string; only an unset optional
  // removes the key.
  r.languageHint = "";
  EXPECT_NE(resultFileText(resultDictionary(r)).find("\"language_hint\": \"\""), std::string::npos);
  EXPECT_EQ(resultFileText(resultDictionary(sample())).find("language_hint"), std::string::npos);
}

TEST(RastikResultFile, WrittenWholeAndReplacingAnOldFile) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("rastik-result-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto path = dir / "out.json";
  {
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("old contents that are longer than nothing", f);
    std::fclose(f);
  }
  ASSERT_TRUE(writeResultFile(path, sample()));
  std::string written;
  {
    std::FILE* f = std::fopen(path.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
    std::fclose(f);
  }
  EXPECT_EQ(written, resultFileText(resultDictionary(sample())));
  // Nothing but the result is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 1);

  // The parent folder does not exist, so the write must come back as an error whose text contains
  // the path.
  auto missing = writeResultFile(dir / "no-such-folder" / "out.json", sample());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("no-such-folder"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rastik
