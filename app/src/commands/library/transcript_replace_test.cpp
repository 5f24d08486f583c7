/*
 * Checks the phrase matcher on plain strings, then the commands that apply it to files on disk.
 * The file-based tests build a scratch tree named with the process id and point
 * QUORVANE_MEETING_ROOT at it before they call a command. Replacements are judged by the returned
 * count and by the text read back. Steps inside a test build on each other: a later call sees what
 * an earlier one wrote, so their order matters.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <re2/re2.h>

#include "commands/library/transcript_replace.h"
#include "storage/whispers.h"

namespace {

namespace fsys = std::filesystem;
namespace tr = commands::transcript_replace;

// Binary mode keeps "\r\n" as two bytes, so comparisons are byte for byte. A file that cannot be
// opened reads as an empty string.
std::string read_replaced_file(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FindMatches, WholeWordsCaseInsensitive) {
  // Each row holds text, phrase, wanted text and count. A match stands when the characters beside
  // it are of another class than its own edge, or the text ends there: "-" matches in "a-b" but
  // not between blanks, and "Dr." matches before "W" and at the end but not before a blank.
  // Underscores and digits continue a word, an apostrophe ends it.
  const std::vector<std::tuple<std::string, std::string, std::string, std::uint64_t>> cases = {
      {"bob and BOB, Bobby, Bob_2, Bob's", "Bob", "Robert and Robert, Bobby, Bob_2, Robert's", 3},
      {"ann, hi; Anna", "Ann", "X, hi; Anna", 1},
      {"in 2023 and 3", "3", "in 2023 and X", 1},
      {"a - b, a-b", "-", "a - b, aXb", 1},
      {"会议记录会议", "会议", "X记录X", 2},
      {"Dr. Smith, Dr.Who, Dr.", "Dr.", "Dr. Smith, X" "Who, X", 2},
      {"Émile ÉMILE émiles", "émile", "X X émiles", 2},
      {"no match", "zzz", "no match", 0},
  };
  for (const auto& [text, needle, want, n] : cases) {
    const std::string to = needle == "Bob" ? "Robert" : "X";
    auto [out, count] = tr::replace_occurrences(text, needle, to, false, 0);
    EXPECT_EQ(out, want) << needle;
    EXPECT_EQ(count, n) << needle;
  }
  // The index counts matches from zero: number 1 is the second "a", at byte 4.
  auto [one, c1] = tr::replace_occurrences("a b a b a", "a", "Z", true, 1);
  EXPECT_EQ(one, "a b Z b a");
  EXPECT_EQ(c1, 1u);
  // An index past the last match is no error; the text comes back unchanged with a count of 0.
  auto [none, c0] = tr::replace_occurrences("a b a", "a", "Z", true, 5);
  EXPECT_EQ(none, "a b a");
  EXPECT_EQ(c0, 0u);
  // An empty replacement deletes the phrase and leaves the blanks around it.
  auto [del, cd] = tr::replace_occurrences("um so um", "um", "", false, 0);
  EXPECT_EQ(del, " so ");
  EXPECT_EQ(cd, 2u);
}

// The one-pass matcher finds what a literal, case-insensitive regular expression finds (the
// reference here), the whole-word rule aside, across case orbits, CJK, marks and stray bytes.
TEST(FindMatches, AgreesWithTheCaseInsensitiveLiteralExpression) {
  // Collects matches from left to right. The needle must not be empty, since an empty match would
  // leave `from` where it is and the loop would not end.
  auto reference = [](std::string_view hay, std::string_view needle) {
    RE2::Options opt;
    opt.set_case_sensitive(false);
    opt.set_literal(true);
    const RE2 re(needle, opt);
    std::vector<tr::Match> out;
    re2::StringPiece found;
    std::size_t from = 0;
    while (from <= hay.size() && re.Match(re2::StringPiece(hay.data(), hay.size()), from, hay.size(), RE2::UNANCHORED, &found, 1)) {
      const std::size_t start = static_cast<std::size_t>(found.data() - hay.data());
      // The end comes from the text found, not from the needle's size: for "k" the Kelvin sign
      // gives the match 0 to 3, three bytes for a needle of one.
      out.emplace_back(start, start + found.size());
      // Searching on from the end of a match rules out overlaps: "x-x" in "x-X-x-x" matches at 0
      // to 3 and 4 to 7, and the candidate at 2 is passed over.
      from = start + found.size();
    }
    return out;
  };
  // Needles and texts of other classes on both sides, so that every match stands as a word.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\u212a, k; K (k)", "k"},                  // the Kelvin sign folds with k
      {"Stra\u017f\u017fe strasse STRASSE", "strasse"},  // long s folds with s
      {"\u03a3\u0399\u03a3 \u03c3\u03b9\u03c2 \u03c3\u03b9\u03c3", "\u03c3\u03b9\u03c3"},
      {"x-X-x-x", "x-x"},                          // matches never overlap
      {"x \xff\xfe y \xff y", "y"},                // stray bytes stand for themselves
      {"\u00c5ngstr\u00f6m \u212bngstr\u00f6m", "\u00e5ngstr\u00f6m"},
      {"\u4f1a\u8bae\u4f1a\u8bae\u4f1a", "\u4f1a\u8bae"},
      {"I \u0131 \u0130 i", "i"},                  // dotless and dotted I have no simple folding with i
  };
  for (const auto& [hay, needle] : cases) EXPECT_EQ(tr::find_matches(hay, needle), reference(hay, needle)) << hay;
}

TEST(SummaryTitle, FirstLevelOneHeading) {
  // "## Sub" is passed over, and blanks before the "#" do not stop a heading from counting.
  EXPECT_EQ(tr::summary_title("intro\n## Sub\n  # Weekly sync \nmore"), "Weekly sync");
  // The first "# " heading decides even when it is empty; the search does not go on to "# Later".
  EXPECT_EQ(tr::summary_title("#  \n# Later"), std::nullopt);
  EXPECT_EQ(tr::summary_title("## only sub"), std::nullopt);
}

class Replace : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fsys::path(::testing::TempDir()) / ("replace-" + std::to_string(::getpid()));
    // A process id can come round again, so leftovers of an earlier run are removed first.
    fsys::remove_all(root_);
    fsys::create_directories(root_ / "meetings" / "m");
    ::setenv("QUORVANE_MEETING_ROOT", (root_ / "meetings").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUORVANE_MEETING_ROOT");
    fsys::remove_all(root_);
  }
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // command reads it.
  void put(const std::string& name, const std::string& text) { std::ofstream(root_ / "meetings" / "m" / name, std::ios::binary) << text; }
  types::ReplaceTextRequest req(std::string from, std::string to, types::ReplaceScope scope = types::ReplaceScope::all,
                                std::optional<std::uint64_t> index = {}, types::ReplaceTarget target = types::ReplaceTarget::transcript) {
    return {"m", std::move(from), std::move(to), scope, index, target};
  }
  fsys::path root_;
};

// A phrase is a word or a name: one past 4096 characters (not bytes) is refused before any file
// is read, so a pasted page cannot make the command crawl.
TEST_F(Replace, PhraseLongerThan4096CharactersIsRefused) {
  put("transcript.md", "[00:00:01] **Ann**: hello\n");
  std::string at_limit;
  for (int i = 0; i < 4096; ++i) at_limit += "\u00e9";  // two bytes each
  // 4096 characters are 8192 bytes here, and the phrase is still accepted; it just matches
  // nothing.
  EXPECT_EQ(tr::replace_transcript_text(req(at_limit, "x")), 0u);
  EXPECT_EQ(tr::replace_transcript_text(req(at_limit + "e", "x")).error(),
            "replace_transcript_text: the phrase is longer than 4096 characters");
  // The meeting does not exist, yet the error names the phrase, which shows that the length is
  // checked before the folder.
  EXPECT_EQ(tr::replace_transcript_text({"no-such-meeting", at_limit + "e", "x", types::ReplaceScope::all, {},
                                         types::ReplaceTarget::transcript})
                .error(),
            "replace_transcript_text: the phrase is longer than 4096 characters");
}

TEST_F(Replace, TranscriptTurnTextOnly) {
  const std::string transcript =
      "# Bob notes\r\n[00:00:01] **Bob**: bob met bob <!--sid:spk_1-->\r\n[00:00:02.5] **Ann**: hi Bob\r\n\r\n[00:00:03] **Ann**: Bob";
  put("transcript.md", transcript);
  // The phrase is trimmed first. Matches count in turn text alone, across lines: the heading and
  // the speaker's name are left out, so 0 and 1 are in the first turn, 2 is "hi Bob" and 3 the
  // last turn.
  auto n = tr::replace_transcript_text(req("  Bob ", "Rob", types::ReplaceScope::one, 2));
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(read_replaced_file(root_ / "meetings" / "m" / "transcript.md"),
            "# Bob notes\r\n[00:00:01] **Bob**: bob met bob <!--sid:spk_1-->\r\n[00:00:02.5] **Ann**: hi Rob\r\n\r\n[00:00:03] **Ann**: Bob");
  EXPECT_EQ(tr::replace_transcript_text(req("Bob", "Rob", types::ReplaceScope::one, 9)), 0u);
  // Four matches less the one already replaced leaves three.
  EXPECT_EQ(tr::replace_transcript_text(req("bob", "Rob")), 3u);
  EXPECT_EQ(read_replaced_file(root_ / "meetings" / "m" / "transcript.md"),
            "# Bob notes\r\n[00:00:01] **Bob**: Rob met Rob <!--sid:spk_1-->\r\n[00:00:02.5] **Ann**: hi Rob\r\n\r\n[00:00:03] **Ann**: Rob");
}

TEST_F(Replace, ErrorsAndSummaryTitleSync) {
  // The rows also fix the order of the checks: the folder has no transcript.md yet, but a "one"
  // scope without an index is reported before the missing file.
  const std::vector<std::pair<types::ReplaceTextRequest, std::string>> cases = {
      {req("   ", "x"), "`from` must be non-empty"},
      {{"a/b", "x", "y", types::ReplaceScope::all, {}, types::ReplaceTarget::transcript}, "invalid meeting_id: \"a/b\""},
      {{"a..b", "x", "y", types::ReplaceScope::all, {}, types::ReplaceTarget::transcript}, "invalid meeting_id: \"a..b\""},
      {{"nope", "x", "y", types::ReplaceScope::all, {}, types::ReplaceTarget::transcript},
       "meeting dir not found: " + (root_ / "meetings" / "nope").string()},
      {req("x", "y", types::ReplaceScope::one), "one scope requires occurrence_index"},
      {req("x", "y"), "transcript.md missing: " + (root_ / "meetings" / "m" / "transcript.md").string()},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(tr::replace_transcript_text(r).error(), want) << want;
  // Both phrases are equal once trimmed, so the answer is 0 before the missing folder is noticed.
  EXPECT_EQ(tr::replace_transcript_text({"does-not-exist", "Same", " Same ", types::ReplaceScope::all, {}, types::ReplaceTarget::transcript}), 0u);

  put("meta.md", "---\nmeeting_id: m\ntitle: \"Weekly sync\"\n---\n\ntitle: body line stays\n");
  put("summary.md", "# Weekly sync\n\nThe sync went well.\n");
  // The heading does not change here, so meta.md must stay as it was.
  EXPECT_EQ(tr::replace_transcript_text(req("went", "\"went\"", types::ReplaceScope::all, {}, types::ReplaceTarget::summary)), 1u);
  EXPECT_EQ(read_replaced_file(root_ / "meetings" / "m" / "meta.md"), "---\nmeeting_id: m\ntitle: \"Weekly sync\"\n---\n\ntitle: body line stays\n");
  // Match 0 is in the heading, so the new title goes to the front matter with its quotes escaped,
  // while the `title:` line in the body stays.
  EXPECT_EQ(tr::replace_transcript_text(req("sync", "Sync \"2\"", types::ReplaceScope::one, 0, types::ReplaceTarget::summary)), 1u);
  EXPECT_EQ(read_replaced_file(root_ / "meetings" / "m" / "meta.md"),
            "---\nmeeting_id: m\ntitle: \"Weekly Sync \\\"2\\\"\"\n---\n\ntitle: body line stays\n");
}

TEST(WhisperReplace, ScopeChecksAfterTheTranscript) {
  const fsys::path root = fsys::path(::testing::TempDir()) / ("whispers-" + std::to_string(::getpid()));
  fsys::remove_all(root);
  ::setenv("QUORVANE_MEETING_ROOT", (root / "meetings").c_str(), 1);
  const fsys::path folder = storage::whispers::whisper_root() / "w1";
  fsys::create_directories(folder);
  storage::whispers::WhisperMeta meta;
  meta.whisper_id = "w1";
  meta.date = "2026-01-01";
  meta.start_time = "10:00";
  ASSERT_TRUE(storage::whispers::write_meta(folder, meta).has_value());
  namespace w = commands::whispers;
  EXPECT_EQ(w::replace_whisper_transcript("w1", "a", "b", "sideways", {}), 0u);  // empty transcript: no scope check
  meta.transcript = "call Ann, then Anna";
  ASSERT_TRUE(storage::whispers::write_meta(folder, meta).has_value());
  // Scope names are case-sensitive, unlike the phrase.
  EXPECT_EQ(w::replace_whisper_transcript("w1", "ann", "Bo", "All", {}).error(), "unknown scope: \"All\"; expected \"all\" or \"one\"");
  EXPECT_EQ(w::replace_whisper_transcript("w1", "ann", "Bo", "one", {}).error(), "scope \"one\" requires occurrence_index");
  EXPECT_EQ(w::replace_whisper_transcript("../w1", "ann", "Bo", "all", {}).error(), "invalid whisper_id: \"../w1\"");
  EXPECT_EQ(w::replace_whisper_transcript("w1", "ann", "Bo", "all", {}), 1u);
  EXPECT_EQ(storage::whispers::read_meta(folder)->transcript, "call Bo, then Anna");
  ::unsetenv("QUORVANE_MEETING_ROOT");
  fsys::remove_all(root);
}

}  // namespace
