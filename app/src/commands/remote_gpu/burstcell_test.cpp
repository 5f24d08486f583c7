/*
 * Pins down the JSON text of the Burstcell records and the exact wording of the reader's errors.
 * The first test works on strings alone: locations and job markers are read, compared with a table
 * of outcomes and written out. The second covers the warmth writer, then takes one location
 * through store_location and load_location in a directory of its own, and finally puts damaged or
 * odd files there for the loader to meet.
 */
#include <gtest/gtest.h>

#include "json/test_support.h"

#include <cmath>
#include <string>

#include "commands/remote_gpu/burstcell.h"
#include "fs/fs.h"

#include <filesystem>
#include <unistd.h>

namespace {

namespace bc = commands::burstcell;

using json::testing::outcome;

struct BurstcellCase {
  std::string text;
  std::string want;
};


TEST(BurstcellRecords, LocationAndJobMarkers) {
  auto initial = bc::read_location(R"({"status":"unknown","updated_at":0})");
  ASSERT_TRUE(initial);
  EXPECT_TRUE(initial->is_initial());
  // Absent fields are written as null rather than left out, and a whole number of seconds keeps
  // its ".0".
  EXPECT_EQ(bc::write_location(*initial),
            R"({"status":"unknown","dc_id":null,"region":null,"city":null,"country":null,"lat":null,"lng":null,"gpu":null,"worker_id":null,"updated_at":0.0})");
  // updated_at must be present and not null, while lat may be either. The array form goes by
  // position and needs all 10 elements, so 9 are refused even though only the last is missing.
  const BurstcellCase locations[] = {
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
  // JSON has no infinity or NaN, so both become null, in the optional lat as in the required
  // updated_at.
  bc::BurstcellLocation odd{"resolved", "dc", {}, {}, {}, INFINITY, 1.0, {}, {}, NAN};
  EXPECT_EQ(bc::write_location(odd),
            R"({"status":"resolved","dc_id":"dc","region":null,"city":null,"country":null,"lat":null,"lng":1.0,"gpu":null,"worker_id":null,"updated_at":null})");

  // Only meeting_id may be missing. Text after the closing brace is an error, and so is the byte
  // 0xff, which never occurs in UTF-8.
  const BurstcellCase markers[] = {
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

TEST(BurstcellRecords, WarmthAndStoredLocation) {
  // The worker count is written as an integer, unlike the times beside it.
  EXPECT_EQ(bc::write_warmth({"warming", 3, 1700000000.25, std::nullopt}),
            R"({"phase":"warming","workers_running":3,"updated_at":1700000000.25,"last_trigger":null})");
  EXPECT_EQ(bc::write_warmth({"warm", 0, NAN, "app_launched"}),
            R"({"phase":"warm","workers_running":0,"updated_at":null,"last_trigger":"app_launched"})");

  // The process id in the name keeps test runs at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("burstcell-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  EXPECT_FALSE(bc::load_location(dir));  // no file yet
  // A latitude that is not a number is stored as null and reads back absent.
  bc::BurstcellLocation where{"resolved", "dc-1", "eu", "Oslo", "NO", NAN, 10.75, "A100", "w1", 1700000000.5};
  ASSERT_TRUE(bc::store_location(dir, where));
  auto back = bc::load_location(dir);
  ASSERT_TRUE(back) << back.error();
  EXPECT_FALSE(back->lat);
  EXPECT_EQ(back->lng, 10.75);
  where.lat.reset();
  // A NaN equals nothing, not even itself, so lat has to be cleared in the original before the two
  // can compare equal.
  EXPECT_EQ(*back, where);
  // Replaced whole, with no temporary file left beside it.
  where.city = "Bergen";
  ASSERT_TRUE(bc::store_location(dir, where));
  EXPECT_EQ(bc::load_location(dir)->city, "Bergen");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator{}), 1);
  // A damaged file is the reader's error with its position; extra keys are ignored.
  ASSERT_TRUE(fs::atomic_write(dir / bc::kLocationFile, R"({"status":"resolved","status":"x","updated_at":1})"));
  // Column 29 is the closing quote of the second "status" key.
  EXPECT_EQ(bc::load_location(dir).error(), "duplicate field `status` at line 1 column 29");
  ASSERT_TRUE(fs::atomic_write(dir / bc::kLocationFile, R"({"status":"resolved","updated_at":1,"pod":{"a":[1]}})"));
  EXPECT_TRUE(bc::load_location(dir));
  ASSERT_TRUE(fs::atomic_write(dir / bc::kLocationFile, "[1]"));
  // An array is taken as the positional form, whose first element is the status text, so the error
  // points at the 1 in column 2.
  EXPECT_EQ(bc::load_location(dir).error(), "invalid type: integer `1`, expected a string at line 1 column 2");
  ASSERT_TRUE(fs::atomic_write(dir / bc::kLocationFile, "true"));
  EXPECT_EQ(bc::load_location(dir).error(), "invalid type: boolean `true`, expected struct BurstcellLocation at line 1 column 4");
  std::filesystem::remove_all(dir);
}

}  // namespace
