#include <gtest/gtest.h>

#include <sstream>

#include "speaker_lines.h"

namespace {

using mordane::HeardWord;

// Words of the form "A:text" (speaker A), 400 ms apart; a "|" between two words is a long pause.
std::vector<HeardWord> heard(const std::string& script) {
  std::vector<HeardWord> out;
  std::istringstream in(script);
  std::string piece;
  std::int64_t t = 0;
  while (in >> piece) {
    if (piece == "|") {
      t += 5000;
      continue;
    }
    out.push_back({t, t + 300, piece.substr(0, 1), piece.substr(2)});
    t += 400;
  }
  return out;
}

std::vector<std::string> lines_of(const std::string& script) {
  std::vector<std::string> out;
  for (const auto& l : mordane::speaker_lines(heard(script), 1500, 30000))
    out.push_back(*l.speaker + "@" + std::to_string(l.start_ms) + ": " + l.text());
  return out;
}

TEST(SpeakerLines, ANameSaidToSomeoneStaysWithItsSentence) {
  using V = std::vector<std::string>;
  // One speaker's words are one line; a long pause or another speaker starts the next.
  EXPECT_EQ(lines_of("A:We A:met. | A:Then B:Yes."), (V{"A@0: We met.", "A@5800: Then", "B@6200: Yes."}));
  // The turns' border heard just after the name: the name opens the sentence said to that person,
  // and the line before ends where its speaker stopped.
  EXPECT_EQ(lines_of("A:We A:need A:it A:signed, A:Priya, B:please B:send B:it."),
            (V{"A@0: We need it signed.", "B@1600: Priya, please send it."}));
  EXPECT_EQ(lines_of("A:Done. A:Marco A:Diaz, B:can B:you B:call?"),
            (V{"A@0: Done.", "B@400: Marco Diaz, can you call?"}));
  // The whole line was the name: it goes to the sentence, and no empty line is left.
  EXPECT_EQ(lines_of("A:Tom, B:please B:order B:laptops."), (V{"B@0: Tom, please order laptops."}));
  // A sentence's first words heard before the border go with the rest of it.
  EXPECT_EQ(lines_of("A:in A:Oklahoma. A:We B:have B:a B:movement."), (V{"A@0: in Oklahoma.", "B@800: We have a movement."}));
  EXPECT_EQ(lines_of("A:\"Amazing.\" A:The A:duo B:hit B:the B:trail."), (V{"A@0: \"Amazing.\"", "B@400: The duo hit the trail."}));
  // Not so: the next speaker starts a sentence of their own, the line before ended its sentence,
  // the same speaker goes on, or more than a few words would move.
  EXPECT_EQ(lines_of("A:We A:met. B:then B:left."), (V{"A@0: We met.", "B@800: then left."}));
  EXPECT_EQ(lines_of("A:Well, B:Yes."), (V{"A@0: Well,", "B@400: Yes."}));
  EXPECT_EQ(lines_of("A:So A:far, | A:we A:wait."), (V{"A@0: So far,", "A@5800: we wait."}));
  EXPECT_EQ(lines_of("A:and A:then A:the A:others A:said, B:maybe B:not."),
            (V{"A@0: and then the others said,", "B@2000: maybe not."}));
}

}  // namespace
