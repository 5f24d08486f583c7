// The audio tool's outputs and the waveform cache as records: what reads, what is refused and why.
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <cmath>
#include <string>

#include "storage/waveform.h"

namespace {

namespace ae = storage::waveform;

using json::testing::outcome;

// One input and its expected outcome: "ok" or the exact error text.
struct Case {
  std::string text;
  std::string want;
};

using json::testing::with;

TEST(AudioEditRecords, ToolOutputsAndWaveformCache) {
  // Both fields are required and the first declared one is reported first, so an empty object
  // complains about duration_seconds. A null list is refused rather than read as empty.
  const Case peaks[] = {
      {R"({"duration_seconds":12,"peaks":[]})", "ok"},
      {R"({"peaks":[0.5]})", "missing field `duration_seconds`"},
      {"{}", "missing field `duration_seconds`"},
      {R"({"duration_seconds":1,"peaks":null})", "invalid type: null, expected a sequence"},
      {"{\"duration_seconds\":1,\"peaks\":[]}\n{}", "trailing characters"},
      {"Segmentation fault", "expected value"},
  };
  for (const auto& c : peaks) EXPECT_EQ(outcome(ae::read_peaks(c.text)), c.want) << c.text;
  EXPECT_EQ(ae::read_peaks(peaks[0].text)->duration_seconds, 12.0);

  // Each silence must be exactly a pair. A single number is a length error, while a third one is
  // reported as trailing characters.
  const Case silences[] = {
      {R"({"silences":[]})", "ok"},
      {R"({"silences":[[1.5,2]]})", "ok"},
      {R"({"silences":[[1.5]]})", "invalid length 1, expected an array of length 2"},
      {R"({"silences":[[1,2,3]]})", "trailing characters"},
      {R"({"silences":[{"a":1}]})", "invalid type: map, expected an array of length 2"},
      {R"({"silences":null})", "invalid type: null, expected a sequence"},
      {R"({"silences":[],"silences":[]})", "duplicate field `silences`"},
  };
  for (const auto& c : silences) EXPECT_EQ(outcome(ae::read_silences(c.text)), c.want) << c.text;
  EXPECT_EQ(ae::read_silences(silences[1].text)->silences.at(0)[1], 2.0);

  // A record also reads from a JSON array, its values matched to the fields by position.
  EXPECT_EQ(ae::read_render("[3.25]")->duration_seconds, 3.25);
  EXPECT_EQ(outcome(ae::read_render("[]")), "invalid length 0, expected struct RenderOut with 1 element");
  // An unknown field is skipped together with everything nested in it.
  EXPECT_EQ(outcome(ae::read_render(R"({"duration_seconds":1,"x":[{"y":null}]})")), "ok");

  // These fractions are exact in binary, so both the printed text and the equality check below can
  // be exact.
  const ae::WaveformCache cache{2048, 1700000000123, 3, 1.5, {0.25f, 0.5f, 0.75f}};
  const std::string text = ae::write_waveform_cache(cache);
  EXPECT_EQ(text, R"({"audio_size":2048,"audio_mtime_ms":1700000000123,"buckets":3,"duration_seconds":1.5,"peaks":[0.25,0.5,0.75]})");
  EXPECT_EQ(*ae::read_waveform_cache(text), cache);
  // MT is a marker that `with` swaps for each time under test, leaving the rest of the cache
  // valid.
  const std::string base = R"({"audio_size":1,"audio_mtime_ms":MT,"buckets":200,"duration_seconds":1.0,"peaks":[0.1]})";
  // The first value is 2^64, one more than 64 bits can hold, so it reads only because the field is
  // 128 bits wide. Quoted digits and a leading zero are refused.
  const Case mtimes[] = {
      {"18446744073709551616", "ok"},
      {"-1", "number out of range"},
      {"null", "invalid number"},
      {"\"5\"", "invalid number"},
      {"01", "invalid number"},
  };
  for (const auto& c : mtimes) EXPECT_EQ(outcome(ae::read_waveform_cache(with(base, "MT", c.text))), c.want) << c.text;
  // Checks the value itself, since a time cut to 64 bits would come back as 0.
  EXPECT_EQ(ae::read_waveform_cache(with(base, "MT", "18446744073709551616"))->audio_mtime_ms,
            static_cast<unsigned __int128>(1) << 64);
  // A cache written with a float that was not finite does not read back.
  EXPECT_FALSE(ae::read_waveform_cache(ae::write_waveform_cache({1, 1, 1, std::nan(""), {}})));
}

}  // namespace
