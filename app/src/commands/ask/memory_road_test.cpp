// A meeting as the pipeline leaves it (a "# Transcript" heading, bold speaker names, speaker-id
// markers, a summary with its footer) encoded into a fresh memory through the app's commands,
// with the engine stand-in answering the model's tasks: the memory passes its own lint, search
// and recall show spoken words only, one person keeps one page, the meeting page carries the
// meeting's summary, and a rebuild tags the sentences as the encoding did.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "json/writer.h"
#include "memory/encode.h"
#include "memory/hippocampus.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"
#include "storage/user_config.h"

namespace memory_road {
namespace {

namespace h = memory::hippocampus;
using ::memory::testing::EnvVar;
using ::memory::testing::read_file;
using ::memory::testing::sqlite3_cli;
using ::memory::testing::write_file;
namespace fsys = std::filesystem;

struct Speaker {
  std::string id, name;
};

std::string meta_md(const std::string& id, const std::string& date, const std::vector<Speaker>& speakers) {
  std::string list = speakers.empty() ? " []\n" : "\n";
  for (const auto& s : speakers) list += fmt::format("  - id: {}\n    display_name: \"{}\"\n", s.id, s.name);
  return fmt::format(
      "---\nmeeting_id: {}\ntitle: Planning {}\ndate: '{}'\nduration_seconds: 95\nspeakers:{}clusters:\n  - id: c1\n"
      "    name: Office move\n    color: \"#4A90D9\"\nstatus: complete\n---\n\n# Notes\n",
      id, id, date, list);
}

const std::string kSummary =
    "# Summary\n\n"
    "- The Berlin office budget is forty thousand euros and we sign the lease in June.\n"
    "- Facilities will move the servers before the lease starts next summer.\n\n"
    "_LLM-summarized (Quorvane-prompt v3 + dedicated speaker-inference)_\n";

class MemoryRoad : public commands::testing::Library {
 protected:
  fsys::path mem_root, db_path;
  std::optional<EnvVar> env_root, env_cli, env_gate;
  std::optional<::memory::testing::StandinEngine> engine;

  void SetUp() override {
    Library::SetUp();
    mem_root = base / "memory";
    db_path = home / "Library/Application Support/Quorvane/brain.db";
    env_root.emplace("QUORVANE_MEMORY_ROOT", mem_root.string());
    env_cli.emplace("QUORVANE_MORDANE_CLI", MORDANE_STANDIN);
    env_gate.emplace("QUORVANE_GATE_OVERRIDE", "unsupported_mac_os");
    the_app().handle().manage(std::make_shared<h::HippocampusHandle>());
    ASSERT_TRUE(h::HippocampusFs{}.init());
    engine.emplace(LUMARIS_STANDIN);
    ASSERT_TRUE(engine->child);
    ASSERT_TRUE(engine->configure());
  }
  void TearDown() override {
    pool.shutdown();  // the dossier projections end while the engine still answers
    engine.reset();
    Library::TearDown();
    env_gate.reset();
    env_cli.reset();
    env_root.reset();
  }

