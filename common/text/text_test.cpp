/*
 * Checks the text helpers with literal inputs and expected results: white space, UTF-8 repair,
 * quoting, base64, slugs and keywords, lower-casing, front-matter fences, words that sound alike
 * and the full stops of short forms. The tests share no state, so their order does not matter.
 * Larger groups of cases sit in a local table that one loop walks, and the loop names the failing
 * row in its message. Ill-formed input is spelled with hex escapes, since the exact bytes are what
 * those cases are about.
 */
#include <gtest/gtest.h>

#include "text/lines.h"
#include "text/sentence_ends.h"
#include "text/text.h"
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

TEST(Text, TrimRemovesUnicodeSpaceAtBothEnds) {
  EXPECT_EQ(text::trim("  a b \t\n"), "a b");
  EXPECT_EQ(text::trim("\u3000\u00a0model\u2003"), "model");
  EXPECT_EQ(text::trim(" \u00e9 "), "\u00e9");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim("\xff "), "\xff");  // a stray byte is kept, never cut in half
}

TEST(Text, SplitWhitespaceAndTrimStart) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::split_whitespace("  SPEAKER m\t1\u3000x\r\n"), (V{"SPEAKER", "m", "1", "x"}));
  EXPECT_EQ(text::split_whitespace(" \u00a0 "), V{});
  // The literal is split because a hex escape takes in as many hex digits as follow it, and "b" is
  // one of them.
  EXPECT_EQ(text::split_whitespace("a\xff" "b c"), (V{"a\xff" "b", "c"}));
  EXPECT_EQ(text::trim_start("\u2003 a b \n"), "a b \n");
}

TEST(Text, ValidUtf8) {
  EXPECT_TRUE(text::valid_utf8("plain \u00e9 \U0001F600"));
  EXPECT_FALSE(text::valid_utf8("\xc0\x80"));      // overlong
  EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(text::valid_utf8("\xe2\x82"));      // truncated
}

