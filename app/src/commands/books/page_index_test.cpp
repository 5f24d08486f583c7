// Pages of the index books: the summary's sections, to-do items and excerpts, one meeting as a
// page, and the pages of a topic or person book, over real meeting folders and the dispatcher.
#include "commands/books/page_index.h"

#include <gtest/gtest.h>

#include "testing/commands/cluster_test_support.h"

namespace {

namespace pg = commands::page_index;
using commands::testing::cluster_entry;
using commands::testing::put;
namespace fsys = std::filesystem;

// Calls the parsers directly on small texts, without any meeting folder.
TEST(PageSections, HeadingsItemsAndTodos) {
  // One body carries the edge cases together: both bullet signs, a dash without a blank, an emoji
  // before a heading, boxes with and without a blank, a lone "[X]", and a deeper heading that must
  // end the to-do section.
  const std::string body =
      "# Title\n## Decisions\n- Ship it\n* Hire\n-not an item\n## Overview\n- o1\n- o2\n- o3\n"
      "## 🚀 Action Items\n- [x] **Ana Lee**: Send the deck (due: not specified)\n- [ ]Call Bo\n"
      "- Bo Ray: book a room (deadline: 2024-05-01)\n- Meet at 10:30 sharp\n- [X] \n### Later\n- not a todo\n";
  EXPECT_EQ(pg::section_items(body, "Decisions"), (std::vector<std::string>{"Ship it", "Hire"}));
  EXPECT_EQ(pg::section_items(body, "overview"), (std::vector<std::string>{"o1", "o2", "o3"}));
  // One "#" is a title and opens nothing, while the three "#"s in the next check do.
  EXPECT_TRUE(pg::section_items("# Decisions\n- a\n", "Decisions").empty());
  EXPECT_EQ(pg::section_items("### Decisions\n- a\n", "Decisions"), std::vector<std::string>{"a"});
  EXPECT_EQ(pg::todo_items(body), (std::vector<types::PageTodo>{{"Send the deck", true},
                                                                 {"Call Bo", false},
                                                                 {"book a room (deadline: 2024-05-01)", false},
                                                                 {"Meet at 10:30 sharp", false}}));
  EXPECT_TRUE(pg::todo_items("## To-Do List\n- a\n").empty());

  EXPECT_EQ(pg::excerpt_of("One. Two. Three.\n"), "One. Two");
  // The last full stop has no blank behind it, so it is no separator and stays in the text.
  EXPECT_EQ(pg::excerpt_of("\n\nJust one sentence.\n\nSecond para.\n"), "Just one sentence.");
  EXPECT_EQ(pg::excerpt_of("Line one\ncontinues. Next"), "Line one continues. Next");
  EXPECT_EQ(pg::excerpt_of("## About meeting\n- when: now\n\n## Summary\n<!-- note -->\nWe met。We spoke. More"), "We met. We spoke");
  // The blank line does not end the skipped section, so "more details" is not picked up either.
  EXPECT_EQ(pg::excerpt_of("## About meeting\ndetails\n\nmore details\n"), "");
  EXPECT_EQ(pg::strip_frontmatter("  ---\na: 1\n---\n\n\nBody"), "Body");
  EXPECT_EQ(pg::strip_frontmatter("No front matter"), "No front matter");
}

// Adds nothing to the shared fixture; the subclass gives these tests a suite name of their own.
class Pages : public commands::testing::Clusters {};

TEST_F(Pages, GetPageThroughTheDispatcher) {
  meeting("m1", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  // There is no Decisions section, so the page has to fall back to the Overview items and name
  // that heading.
  put(root / "m1" / "summary.md", "---\nx: 1\n---\n## Overview\n- Only overview\n## Action items\n- [x] Done thing\n");
  auto r = call("get_page", R"({"meetingId":"m1"})");
  ASSERT_TRUE(r.ok) << r.json;
  // Comparing the whole reply also pins the field order and the nulls for values that are not set.
  EXPECT_EQ(r.json, R"({"meeting_id":"m1","title":"Meeting m1","date":"2024-01-01","duration_seconds":60,"participants":["Ana"],)"
                    R"("decisions":["Only overview"],"decisions_heading":"overview","action_items":[{"text":"Done thing","done":true}],)"
                    R"("summary_prose":"## Overview\n- Only overview\n## Action items\n- [x] Done thing\n","status":"processed",)"
                    R"("source_filename":null,"detected_language":null})");
  // No summary is written for this meeting, which has to give empty lists and prose rather than an
  // error.
  meeting("m2", "2024-01-01", "");
  EXPECT_NE(call("get_page", R"({"meetingId":"m2"})").json.find(R"("decisions":[],"decisions_heading":null,"action_items":[],"summary_prose":"")"),
            std::string::npos);
  EXPECT_EQ(error_of("get_page", R"({"meetingId":"nope"})"), "meeting not found: nope");
  EXPECT_FALSE(call("get_page", R"({"meetingId":"../m1"})").ok);
}

// "old" and "same" share a date and "other" belongs to another topic, so the topic listing must
// hold three rows with "new" first.
TEST_F(Pages, ListPagesOfTopicAndPersonBooks) {
  meeting("old", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  meeting("new", "2024-03-01", cluster_entry("cl_a", "A", "#111111"));
  meeting("same", "2024-01-01", cluster_entry("cl_a", "A", "#111111"));
  meeting("other", "2024-05-01", cluster_entry("cl_b", "B", "#111111"));
  put(root / "new" / "summary.md", "# New\n\nFirst point. Second point. Third.\n");
  // The topic book only has to exist; which meetings belong to it comes from their own cluster
  // entries.
  put(books() / "cl_a.md", "---\nid: cl_a\n---\n");
  auto r = call("list_pages_in_book", R"({"bookId":"cl_a","kind":"topic"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(r.json.starts_with(R"([{"meeting_id":"new","title":"Meeting new","date":"2024-03-01","duration_seconds":60,"excerpt":"First point. Second point"},)"))
      << r.json;
  // Each row is one flat object, so counting opening braces counts rows.
  EXPECT_EQ(std::count(r.json.begin(), r.json.end(), '{'), 3);

  const fsys::path people = home / "Tovrin" / "index" / "people";
  // Covers a blank line before the front matter, an empty `name:` that must be passed over, and a
  // quoted name that matches "Ana" only after trimming and lower-casing.
  put(people / "ana.md", "\n---\nname:\nname: \" ANA \"\n---\n");
  r = call("list_pages_in_book", R"({"bookId":"ana","kind":"person"})");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(std::count(r.json.begin(), r.json.end(), '{'), 4);  // Ana speaks in every meeting
  // The file exists but names nobody, so no speaker could be matched; the reply is the same as for
  // a missing book.
  put(people / "noname.md", "---\nid: x\n---\n");
  EXPECT_EQ(error_of("list_pages_in_book", R"({"bookId":"noname","kind":"person"})"), "book not found: noname");
  EXPECT_EQ(error_of("list_pages_in_book", R"({"bookId":"cl_zz","kind":"topic"})"), "book not found: cl_zz");
  EXPECT_EQ(error_of("list_pages_in_book", R"({"bookId":"ana","kind":"people"})"),
            "list_pages_in_book: unknown kind 'people' (must be 'person' or 'topic')");
}

}  // namespace
