/*
 * Checks the JSON readers and the device index with in-memory text, without any network access.
 * Table cases compare either "ok" or the exact error text, so a change in the wording or position
 * of a JSON error shows up here. The remaining checks look at the values that were read.
 */
#include <gtest/gtest.h>

#include "account/caprell.h"

namespace {

namespace cap = account::caprell;

// Runs text through both stages, JSON parsing and row reading. The "parse: " prefix keeps a syntax
// error from passing for a row error.
std::string rows_outcome(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = cap::read_device_rows(std::move(*v));
  return r ? std::string("ok") : r.error().text();
}

TEST(CaprellDevices, RowsReadAllOrNothing) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[]", "ok"},
      {R"([{"deviceSn":"SN1"}])", "ok"},
      {R"([{"deviceSn":"SN1","name":null,"DEVICESN":"x","extra":{"a":[1]}}])", "ok"},
      {R"([{"deviceSn":"SN1"},{"deviceSn":null}])", "invalid type: null, expected a string"},
      {R"([{"deviceSn":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"name":"x"}])", "missing field `deviceSn`"},
      {R"([{"deviceSn":"a","name":5}])", "invalid type: integer `5`, expected a string"},
      {R"([{"deviceSn":"a","deviceType":true}])", "invalid type: boolean `true`, expected a string"},
      {R"([7])", "invalid type: integer `7`, expected struct CaprellDeviceRow"},
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"("rows")", "invalid type: string \"rows\", expected a sequence"},
  };
  // The third case pins two rules at once: unknown keys are skipped, and key names are
  // case-sensitive, so "DEVICESN" is neither a duplicate nor a replacement for "deviceSn".
  for (const auto& c : cases) EXPECT_EQ(rows_outcome(c.text), c.want) << c.text;
  auto rows = cap::read_device_rows(*json::parse(R"([{"deviceSn":"SN1"}])"));
  ASSERT_TRUE(rows);
  // Keys absent from the row must come out as empty optionals, not as empty strings.
  EXPECT_EQ(rows->at(0), (cap::CaprellDeviceRow{"SN1", {}, {}, {}}));
}

TEST(CaprellDevices, IndexKeepsTheLastRowPerExactSerial) {
  auto index = cap::index_device_rows({{"SN1", "first", {}, {}},
                                       {"abc", {}, {}, {}},
                                       {"ABC", {}, {}, {}},
                                       {"SN1", "second", {}, {}},
                                       {"", "blank", {}, {}}});
  // Five rows give four entries: the two SN1 rows merge, abc and ABC stay apart, and the empty
  // serial counts as a key like any other.
  EXPECT_EQ(index.size(), 4u);
  EXPECT_EQ(index.at("SN1").name, "second");
  EXPECT_TRUE(index.contains("abc") && index.contains("ABC"));
  EXPECT_EQ(index.at("").name, "blank");
  EXPECT_TRUE(cap::index_device_rows({}).empty());
}

TEST(CaprellDevices, EndpointOverride) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"env":"d3v","more":{"a":[1,{"b":null}]}})", "ok"},
      {R"(["d3v"])", "ok"},
      {R"({"env":"a","env":"b"})", "duplicate field `env` at line 1 column 16"},
      {"{}", "missing field `env` at line 1 column 2"},
      {R"({"env":"d3v"} x)", "trailing characters at line 1 column 15"},
  };
  // Columns count from 1. In the duplicate case, column 16 is the closing quote of the second
  // "env"; in the trailing case, column 15 is the x. The array case shows that a record may also
  // be given by position.
  for (const auto& c : cases) {
    auto r = cap::read_endpoint_override(c.text);
    EXPECT_EQ(r ? std::string("ok") : r.error().text(), c.want) << c.text;
  }
  EXPECT_EQ(cap::read_endpoint_override(cases[0].text)->env, "d3v");
}

}  // namespace