  void meeting(const std::string& id, const std::vector<Speaker>& speakers, const std::string& transcript,
               const std::string& summary = kSummary, const std::string& date = "2024-05-01") {
    write_file(root / id / "meta.md", meta_md(id, date, speakers));
    write_file(root / id / "transcript.md", transcript);
    if (!summary.empty()) write_file(root / id / "summary.md", summary);
  }
  std::pair<json::Value, bool> invoke(const std::string& name, const std::string& payload = "{}") {
    auto r = call(name, payload);
    auto v = json::parse(r.json);
    EXPECT_TRUE(v) << r.json;
    return {v ? *v : json::Value(), r.ok};
  }
  void encode(const std::string& id) {
    auto [r, ok] = invoke("force_reencode_meeting", fmt::format(R"({{"meetingId":"{}"}})", id));
    ASSERT_TRUE(ok) << json::write(r);
  }
  // memory_lint's issues, as "<path>: <message>" lines.
  std::string lint() {
    auto [issues, ok] = invoke("memory_lint");
    EXPECT_TRUE(ok) << json::write(issues);
    std::string out;
    if (issues.is_array())
      for (const auto& i : issues.as_array())
        out += i.find("path")->as_string() + ": " + i.find("message")->as_string() + "\n";
    return out;
  }
  bool page(const std::string& rel) { return fsys::exists(mem_root / rel); }
  // Each hit's excerpt and speaker hold words only: no heading, no marker, no emphasis.
  static void expect_spoken(const json::Value& hit, const std::string& what) {
    const std::string excerpt = hit.find("excerpt")->as_string();
    EXPECT_FALSE(excerpt.empty()) << what;
    for (const char* markup : {"<!--", "sid:", "# ", "Transcript", "**"})
      EXPECT_EQ(excerpt.find(markup), std::string::npos) << what << ": " << excerpt;
    if (const json::Value* sp = hit.find("speaker"); sp && sp->is_string()) {
      EXPECT_EQ(sp->as_string().find('*'), std::string::npos) << what << ": " << sp->as_string();
    }
  }
};

const std::string kTranscript =
    "# Transcript\n\n"
    "[00:00:05] **Ana Lima**: The Berlin office budget is forty thousand euros and we sign the lease in June. "
    "<!--sid:spk_0-->\n"
    "[00:00:40] **Bo**: Facilities will move the servers before the lease starts next summer. <!--sid:spk_1-->\n"
    "[00:01:10] **Ana Lima**: Ana will send the vendor list to Bo by Friday so we can compare the offers.<!--sid:spk_0-->\n";

TEST_F(MemoryRoad, FreshlyEncodedMemoryReadsRightThroughTheCommands) {
  meeting("m1", {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Bo"}}, kTranscript);
  encode("m1");

  // The store passes its own lint, and the lint then writes the index.
  EXPECT_EQ(lint(), "");
  const std::string index = read_file(mem_root / "index.md");
  EXPECT_NE(index.find("*Last rebuilt: "), std::string::npos) << index;
  EXPECT_NE(index.find("- [Ana Lima](person/ana-lima.md) — 2024-05-01"), std::string::npos) << index;
  EXPECT_NE(index.find("(meeting/2024-05-01-planning-m1.md)"), std::string::npos) << index;

  // "Ana" after "Ana Lima" in the same meeting is Ana Lima: no second page.
  EXPECT_TRUE(page("person/ana-lima.md"));
  EXPECT_FALSE(page("person/ana.md"));

  // Each person's page holds the gist of their own turns and their to-dos, read from the
  // transcript's "[hh:mm:ss] **Name**:" lines.
  const std::string ana = read_file(mem_root / "person/ana-lima.md");
  EXPECT_NE(ana.find("The Berlin office budget is forty thousand euros"), std::string::npos) << ana;
  EXPECT_NE(ana.find("- [ ] Ana will send the vendor list to Bo by Friday"), std::string::npos) << ana;
  EXPECT_EQ(ana.find("said nothing on record"), std::string::npos) << ana;
  EXPECT_EQ(ana.find("Facilities will move the servers"), std::string::npos) << ana;
  const std::string bo = read_file(mem_root / "person/bo.md");
  EXPECT_NE(bo.find("Facilities will move the servers"), std::string::npos) << bo;
  EXPECT_EQ(bo.find("said nothing on record"), std::string::npos) << bo;

  // The meeting page carries the meeting's own summary.
  const std::string mpage = read_file(mem_root / "meeting/2024-05-01-planning-m1.md");
  EXPECT_NE(mpage.find("summary_excerpt: \"The Berlin office budget is forty thousand euros and we sign the lease in "
                       "June.\"\n"),
            std::string::npos)
      << mpage;
  EXPECT_NE(mpage.find("## Summary\n- The Berlin office budget is forty thousand euros and we sign the lease in June.\n"
                       "- Facilities will move the servers before the lease starts next summer.\n\n## Key decisions"),
            std::string::npos)
      << mpage;
  EXPECT_EQ(mpage.find("LLM-summarized"), std::string::npos) << mpage;

  // Search and recall hold spoken words; a query that only a marker or the heading would match
  // finds nothing.
  auto [hits, hits_ok] = invoke("query_memory", R"({"q":"vendor list Friday","scope":"All"})");
  ASSERT_TRUE(hits_ok) << json::write(hits);
  ASSERT_FALSE(hits.as_array().empty());
  bool ana_spoke = false;
  for (const auto& hit : hits.as_array()) {
    expect_spoken(hit, "query_memory");
    if (const json::Value* sp = hit.find("speaker"); sp && sp->is_string()) ana_spoke |= sp->as_string() == "Ana Lima";
  }
  EXPECT_TRUE(ana_spoke) << json::write(hits);
  for (const char* q : {"sid spk_0", "Transcript"}) {
    auto [none, none_ok] = invoke("query_memory", fmt::format(R"({{"q":"{}","scope":"All"}})", q));
    ASSERT_TRUE(none_ok) << json::write(none);
    EXPECT_EQ(json::write(none), "[]") << q;
  }
  auto [recall, recall_ok] = invoke("recall_memory", R"({"query":"vendor list Friday","anchorDate":"2024-05-02"})");
  ASSERT_TRUE(recall_ok) << json::write(recall);
  ASSERT_FALSE(recall.find("fragments")->as_array().empty()) << json::write(recall);
  for (const auto& f : recall.find("fragments")->as_array()) {
    json::Value as_hit = json::Value::object();
    as_hit.set("excerpt", f.as_string());
    expect_spoken(as_hit, "recall fragment");
  }

  // A rebuild tags every sentence with the same entities as the encoding did.
  const std::string refs_sql = "SELECT id || ' ' || entity_refs FROM sentence_index ORDER BY id";
  const std::string encoded_refs = sqlite3_cli(db_path, refs_sql);
  EXPECT_NE(encoded_refs.find("\"Bo\""), std::string::npos) << encoded_refs;
  auto [report, report_ok] = invoke("rebuild_brain_db");
  ASSERT_TRUE(report_ok) << json::write(report);
  EXPECT_EQ(sqlite3_cli(db_path, refs_sql), encoded_refs);
  auto [after, after_ok] = invoke("query_memory", R"({"q":"vendor list Friday","scope":"All"})");
  ASSERT_TRUE(after_ok) << json::write(after);
  for (const auto& hit : after.as_array()) expect_spoken(hit, "query_memory after rebuild");
  EXPECT_EQ(lint(), "");
}

TEST_F(MemoryRoad, OnePersonOnePageAndTheLintHoldsForEveryKindOfMeeting) {
  meeting("m1", {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Bo"}}, kTranscript);
  encode("m1");
  // The user's own edit of a page survives the next encoding that touches the page.
  auto [edited, edit_ok] = invoke("user_edit_engram", R"({"path":"person/bo.md","field":"aliases","value":"Bobby"})");
  ASSERT_TRUE(edit_ok) << json::write(edited);

  // A named speaker with no turn in the transcript attended and said nothing on record.
  meeting("m0", {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_02", "Cy Holt"}},
          "[00:00:05] **Ana Lima**: the lease starts in june\n", "", "2024-04-30");
  encode("m0");
  EXPECT_NE(read_file(mem_root / "person/cy-holt.md").find("Attended; said nothing on record."), std::string::npos);

  // Only "Ana", a meeting later: the one Ana holding a page.
  meeting("m2", {{"SPEAKER_01", "Bo"}}, "[00:00:03] **Bo**: Ana will call the landlord tomorrow about the keys.\n", "",
          "2024-05-02");
  encode("m2");
  EXPECT_FALSE(page("person/ana.md"));
  const std::string bo = read_file(mem_root / "person/bo.md");
  EXPECT_NE(bo.find("aliases: Bobby\n"), std::string::npos) << bo;
  EXPECT_NE(bo.find("human_locked_fields:\n  aliases: "), std::string::npos) << bo;
  EXPECT_NE(bo.find("- m2\n"), std::string::npos) << bo;

  // Two people called Ana: "Ana" alone stays a page of its own.
  meeting("m3", {{"SPEAKER_01", "Bo"}},
          "[00:00:02] **Bo**: Ana Souza joins the team next week. Ana will bring the signed contracts.\n", "",
          "2024-05-03");
  encode("m3");
  EXPECT_TRUE(page("person/ana-souza.md"));
  EXPECT_TRUE(page("person/ana.md"));

  // Accented names: "Zoë" is Zoë Park.
  meeting("m4", {{"SPEAKER_00", "Zoë Park"}}, "[00:00:02] **Zoë Park**: Zoë will draft the floor plan for Berlin.\n",
          "", "2024-05-04");
  encode("m4");
  EXPECT_TRUE(page("person/zo-park.md"));
  EXPECT_FALSE(page("person/zo.md"));

  // No speaker names at all: generic labels and plain lines make no person page.
  meeting("m5", {{"SPEAKER_00", "Speaker 1"}},
          "# Transcript\n\n[00:00:01] **Speaker 1**: the boxes go to the third floor on monday\n"
          "the movers arrive at nine\n",
          "", "2024-05-05");
  encode("m5");
  EXPECT_FALSE(page("person/speaker-1.md"));

  // A finished meeting in which nobody spoke is a page saying so, nothing more, and the store
  // stays clean.
  meeting("m6", {}, "# Transcript\n\n", "", "2024-05-06");
  auto [empty, empty_ok] = invoke("force_reencode_meeting", R"({"meetingId":"m6"})");
  EXPECT_TRUE(empty_ok) << json::write(empty);
  EXPECT_NE(read_file(mem_root / "meeting/2024-05-06-planning-m6.md").find("No speech was heard in this meeting."),
            std::string::npos);

  EXPECT_EQ(lint(), "");
}

// Encoding a meeting again, as a rename or a confirmation does, replaces the sections that
// meeting wrote: the same meeting leaves every person page as it was, a changed one changes its
// own section and no other meeting's.
TEST_F(MemoryRoad, EncodingAgainReplacesTheMeetingsOwnSections) {
  meeting("m1", {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Bo"}}, kTranscript);
  encode("m1");
  meeting("m2", {{"SPEAKER_00", "Ana Lima"}},
          "[00:00:04] **Ana Lima**: The movers come on Tuesday and the keys stay with the porter.\n", "", "2024-05-02");
  encode("m2");
  const std::string ana = read_file(mem_root / "person/ana-lima.md");
  const std::string bo = read_file(mem_root / "person/bo.md");
  const auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(ana, "<!-- meeting: m1 -->"), 1u) << ana;
  EXPECT_EQ(count(ana, "<!-- meeting: m2 -->"), 1u) << ana;

  encode("m1");
  encode("m1");
  EXPECT_EQ(read_file(mem_root / "person/ana-lima.md"), ana);
  EXPECT_EQ(read_file(mem_root / "person/bo.md"), bo);

  meeting("m1", {{"SPEAKER_00", "Ana Lima"}, {"SPEAKER_01", "Bo"}},
          "[00:00:05] **Ana Lima**: The Munich office opens in autumn with twelve desks.\n"
          "[00:00:40] **Bo**: Facilities will move the servers before the lease starts next summer.\n");
  encode("m1");
  const std::string changed = read_file(mem_root / "person/ana-lima.md");
  EXPECT_EQ(count(changed, "<!-- meeting: m1 -->"), 1u) << changed;
  EXPECT_EQ(count(changed, "Munich office opens in autumn"), 1u) << changed;
  EXPECT_EQ(changed.find("Berlin office budget"), std::string::npos) << changed;
  EXPECT_EQ(count(changed, "<!-- meeting: m2 -->"), 1u) << changed;
  EXPECT_EQ(count(changed, "The movers come on Tuesday"), 1u) << changed;
  EXPECT_EQ(lint(), "");
}

}  // namespace
}  // namespace memory_road
