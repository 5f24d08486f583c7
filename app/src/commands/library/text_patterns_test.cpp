/*
 * Pins down what the shared patterns match, through the same accessors the program uses. The cases
 * cover turn lines with their speaker markers, the steps that reduce HTML to plain text, and the
 * sharing of one compiled object between threads.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "commands/library/text_patterns.h"

namespace {

using ::livenote::transcript::sid_marker_re;
using ::livenote::transcript::turn_re;
namespace smtp = commands::email_smtp;

// A changed length shows an edit to a pattern text even when the new text still compiles.
TEST(TextPatterns, ExactTextsAndLengths) {
  EXPECT_EQ(::livenote::transcript::kTurnPattern.size(), 61u);
  EXPECT_EQ(::livenote::transcript::kSidMarkerPattern.size(), 25u);
  EXPECT_EQ(smtp::kBlockEndPattern.size(), 37u);
  EXPECT_EQ(smtp::kTagPattern.size(), 11u);
  EXPECT_EQ(smtp::kBlankLinesPattern.size(), 6u);
}

TEST(TextPatterns, TurnLineAndSpeakerMarker) {
  std::string ts, speaker, text;
  const std::string line = "[00:01:02.5] **Speaker 1**: hello <!--sid:spk_3-->";
  ASSERT_TRUE(RE2::FullMatch(line, turn_re(), &ts, &speaker, &text));
  EXPECT_EQ(ts, "00:01:02.5");
  EXPECT_EQ(speaker, "Speaker 1");
  EXPECT_EQ(text, "hello <!--sid:spk_3-->");
  // The marker pattern also takes the white space before it, so no blank is left after "hello".
  RE2::Replace(&text, sid_marker_re(), "");
  EXPECT_EQ(text, "hello");

  // "." takes a carriage return; "$" is only the true end, so a trailing line feed fails.
  ASSERT_TRUE(RE2::FullMatch("[00:00:01] **A**: hi\r", turn_re(), &ts, &speaker, &text));
  EXPECT_EQ(text, "hi\r");
  EXPECT_FALSE(RE2::PartialMatch("[00:00:01] **A**: hi\n", turn_re()));
  // Unicode white space and digits, as the Perl-style classes mean them.
  EXPECT_TRUE(RE2::PartialMatch("[00:00:01]\u00a0**A**:\u2003hi", turn_re()));
  // Two Arabic-Indic digits satisfy \d{2} only because the class was widened to \p{Nd}.
  EXPECT_TRUE(RE2::PartialMatch("[\u0660\u0661:00:01] **A**: hi", turn_re()));
  // In order: a one-digit hour, a star inside the name, no text after the colon, and a character
  // before the bracket.
  for (std::string_view bad : {"[0:01:02] **A**: hi", "[00:01:02] **A*B**: hi", "[00:01:02] **A**:", "x[00:01:02] **A**: hi"})
    EXPECT_FALSE(RE2::PartialMatch(bad, turn_re())) << bad;
  std::string keep = "text <!--sid:spk_1--> more";
  EXPECT_FALSE(RE2::Replace(&keep, sid_marker_re(), ""));  // only a trailing marker
}

TEST(TextPatterns, HtmlToPlainText) {
  for (std::string_view tag : {"<BR/>", "<br>", "</H2>", "<br />", "</tr>", "</Li>"})
    EXPECT_TRUE(RE2::FullMatch(tag, smtp::block_end_re())) << tag;
  for (std::string_view tag : {"<p>", "</h7>", "</span>"}) EXPECT_FALSE(RE2::FullMatch(tag, smtp::block_end_re())) << tag;
  std::string html = "a<span\nclass=\"x\">b</span>c";
  RE2::GlobalReplace(&html, smtp::tag_re(), "");
  EXPECT_EQ(html, "abc");
  // The run of four line feeds shrinks to two, while the pair before "c" is below the minimum of
  // three and stays.
  std::string lines = "a\n\n\n\nb\n\nc";
  RE2::GlobalReplace(&lines, smtp::blank_lines_re(), "\n\n");
  EXPECT_EQ(lines, "a\n\nb\n\nc");
}

TEST(TextPatterns, BuiltOnceForEveryThread) {
  std::vector<const RE2*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes its own element, so no lock is needed, and the elements are read after the
  // joins.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &smtp::tag_re(); });
  for (auto& t : threads) t.join();
  for (const RE2* p : seen) EXPECT_EQ(p, seen.front());
}

}  // namespace
