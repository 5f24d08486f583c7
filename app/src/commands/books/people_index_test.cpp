// Person books: slugs, the book text read back, lazy creation, drift correction, listing and
// the orphan cleanup, over real meeting folders; and the rebuild through the real mordane.
#include "commands/books/people_index.h"

#include <gtest/gtest.h>

#include "commands/speakers/speaker_rename.h"
#include "testing/commands/test_library.h"
#include "memory/storage.h"

namespace {

namespace pi = commands::people_index;
using commands::testing::put;
using commands::testing::slurp;
namespace fsys = std::filesystem;

// The cases fix the order in which the rules combine. In "Zoë Ñu" the ë becomes its code point eb,
// the blank a dash, and Ñ is lower-cased to ñ before it turns into f1, giving zoeb-f1u. A run of
// separators gives a single dash, as the full stop and blank of "Mr. X?" show, and dashes at
// either end go, so "--Qq--" is just qq.
TEST(PersonSlug, Rule) {
  const std::pair<const char*, const char*> cases[] = {
      {"Aa-Bb O'Cc", "aa-bb-o-cc"}, {"Zoë Ñu", "zoeb-f1u"}, {"字", "5b57"},       {"Mr. X?", "mr-x"},
      {"--Qq--", "qq"},             {"  ?! ", "person"},    {" Ann  Lee ", "ann-lee"},
  };
  for (const auto& [name, slug] : cases) EXPECT_EQ(pi::person_slug(name), slug) << name;
}

// Writes one meeting folder with the front matter a finished meeting has; the tests vary only id,
// date and speakers. An empty date still gives the line date: "", so the field is present but
// blank.
void put_meeting(const fsys::path& root, const std::string& id, const std::string& date,
                 const std::vector<std::pair<std::string, std::string>>& speakers) {
  std::string meta = "---\nmeeting_id: " + id + "\ntitle: T\ndate: \"" + date + "\"\nstart_time: \"10:00\"\nduration_seconds: 60\nduration_human: 1m\nclusters: []\nsource: imported\nstatus: processed\nspeakers:\n";
  for (const auto& [sid, name] : speakers) {
    std::string quoted;
    // Backslashes and double quotes are escaped because the name stands between double quotes in
    // the YAML; without this the name with quotes in the rebuild test would end its own value
    // early.
    for (char c : name) quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
    meta += "  - id: " + sid + "\n    display_name: \"" + quoted + "\"\n    color: \"#111111\"\n";
  }
  meta += "---\n";
  put(root / id / "meta.md", meta);
}

// The subclass only gives the tests their suite name; root, home, call and error_of come from
// Library.
class People : public commands::testing::Library {};

TEST_F(People, LazyCreationDriftAndGenericRefusal) {
  // Two speakers of one meeting carry the same name in different case. They match the same person,
  // and the meeting still counts once: m1 and m2 give a member_count of 2, not 3.
  put_meeting(root, "m1", "2024-05-01", {{"spk_1", "Ann Lee"}, {"spk_2", "ann lee"}});
  put_meeting(root, "m2", "2024-06-01", {{"spk_1", "Ann Lee"}});  // the walk order of folders is not fixed
  put_meeting(root, "m3", "", {{"spk_3", "Bob"}});
  auto r = call("get_person_index", R"({"personId":"ann-lee"})");
  ASSERT_TRUE(r.ok) << r.json;
  // The dates are the earliest and latest of the two meetings, whichever folder is visited first.
  // The slug is the id that was asked for, while id is the speaker's id in the meetings.
  EXPECT_EQ(r.json, R"({"kind":"person","id":"spk_1","slug":"ann-lee","name":"Ann Lee","created":"2024-05-01",)"
                    R"("last_seen":"2024-06-01","member_count":2,"color":"#0E8A93"})");
  const fsys::path book = pi::person_book_path("ann-lee");
  // The reply carries the colour but the stored book does not: there is no color line in the text
  // on disk.
  EXPECT_EQ(slurp(book),
            "---\nkind: person\nid: spk_1\nslug: ann-lee\nname: Ann Lee\ncreated: \"2024-05-01\"\nlast_seen: \"2024-06-01\"\n"
            "member_count: 2\n---\n# Optional notes (user-editable, free-form)\n");
  // A third meeting: the stored count drifted and is corrected on the next read.
  put_meeting(root, "m4", "2024-07-01", {{"spk_1", "Ann Lee"}});
  r = call("get_person_index", R"({"personId":"ann-lee"})");
  EXPECT_NE(r.json.find(R"("last_seen":"2024-07-01","member_count":3)"), std::string::npos) << r.json;
  // The correction has to reach the file as well as the reply.
  EXPECT_NE(slurp(book).find("member_count: 3\n"), std::string::npos);

  // No meeting here has these speakers, yet the message is the generic-label one and not "not
  // found", so the label is tested before the meetings are searched.
  for (const char* id : {"speaker-1", "host", "moderator"}) {
    EXPECT_EQ(error_of("get_person_index", std::string(R"({"personId":")") + id + "\"}"),
              std::string("people_index: '") + id + "' is a generic speaker label — refusing to create or serve a person book");
    EXPECT_FALSE(fsys::exists(pi::person_book_path(id)));
  }
  EXPECT_EQ(error_of("get_person_index", R"({"personId":"zed"})"), "people_index: slug 'zed' not found in any meeting");
  EXPECT_FALSE(fsys::exists(pi::person_book_path("zed")));
  EXPECT_FALSE(call("get_person_index", R"({"personId":"../x"})").ok);
}

TEST_F(People, ReadingRulesAndAwkwardNames) {
  const fsys::path dir = pi::people_index_dir();
  // Three reading rules in one book: blank lines may precede the opener, a missing kind reads as
  // person, and the stored colour red gives way to the fixed person colour.
  put(dir / "a.md", "\n\n---\nid: s\nslug: a\nname: A\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\ncolor: red\n---\nbody");
  auto a = pi::read_person_frontmatter(dir / "a.md");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->kind, "person");
  EXPECT_EQ(a->color, "#0E8A93");
  put(dir / "b.md", "id: s\n---\n");
  EXPECT_EQ(pi::read_person_frontmatter(dir / "b.md").error(), (dir / "b.md").string() + ": expected '---' opener, got \"id: s\"");
  // An empty file has no line that could be a wrong opener, so it ends in the "not closed" error
  // instead of the "expected opener" one.
  put(dir / "c.md", "");
  EXPECT_EQ(pi::read_person_frontmatter(dir / "c.md").error(),
            (dir / "c.md").string() + ": frontmatter not closed (missing trailing '---')");
  // The slug line is missing here, and unlike kind it has no default. Only the start of the
  // message is compared, since the rest comes from the YAML reader.
  put(dir / "d.md", "---\nid: s\nname: A\ncreated: \"\"\nlast_seen: \"\"\nmember_count: 1\n---\n");
  EXPECT_TRUE(pi::read_person_frontmatter(dir / "d.md").error().starts_with((dir / "d.md").string() + ": yaml parse error: "));
  // Names that would not stand plain in YAML still read back as written.
  for (const char* name : {"Dr: Who", "Ann #2", "'quoted'", "[x]", "123", "true"}) {
    pi::PersonBook b{.kind = "person", .id = "spk_1", .slug = "s", .name = name, .created = "", .last_seen = "", .member_count = 1};
    put(dir / "s.md", pi::render_person_frontmatter(b));
    auto back = pi::read_person_frontmatter(dir / "s.md");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->name, name);
  }
}

