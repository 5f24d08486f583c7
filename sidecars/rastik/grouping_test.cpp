/*
 * Feeds hand-written token lists to groupSegments and checks the text, times and confidence of the
 * segments and words that come back, with separate checks of graphemeCount and trimBlanks. A token
 * with the marker opens a word and one without it extends the word before, so each list spells out
 * its word boundaries. The cases cover both ways a segment closes, by sentence ender and by span,
 * and the remainder given out when the tokens end. Tests share no state beyond the marker
 * constant.
 */
#include "grouping.h"

#include <gtest/gtest.h>

namespace rastik {
namespace {

// A std::string, since the literals below are joined to it with +, which a string_view does not
// offer with a literal.
const std::string M(kWordStartMarker);

TokenTiming tok(std::string text, double start, double end, float confidence = 0.9f) {
  return {std::move(text), start, end, confidence};
}

// Punctuation comes without a marker, so it stretches the word before it: "Hello" ends at 0.20 s,
// its comma at 0.25 s, hence 250 ms, and the confidence drops from 0.9 to the comma's 0.8.
TEST(RastikGroupSegments, CommaAndFullStopJoinTheirWords) {
  auto segments = groupSegments({tok(M + "Hello", 0.00, 0.20, 0.9f), tok(",", 0.20, 0.25, 0.8f),
                                 tok(M + "world", 0.30, 0.60, 0.95f), tok(".", 0.60, 0.64, 0.7f)});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].startMs, 0);
  EXPECT_EQ(segments[0].endMs, 640);
  EXPECT_EQ(segments[0].text, "Hello, world.");
  ASSERT_EQ(segments[0].words.size(), 2u);
  EXPECT_EQ(segments[0].words[0].text, "Hello,");
  EXPECT_EQ(segments[0].words[0].startMs, 0);
  EXPECT_EQ(segments[0].words[0].endMs, 250);
  EXPECT_FLOAT_EQ(segments[0].words[0].confidence, 0.8f);
  EXPECT_EQ(segments[0].words[1].text, "world.");
  EXPECT_EQ(segments[0].words[1].startMs, 300);
  EXPECT_EQ(segments[0].words[1].endMs, 640);
  EXPECT_FLOAT_EQ(segments[0].words[1].confidence, 0.7f);
}

TEST(RastikGroupSegments, SentencesCloseOnlyOnceLongEnough) {
  // "Hi." has 3 characters: no close at its full stop; the next sentence joins it.
  auto segments = groupSegments({tok(M + "Hi", 0.0, 0.2), tok(".", 0.2, 0.3), tok(M + "Good", 0.5, 0.8),
                                 tok(M + "day", 0.8, 1.1), tok("!", 1.1, 1.2), tok(M + "Next", 2.0, 2.4)});
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0].text, "Hi. Good day!");
  EXPECT_EQ(segments[0].endMs, 1200);
  // "Hi." stays a word of its own although its full stop closed no segment.
  EXPECT_EQ(segments[0].words.size(), 3u);
  EXPECT_EQ(segments[1].text, "Next");
  EXPECT_EQ(segments[1].startMs, 2000);
  ASSERT_EQ(segments[1].words.size(), 1u);
  EXPECT_EQ(segments[1].words[0].endMs, 2400);

  // The five-character minimum only delays a close: text still open when the tokens run out
  // becomes a segment however short.
  auto lone = groupSegments({tok(M + "Hi", 0.0, 0.2), tok(".", 0.2, 0.3)});
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(lone[0].text, "Hi.");
  EXPECT_EQ(lone[0].endMs, 300);
}

// Counting code points would give 7, reach the minimum of 5 and split "x" off into a second
// segment.
TEST(RastikGroupSegments, CharactersAreUserPerceived) {
  // e + combining acute, three times, and a full stop: 7 code points, 4 characters -> no close.
  const std::string e = "e\u0301";
  auto segments = groupSegments({tok(M + e + e, 0.0, 0.2), tok(e + ".", 0.2, 0.3), tok(M + "x", 0.4, 0.5)});
  ASSERT_EQ(segments.size(), 1u);
  EXPECT_EQ(segments[0].text, e + e + e + ". x");
  EXPECT_EQ(graphemeCount(e + e + e + "."), 4u);
}

