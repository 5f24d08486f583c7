#include <gtest/gtest.h>

#include "text/text.h"

TEST(Text, TrimRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\u3000\u00a0model\u2003"), "model");
  EXPECT_EQ(text::trim(" \u00e9 "), "\u00e9");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xff "), "\xff");  // a stray byte is kept, never cut in half
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(text::valid_utf8("plain \u00e9 \U0001F600"));
  EXPECT_FALSE(text::valid_utf8("\xc0\x80"));      // overlong
  EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::valid_utf8("\xe2\x82"));      // truncated
}
