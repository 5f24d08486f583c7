/*
 * Checks name splitting, vCard reading and writing, and error texts by direct calls, then runs the
 * built program as a child process. Each program test has its own temporary home, and the child's
 * environment points the contacts folder into it. What one run leaves for the next is therefore
 * only files: the cards and the access word in .access. A test prepares those files with put and
 * set_access, starts the program with run, and judges the exit status, both output streams and the
 * folder left behind.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fs/fs.h"
#include "fs/test_temp_files.h"
#include "json/reader.h"
#include "json/writer.h"
#include "proc/proc.h"
#include "tool.h"
#include "vcard.h"
#include "vcard_store.h"

namespace {

namespace fsys = std::filesystem;

// ---- names ----

TEST(PeoplixNames, AddSplitsAtTheLastSpace) {
  // A trailing space is itself the last space, so "Ada " splits into "Ada" and an empty family
  // name, and a lone space gives two empty parts.
  struct Case {
    const char* name;
    const char* given;
    const char* family;
  } cases[] = {
      {"Ada", "Ada", ""},
      {"Ada Lovelace", "Ada", "Lovelace"},
      {"Mary Ann Evans", "Mary Ann", "Evans"},
      {"Ada ", "Ada", ""},
      {" ", "", ""},
      {"Ada\tLovelace", "Ada\tLovelace", ""},  // only U+0020 splits
  };
  for (const auto& c : cases) {
    auto [given, family] = peoplix::split_name(c.name);
    EXPECT_EQ(given, c.given) << '"' << c.name << '"';
    EXPECT_EQ(family, c.family) << '"' << c.name << '"';
  }
}

TEST(PeoplixNames, FullNameTrimsBlanksAndTabsOnly) {
  EXPECT_EQ(peoplix::full_name("  Ada \t", ""), "Ada");
  EXPECT_EQ(peoplix::full_name("Ada", "Lovelace"), "Ada Lovelace");
  // An empty part leaves no blank behind, and two blank parts give an empty name, which the
  // program's listing passes over.
  EXPECT_EQ(peoplix::full_name("", " Lovelace"), "Lovelace");
  EXPECT_EQ(peoplix::full_name(" \t", "  "), "");
  EXPECT_EQ(peoplix::full_name("Ada\n", ""), "Ada\n");  // a line break is not a blank
}

// ---- vCard ----

TEST(PeoplixVcard, ReadsCardsFromOtherAddressBooks) {
  // The cards mix line endings, versions and a grouped property (item1.EMAIL). The phone's
  // continuation line starts with two spaces: the first only marks the fold and the second is
  // data, so "7946" and "0958" end up one space apart. A backslash before a semicolon or comma
  // makes it part of the value instead of a separator.
  const std::string text =
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Lovelace;Ada;;;\r\nFN:Ada Lovelace\r\n"
      "item1.EMAIL;type=INTERNET;type=pref:ada@example.org\r\nEMAIL:a.l@example.org\r\n"
      "TEL;TYPE=CELL:+44 (20) 7946\r\n  0958\r\nUID:abc-1\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\nVERSION:4.0\nFN:Grace Brewster Hopper\nTEL;VALUE=uri:tel:+1-555-0100\n"
      "NOTE:semi\\;colon\\, comma\nEND:VCARD\n"
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:O\\;Brien;Miles\\, Edward;;;\r\nEND:VCARD\r\n"
      "BEGIN:VCARD\r\nVERSION:4.0\r\nKIND:org\r\nFN:Acme\r\nEND:VCARD\r\n";
  auto cards = peoplix::vcard::parse(text);
  ASSERT_EQ(cards.size(), 4u);
  EXPECT_EQ(cards[0].uid, "abc-1");
  EXPECT_EQ(cards[0].given_name, "Ada");
  EXPECT_EQ(cards[0].family_name, "Lovelace");
  EXPECT_EQ(cards[0].emails, (std::vector<std::string>{"ada@example.org", "a.l@example.org"}));
  EXPECT_EQ(cards[0].phones, (std::vector<std::string>{"+44 (20) 7946 0958"}));  // unfolded
  // This card has no N line, so the family name is absent rather than empty and only the formatted
  // name is set.
  EXPECT_FALSE(cards[1].family_name.has_value());
  EXPECT_EQ(cards[1].formatted_name, "Grace Brewster Hopper");
  // The tel: scheme is dropped, leaving the bare number.
  EXPECT_EQ(cards[1].phones, (std::vector<std::string>{"+1-555-0100"}));
  EXPECT_EQ(cards[2].family_name, "O;Brien");
  EXPECT_EQ(cards[2].given_name, "Miles, Edward");
  // The parser keeps a company card and reports its kind, so leaving it out is up to the caller.
  EXPECT_EQ(cards[3].kind, "org");
}

TEST(PeoplixVcard, Latin1FilesBecomeUtf8AndWrittenCardsReadBack) {
  // The byte FC is a u with umlaut in Latin-1 but is not valid UTF-8 here; converted, it becomes
  // the two bytes C3 BC.
  auto cards = peoplix::vcard::parse("BEGIN:VCARD\nN:M\xfcller;J\xfcrgen;;;\nEND:VCARD\n");
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].family_name, "M\xc3\xbcller");

  // "N:Z;" takes 4 bytes, the letters 60 and the three accented ones 6, so the N line is at 70
  // bytes before the rest and has to fold. The comma, semicolon and backslash in the tail need
  // escaping as well.
  std::string long_given(60, 'x');
  long_given += "\xc3\xa9\xc3\xa9\xc3\xa9, junior; the \\ third";
  std::string text = peoplix::vcard::write_individual("urn:uuid:1", long_given + " Z", long_given, "Z");
  // nl - at is the line's length in bytes without its CRLF; vCard lines should not exceed 75.
  for (std::size_t at = 0, nl; (nl = text.find("\r\n", at)) != std::string::npos; at = nl + 2)
    EXPECT_LE(nl - at, 75u);
  EXPECT_TRUE(peoplix::vcard::valid_utf8(text));
  auto back = peoplix::vcard::parse(text);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].uid, "urn:uuid:1");
  // Equality here means that reading undoes both the folding and the escaping.
  EXPECT_EQ(back[0].given_name, long_given);
  EXPECT_EQ(back[0].family_name, "Z");
}

TEST(PeoplixErrors, SystemTextsNeverSayDenied) {
  // The program reports refused access with the exact word "denied", so a system text such as
  // "Permission denied" inside a save error could be taken for it. Linux error numbers run from 1
  // to 133.
  for (int e = 1; e < 134; ++e) EXPECT_EQ(peoplix::system_error_text(e).find("denied"), std::string::npos) << e;
}

// ---- the program ----

struct TempDir {
  fsys::path path;
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer.
    std::string pattern = (fsys::temp_directory_path() / "peoplix-test-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fsys::remove_all(path, ec);
  }
};

struct Ran {
  // Stays -1 when the program could not be run, so it cannot pass for a successful exit.
  int status = -1;
  std::string out, err;
};

class PeoplixProgram : public ::testing::Test {
 protected:
  // home must be declared before contacts, whose initializer reads its path.
  TempDir home;
  fsys::path contacts = home.path / "contacts";
  std::vector<std::pair<std::string, std::string>> extra_env;

  // Built anew for each run, so a test can change contacts or extra_env between runs. The prompt
  // variable is unset so that a value in the developer's own environment has no effect; the
  // first-run test sets it again through extra_env and relies on that value reaching the program.
  proc::Options options() const {
    proc::Options o;
    o.env = {{"HOME", home.path.string()},
             {"XDG_DATA_HOME", (home.path / "data").string()},
             {"QUORVANE_CONTACTS_DIR", contacts.string()}};
    o.env.insert(o.env.end(), extra_env.begin(), extra_env.end());
    o.unset_env = {"QUORVANE_CONTACTS_PROMPT"};
    o.timeout = std::chrono::seconds(60);
    return o;
  }
  Ran run(const std::vector<std::string>& args) {
    auto r = proc::run(PEOPLIX_BINARY, args, options());
    // ASSERT_TRUE would not compile here, since it can only be used in functions that return void.
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
    if (!r) return {};
    return {r->exit_code, r->out, r->err};
  }

  // Creates the folder because the program may not have run yet. The stream is a temporary and
  // closes at the end of the statement, so the text is written out before the next run starts.
  void put(const std::string& name, const std::string& text) {
    fsys::create_directories(contacts);
    std::ofstream(contacts / name, std::ios::binary) << text;
  }

  // Plants an answer as if it had been given earlier, so the next run uses it instead of asking.
  void set_access(const std::string& word) { put(".access", word + "\n"); }
};

// Output must end with its closing bracket and a newline. On a parse failure it returns a default
// value, so the caller continues and reports its own failures too.
json::Value parse_doc(const std::string& text) {
  EXPECT_TRUE(text.ends_with("}\n") || text.ends_with("]\n")) << text;
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// A refusal is one object with the single key "error" on standard error and nothing on standard
// output. A failed ASSERT leaves only this helper, not the calling test.
void expect_refusal(const Ran& r, const std::string& error) {
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  json::Value v = parse_doc(r.err);
  ASSERT_TRUE(v.is_object()) << r.err;
  EXPECT_EQ(v.as_object().size(), 1u);
  ASSERT_NE(v.find("error"), nullptr);
  EXPECT_EQ(v.find("error")->as_string(), error);
}

TEST_F(PeoplixProgram, EmptyAddressBookAndOtherFirstArguments) {
  // Saving needs the exact word "add" as the first argument; "Add" and a bare --name fall through
  // to the listing.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"list"}, {"Add", "--name", "X"}, {"--name", "X"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    json::Value v = parse_doc(r.out);
    EXPECT_TRUE(v.is_array() && v.as_array().empty()) << r.out;
  }
  EXPECT_FALSE(fsys::exists(contacts / "X.vcf"));
}

TEST_F(PeoplixProgram, AddedPeopleAreListedWithStableIds) {
  // The last --name wins: "first" does not appear in the names listed below.
  Ran a = run({"add", "--name", "first", "--name", "Mary Ann Evans"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.err, "");
  std::string id = parse_doc(a.out).find("mac_id")->as_string();
  EXPECT_FALSE(id.empty());
  EXPECT_NE(a.out.find("\" : \""), std::string::npos) << a.out;  // a blank on both sides of the colon
  ASSERT_EQ(run({"add", "ignored", "--name", "Ada"}).status, 0);
  ASSERT_EQ(run({"add", "--name", " "}).status, 0);  // saved, but has no name to list

  // A card dropped in from another address book, with a company-only card beside it.
  put("export.vcf",
      "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Hopper;  Grace \t;;;\r\nEMAIL:grace@navy.example/x\r\nEMAIL:g@example.org\r\n"
      "TEL:(555) 010-0199\r\nEND:VCARD\r\nBEGIN:VCARD\r\nVERSION:3.0\r\nN:;;;;\r\nFN:Acme\r\nORG:Acme\r\nEND:VCARD\r\n");

  // The second pass shows that listing changes nothing and that identifiers stay the same from run
  // to run.
  for (int pass = 0; pass < 2; ++pass) {
    Ran l = run({});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(l.err, "");
    EXPECT_NE(l.out.find("grace@navy.example\\/x"), std::string::npos) << l.out;  // slash escaped
    json::Value v = parse_doc(l.out);
    ASSERT_TRUE(v.is_array());
    std::vector<std::string> names;
    for (const auto& e : v.as_array()) {
      names.push_back(e.find("full_name")->as_string());
      EXPECT_TRUE(e.find("emails")->is_array());
      EXPECT_TRUE(e.find("phones")->is_array());
      if (e.find("full_name")->as_string() == "Mary Ann Evans") {
        EXPECT_EQ(e.find("mac_id")->as_string(), id);
      }
      if (e.find("full_name")->as_string() == "Grace Hopper") {
        // The card has no UID, so its identifier is made from the file name and its position
        // there: first card, hence #1.
        EXPECT_EQ(e.find("mac_id")->as_string(), "export.vcf#1");
        EXPECT_EQ(json::write(*e.find("emails")), R"(["grace@navy.example/x","g@example.org"])");
        EXPECT_EQ(json::write(*e.find("phones")), R"(["(555) 010-0199"])");
      }
    }
    // Saved cards have generated file names, so their place in the listing is not predictable.
    // Five cards exist, but the blank name and the company are left out, which leaves three.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Ada", "Grace Hopper", "Mary Ann Evans"}));
  }
  // The saved card is a vCard 4.0 file whose name parts came from the last space.
  std::ifstream in(contacts / (id.substr(std::string("urn:uuid:").size()) + ".vcf"));
  std::string card((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(card.find("VERSION:4.0\r\n"), std::string::npos);
  EXPECT_NE(card.find("N:Evans;Mary Ann;;;\r\n"), std::string::npos) << card;
  // The program's first run created the folder, and it must be open to its owner alone (0700).
  EXPECT_EQ(fsys::status(contacts).permissions() & fsys::perms::all, fsys::perms::owner_all);
}

TEST_F(PeoplixProgram, AddNeedsANameValue) {
  expect_refusal(run({"add"}), "add requires --name <name>");
  expect_refusal(run({"add", "--name"}), "add requires --name <name>");
  // Option names are case-sensitive, so --Name counts as no name given.
  expect_refusal(run({"add", "--Name", "x"}), "add requires --name <name>");
  expect_refusal(run({"add", "--name", ""}), "name must be non-empty");
  // The missing name is refused before access is asked; the empty one after.
  set_access("denied");
  expect_refusal(run({"add"}), "add requires --name <name>");
  expect_refusal(run({"add", "--name", ""}), "denied");
}

TEST_F(PeoplixProgram, AccessNotGrantedIsRefusedInBothModes) {
  put("a.vcf", "BEGIN:VCARD\nN:A;B;;;\nEND:VCARD\n");
  // A word the store does not know counts as not granted.
  for (const char* word : {"denied", "restricted", "something-else"}) {
    set_access(word);
    expect_refusal(run({}), "denied");
    expect_refusal(run({"add", "--name", "Ada"}), "denied");
  }
  // The two entries are .access and a.vcf.
  EXPECT_EQ(std::distance(fsys::directory_iterator(contacts), fsys::directory_iterator()), 2);  // nothing added
}

TEST_F(PeoplixProgram, FirstRunAsksAndRemembersTheAnswer) {
  extra_env = {{"QUORVANE_CONTACTS_PROMPT", "deny"}};
  expect_refusal(run({}), "denied");
  extra_env = {{"QUORVANE_CONTACTS_PROMPT", "grant"}};
  expect_refusal(run({}), "denied");  // the earlier answer stands

  // Without the recorded answer the next run is a first run again and takes the new prompt value.
  fsys::remove(contacts / ".access");
  Ran r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  extra_env = {{"QUORVANE_CONTACTS_PROMPT", "deny"}};
  EXPECT_EQ(run({}).status, 0);  // and so does this one
}

// Usage asks for no access and records none, wherever --help stands.
TEST_F(PeoplixProgram, HelpPrintsUsageAndTouchesNoAccess) {
  // A path that does not exist makes remove return false instead of throwing, so this works before
  // the folder has been created.
  fsys::remove(contacts / ".access");
  // The last argument list is a valid add apart from --help, so help must be recognised before
  // anything is saved.
  for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-h"}, {"add", "--name", "X", "--help"}}) {
    Ran r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: peoplix")) << r.out;
    EXPECT_FALSE(fsys::exists(contacts / ".access"));
  }
  EXPECT_FALSE(fsys::exists(contacts / "X.vcf"));
}

TEST_F(PeoplixProgram, AnUnreadableCardIsSkippedWithAWarningNamingIt) {
  put("a.vcf", "BEGIN:VCARD\nUID:a-1\nN:Lovelace;Ada;;;\nEND:VCARD\n");
  fsys::create_directories(contacts / "b.vcf");  // a folder where a card file should be
  put("c.vcf", "BEGIN:VCARD\nN:Hopper;Grace;;;\nEND:VCARD\n");
  Ran r = run({});
  EXPECT_EQ(r.status, 0);
  // The warning goes to standard error and the status stays 0, so standard output remains a
  // complete JSON array of the readable cards.
  EXPECT_EQ(r.err, "peoplix: vCard skipped, cannot read " + (contacts / "b.vcf").string() + ": is a folder\n");
  json::Value v = parse_doc(r.out);
  ASSERT_TRUE(v.is_array());
  ASSERT_EQ(v.as_array().size(), 2u);
  EXPECT_EQ(v.as_array()[0].find("mac_id")->as_string(), "a-1");
  EXPECT_EQ(v.as_array()[1].find("full_name")->as_string(), "Grace Hopper");
}

TEST_F(PeoplixProgram, SaveFailureIsReported) {
  // Even a path with the caller's refusal word in it does not read as a refusal of access.
  contacts = home.path / "denied" / "contacts";
  // Only the parent is created, so a plain file can take the folder's own name and block the save.
  fsys::create_directories(contacts.parent_path());
  std::ofstream(contacts) << "a file where the folder should be";
  Ran r = run({"add", "--name", "Ada Lovelace"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  json::Value v = parse_doc(r.err);
  std::string error = v.find("error") ? v.find("error")->as_string() : "";
  EXPECT_TRUE(error.starts_with("CNContactStore save failed: ")) << error;
  EXPECT_EQ(error.find("denied"), std::string::npos) << error;
}

// A save cut short (the run killed at its first write) leaves one of our temporary files,
// private, beside the card it was for; the next run removes it once it is stale, and leaves a
// live writer's alone.
TEST_F(PeoplixProgram, ASaveCutShortLeavesAPrivateTemporaryFileTheNextRunRemoves) {
  // With the answer already on disk, the killed run's first write belongs to the card and not to
  // .access, and .access is part of the names taken before it.
  set_access("authorized");
  const auto before = fs::testing::names_in(contacts);
  // SIGXFSZ is the signal for a write past the file size limit, so the program dies before any
  // card data is stored.
  ASSERT_EQ(fs::testing::run_killed_at_first_write(PEOPLIX_BINARY, {"add", "--name", "Ada Lovelace"}, options()), SIGXFSZ);
  std::vector<std::string> left;
  for (const auto& n : fs::testing::names_in(contacts))
    if (!before.contains(n)) left.push_back(n);
  ASSERT_EQ(left.size(), 1u);
  const auto dest = fs::testing::temp_name_dest(left[0]);
  ASSERT_TRUE(dest) << left[0];
  EXPECT_TRUE(dest->ends_with(".vcf")) << left[0];
  EXPECT_EQ(fs::testing::mode_of(contacts / left[0]), 0600);

  // The name carries this test's own process id, which is still running, so the file counts as a
  // live writer's.
  const std::string live = "x.vcf." + std::to_string(::getpid()) + ".1.2.tmp";
  put(live, "a save under way");
  // Both files are dated back an hour, so age alone would condemn both and only the process id
  // tells them apart.
  for (const auto& n : {left[0], live})
    fsys::last_write_time(contacts / n, fsys::file_time_type::clock::now() - std::chrono::hours(1));
  Ran r = run({});
  EXPECT_EQ(r.status, 0) << r.err;
  // Neither temporary file is read as a card, although both names contain ".vcf".
  EXPECT_EQ(json::write(parse_doc(r.out)), "[]");
  EXPECT_FALSE(fsys::exists(contacts / left[0]));
  EXPECT_TRUE(fsys::exists(contacts / live));
}

TEST_F(PeoplixProgram, DefaultFolderFollowsXdgDataHome) {
  // Uses its own options because the fixture's set QUORVANE_CONTACTS_DIR, which would hide the
  // default folder.
  proc::Options o;
  o.env = {{"HOME", home.path.string()}, {"XDG_DATA_HOME", (home.path / "data").string()}};
  o.unset_env = {"QUORVANE_CONTACTS_DIR", "QUORVANE_CONTACTS_PROMPT"};
  auto r = proc::run(PEOPLIX_BINARY, {"add", "--name", "Ada"}, o);
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text);
  fsys::path dir = home.path / "data" / "quorvane" / "contacts";
  EXPECT_TRUE(fsys::exists(dir / ".access"));
  // Two entries, .access and the saved card, mean that the save left no temporary file.
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir), fsys::directory_iterator()), 2);
}

}  // namespace
