/*
 * Checks the to-do functions on small in-memory files, without touching the disk. The first two
 * tests cover parsing, defaults and error texts; the last two run the speaker-naming and rename
 * functions, then feed the returned file text back through parse_todos_file, which also shows that
 * the output can be read again. Success is asserted before a result is dereferenced, since the
 * later checks depend on it.
 */
#include <gtest/gtest.h>

#include "commands/library/todos.h"

namespace {

using namespace commands::todos;

// The raw string starts with a newline, so this also covers blanks before the opening delimiter.
// Of the six list entries three survive: the bare string, the numeric id and the empty id are
// dropped.
TEST(Todos, ParsesItemsWithDefaults) {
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
  ASSERT_EQ(f->todos.size(), 3u);
  const TodoItem& a = f->todos[0];
  EXPECT_EQ(a.text, "Send the deck");
  // "** **" loses its markers, then its blank, and an empty assignee is stored as none.
  EXPECT_FALSE(a.assignee);
  EXPECT_EQ(a.cluster, "unsorted");
  EXPECT_EQ(a.status, "open");
  EXPECT_EQ(a.ts, "00:01:02");
  // A whole number has to be converted as well as a fraction.
  EXPECT_EQ(a.confidence, 1.0f);
  EXPECT_TRUE(a.flagged);
  const TodoItem& b = f->todos[1];
  EXPECT_EQ(b.assignee, "Ana");
  // The unquoted date stays text exactly as written.
  EXPECT_EQ(b.due, "2024-06-01");
  // "high" is no number and the quoted "yes" is no boolean, so both fields of this source keep
  // their defaults.
  EXPECT_EQ(b.confidence, 0.0f);
  EXPECT_FALSE(b.flagged);
  // The !!str tag turns the 7 into a string, which makes it a valid id.
  EXPECT_EQ(f->todos[2].id, "7");

  auto bare = parse_todos_file("---\nmeeting_id: m2\n---\n");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->todos.empty());
}

TEST(Todos, FailuresAndStatusWords) {
  EXPECT_EQ(parse_todos_file("meeting_id: m\n").error(), "missing leading `---` frontmatter opener");
  // One delimiter line only opens the front matter, so the scan runs off the end.
  EXPECT_EQ(parse_todos_file("---\nmeeting_id: m\n").error(), "frontmatter never closed (missing trailing `---`)");
  EXPECT_EQ(parse_todos_file("---\ntodos: []\n---\n").error(), "frontmatter missing meeting_id");
  EXPECT_EQ(parse_todos_file("---\nmeeting_id: 5\n---\n").error(), "frontmatter missing meeting_id");
  // Here the YAML between the delimiters is empty, which leaves no meeting_id to find.
  EXPECT_EQ(parse_todos_file("---\n---\n").error(), "frontmatter missing meeting_id");
  // Only the prefix is compared because the rest is the YAML parser's own message.
  EXPECT_TRUE(parse_todos_file("---\nmeeting_id: [\n---\n").error().starts_with("yaml parse: "));
  for (const char* w : {"open", "trash", "others", "archive", "finished"}) EXPECT_TRUE(is_known_todo_status(w));
  // The words are compared without trimming or case folding, so "open " and "Open" both fail.
  for (const char* w : {"Open", "done", "", "open "}) EXPECT_FALSE(is_known_todo_status(w));
  // Single markers are not bold and stay.
  EXPECT_EQ(strip_bold_markers("  **a** __b__ *c* _d_ "), "a b *c* _d_");
}

