/*
 * Checks how the contacts document is found, read and sorted, which meetings may serve a speaker
 * label, and how Unix seconds become UTC text. Tests on ContactsTest write a contacts.md under a
 * root named by an environment variable, then read it back through read_contacts or get_contacts.
 * Tests on LabelFilter build small meeting folders and pass them to the filter or to
 * backfill_candidate. The environment is shared by the whole process, so the tests that set a root
 * also unset it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "commands/books/cluster_ops.h"
#include "commands/speakers/contacts.h"
#include "log/log.h"
#include "storage/meetings.h"

namespace {

namespace c = commands::contacts;

// Gives each test an empty contacts root. The folder and the variable must both be in place before
// write() runs, because contacts_md_path() derives the file's place from the variable.
class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::path(::testing::TempDir()) / "contacts-test";
    // TearDown leaves the files behind, so what an earlier test or run wrote is cleared here.
    std::filesystem::remove_all(root);
    // An ofstream creates a file but no folders; without this step write() would fail silently.
    std::filesystem::create_directories(root / "contacts");
    ::setenv("QUORVANE_CONTACTS_ROOT", root.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("QUORVANE_CONTACTS_ROOT"); }
  // Binary mode keeps every byte as given, so the \r\n line ends and the invalid byte used below
  // reach the reader unchanged.
  void write(const std::string& text) { std::ofstream(c::contacts_md_path(), std::ios::binary) << text; }
  std::filesystem::path root;
};

// Rows before any heading, and all within the front matter, yield no contact, and a section
// without a mac_id is dropped. That leaves A1 and B2 from the headings in the body.
TEST_F(ContactsTest, ReadsTheDocumentAsWritten) {
  write(
      "- mac_id: before-any-heading\r\n"
      "---\r\n"
      "synced_at: \"2026-01-01T00:00:00Z\"\r\n"
      "## Not a contact: inside the front matter\r\n"
      "- mac_id: fm\r\n"
      "---\r\n\r\n# Quorvane Contacts\r\n\r\n"
      "## Ann Lee\r\n"
      "- mac_id: A1\r\n- email: ann@x.org\r\n- phone: ~\r\n- label_status: confirmed\r\n"
      "- label_meetings: [\"m1\", \"m2\"]\r\n- label_confirmed_speaker: \"spk_1\"\r\n"
      "- label_confirmed_at: \"2026-02-03T04:05:06Z\"\r\n- color_slot: +4\r\n- rejected_meetings: [m3, , \"\"]\r\n"
      "---\r\n"  // after the front matter a fence is a body line like any other
      "## No mac id\r\n- email: x@y\r\n"
      "## Bob\r\n- mac_id: B2\r\n- email: ~\r\n- color_slot: seven\r\n- label_meetings: []\r\n"
      "##\r\n"
      "## Bob Again\r\n- mac_id: B2\r\n- label_meetings: a, b\r\n- color_slot: 99999999999\r\n");
  auto got = c::read_contacts(c::contacts_md_path());
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 2u);
  const c::Contact& ann = got->at("A1");
  // One comparison covers several rules: a phone of ~ is left out of the text, +4 reads as 4, and
  // [m3, , ""] keeps only m3 because empty items are dropped.
  EXPECT_EQ(json::to_text(ann),
            R"({"mac_id":"A1","full_name":"Ann Lee","email":"ann@x.org","label_status":"confirmed",)"
            R"("label_meetings":["m1","m2"],"label_confirmed_speaker":"spk_1","label_confirmed_at":"2026-02-03T04:05:06Z",)"
            R"("color_slot":4,"rejected_meetings":["m3"]})");
  const c::Contact& bob = got->at("B2");  // the later contact with the same mac_id replaces the first
  EXPECT_EQ(bob.full_name, "Bob Again");
  EXPECT_EQ(bob.label_meetings, (std::vector<std::string>{"a", "b"}));
  // 99999999999 does not fit in 32 bits; the slot is left unset instead of being wrapped or
  // clamped, and the rest of the contact survives.
  EXPECT_EQ(bob.color_slot, std::nullopt);
  EXPECT_EQ(bob.label_status, "none");
}

// Only a missing file counts as having no contacts. Other read failures must surface, or a damaged
// document would look like an empty address book.
TEST_F(ContactsTest, MissingDocumentIsEmptyAndUnreadableOneFails) {
  auto none = c::get_contacts();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  std::filesystem::create_directories(c::contacts_md_path());  // a folder where the file should be
  auto r = c::get_contacts();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("read contacts.md: ")) << r.error();
  // The folder is empty, so remove() can delete it and free the path for a real file.
  std::filesystem::remove(c::contacts_md_path());
  // The byte 0xFF never occurs in valid UTF-8. One such byte fails the whole read, not just its
  // own contact.
  write("## Bad \xff\n- mac_id: x\n");
  EXPECT_EQ(c::get_contacts().error(), "read contacts.md: stream did not contain valid UTF-8");
}

TEST_F(ContactsTest, SortsByNameBytesStably) {
  // Names compare by their first differing byte: B is 0x42, Z 0x5A, b 0x62, and É starts with
  // 0xC3, so it lands last. The two Bobs stand here as 2 then 0 but come out as 0 then 2, which
  // shows that the tie does not follow the document.
  write("## bob\n- mac_id: 1\n## Bob\n- mac_id: 2\n## Émile\n- mac_id: 3\n## Zed\n- mac_id: 4\n## Bob\n- mac_id: 0\n");
  auto list = c::get_contacts();
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> order;
  for (const auto& ct : *list) order.push_back(ct.full_name + "/" + ct.mac_id);
  // Equal names keep the reader's order (by mac_id here).
  EXPECT_EQ(order, (std::vector<std::string>{"Bob/0", "Bob/2", "Zed/4", "bob/1", "Émile/3"}));
}

TEST(ContactsValues, UnquoteAndInlineLists) {
  // Outer blanks and one pair of quotes go, but escapes are not decoded: the backslash before the
  // inner quote stays.
  EXPECT_EQ(c::unquote_yaml_scalar("  \"a \\\" b\"  "), "a \\\" b");
  // A lone quote is both first and last character yet no pair, so it must come back whole.
  EXPECT_EQ(c::unquote_yaml_scalar("\""), "\"");
  EXPECT_EQ(c::unquote_yaml_scalar("plain"), "plain");
  // Brackets and quotes are optional, and doubled brackets are stripped too, so all four spellings
  // give a and b.
  for (std::string_view t : {R"(["a", "b"])", "[a, b]", "a, b", "[[a,b]]"})
    EXPECT_EQ(c::parse_inline_list(t), (std::vector<std::string>{"a", "b"})) << t;
  EXPECT_TRUE(c::parse_inline_list(" [] ").empty());
  EXPECT_TRUE(c::parse_inline_list("").empty());
}

// The contacts root must be unset first, since it takes precedence over the meetings root. From
// /srv/lib/meetings the parent /srv/lib is taken, and contacts/contacts.md is added to it.
TEST(ContactsValues, ContactsRootFallsBackToTheMeetingsRootsParent) {
  ::unsetenv("QUORVANE_CONTACTS_ROOT");
  ::setenv("QUORVANE_MEETING_ROOT", "/srv/lib/meetings", 1);
  EXPECT_EQ(c::contacts_md_path(), "/srv/lib/contacts/contacts.md");
  ::setenv("QUORVANE_CONTACTS_ROOT", "", 1);  // set, even empty, wins
  EXPECT_EQ(c::contacts_md_path(), "contacts/contacts.md");
  ::unsetenv("QUORVANE_CONTACTS_ROOT");
  ::unsetenv("QUORVANE_MEETING_ROOT");
}

TEST(UtcStamp, CivilDates) {
  using storage::meetings::iso8601_from_unix;
  EXPECT_EQ(iso8601_from_unix(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are held at zero.
  EXPECT_EQ(iso8601_from_unix(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso8601_from_unix(951782400), "2000-02-29T00:00:00Z");     // a century leap year
  // 86399 seconds after the case above, the last second of the same day.
  EXPECT_EQ(iso8601_from_unix(951868799), "2000-02-29T23:59:59Z");
  EXPECT_EQ(iso8601_from_unix(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(iso8601_from_unix(4107542400), "2100-03-01T00:00:00Z");    // 2100 is no leap year
  // The last second whose year has four digits, and so the last that fits the 20-character form.
  EXPECT_EQ(iso8601_from_unix(253402300799), "9999-12-31T23:59:59Z");
  const std::string now = util::now_utc_datetime_text();
  // The clock's value cannot be foretold, so only the shape is checked: 10 characters of date, T,
  // 8 of time and Z.
  ASSERT_EQ(now.size(), 20u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now.back(), 'Z');
}

}  // namespace

namespace {

namespace c = commands::contacts;

// Builds meeting folders under a root that carries the process id, so test processes running side
// by side do not delete each other's files.
class LabelFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::path(::testing::TempDir()) / ("label-filter-" + std::to_string(::getpid()));
    std::filesystem::remove_all(root);
  }
  void TearDown() override { std::filesystem::remove_all(root); }
  // hash_line must bring its own line end, because the closing fence follows it directly; an empty
  // one gives front matter without a hash.
  void meeting(const std::string& id, const std::string& hash_line, bool audio = true) {
    std::filesystem::create_directories(root / id);
    std::ofstream(root / id / "meta.md") << "---\nmeeting_id: " << id << "\n" << hash_line << "---\n";
    if (audio) std::ofstream(root / id / "audio.mp3") << "ID3";
  }
  // Returns the ids the filter accepts. The filter is passed by reference and remembers hashes
  // between calls, so the first of several equal recordings is the one kept.
  std::vector<std::string> keep(c::LabelMeetingFilter& f, std::vector<std::string> ids) {
    std::erase_if(ids, [&](const std::string& id) { return !c::keep_enrollable_label_meeting(f, id); });
    return ids;
  }
  std::filesystem::path root;
};

TEST_F(LabelFilter, DropsMissingSilentAndDuplicateRecordings) {
  meeting("a", "audio_hash: \"h1\"\n");
  meeting("b", "audio_hash: h1\n");
  meeting("c", "audio_hash: \"h1\"\n");
  meeting("d", "", true);
  meeting("e", "", true);
  meeting("silent", "audio_hash: h2\n", false);
  logging::CaptureSink logs;
  c::LabelMeetingFilter ann{root, "Ann", {}};
  // a brings in h1, so b and c fall out as duplicates, quoted or not. d and e have no hash, and
  // two missing hashes do not count as equal, so both stay.
  EXPECT_EQ(keep(ann, {"a", "b", "c", "d", "e", "gone", "silent", "../a"}), (std::vector<std::string>{"a", "d", "e"}));
  std::size_t duplicates = 0;
  for (const auto& e : logs.events()) duplicates += e.message.find("duplicate recording") != std::string::npos;
  EXPECT_EQ(duplicates, 2u);
  EXPECT_TRUE(logs.contains("get_pending_labels: meeting dir missing \u2014 dropping"));
  EXPECT_TRUE(logs.contains("get_pending_labels: no audio file in meeting dir \u2014 dropping"));
  c::LabelMeetingFilter bob{root, "Bob", {}};  // the seen hashes are one contact's own
  EXPECT_EQ(keep(bob, {"b"}), (std::vector<std::string>{"b"}));
  EXPECT_EQ(c::read_audio_hash(root / "a"), "h1");
  EXPECT_EQ(c::read_audio_hash(root / "d"), std::nullopt);
}

// A meeting qualifies when its front matter is complete, its status is a settled one such as
// failed or processed, and the cluster is not yet among its members.
TEST_F(LabelFilter, BackfillCandidates) {
  auto write = [&](const std::string& dir, const std::string& id, const std::string& status, const std::string& clusters,
                   bool closed = true) {
    std::filesystem::create_directories(root / dir);
    std::ofstream(root / dir / "meta.md") << "---\nmeeting_id: " << id << "\ntitle: T\ndate: 2026-01-01\nstart_time: x\n"
                                          << "duration_seconds: 1\nduration_human: 1s\nspeakers: []\nsource: s\n"
                                          << "clusters: " << clusters << "\nstatus: " << status << "\n" << (closed ? "---\n" : "");
  };
  const std::string member = "[{id: cl_1, name: One, color: red}]";
  write("f1", "other-id", "failed", "[]");
  write("f2", "f2", "complete", member);
  write("f3", "f3", "summarizing", "[]");
  write("f4", "f4", "pending_pipeline", "[]");
  write("f5", "f5", "waiting_model", "[]");
  write("f6", "f6", "processed", "[]", false);
  write("f7", "f7", "processed", "[{id: CL_1, name: One, color: red}]");
  // The folder is f1 but the id comes back as other-id: it is read from meta.md, not taken from
  // the folder's name.
  EXPECT_EQ(commands::cluster_ops::backfill_candidate("cl_1", root / "f1"), std::pair(root / "f1", std::string("other-id")));
  // In turn: already a member, three statuses of unfinished work, front matter without its closing
  // fence, and no folder.
  for (const char* d : {"f2", "f3", "f4", "f5", "f6", "missing"})
    EXPECT_EQ(commands::cluster_ops::backfill_candidate("cl_1", root / d), std::nullopt) << d;
  // CL_1 is not cl_1: ids compare with case, so this meeting still lacks the cluster.
  EXPECT_TRUE(commands::cluster_ops::backfill_candidate("cl_1", root / "f7").has_value());
}

}  // namespace
