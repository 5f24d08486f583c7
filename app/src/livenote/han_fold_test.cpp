#include "livenote/han_fold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace livenote::han_fold {

TEST(HanFold, TellingRowsFoldOnceAndEverythingElsePasses) {
  const std::pair<char32_t, char32_t> rows[] = {
      {0x570B, 0x56FD}, {0x9AD4, 0x4F53}, {0x8AAA, 0x8BF4}, {0x66F8, 0x4E66}, {0x9019, 0x8FD9},
      {0x500B, 0x4E2A}, {0x5F8C, 0x540E}, {0x8523, 0x848B}, {0x35F2, 0x20D7E},  // into the supplementary plane
      {0x767C, 0x53D1}, {0x9AEE, 0x53D1},                                       // two sources, one target
      {0x346F, 0x3454},                                                         // near the low end of the table
      {0x30EDE, 0x30EDD}, {0x30EDD, 0x30EDD},                                   // the largest source, extension G
      {0x85B4, 0x82E7},                                                         // one step, not on to U+82CE
      {0x82E7, 0x82CE},
      // unchanged: simplified already, Latin, digit, kana, and the ends of the code space
      {0x56FD, 0x56FD}, {'a', 'a'}, {'7', '7'}, {0x3042, 0x3042}, {0, 0}, {0x10FFFF, 0x10FFFF}};
  for (auto [from, to] : rows) EXPECT_EQ(fold(from), to) << std::hex << static_cast<unsigned>(from);
}

// The table's shape: how many rows and targets, how many of each beyond the Basic Multilingual
// Plane, and its two ends.
TEST(HanFold, TheTableHasItsShape) {
  const auto rows = table();
  ASSERT_EQ(rows.size(), 3222u);
  EXPECT_EQ(table_size(), rows.size());
  std::set<char32_t> targets;
  std::size_t supplementary_sources = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) { EXPECT_LT(rows[i - 1].source, rows[i].source); }
    EXPECT_NE(rows[i].source, rows[i].target);
    supplementary_sources += rows[i].source > 0xFFFF;
    targets.insert(rows[i].target);
  }
  EXPECT_EQ(targets.size(), 3062u);
  EXPECT_EQ(supplementary_sources, 66u);
  EXPECT_EQ(std::count_if(targets.begin(), targets.end(), [](char32_t t) { return t > 0xFFFF; }), 227);
  EXPECT_EQ(rows.front().source, 0x346Fu);
  EXPECT_EQ(rows.front().target, 0x3454u);
  EXPECT_EQ(rows.back().source, 0x30EDEu);
  EXPECT_EQ(rows.back().target, 0x30EDDu);
  EXPECT_EQ(fold(0x346E), 0x346Eu);  // below the smallest source
}

}  // namespace livenote::han_fold
