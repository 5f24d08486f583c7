/*
 * Exercises the readers with small JSON literals, a table of heading lines and one meeting folder
 * written to a temporary directory. Most inputs mix good entries with broken ones, so the counts
 * and positions checked show both what is dropped and that the survivors keep their order. The
 * last test also captures the log.
 */
#include "memory/readers.h"

#include <gtest/gtest.h>

#include "json/reader.h"
#include "log/log.h"
#include "testing/memory/test_support.h"

namespace {

using memory::readers::is_dated_entry_heading;
using memory::types::ClusterMeta;

// Dereferences without a check, so pass only valid JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(Readers, ClusterReferences) {
  // Of the seven entries, the bare text, "c2" and "c3" survive. The numeric name of "c3" counts as
  // absent, so its id stands in.
  auto refs = memory::readers::read_cluster_refs(parse(
      R"(["c-123",{"name":"only a name"},{"id":5,"name":"x"},{"id":"c2","name":"Budget","color":"#f00"},{"id":"c3","name":7},"",{"id":""}])"));
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_EQ(refs[0].id, "c-123");
  EXPECT_EQ(refs[0].name, "c-123");
  EXPECT_EQ(refs[0].color, "#888888");
  EXPECT_EQ(refs[1].name, "Budget");
  EXPECT_EQ(refs[1].color, "#f00");
  EXPECT_EQ(refs[2].name, "c3");
  EXPECT_TRUE(memory::readers::read_cluster_refs(parse("{}")).empty());
}

TEST(Readers, RecallThemesAndCitations) {
  auto themes = memory::readers::read_recall_themes(parse(R"([
    {"headline":"Budget","body":"b","citations":[{"excerpt":"no id"},
      {"meeting_id":"m1","ts_start":3,"ts_end":4.5,"excerpt":"e","side":"mine"},{"meeting_id":"m2","ts_start":"x"}]},
    {"headline":"No body"},
    {"headline":"H","body":"B","citations":"none"}])"));
  ASSERT_EQ(themes.size(), 2u);
  ASSERT_EQ(themes[0].citations.size(), 2u);
  // The input says "mine", yet the citation reads "theirs".
  EXPECT_EQ(themes[0].citations[0], (memory::types::RecallCitation{"m1", 3.0, 4.5, "e", "theirs"}));
  // A time given as text is dropped, but its citation stays.
  EXPECT_FALSE(themes[0].citations[1].ts_start);
  EXPECT_EQ(themes[0].citations[1].excerpt, "");
  EXPECT_TRUE(themes[1].citations.empty());
}

TEST(Readers, DatedEntryHeadings) {
  const std::vector<std::string> lines = {
      "#### 2025-03-04 — Title", "## 2025-03-04 — Title", "### 2025-03-04 — Title", "## Weekly sync",
      "<!-- meeting: m1 -->",    "## Planning",           "plain text",             "<!-- meeting: m2 -->",
      "##2025-03-04 — x",        "## 2025-3-04 — x"};
  // "## Weekly sync" counts only through the marker on the next line, while "## Planning" is
  // followed by plain text. "####", a missing space and the one-digit month all fail.
  const bool want[] = {false, true, true, true, false, false, false, false, false, false};
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(is_dated_entry_heading(lines, i), want[i]) << lines[i];
  EXPECT_FALSE(is_dated_entry_heading(lines, 99));
  EXPECT_TRUE(memory::readers::is_markdown_file("person/ana.md"));
  EXPECT_FALSE(memory::readers::is_markdown_file("person/ana.MD"));
  EXPECT_FALSE(memory::readers::is_markdown_file("person/md"));
  EXPECT_FALSE(memory::readers::is_markdown_file("person/ana.md.bak"));
}

TEST(Readers, ContactConfidenceMeetingKey) {
  memory::testing::TempDir root;
  memory::testing::write_file(root.path / "m1" / "meta.md",
                              "---\nmeeting_id: m1\ntitle: Sync\ndate: '2025-03-04'\nstart_time: '09:30'\n"
                              "duration_seconds: 60\nduration_human: 1m\nspeakers: []\nclusters: []\nstatus: processed\n"
                              "source: tovrin_k7\n---\n");
  auto key = memory::readers::contact_confidence_meeting_key(root.path, "m1");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->first, "2025-03-04T09:30");
  EXPECT_EQ(key->second.title, "Sync");
  // The skip messages are logged at debug level, so the filter is opened before the failing calls.
  logging::set_filter("quorvane=debug");
  logging::CaptureSink sink;
  EXPECT_FALSE(memory::readers::contact_confidence_meeting_key(root.path, "missing"));
  // The folder m1 exists, but an id with a path step in it is refused before any read.
  EXPECT_FALSE(memory::readers::contact_confidence_meeting_key(root.path, "../m1"));
  // Both failures log the same message, so this holds if either of them was logged.
  EXPECT_TRUE(sink.contains("resolve_contact_confidence: meta read failed — skipping"));
  // Puts the default filter back so that later tests do not run with debug logging.
  logging::set_filter(logging::default_filter);
}

}  // namespace