// A speaker named: the to-dos the recogniser gave a name that sounds like theirs ("Preya" for
// Priya) become theirs; a name of someone else, one like two people's, or a word nothing like
// it stays.
TEST(Todos, ASpeakerNamedTakesTheToDosOfTheirNameMisheard) {
  // Items b to d are the controls: a name unlike Priya, a name that is in the roster, and no
  // assignee at all.
  const std::string file =
      "---\nmeeting_id: m\ntodos:\n"
      "  - {id: a, text: Preya will order the new chairs, assignee: Preya, status: open}\n"
      "  - {id: b, text: Paula will call, assignee: Paula, status: open}\n"
      "  - {id: c, text: Tom will book the room, assignee: Tom, status: open}\n"
      "  - {id: d, text: nobody's, status: open}\n"
      "---\nbody\n";
  const std::vector<std::string> roster = {"Priya Shah", "Tom Becker", "Marco Diaz"};
  // The stamp is arbitrary text here, as this test does not look at it.
  auto named = heard_assignees_named(file, "Priya Shah", roster, "s");
  ASSERT_TRUE(named);
  auto f = parse_todos_file(*named);
  ASSERT_TRUE(f) << f.error();
  std::vector<std::string> owners;
  // An absent assignee is recorded as an empty string, so the list keeps one entry per item.
  for (const auto& t : f->todos) owners.push_back(t.assignee.value_or(""));
  EXPECT_EQ(owners, (std::vector<std::string>{"Priya Shah", "Paula", "Tom", ""}));
  EXPECT_EQ(f->todos[0].text, "Preya will order the new chairs");  // what was said stays as said
  // Like two people of the meeting ("Preya" beside Priya and Preeti): nobody's guess.
  EXPECT_FALSE(heard_assignees_named(file, "Priya Shah", {"Priya Shah", "Preeti Rao"}, "s"));
  // None of the assignees sounds like Marco, so there is no new text.
  EXPECT_FALSE(heard_assignees_named(file, "Marco Diaz", roster, "s"));
  EXPECT_FALSE(heard_assignees_named("no front matter", "Priya Shah", roster, "s"));
}

// Items a to c share one assignee in three statuses, and d and e do the same for another, so the
// test shows both which person and which statuses are affected.
TEST(Todos, RenameReclassifiesOnlyTheRenamedAssigneesOpenAndOthers) {
  const std::string file =
      "---\nmeeting_id: m\ntodos:\n"
      "  - {id: a, text: one, assignee: Ana Lima, status: others}\n"
      "  - {id: b, text: two, assignee: Ana Lima, status: finished}\n"
      "  - {id: c, text: three, assignee: Ana Lima, status: open}\n"
      "  - {id: d, text: four, assignee: Bruno, status: open}\n"
      "  - {id: e, text: five, assignee: Bruno, status: trash}\n"
      "  - {id: f, text: six, status: open}\n"
      "---\nbody\n";
  // Padded and in lower case on purpose: it must still be found inside "Ana Lima".
  const std::optional<std::string> ana = " ana ";
  auto moved = rename_todo_assignee(file, "Ana Lima", ana, "2025-03-04T09:15:00+01:00");
  ASSERT_TRUE(moved);
  auto f = parse_todos_file(*moved);
  ASSERT_TRUE(f) << f.error();
  std::vector<std::string> statuses;
  for (const auto& t : f->todos) statuses.push_back(t.status);
  // Only the first item moves, from others to open. The third was open already, and finished and
  // trash are left alone.
  EXPECT_EQ(statuses, (std::vector<std::string>{"open", "finished", "open", "open", "trash", "open"}));
  // The stamp must reach the front matter as a quoted string.
  EXPECT_NE(moved->find("updated_at: '2025-03-04T09:15:00+01:00'"), std::string::npos) << *moved;
  // The original body was just "body", so this line proves that the body was rebuilt from the
  // items.
  EXPECT_NE(moved->find("- [ ] Ana Lima: one"), std::string::npos) << *moved;

  // Bruno is not the profile's user, so his open item goes the other way, to others.
  auto bruno = rename_todo_assignee(file, "Bruno", ana, "s");
  ASSERT_TRUE(bruno);
  f = parse_todos_file(*bruno);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->todos[3].status, "others");
  EXPECT_EQ(f->todos[4].status, "trash");

  // Nothing to move, no profile, a blank profile, an unreadable file, an assignee that only
  // differs in case: none.
  EXPECT_FALSE(rename_todo_assignee(file, "Nobody", ana, "s"));
  EXPECT_FALSE(rename_todo_assignee(file, "Bruno", std::nullopt, "s"));
  EXPECT_FALSE(rename_todo_assignee(file, "Bruno", std::optional<std::string>("  "), "s"));
  EXPECT_FALSE(rename_todo_assignee("no front matter", "Bruno", ana, "s"));
  EXPECT_FALSE(rename_todo_assignee(file, "bruno", ana, "s"));
  // A name contained in the profile name counts as the user's own too.
  auto own = rename_todo_assignee(file, "Ana", std::optional<std::string>("Ana Lima"), "s");
  EXPECT_FALSE(own);  // "Ana" is assigned nothing
}

}  // namespace