TEST_F(People, ListingAndOrphanCleanup) {
  put_meeting(root, "m1", "2024-06-01", {{"spk_1", "Bob"}});
  const fsys::path dir = pi::people_index_dir();
  auto book = [](const char* slug, const char* name, const char* seen) {
    return std::string("---\nid: s\nslug: ") + slug + "\nname: " + name + "\ncreated: \"\"\nlast_seen: \"" + seen +
           "\"\nmember_count: 1\n---\n";
  };
  put(dir / "old.md", book("old", "Gone Person", "2024-05-01"));
  put(dir / "bob.md", book("bob", "Bob", "2024-06-01"));
  // This book is well formed and has the latest date, so only its generic slug can keep it out of
  // the list.
  put(dir / "speaker-2.md", book("speaker-2", "Speaker 2", "2024-07-01"));
  put(dir / "notes.txt", "x");
  // A book without an opener is left out of the list; it must not make the whole call fail.
  put(dir / "broken.md", "nothing");
  auto r = call("list_people");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_LT(r.json.find("\"slug\":\"bob\""), r.json.find("\"slug\":\"old\""));
  EXPECT_EQ(r.json.find("speaker-2"), std::string::npos);
  EXPECT_EQ(r.json.find("broken"), std::string::npos);

  // The memory scaffold of the orphan goes with it when it is empty.
  const fsys::path scaffold = ::memory::storage::memory_root() / "person" / "old.md";
  put(scaffold, "---\nsource_meetings: []\n---\n\n\n");
  // Comparing with false also proves that no error came back, because an expected holding an error
  // equals no value. The three calls differ in cause: Bob still speaks in m1, nobody has no book,
  // and broken.md has no readable front matter.
  EXPECT_EQ(pi::cleanup_orphaned_person_book("bob"), false);
  EXPECT_EQ(pi::cleanup_orphaned_person_book("nobody"), false);
  EXPECT_EQ(pi::cleanup_orphaned_person_book("broken"), false);
  EXPECT_EQ(pi::cleanup_orphaned_person_book("old"), true);
  EXPECT_FALSE(fsys::exists(dir / "old.md"));
  EXPECT_FALSE(fsys::exists(scaffold));
  EXPECT_TRUE(fsys::exists(dir / "bob.md"));
  // An empty meetings root proves nothing: nothing is deleted.
  fsys::remove_all(root / "m1");
  EXPECT_EQ(pi::cleanup_orphaned_person_book("bob"), false);
  EXPECT_TRUE(fsys::exists(dir / "bob.md"));

  // Both halves must be empty: a listed source meeting or any text in the body makes the scaffold
  // worth keeping, while blank lines in the body do not count.
  EXPECT_TRUE(pi::is_empty_person_scaffold("source_meetings: []\n", "\n\n"));
  EXPECT_FALSE(pi::is_empty_person_scaffold("source_meetings: [m1]\n", ""));
  EXPECT_FALSE(pi::is_empty_person_scaffold("source_meetings: []\n", "text"));
}

