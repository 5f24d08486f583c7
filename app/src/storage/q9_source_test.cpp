#include "storage/q9_source.h"

#include <gtest/gtest.h>

namespace {

using storage::q9_source::Q9SourceError;

TEST(Q9Source, ErrorTextsAndListingRow) {
  EXPECT_EQ(Q9SourceError::not_connected().text(), "Vessik device not connected — pair an q9 in the Vessik view first.");
  EXPECT_EQ(Q9SourceError::not_found("rec-a.opus").text(), "Not found on q9: rec-a.opus");
  EXPECT_EQ(Q9SourceError::transfer("timeout").text(), "q9 transfer failed: timeout");
  EXPECT_EQ(Q9SourceError::cache("disk full").text(), "cache error: disk full");
  EXPECT_EQ(storage::q9_source::serialize_source_file({"rec-a.opus", 12, std::nullopt}),
            R"({"name":"rec-a.opus","size":12,"meeting_id":null})");
  EXPECT_EQ(storage::q9_source::serialize_source_file({"rec-a.opus", 12, "m1"}), R"({"name":"rec-a.opus","size":12,"meeting_id":"m1"})");
}

}  // namespace
