#include "livenote/han_fold.h"

#include <gtest/gtest.h>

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
  EXPECT_GT(table_size(), 3000u);
}

}  // namespace livenote::han_fold