TEST_F(People, RebuildThroughMordane) {
  ::setenv("QUORVANE_MORDANE_CLI", MORDANE_STANDIN, 1);
  // The name starts with a dash and holds an apostrophe, double quotes and a dollar sign, so it
  // would be taken for an option or altered by a shell if it were not passed on exactly. Its slug
  // is o-neil-x.
  put_meeting(root, "m1", "2024-06-01", {{"spk_1", "-O'Neil \"$x\""}});
  auto ok = commands::speaker_rename::people_index_rebuild("-O'Neil \"$x\"");
  ASSERT_TRUE(ok) << ok.error();
  auto b = pi::read_person_frontmatter(pi::person_book_path(pi::person_slug("-O'Neil \"$x\"")));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->name, "-O'Neil \"$x\"");
  EXPECT_EQ(b->member_count, 1u);
  const fsys::path log = home / "Library" / "Logs" / "quorvane" / ("people-index-rebuild-" + pi::person_slug("-O'Neil \"$x\"") + ".log");
  EXPECT_NE(slurp(log).find("wrote"), std::string::npos);

  ::setenv("MORDANE_STANDIN_PEOPLE_INDEX_FAIL_EXIT", "2", 1);
  auto failed = commands::speaker_rename::people_index_rebuild("Bob");
  ::unsetenv("MORDANE_STANDIN_PEOPLE_INDEX_FAIL_EXIT");
  ASSERT_FALSE(failed);
  // The message gives the exit status and the path of the log, whose name ends in the slug of the
  // person asked for, here bob.
  EXPECT_EQ(failed.error(), "mordane people-index exited with status 2; see " +
                                (home / "Library" / "Logs" / "quorvane" / "people-index-rebuild-bob.log").string());

  ::setenv("MORDANE_STANDIN_PEOPLE_INDEX_HANG", "1", 1);
  // The short limit makes the hanging run end after 300 milliseconds. The limit belongs to no
  // fixture object, so the 30 minutes are put back before the result is checked.
  commands::speaker_rename::set_rebuild_time_limit_for_testing(std::chrono::milliseconds(300));
  auto hung = commands::speaker_rename::people_index_rebuild("Bob");
  commands::speaker_rename::set_rebuild_time_limit_for_testing(std::chrono::minutes(30));
  ::unsetenv("MORDANE_STANDIN_PEOPLE_INDEX_HANG");
  EXPECT_FALSE(hung);
  ::unsetenv("QUORVANE_MORDANE_CLI");
}

}  // namespace