TEST(Text, LossyUtf8ReplacesEachMaximalBadRun) {
  EXPECT_EQ(text::lossy_utf8("plain \u00e9"), "plain \u00e9");
  // The lone FF becomes one U+FFFD, and so do E2 82 together, because those two bytes are the
  // start of a three-byte character that was cut short.
  EXPECT_EQ(text::lossy_utf8("a\xC3\xA9\xFF" "b\xE2\x82" "c\xF0\x9F\x98\x80"), "a\xC3\xA9\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
  EXPECT_EQ(text::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is three bad bytes
  // C0 can begin no well-formed sequence, so the 80 after it counts as a second bad run.
  EXPECT_EQ(text::lossy_utf8("\xC0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string s;
  text::append_utf8(s, U'\U0001F600');
  EXPECT_EQ(s, "\xF0\x9F\x98\x80");
}

TEST(Text, QuoteDebugEscapesWhatAReaderCouldNotSee) {
  const struct {
    // A std::string rather than a char pointer, so that the row holding a NUL keeps all nine of
    // its bytes.
    std::string in, out;
  } cases[] = {
      {"plain text", "\"plain text\""},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {std::string("t\tr\rn\nz\0.", 9), R"("t\tr\rn\nz\0.")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                 // precomposed é is shown
      {"e\xcc\x81", "\"e\\u{301}\""},                      // a combining acute is not
      {"a\xe2\x80\x8b" "b", "\"a\\u{200b}b\""},            // zero-width space (format)
      {"\xc2\xa0", "\"\\u{a0}\""},                         // no-break space (separator)
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xff", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quote_debug(c.in), c.out) << c.in;
}

TEST(Base64, RoundTripAndStrictness) {
  // Lengths 0 to 6 meet each padding case (none, one "=", two "=") at least twice; the last string
  // adds NUL and bytes above 7F.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x80", 3)}) {
    // The decoder appends, so each round needs an empty string of its own.
    std::string back;
    ASSERT_TRUE(text::base64_decode_strict(text::base64_encode(s), back)) << s;
    EXPECT_EQ(back, s);
  }
  EXPECT_EQ(text::base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(text::base64_encode("fo"), "Zm8=");
  // Non-canonical or malformed forms are refused.
  for (std::string_view bad : {"Zm9", "Zm9=Zm9v", "Zm==", "Zm9=", "Zh==", "Zm9w=", "Zm 8=", "Zm8-", "=m8=", "Z==="}) {
    std::string out;
    // In "Zh==" the "h" is 33, binary 100001, and its low four bits 0001 belong to no byte, so the
    // form is refused. "Zm9=" fails in the same way: "9" is 61, binary 111101, which leaves 01
    // over, whereas the "8" of "Zm8=" is 111100 and leaves 00.
    EXPECT_FALSE(text::base64_decode_strict(bad, out)) << bad;
  }
}

TEST(Text, KeywordsAndSlugs) {
  // "Budget" repeats an earlier keyword once lower-cased, and "x" and "y" are too short. The two
  // Chinese characters pass because length is counted in characters, not bytes, and the ellipsis
  // after them parts them from "x".
  EXPECT_EQ(text::prompt_keywords("The budget, the Budget; meetings\u3001\u4F1A\u8BAE\u2026x y  \u00A0art"),
            (std::vector<std::string>{"budget", "meetings", "\u4F1A\u8BAE", "art"}));
  EXPECT_TRUE(text::prompt_keywords("the and of").empty());
  EXPECT_TRUE(text::prompt_keywords("a b c").empty());
  // "up" has two characters and still goes, as a stop word. The guillemets are not among the
  // separators, so the pair survives as a keyword.
  EXPECT_EQ(text::prompt_keywords("\u00C9quipe follow-up \u00AB\u00BB"), (std::vector<std::string>{"\u00E9quipe", "follow", "\u00AB\u00BB"}));
  // The "!" also turns into "_", which is then dropped because it stands at the end.
  EXPECT_EQ(text::underscore_slug("  Follow-up! "), "follow_up");
  EXPECT_EQ(text::underscore_slug("follow up"), "follow_up");
  EXPECT_EQ(text::underscore_slug("!!!"), "");
  EXPECT_EQ(text::underscore_slug("\u00C9quipe \u03A9"), "\u00E9quipe_\u03C9");
  EXPECT_EQ(text::to_lower("A\u00C9\xFF"), "a\u00E9\xFF");
}

TEST(Text, FullLowerCasingAndCharacterClasses) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Ana BANANA", "ana banana"},
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},      // U+0130 becomes two characters
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ → σας (final sigma)
      {"\xC3\x89t\xC3\xA9 \xFF X", "\xC3\xA9t\xC3\xA9 \xFF x"},  // a stray byte passes through
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::to_lower(c.in), c.want) << c.in;
  // The last three cover the number categories beyond plain digits: an Arabic-Indic digit (Nd), a
  // Roman numeral (Nl) and one half (No).
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u4E2D', U'\u0662', U'\u2167', U'\u00BD'})
    EXPECT_TRUE(text::is_alphanumeric(c)) << static_cast<unsigned>(c);
  for (char32_t c : {U'_', U'-', U' ', U'\u3002', U'"', U'\u2014'}) EXPECT_FALSE(text::is_alphanumeric(c));
  for (char32_t c : {U' ', U'\t', U'\n', U'\u3000', U'\u00A0', U'\u2009'}) EXPECT_TRUE(text::is_white_space(c));
  EXPECT_FALSE(text::is_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_EQ(text::code_points("a\xC3\xA9\xFF"), (std::u32string{U'a', U'\u00E9', U'\uFFFD'}));
}

// Where each line stands, as the front-matter editors see it.
TEST(Text, FrontMatterWalkAndTheLinesBetweenTheFences) {
  using P = text::FrontPlace;
  std::vector<P> seen;
  // A fence may have spaces around it or end in CR LF. Once the block is closed, a further "---"
  // is ordinary text, hence the second "after".
  EXPECT_TRUE(text::walk_frontmatter(text::lines_of("x\n --- \na: 1\n---\r\nbody\n---\n"), [&](P at, std::string_view) {
    seen.push_back(at);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<P>{P::before, P::opening, P::inside, P::closing, P::after, P::after}));
  int visited = 0;
  // The first call raises the count to 1, and 1 < 1 is false, so the walk stops there and reports
  // false; the second line is not visited.
  EXPECT_FALSE(text::walk_frontmatter(text::lines_of("a\nb\n"), [&](P, std::string_view) { return ++visited < 1; }));
  EXPECT_EQ(visited, 1);

  struct Case {
    const char* in;
    // An empty string means both fences were found with nothing between them; nullopt means there
    // was no complete pair, as when the closing fence is missing.
    std::optional<std::string> out;
  } cases[] = {
      {"---\r\na: 1\r\n\r\nb: 2\n---\nbody", "a: 1\n\nb: 2\n"},
      {"junk\n---\na: 1\n---", "a: 1\n"},
      {"---\n---\n", ""},
      {"---\na: 1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::between_fences(c.in), c.out) << c.in;
}

TEST(Text, WordsThatSoundAlike) {
  struct Case {
    const char* word;
    const char* heard;
    bool alike;
  };
  // "march" and "month" share their first letter, so the distance has to part them, while "tests"
  // and "best" already fail on how they begin. "deskdeskdesk" has 12 letters, more than twice the
  // 4 of "desk", and fails on length.
  const Case cases[] = {
      // What the recogniser wrote for what was said, and what a question mistypes.
      {"jobs", "jumps", true},     {"desks", "descents", true},  {"campain", "campaign", true},
      {"ofice", "office", true},   {"fairy", "ferry", true},     {"sink", "sync", true},
      {"Contract", "contact", true},
      // Other words, and words that do not begin alike.
      {"desks", "dollars", false}, {"party", "permits", false},  {"garage", "warehouse", false},
      {"march", "month", false},   {"desks", "biscuits", false}, {"tests", "best", false},
      {"budget", "", false},       {"desk", "deskdeskdesk", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.word) + " / " + c.heard);
    EXPECT_EQ(text::sounds_alike(c.word, c.heard), c.alike) << text::sound_distance(c.word, c.heard);
    // Exact equality is meant: swapping the arguments must not change the result even by rounding.
    EXPECT_EQ(text::sound_distance(c.word, c.heard), text::sound_distance(c.heard, c.word));
  }
  EXPECT_EQ(text::sound_distance("Desks", "desks"), 0);
  const std::string long_word(40, 'a');
  // Both words are over 32 bytes, so one extra letter gives the full distance of 1 instead of a
  // small share of 41 letters.
  EXPECT_EQ(text::sound_distance(long_word, long_word + "b"), 1);
}

// The word before the stop does not settle the matter alone: "No." is a short form before "5" but
// ends a sentence before "We".
TEST(Text, ShortFormsEndNoSentence) {
  // (text, the offset of its first full stop, whether that stop closes a short form)
  const std::vector<std::tuple<std::string_view, bool>> cases = {
      {"Mr. Dashwood", true},   {"ask Dr. Reed", true},     {"e.g. loans", true},   {"at 10 a.m. today", true},
      {"J. Smith", true},       {"No. 5 is open", true},    {"No. We wait", false}, {"a plan. Then", false},
      {"It ends. Then", false}, {"Inc. We signed", false},  {"etc. Then", false},   {"3.5 percent", false},
  };
  for (const auto& [t, want] : cases) {
    // A stop followed by a space is preferred, so "e.g. loans" is tested at offset 3 and not at
    // the inner stop at 1. "3.5 percent" has no such stop and falls back to the first one, at 1.
    const auto dot = t.find(". ") != std::string_view::npos ? t.find(". ") : t.find('.');
    EXPECT_EQ(text::short_form_dot(t, dot), want) << t;
  }
  // Offset 2 is the end of "Mr", so an offset past the last character must give false.
  EXPECT_FALSE(text::short_form_dot("Mr", 2));
  // A stop at offset 0 has no word before it that could be a short form.
  EXPECT_FALSE(text::short_form_dot(". x", 0));
}
