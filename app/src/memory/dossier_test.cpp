/*
 * Pins down what the dossier reader accepts, the exact words of its errors and the exact bytes of
 * the writer. One test reads a minimal and a fuller dossier and writes them out again; the other
 * runs a table of inputs through a helper that boils each read down to one string.
 */
#include <gtest/gtest.h>

#include "memory/dossier.h"

namespace {

namespace ds = memory::dossier;

// The four required fields without the braces, so that a case can append more fields before
// closing the object.
constexpr std::string_view kHead = R"("v":1,"person_slug":"ada","generated_at":"2025-01-01T00:00:00+00:00","model":"m")";

// Gives "ok" or the error's message alone, so one string comparison covers both results.
std::string outcome(std::string_view text) {
  auto r = ds::read_dossier(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(Dossier, MinimalDossierTakesDefaultsAndWritesAllNineKeys) {
  // Nothing but the required fields, so every other key in the output below comes from a default.
  auto d = ds::read_dossier("{" + std::string(kHead) + "}");
  // Stops the test on a failed read, since dereferencing an expected that holds an error is
  // undefined.
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ(ds::write_for_frontend(*d),
            R"({"v":1,"person_slug":"ada","generated_at":"2025-01-01T00:00:00+00:00","model":"m","source_meeting_ids":[],)"
            R"("engram_commit":"","throughline":null,"stand":{"consensus":[],"conflicts":[],"achievements":[],"in_flight":[]},)"
            R"("golden_lines":[]})");
  EXPECT_EQ(ds::write_for_frontend(std::nullopt), "null");
  // The keys note, mood and extra are unknown at three different depths, and the reader has to
  // skip each of them. The stand names only in_flight, leaving its other lists empty.
  auto full = ds::read_dossier("{" + std::string(kHead) +
                               R"(,"throughline":"t","stand":{"in_flight":[{"owner":"o","text":"x","due":"Fri","source_meeting_ids":["m1"],"note":1}],"mood":"?"},)"
                               R"("golden_lines":[{"quote":"q","stamp":"00:01","why":"w"}],"extra":[[[]]]})");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->stand.in_flight.at(0).due, "Fri");
  // The text may differ from the input, as skipped keys are gone and defaults are spelled out, so
  // the round trip compares the structs.
  auto back = ds::read_dossier(ds::write_for_frontend(*full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, *full);
}

// The table goes through absent fields, number types and range, null against each kind of field,
// the array form, repeated keys and trailing text. 4294967296 is one more than a u32 holds. The
// last case nests 130 arrays under an unknown key, which shows that the depth limit holds for
// skipped values too.
TEST(Dossier, ReaderCases) {
  const std::string h(kHead);
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"person_slug":"a","generated_at":"g","model":"m"})", "missing field `v`"},
      {R"({"person_slug":"a","generated_at":"g"})", "missing field `v`"},
      {R"({"v":2,"person_slug":"a","generated_at":"g","model":"m"})", "ok"},
      {R"({"v":1.0,"person_slug":"a","generated_at":"g","model":"m"})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"v":-1,"person_slug":"a","generated_at":"g","model":"m"})", "invalid value: integer `-1`, expected u32"},
      {R"({"v":4294967296,"person_slug":"a","generated_at":"g","model":"m"})",
       "invalid value: integer `4294967296`, expected u32"},
      {"{" + h + R"(,"throughline":null})", "ok"},
      {"{" + h + R"(,"stand":null})", "invalid type: null, expected struct Stand"},
      {"{" + h + R"(,"golden_lines":null})", "invalid type: null, expected a sequence"},
      {"{" + h + R"(,"engram_commit":null})", "invalid type: null, expected a string"},
      {"{" + h + R"(,"stand":{"in_flight":[{"owner":"o","text":"x","source_meeting_ids":[]}]}})", "missing field `due`"},
      {"{" + h + R"(,"stand":{"in_flight":[{"owner":"o","text":"x","due":null,"source_meeting_ids":[]}]}})",
       "invalid type: null, expected a string"},
      {"{" + h + R"(,"stand":{"consensus":[{"text":"x","source_meeting_ids":[]}]}})", "missing field `context`"},
      {"{" + h + R"(,"golden_lines":[{"quote":"q","stamp":5,"why":"w"}]})", "invalid type: integer `5`, expected a string"},
      {"{" + h + R"(,"stand":{"conflicts":[["t","c",[]]]}})", "ok"},
      {"{" + h + R"(,"stand":{"conflicts":[["t","c"]]}})", "invalid length 2, expected struct StandCard with 3 elements"},
      {R"([1,"a","g","m"])", "invalid length 6, expected struct Dossier with 9 elements"},
      {R"([1,"a","g","m",[],"",null])", "ok"},
      {"{" + h + R"(,"stand":{"achievements":[],"achievements":[]}})", "duplicate field `achievements`"},
      {"{" + h + R"(,"model":"again"})", "duplicate field `model`"},
      {"{" + h + "} x", "trailing characters"},
      {"{" + h + R"(,"x":)" + std::string(130, '[') + std::string(130, ']') + "}", "recursion limit exceeded"},
  };
  // The input is printed on failure because the cases carry no names, and EXPECT lets the
  // remaining ones run.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

}  // namespace