TEST(RastikGroupSegments, LongRunSplitsBeforeTheWordAfterTwelveSeconds) {
  std::vector<TokenTiming> tokens;
  for (int i = 0; i < 15; ++i) tokens.push_back(tok(M + "w" + std::to_string(i), i, i + 0.8));
  auto segments = groupSegments(tokens);
  // w12 ends at 12.8 s, bringing the span past 12 s; w13 opens the next segment.
  ASSERT_EQ(segments.size(), 2u);
  // w11 ends at 11.8 s, still short of the limit, so w12 is let in as the thirteenth word.
  EXPECT_EQ(segments[0].words.size(), 13u);
  EXPECT_EQ(segments[0].words.back().text, "w12");
  EXPECT_EQ(segments[0].endMs, 12800);
  EXPECT_EQ(segments[1].text, "w13 w14");
  EXPECT_EQ(segments[1].startMs, 13000);
  EXPECT_EQ(segments[1].words.front().startMs, 13000);
}

TEST(RastikGroupSegments, SplitWaitsForAWordStartAndASentenceEnderWins) {
  // Past 12 s inside a word built from pieces: the split waits for the next word start.
  auto split = groupSegments({tok(M + "a", 0, 1), tok(M + "long", 11, 12.1), tok("er", 12.1, 12.5),
                              tok(M + "next", 13, 13.5)});
  ASSERT_EQ(split.size(), 2u);
  // "long" already brings the span to 12.1 s, but "er" has no marker and must not be cut from its
  // word.
  EXPECT_EQ(split[0].text, "a longer");
  EXPECT_EQ(split[0].words.back().text, "longer");
  EXPECT_EQ(split[0].words.back().endMs, 12500);
  EXPECT_EQ(split[1].text, "next");

  // A sentence ender closes the segment first, and the next long run can split again.
  auto ended = groupSegments({tok(M + "words", 0, 1), tok(M + "words", 12, 12.5), tok(".", 12.5, 12.6),
                              tok(M + "more", 13, 13.5), tok(M + "x", 25.5, 26), tok(M + "y", 27, 27.5)});
  // The span is measured afresh from "more" at 13 s: "x" ends at 26 s, a span of 13 s, so "y"
  // opens the third segment. Measured from 0, the split would already fall before "x".
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_EQ(ended[0].text, "words words.");
  EXPECT_EQ(ended[0].words.back().text, "words.");
  EXPECT_EQ(ended[1].text, "more x");
  EXPECT_EQ(ended[2].text, "y");
}

TEST(RastikGroupSegments, WordsTakeTheLowestTokenConfidence) {
  // No marker on the very first token: its word starts at 0 with confidence bounded by 1.0.
  auto segments = groupSegments({tok("un", 0.1, 0.2, 0.6f), tok("believ", 0.2, 0.3, 0.9f),
                                 tok("able", 0.3, 0.5, 0.4f), tok(M + "news", 0.6, 0.9, 0.95f)});
  ASSERT_EQ(segments.size(), 1u);
  // The segment takes its start from the first token's time, 0.1 s, even though its first word
  // reports 0.
  EXPECT_EQ(segments[0].startMs, 100);
  ASSERT_EQ(segments[0].words.size(), 2u);
  EXPECT_EQ(segments[0].words[0].text, "unbelievable");
  EXPECT_EQ(segments[0].words[0].startMs, 0);
  EXPECT_EQ(segments[0].words[0].endMs, 500);
  EXPECT_FLOAT_EQ(segments[0].words[0].confidence, 0.4f);
  EXPECT_FLOAT_EQ(segments[0].words[1].confidence, 0.95f);
}

// Tokens that hold only a marker or blanks yield no segment at all, not one with empty text.
TEST(RastikGroupSegments, EmptyAndBlankInputs) {
  EXPECT_TRUE(groupSegments({}).empty());
  EXPECT_TRUE(groupSegments({tok(M, 0, 0.1), tok(" \t", 0.1, 0.2)}).empty());
}

// Covers the no-break, em and ideographic spaces; the space inside the text is kept.
TEST(RastikTrimBlanks, SpaceSeparatorsAndTabsButNotLineBreaks) {
  EXPECT_EQ(trimBlanks("\t \u00a0\u2003text here\u3000 \t"), "text here");
  EXPECT_EQ(trimBlanks("\nline\n"), "\nline\n");
  EXPECT_EQ(trimBlanks(" \t "), "");
}

}  // namespace
}  // namespace rastik
