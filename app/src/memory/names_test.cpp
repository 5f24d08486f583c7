/*
 * Pins down the naming, path, quoting and journal rules of the memory store with exact expected
 * values. The pure functions are called directly, while the log and lookup tests work on a
 * temporary memory root and write the pages they need first. Some cases also reach into the YAML
 * quoting helpers and the consolidation code's label filter.
 */
#include "memory/names.h"

#include <gtest/gtest.h>

#include <set>

#include "memory/consolidation.h"
#include "testing/memory/test_support.h"
#include "yaml/node.h"
#include "yaml/quote.h"
#include "yaml/scalar.h"

namespace {

namespace h = memory::hippocampus;
using memory::testing::EnvVar;
using memory::testing::MemoryRoot;
using memory::testing::read_file;
using memory::testing::write_file;

// Covers both outcomes of slugify: a cleaned-up title, and the hashed name when no ASCII letter or
// digit is left.
TEST(MemoryNames, Slugify) {
  EXPECT_EQ(h::slugify("Q3 Planning: Budget & Hiring!"), "q3-planning-budget-hiring");
  // Accented letters are not turned into plain ones: each becomes a dash, the dash and the blank
  // between the words merge into one, and those at the ends vanish.
  EXPECT_EQ(h::slugify("  Ünïcödé Nämé "), "n-c-d-n-m");
  EXPECT_EQ(h::slugify(""), "untitled-811c9dc5");
  EXPECT_EQ(h::slugify("!!!").substr(0, 9), "untitled-");
  // Nine characters of "untitled-" and eight hex digits; the zero padding keeps this length for
  // small hashes too.
  EXPECT_EQ(h::slugify("!!!").size(), 17u);
  EXPECT_EQ(h::engram_filename_for_meeting("2024-05-01", "Weekly Sync"), "2024-05-01-weekly-sync.md");
}

// The all-zero date belongs to the accepted paths because only the digit pattern is checked. The
// refused ones each break one rule, such as upper case, a double dash, a subfolder, a short month
// or a trailing slash.
TEST(MemoryNames, PagePathsFromOutside) {
  for (const char* ok : {"person/ada-lovelace.md", "topic/q3-budget.md", "meeting/2024-05-01-weekly-sync.md",
                         "meeting/0000-00-00-untitled-811c9dc5.md", "person/speaker-1.md"})
    EXPECT_TRUE(h::check_page_path(ok)) << ok;
  for (const char* bad : {"index.md", ".git/config", "../x", "person/../../x.md", "/etc/passwd", "person/.md",
                          "person/Ada.md", "person/a--b.md", "person/a.txt", "person/sub/a.md", "_retired/a.md",
                          "meeting/weekly.md", "meeting/2024-5-01-x.md", "person/-a.md", "SCHEMA.md", "person/a.md/"})
    EXPECT_FALSE(h::check_page_path(bad)) << bad;
  // The explicit length of 12 keeps the NUL inside the string; without it the text would end at
  // "person/a" and test something else.
  EXPECT_FALSE(h::check_page_path(std::string("person/a\0.md", 12)));
  EXPECT_EQ(h::check_page_path("../x").error(), "invalid engram path: ../x");
}

// Backslash and quote each gain a backslash, so the four characters of the first input become six.
TEST(MemoryNames, DoubleQuotedEscapeKeepsValuesInsideTheirLine) {
  EXPECT_EQ(h::escape_yaml_double_quoted("a\\\"b"), "a\\\\\\\"b");
  // Every hand-written quoting helper reads back as the original text through a YAML reader,
  // also for texts that would end the front matter or hold control characters.
  const std::vector<std::string> hostile{"title\n---\nkind: evil", "tab\tcr\rbell\a", "back\\slash \"q\"",
                                         "nel\xC2\x85ls\xE2\x80\xA8", "plain"};
  // Puts the same texts through three list writers in one document: a block list, a flow list in
  // brackets and ready-made item lines. All three must read back alike.
  std::string doc = "list:\n" + yaml::plain_quoted_list_lines(hostile);
  doc += "each: [";
  const auto each = yaml::quote_each(hostile);
  for (std::size_t i = 0; i < each.size(); ++i) doc += (i ? ", " : "") + each[i];
  doc += "]\nitems:\n";
  for (const auto& line : yaml::quoted_list_items(hostile)) doc += line + "\n";
  // The first text holds a "---" line, which would close the front matter if a writer let its line
  // feeds through unescaped.
  EXPECT_EQ(doc.find("\n---\n"), std::string::npos);
  auto parsed = yaml::Document::load(doc);
  ASSERT_TRUE(parsed) << parsed.error().text() << "\n" << doc;
  const json::Value v = yaml::to_value(*parsed, *parsed->root(), yaml::Schema::Core);
  for (const char* key : {"list", "each", "items"}) {
    const json::Value* list = v.find(key);
    ASSERT_TRUE(list && list->is_array()) << key;
    ASSERT_EQ(list->as_array().size(), hostile.size());
    for (std::size_t i = 0; i < hostile.size(); ++i) EXPECT_EQ(list->as_array()[i].as_string(), hostile[i]) << key;
  }
  EXPECT_EQ(yaml::quote_each_escaping_backslashes({"a\\\"b"}), std::vector<std::string>{"\"a\\\\\\\"b\""});
}

// Covers the blank inputs, a match that ignores case, and the fall back to the opening of the
// transcript.
TEST(MemoryNames, FallbackQuote) {
  EXPECT_EQ(h::fallback_quote("  ", "Ada"), "");
  EXPECT_EQ(h::fallback_quote("Hello there.", " "), "");
  // The sentence naming the person is picked over the opening.
  EXPECT_EQ(h::fallback_quote("Hi all. Then Alexandria Smith presented the plan! Bye", "ALEXANDRIA SMITH"),
            "Then Alexandria Smith presented the plan");
  // A naming sentence of exactly 20 bytes is too short: the transcript's opening is used.
  const std::string transcript = "Ada said a lot here. " + std::string(100, 'x');
  EXPECT_EQ(h::fallback_quote(transcript, "Ada"), transcript.substr(0, 80));
  // Five characters but ten bytes: text shorter than the limit comes back whole.
  EXPECT_EQ(h::fallback_quote("ééééé", "zz"), "ééééé");
}

// In the 8-4-4-4-12 layout, index 14 is the version digit and index 19 holds the variant, whose
// top bits 10 allow only 8, 9, a or b.
TEST(MemoryNames, RandomIdsAreVersion4Uuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = h::uuid_v4();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    seen.insert(id);
  }
  // A set drops duplicates, so a repeated id would show as a smaller count.
  EXPECT_EQ(seen.size(), 200u);
}

