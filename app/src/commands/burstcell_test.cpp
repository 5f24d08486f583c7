/*
 * Checks the JSON form of burstcell locations and job markers in both directions. Tables of input
 * texts are read and their outcome, "ok" or the exact error message, is compared; the writers are
 * compared with the full text they give.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <cmath>
#include <string>

#include "commands/burstcell.h"

namespace {

namespace bc = commands::burstcell;

using json::testing::outcome;

struct Case {
  std::string text;
  std::string want;
};


TEST(BurstcellRecords, LocationAndJobMarkers) {
  auto initial = bc::read_location(R"({"status":"unknown","updated_at":0})");
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->is_initial());
  EXPECT_EQ(bc::write_location(*initial),
            R"({"status":"unknown","dc_id":null,"region":null,"city":null,"country":null,"lat":null,"lng":null,"gpu":null,"worker_id":null,"updated_at":0.0})");
  // updated_at must be there and be a number, while lat may be null but not a string. A record may
  // also come as an array, by position, and then needs all 10 elements.
  const Case locations[] = {
      {R"({"status":"resolved"})", "missing field `updated_at`"},
      {R"({"status":"resolved","updated_at":null})", "invalid type: null, expected f64"},
      {R"({"status":"resolved","updated_at":5,"lat":null})", "ok"},
      {R"({"status":"resolved","updated_at":5,"lat":"12"})", "invalid type: string \"12\", expected f64"},
      {R"(["resolved",null,null,null,null,1.5,2.5,null,null,3])", "ok"},
      {R"(["resolved",null,null,null,null,1.5,2.5,null,null])",
       "invalid length 9, expected struct BurstcellLocation with 10 elements"},
  };
  for (const auto& c : locations) EXPECT_EQ(outcome(bc::read_location(c.text)), c.want) << c.text;
  EXPECT_EQ(bc::read_location(locations[2].text)->updated_at, 5.0);
  // JSON has no infinity or NaN, so both are written as null. Such an updated_at cannot be read
  // back, since null is refused there.
  bc::BurstcellLocation odd{"resolved", "dc", {}, {}, {}, INFINITY, 1.0, {}, {}, NAN};
  EXPECT_EQ(bc::write_location(odd),
            R"({"status":"resolved","dc_id":"dc","region":null,"city":null,"country":null,"lat":null,"lng":1.0,"gpu":null,"worker_id":null,"updated_at":null})");

  // Only meeting_id may be missing. The last case needs a real 0xff byte, which is never valid in
  // UTF-8.
  const Case markers[] = {
      {R"({"label":"L","started_at":1})", "ok"},
      {R"({"meeting_id":"m","started_at":1})", "missing field `label`"},
      {R"({"meeting_id":"m","label":"L"})", "missing field `started_at`"},
      {R"({"label":"L","started_at":1} ,)", "trailing characters"},
      {"{\"label\":\"\xff\",\"started_at\":1}", "invalid unicode code point"},
  };
  for (const auto& c : markers) EXPECT_EQ(outcome(bc::read_active(c.text)), c.want) << c.text;
  EXPECT_EQ(bc::write_active_list({{std::nullopt, "L", 1}, {"m", "K", 2.5}}),
            R"([{"meeting_id":null,"label":"L","started_at":1.0},{"meeting_id":"m","label":"K","started_at":2.5}])");
}

}  // namespace
