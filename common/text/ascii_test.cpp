#include "text/ascii.h"

#include <gtest/gtest.h>

namespace {

// Only A to Z change: UTF-8 letters, the bytes next to the letters and every other byte stay.
TEST(Ascii, OnlyAToZChangeCase) {
  EXPECT_EQ(text::ascii_lower("Content-Type: TEXT/Html; ÄÖÜ İ Σ"), "content-type: text/html; ÄÖÜ İ Σ");
  EXPECT_EQ(text::ascii_lower("@[`{"), "@[`{");
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  const std::string lowered = text::ascii_lower(all);
  for (int c = 0; c < 256; ++c)
    EXPECT_EQ(static_cast<unsigned char>(lowered[c]), c >= 'A' && c <= 'Z' ? c + 32 : c) << c;
  EXPECT_TRUE(text::ascii_iequal("Keep-Alive", "keep-ALIVE"));
  EXPECT_FALSE(text::ascii_iequal("keep-alive", "keep-alive "));
  EXPECT_FALSE(text::ascii_iequal("É", "é"));
  EXPECT_FALSE(text::ascii_iequal("@", "`"));  // 0x40 and 0x60 differ only in the case bit
  EXPECT_TRUE(text::ascii_iends_with("Voice.MP3", ".mp3"));
  EXPECT_FALSE(text::ascii_iends_with("mp3", ".mp3"));
}

}  // namespace