// Covers a root with and without its trailing slash, the root itself, an unrelated path, a folder
// that only shares the first letters of the root, and a name that is not UTF-8.
TEST(MemoryNames, RelativePaths) {
  EXPECT_EQ(h::memory_relative_path("/m", "/m/person/a.md"), "person/a.md");
  EXPECT_EQ(h::memory_relative_path("/m/", "/m/person/a.md"), "person/a.md");
  EXPECT_EQ(h::memory_relative_path("/m", "/m"), "");
  EXPECT_EQ(h::memory_relative_path("/m", "/other/a.md"), "/other/a.md");
  EXPECT_EQ(h::memory_relative_path("/m", "/mm/a.md"), "/mm/a.md");
  EXPECT_EQ(h::memory_relative_path("/m", "/m/\xff.md"), "?");
}

TEST(MemoryNames, LogLines) {
  MemoryRoot m;
  // Appending creates log.md but not the folder around it.
  std::filesystem::create_directories(m.root);
  h::log_encode_attempt_started("2024-05-01_x");
  EXPECT_EQ(h::log_encode_failure(m.root, "2024-05-01_x", "EmptyTranscript"), "EmptyTranscript");
  const std::string log = read_file(m.root / "log.md");
  // Each line: the 20-character UTC time, then the fields separated by two blanks.
  ASSERT_EQ(log.size(), 20 + 41 + 20 + 38) << log;
  EXPECT_EQ(log.substr(19, 1), "Z");
  EXPECT_EQ(log.substr(20, 41), "  2024-05-01_x  START  encode dispatched\n");
  // 81 is the first entry, 20 + 41, plus the 20 characters of the second entry's time.
  EXPECT_EQ(log.substr(81), "  2024-05-01_x  FAIL  EmptyTranscript\n");
  // An unwritable root still hands the cause back.
  EXPECT_EQ(h::log_encode_failure(m.root / "missing", "id", "cause"), "cause");
  EXPECT_TRUE(h::append_log_line(m.root / "missing", "x\n").error().starts_with("append_to_log open: "));
  // A cause that spans lines is one entry: its line breaks read as blanks, and the cause handed
  // back is as it was.
  EXPECT_EQ(h::log_encode_failure(m.root, "id", "meta.md yaml: bad\r\nline"), "meta.md yaml: bad\r\nline");
  // Cuts off what was logged before, leaving just the newest entry.
  const std::string after = read_file(m.root / "log.md").substr(log.size());
  EXPECT_EQ(after.substr(20), "  id  FAIL  meta.md yaml: bad  line\n");
}

