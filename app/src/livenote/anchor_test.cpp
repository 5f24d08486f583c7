/*
 * Checks the livenote text pipeline: parsing transcript lines into turns, weighting tokens,
 * cutting a turn into sentence spans, weighing a turn by its distance in time from a jot, and
 * assigning sentences to jots. Spans are byte offsets into a turn's text. The last test feeds
 * parsed turns to the assignment, so it depends on the parser too.
 */
#include "livenote/anchor.h"

#include <gtest/gtest.h>

#include "livenote/transcript.h"

namespace livenote::anchor {
namespace {

using types::LiveNoteJot;

TEST(Transcript, ParsesTurnsAndSkipsOtherLines) {
  auto turns = transcript::parse_turns(
      "# Transcript\r\n"
      "[00:01:05.250] **Ana**: Budget is approved <!--sid:spk_2-->\r\n"
      "[01:20] **Bo**: skipped, no hours\n"
      "[00:01:20] ** Bo **: Next item.\n"
      "not a turn\n"
      "[99:99:99] **Cy**: absurd but well-formed\n");
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].speaker, "Ana");
  EXPECT_EQ(turns[0].text, "Budget is approved");
  EXPECT_EQ(turns[0].start_ms, 65'250u);
  // A turn ends where the next accepted one starts: 00:01:20 is 80,000 ms. The line without hours
  // yields no turn and takes no index.
  EXPECT_EQ(turns[0].end_ms, 80'000u);
  EXPECT_EQ(turns[1].speaker, "Bo");
  EXPECT_EQ(turns[1].turn_idx, 1u);
  // The fields are not range-checked: 99 h, 99 min and 99 s add up to 362,439 s. With no later
  // turn to end it, the last one gets 30 s.
  EXPECT_EQ(turns[2].start_ms, (99u * 3600 + 99 * 60 + 99) * 1000);
  EXPECT_EQ(turns[2].end_ms, turns[2].start_ms + 30'000);
  EXPECT_TRUE(transcript::parse_turns("").empty());
}

TEST(Tokenize, WordsNumbersQuotesAndCjk) {
  // A word with a digit weighs 2 and a number 3, against 1 for a plain word; the dollar sign and
  // the thousands comma are dropped.
  EXPECT_EQ(tokenize("Check Q3 numbers: $1,200.50"),
            (std::vector<WeightedToken>{{"w:check", 1.0}, {"w:q3", 2.0}, {"w:numbers", 1.0}, {"num:1200.50", 3.0}}));
  EXPECT_TRUE(tokenize("the and of it").empty());
  EXPECT_EQ(tokenize("up 15% \"plain\" don't"),
            (std::vector<WeightedToken>{{"w:up", 1.0}, {"num:15", 3.0}, {"w:plain", 2.0}, {"w:don't", 1.0}}));
  // Traditional and simplified spellings meet; runs become overlapping bigrams.
  EXPECT_EQ(tokenize("這個國"), (std::vector<WeightedToken>{{"cj:这个", 1.0}, {"cj:个国", 1.0}}));
  EXPECT_EQ(tokenize("“國”"), (std::vector<WeightedToken>{{"cj:国", 2.0}}));
  EXPECT_TRUE(tokenize("\xff\xfe ...").empty());
}

TEST(Spans, SplitAndDisplay) {
  transcript::TranscriptTurn t{"Ana", "One. Two! Three", 0, 0, 30'000};
  // The terminator closes its sentence and the blank after it opens the next span, so the spans
  // leave no gaps. The same text in a 15 s turn stays whole.
  EXPECT_EQ(split_spans(t), (std::vector<Span>{{0, 4}, {4, 9}, {9, 15}}));
  t.end_ms = 15'000;
  EXPECT_EQ(split_spans(t), (std::vector<Span>{{0, 15}}));
  t.end_ms = 30'000;
  t.text = "no terminators here";
  EXPECT_EQ(split_spans(t), (std::vector<Span>{{0, 19}}));

  EXPECT_EQ(display_span("  Hello there.  "), (Span{2, 13}));
  EXPECT_EQ(display_span(" ...  "), (Span{0, 0}));
  const std::string long_s = std::string(70, 'x') + ", and the short clause at the end.";
  auto d = display_span(long_s);
  EXPECT_EQ(long_s.substr(d.first, d.second - d.first), "and the short clause at the end");
  // The text has 66 bytes, so its last 45 start at byte 21, inside "delta". Moving on to the next
  // word leaves 43 bytes, from "epsilon".
  const std::string words = "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu";
  d = display_span(words);
  const std::string shown = words.substr(d.first, d.second - d.first);
  EXPECT_LE(shown.size(), 45u);
  EXPECT_TRUE(words.ends_with(shown));
  EXPECT_NE(shown.front(), ' ');
  EXPECT_TRUE(shown.starts_with("delta") || shown.starts_with("epsilon")) << shown;
}

TEST(TimeWeight, RisesToFifteenSecondsThenFalls) {
  transcript::TranscriptTurn t{"", "x", 0, 40'000, 47'000};
  EXPECT_DOUBLE_EQ(time_weight(60'000, t), 1.0);  // 45 s lies inside the turn
  transcript::TranscriptTurn ended{"", "x", 0, 0, 10'000};
  EXPECT_DOUBLE_EQ(time_weight(13'000, ended), 0.35);
  EXPECT_DOUBLE_EQ(time_weight(55'000, ended), 0.35);
  // 40 s is 30 s after the turn's end and 15 s past the peak: half of the fall from 1.0 to 0.35,
  // hence 0.675.
  EXPECT_NEAR(time_weight(40'000, ended), 0.35 + 0.65 * (15'000.0 / 30'000), 1e-12);
  // At 2.5 s both window bounds clamp to 0 and the window is empty. At 56 s it is [11 s, 53 s),
  // which opens after the turn's end at 10 s.
  EXPECT_FALSE(is_candidate(2'500, ended));
  EXPECT_TRUE(is_candidate(13'001, ended));
  EXPECT_FALSE(is_candidate(56'000, ended));
}

TEST(Lexical, GreedyAssignmentOneJotPerSentence) {
  auto turns = transcript::parse_turns(
      "[00:00:00] **Ana**: The budget is approved for Q3. We hire two engineers. Lunch is at noon.\n"
      "[00:00:30] **Bo**: Marketing wants more money.\n");
  ASSERT_EQ(split_spans(turns[0]).size(), 3u);
  const std::vector<LiveNoteJot> jots = {
      {45'000, "budget approved March"}, // partly the first sentence
      {45'000, "budget approved Q3"},    // the same sentence scores higher: it wins it
      {45'000, "the of and"},            // no tokens
      {2'500, "budget"},                 // before any window
      {45'000, "hire engineers"},
  };
  auto a = compute_lexical(jots, turns);
  ASSERT_EQ(a.size(), 5u);
  EXPECT_FALSE(a[1].loose);
  EXPECT_EQ(a[1].turn_idx, 0u);
  EXPECT_EQ(turns[0].text.substr(a[1].span.first, a[1].span.second - a[1].span.first), "The budget is approved for Q3");
  EXPECT_TRUE(a[0].loose);  // its only sentence went to the better jot
  EXPECT_TRUE(a[2].loose);
  EXPECT_TRUE(a[3].loose);
  EXPECT_FALSE(a[4].loose);
  EXPECT_EQ(turns[0].text.substr(a[4].span.first, a[4].span.second - a[4].span.first), "We hire two engineers");

  // The speaker bonus alone (0.3 at full weight) places a jot naming the speaker.
  auto b = compute_lexical({{45'000, "Ana said"}}, turns);
  ASSERT_FALSE(b[0].loose);
  EXPECT_EQ(b[0].turn_idx, 0u);
  // "said" matches nothing, so the three sentences of Ana's turn tie and the lowest span_start
  // wins. The 29 bytes leave out the full stop.
  EXPECT_EQ(b[0].span, (Span{0, 29}));
  EXPECT_TRUE(compute_lexical(jots, {})[0].loose);
  EXPECT_TRUE(compute_lexical({}, turns).empty());
}

}  // namespace
}  // namespace livenote::anchor
