/*
 * Checks parse_todos_file on literal documents, along with the status words and the bold-marker
 * stripping: which items are kept, which defaults fill the gaps, and the exact text of each
 * failure.
 */
#include <gtest/gtest.h>

#include "commands/todos.h"

namespace {

using namespace commands::todos;

TEST(Todos, ParsesItemsWithDefaults) {
  // The raw string starts with a line break, so this also shows that a blank line before the
  // opening "---" is accepted.
  auto f = parse_todos_file(R"(
---
meeting_id: m1
todos:
- id: t1
  text: "**Send** the __deck__ "
  assignee: "** **"
  source: {ts: "00:01:02", quote: send it, confidence: 1, flagged: true}
- id: t2
  text: plain
  assignee: __Ana__
  cluster: budget
  status: finished
  due: 2024-06-01
  created_at: 2024-05-06T10:00:00Z
  source: {confidence: high, flagged: "yes"}
- just a string
- id: 5
  text: numeric id
- id: ""
- id: !!str 7
  text: tagged
---
## body
)");
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(f->meeting_id, "m1");
  // Six entries go in and three come out: the bare string, the numeric id and the empty id are
  // dropped without failing the file.
  ASSERT_EQ(f->todos.size(), 3u);
  const TodoItem& a = f->todos[0];
  EXPECT_EQ(a.text, "Send the deck");
  // Only spaces are left of "** **" once the markers go, and that counts as no assignee.
  EXPECT_FALSE(a.assignee);
  EXPECT_EQ(a.cluster, "unsorted");
  EXPECT_EQ(a.status, "open");
  EXPECT_EQ(a.ts, "00:01:02");
  EXPECT_EQ(a.confidence, 1.0f);
  EXPECT_TRUE(a.flagged);
  const TodoItem& b = f->todos[1];
  EXPECT_EQ(b.assignee, "Ana");
  EXPECT_EQ(b.due, "2024-06-01");
  // Values of the wrong type fall back to the defaults: "high" is no number, and the quoted "yes"
  // is no boolean.
  EXPECT_EQ(b.confidence, 0.0f);
  EXPECT_FALSE(b.flagged);
  // The !!str tag makes the 7 a string, so this id is kept while the plain 5 is not.
  EXPECT_EQ(f->todos[2].id, "7");

  auto bare = parse_todos_file("---\nmeeting_id: m2\n---\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->todos.empty());
}

TEST(Todos, FailuresAndStatusWords) {
  EXPECT_EQ(parse_todos_file("meeting_id: m\n").error(), "missing leading `---` frontmatter opener");
  EXPECT_EQ(parse_todos_file("---\nmeeting_id: m\n").error(), "frontmatter never closed (missing trailing `---`)");
  EXPECT_EQ(parse_todos_file("---\ntodos: []\n---\n").error(), "frontmatter missing meeting_id");
  EXPECT_EQ(parse_todos_file("---\nmeeting_id: 5\n---\n").error(), "frontmatter missing meeting_id");
  EXPECT_EQ(parse_todos_file("---\n---\n").error(), "frontmatter missing meeting_id");
  EXPECT_TRUE(parse_todos_file("---\nmeeting_id: [\n---\n").error().starts_with("yaml parse: "));
  for (const char* w : {"open", "trash", "others", "archive", "finished"}) EXPECT_TRUE(is_known_todo_status(w));
  for (const char* w : {"Open", "done", "", "open "}) EXPECT_FALSE(is_known_todo_status(w));
  // Only doubled markers are removed; single stars and underscores stay.
  EXPECT_EQ(strip_bold_markers("  **a** __b__ *c* _d_ "), "a b *c* _d_");
}

}  // namespace