// Lays out a meetings folder and person pages, then looks them up in both directions: from a
// meeting to its page, and from a meeting to the people who cite it.
TEST(MemoryNames, MeetingLookups) {
  MemoryRoot m;
  const auto meetings = m.tmp.path / "meetings";
  EnvVar meeting_root("QUORVANE_MEETING_ROOT", meetings.string());
  write_file(meetings / "m1/meta.md", "---\ntitle: Weekly Sync\ndate: '2024-05-01'\n---\n");
  write_file(meetings / "m2/meta.md", "---\ntitle: No date\n---\n");
  // A plain file where a meeting folder is expected must be reported as not found.
  write_file(meetings / "file", "not a folder");
  EXPECT_EQ(h::resolve_meeting_engram_path("m1"), m.root / "meeting/2024-05-01-weekly-sync.md");
  EXPECT_EQ(h::resolve_meeting_engram_path("m2"), std::nullopt);
  EXPECT_EQ(h::meeting_dir_for("file").error(),
            "encode_meeting: meeting directory not found: " + (meetings / "file").string());
  // Ids that climb or detour through ".." are refused, even where the path would lead back to the
  // existing m1.
  EXPECT_FALSE(h::meeting_dir_for(".."));
  EXPECT_FALSE(h::meeting_dir_for("a/../m1"));

  write_file(m.root / "person/zed.md", "---\nname: Zed\nsource_meetings: [m1, m2]\n---\n");
  write_file(m.root / "person/amy.md", "---\nname: Amy\nsource_meetings:\n  - m1\n---\n");
  write_file(m.root / "person/bob.md", "---\nname: Bob\nsource_meetings: [m2]\n---\n");
  // Broken YAML: this page must be skipped without spoiling the lookup of the others.
  write_file(m.root / "person/bad.md", "---\nname: [\n---\n");
  // zed was written first, so the expected order shows the sorting.
  EXPECT_EQ(h::person_slugs_for_meeting("m1"), (std::vector<std::string>{"amy", "zed"}));
}

// The filter ignores case and wants the whole slug to match: "speaker-" and "speaker7" are denied,
// but "speaker" alone and "speaker-1a" are not.
TEST(MemoryNames, GenericLabels) {
  namespace c = memory::consolidation;
  for (const char* s : {"speaker-3", "Speaker-12", "speaker-", "speaker7", "SPEAKER42", "meeting-spk", "meeting-spk-4",
                        "Host", "UNKNOWN", "participant"})
    EXPECT_TRUE(c::is_denied_slug_consolidation(s)) << s;
  for (const char* s : {"speaker", "speaker-1a", "speakers", "meeting-sp", "hosts", "unknown-caller", "ada-lovelace",
                        "speaker-1\xE4\xB8\xAD"})
    EXPECT_FALSE(c::is_denied_slug_consolidation(s)) << s;
}

}  // namespace
