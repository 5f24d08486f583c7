// Recall on real files: the pivot, the ranking and the working memory over a memory root, the
// synthesis reply readers and the grounding guard, and the whole pipeline over a small corpus
// indexed into a real brain.db with its summary tree.
#include "memory/recall.h"
#include "memory/recall_internal.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <unordered_map>
#include <thread>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/raptor_clients.h"
#include "memory/readers.h"
#include "memory/recall_pages.h"
#include "testing/memory/raptor_test_support.h"
#include "testing/memory/recall_test_corpus.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace rc = memory::recall;
namespace r = memory::raptor;
namespace h = memory::hippocampus;
using memory::testing::CountingEmbedder;
using memory::testing::EnvVar;
using memory::testing::ScriptedSummariser;
using memory::testing::TempDir;
using memory::testing::write_file;

sqlite::Db fresh_db(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  auto d = memory::storage::open_brain_db(p);
  EXPECT_TRUE(d && h::enable_wal(*d) && h::apply_schema(*d));
  return std::move(*d);
}

void add_entity(sqlite::Db& db, const std::string& name, const std::string& aliases, const std::string& path) {
  ASSERT_TRUE(db.execute("INSERT INTO entity_index VALUES (?1, ?2, ?3, '2024-05-01')", name, aliases, path));
}

rc::QueryHit hit(std::string meeting, std::string excerpt, std::optional<std::pair<double, double>> ts = std::pair{12.0, 47.0}) {
  rc::QueryHit x;
  x.path = "meeting/" + meeting + ".md";
  x.meeting_id = std::move(meeting);
  x.excerpt = std::move(excerpt);
  x.ts_range = ts;
  return x;
}

TEST(RecallPivot, DayNumbersAndEditDistance) {
  EXPECT_EQ(rc::parse_ymd("1970-01-01"), 1);
  EXPECT_EQ(*rc::parse_ymd("2024-03-01") - *rc::parse_ymd("2024-02-01"), 28);  // approximate: no leap day
  EXPECT_TRUE(rc::parse_ymd("2024-02-30"));  // not validated
  EXPECT_TRUE(rc::parse_ymd("+2024-+1-05"));
  for (const char* bad : {"2024-2", "2024-02-01-01", "", "2024--01", "x-1-1", "2024-01-01 ", "99999999999999999999-1-1"})
    EXPECT_FALSE(rc::parse_ymd(bad)) << bad;

  EXPECT_EQ(rc::unicode_edit_distance("johm", "john", 1), 1u);
  EXPECT_EQ(rc::unicode_edit_distance("jonh", "john", 1), 2u);  // a swap costs 2, capped at limit + 1
  EXPECT_EQ(rc::unicode_edit_distance("kitten", "sitting", 5), 3u);
  EXPECT_EQ(rc::unicode_edit_distance("", "abc", 1), 2u);
  EXPECT_EQ(rc::unicode_edit_distance("münchen", "munchen", 1), 1u);  // characters, not bytes
  EXPECT_EQ(rc::unicode_edit_distance("abcdefgh", "ab", 2), 3u);
}

TEST(RecallPivot, ExactFuzzyDateAndConcept) {
  TempDir tmp;
  auto db = fresh_db(tmp.path / "brain.db");
  add_entity(db, "Ana", R"(["Ana Lima"])", "person/ana.md");
  add_entity(db, "John Smith", R"(["John"])", "person/john-smith.md");
  add_entity(db, "Al", "not json", "person/al.md");
  add_entity(db, "North Wind", "[]", "topic/north-wind.md");
  add_entity(db, "Bluebay", "[]", "topic/bluebay.md");
  struct Case {
    std::string q;
    rc::PivotKind kind;
    float confidence;
    std::optional<std::string> name;
  } cases[] = {
      {"Ana joined?", rc::PivotKind::Name, 1.0f, "Ana"},
      {"Ana last week", rc::PivotKind::Name, 0.9f, "Ana"},
      {"banana split", rc::PivotKind::Concept, 0.5f, std::nullopt},
      {"ana's plan", rc::PivotKind::Name, 1.0f, "Ana"},
      {"what did Johm say", rc::PivotKind::Name, 1.0f, "John Smith"},
      {"what did Jonh say", rc::PivotKind::Concept, 0.5f, std::nullopt},
      {"what happened yesterday", rc::PivotKind::Date, 0.7f, std::nullopt},
      {"quarterly goals", rc::PivotKind::Concept, 0.5f, std::nullopt},
      {"may budget", rc::PivotKind::Concept, 0.5f, std::nullopt},
      {"上周的会议", rc::PivotKind::Date, 0.7f, std::nullopt},
      {"", rc::PivotKind::Concept, 0.5f, std::nullopt},
      // a subject the question writes whole where its page writes it split, and the other way round
      {"What did we say about Northwind?", rc::PivotKind::Name, 1.0f, "North Wind"},
      {"the north-wind deal", rc::PivotKind::Name, 1.0f, "North Wind"},
      {"what about Blue Bay", rc::PivotKind::Name, 1.0f, "Bluebay"},
      {"blue bayou", rc::PivotKind::Concept, 0.5f, std::nullopt},
  };
  for (const auto& c : cases) {
    auto p = rc::resolve_pivot(c.q, db);
    EXPECT_EQ(p.kind, c.kind) << c.q;
    EXPECT_FLOAT_EQ(p.confidence, c.confidence) << c.q;
    EXPECT_EQ(p.name, c.name) << c.q;
  }
  EXPECT_EQ(rc::resolve_pivot("Ana", db).engram_path, "person/ana.md");
  // Without entity_index the date words still decide.
  ASSERT_TRUE(db.exec("DROP TABLE entity_index;"));
  EXPECT_EQ(rc::resolve_pivot("Ana today", db).kind, rc::PivotKind::Date);
}

struct Root {
  TempDir tmp;
  std::filesystem::path root = tmp.path / "memory";
  sqlite::Db db = fresh_db(tmp.path / "brain.db");

  void meeting_page(const std::string& id, const std::string& date, bool confirmed) {
    write_file(root / "meeting" / (date + "-" + id + ".md"),
               fmt::format("---\nmeeting_id: {}\ndate: '{}'\nconfirmed_fields: {}\n---\nbody\n", id, date,
                           confirmed ? "{role: {value: lead}}" : "{}"));
  }
  void sentence(const std::string& meeting, int n, const std::string& text) {
    ASSERT_TRUE(db.execute("INSERT INTO sentence_index VALUES (?1, ?2, 0, 1, NULL, ?3, X'', '[]')",
                           fmt::format("{}_chunk_{:04}", meeting, n), meeting, text));
    ASSERT_TRUE(db.execute("INSERT INTO meeting_fts (rowid, meeting_id, text) VALUES (last_insert_rowid(), ?1, ?2)",
                           meeting, text));
  }
};

TEST(RecallRanking, ScoresRecencyMentionsKeywordsAndConfirmation) {
  Root f;
  // m1: anchor day, mentions Ana, 2 of the 4 keyword hits the best meeting has, confirmed.
  f.meeting_page("m1", "2024-05-01", true);
  f.meeting_page("m2", "2024-04-01", true);
  f.sentence("m1", 0, "Ana talks rockets");
  f.sentence("m1", 1, "more rockets");
  for (int i = 0; i < 4; ++i) f.sentence("m3", i, "rockets again");
  f.sentence("m2", 0, "Ana talks rockets");
  f.sentence("m2", 1, "more rockets");
  rc::Pivot ana{"Ana", "person/ana.md", 1.0f, rc::PivotKind::Name};
  // Scores: m1 0.3 + 0.5 + 0.1 + 0.12 = 1.02; m2 (30 days earlier) 0.3/e + 0.72 ≈ 0.830;
  // m3 (no page) 0.3 * 0.3 + 0.15 + 0.2 = 0.44; m4 (nothing) 0.09 + 0.15.
  auto ranked = rc::manifest_ranking({"m4", "m3", "m2", "m1"}, ana, "rockets", f.db, f.root, "2024-05-01");
  EXPECT_EQ(ranked, (std::vector<std::string>{"m1", "m2", "m3", "m4"}));
  // A concept_pivot pivot leans on keywords: m3 holds the most.
  rc::Pivot concept_pivot{std::nullopt, std::nullopt, 0.5f, rc::PivotKind::Concept};
  ranked = rc::manifest_ranking({"m4", "m1", "m3"}, concept_pivot, "rockets", f.db, f.root, "2024-05-01");
  EXPECT_EQ(ranked.front(), "m3");
  std::vector<std::string> many;
  for (int i = 0; i < 9; ++i) many.push_back(fmt::format("x{}", i));
  EXPECT_EQ(rc::manifest_ranking(many, concept_pivot, "q", f.db, f.root, "bad").size(), 5u);
  EXPECT_TRUE(rc::manifest_ranking({}, concept_pivot, "q", f.db, f.root, "2024-05-01").empty());
}

TEST(RecallRanking, CoarseFilterSourcesAndFallbacks) {
  Root f;
  write_file(f.root / "person/ana.md", "---\nname: Ana\nsource_meetings: [m9, m1, 7]\n---\n");
  f.sentence("m1", 0, "Ana said hello");
  f.sentence("m2", 0, "rockets");
  ASSERT_TRUE(f.db.execute("INSERT INTO sentence_index VALUES ('m5_chunk_0000', 'm5', 0, 1, NULL, 'x', X'', '[\"ana\"]')"));
  rc::Pivot ana{"Ana", "person/ana.md", 1.0f, rc::PivotKind::Name};
  EXPECT_EQ(rc::coarse_filter(ana, "q", f.db, f.root), (std::vector<std::string>{"m9", "m1", "m5"}));
  // A page path from brain.db that leaves the store is not read.
  write_file(f.tmp.path / "secret.md", "---\nsource_meetings: [leak]\n---\n");
  rc::Pivot evil{"Nobody", "person/../../secret.md", 1.0f, rc::PivotKind::Name};
  EXPECT_TRUE(rc::coarse_filter(evil, "rockets", f.db, f.root) == (std::vector<std::string>{"m2", "m1", "m5"}));
  // No mention anywhere: keyword hits, then every indexed meeting.
  rc::Pivot concept_pivot{std::nullopt, std::nullopt, 0.5f, rc::PivotKind::Concept};
  EXPECT_EQ(rc::coarse_filter(concept_pivot, "rockets", f.db, f.root), (std::vector<std::string>{"m2", "m1", "m5"}));
  for (int i = 0; i < 60; ++i) f.sentence(fmt::format("z{:02}", i), 0, "filler");
  EXPECT_EQ(rc::coarse_filter(concept_pivot, "nothing", f.db, f.root).size(), 50u);
  // What someone says never holds their name: a meeting in which they speak is theirs too.
  ASSERT_TRUE(f.db.execute("INSERT INTO sentence_index VALUES ('m7_chunk_0000', 'm7', 0, 1, 'ANA', 'hello all', X'', '[]')"));
  EXPECT_EQ(rc::coarse_filter(ana, "q", f.db, f.root), (std::vector<std::string>{"m9", "m1", "m5", "m7"}));
  // The sentences keep the canonical names they name ("Ana" said for Ana Lima), not the page's
  // slug: a name of two words is found by them too.
  ASSERT_TRUE(f.db.execute(
      "INSERT INTO sentence_index VALUES ('m8_chunk_0000', 'm8', 0, 1, NULL, 'ana agreed', X'', '[\"Ana Lima\"]')"));
  rc::Pivot ana_lima{"Ana Lima", "person/ana-lima.md", 1.0f, rc::PivotKind::Name};
  EXPECT_EQ(rc::coarse_filter(ana_lima, "q", f.db, f.root), (std::vector<std::string>{"m1", "m8"}));
  // A subject's page writes it split, the meetings whole: they are found and ranked as naming it.
  f.sentence("w1", 0, "We signed with Northwind today");
  f.sentence("w2", 0, "the wind from the north");
  rc::Pivot north_wind{"North Wind", "topic/north-wind.md", 1.0f, rc::PivotKind::Name};
  EXPECT_EQ(rc::coarse_filter(north_wind, "q", f.db, f.root), (std::vector<std::string>{"w2", "w1"}));
  EXPECT_EQ(rc::manifest_ranking({"w2", "w1"}, north_wind, "q", f.db, f.root, "2024-05-01").front(), "w1");
  // A name's "%" and "_" are its letters: "5%" is said in p1 only, never in p2's "50", and
  // "a_b" names no "axb".
  f.meeting_page("p1", "2024-04-01", false);
  f.meeting_page("p2", "2024-05-01", false);
  struct Escaped {
    const char* name;
    const char* in_p1;
    const char* in_p2;
  };
  for (const Escaped& e : {Escaped{"5%", "we grew 5% today", "we grew 50 units"},
                           Escaped{"a_b", "the a_b team", "the axb team"}}) {
    ASSERT_TRUE(f.db.exec("DELETE FROM sentence_index WHERE meeting_id IN ('p1', 'p2');"));
    f.sentence("p1", 0, e.in_p1);
    f.sentence("p2", 0, e.in_p2);
    rc::Pivot named{e.name, std::nullopt, 1.0f, rc::PivotKind::Name};
    EXPECT_EQ(rc::manifest_ranking({"p2", "p1"}, named, "q", f.db, f.root, "2024-05-01"),
              (std::vector<std::string>{"p1", "p2"})) << e.name;
  }
  EXPECT_TRUE(rc::names_variant("We signed with Northwind today", "North Wind"));
  EXPECT_TRUE(rc::names_variant("the north wind contract", "Northwind"));
  EXPECT_FALSE(rc::names_variant("the wind from the north", "North Wind"));
}

TEST(RecallSynthesis, ReplyExtraction) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Sure!\n```json\n{\"themes\": []}\n```\nHope it helps", R"({"themes": []})"},
      {"```\n {\"a\":1} \n```", R"({"a":1})"},
      {"```\nnot an object\n``` then {\"b\":2}", R"({"b":2})"},
      {"prose {\"c\":3} trailing", R"({"c":3})"},
      {"{ broken {\"d\":4}", R"({"d":4})"},
      {"only prose here", std::nullopt},
      {"{ never closed", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rc::extract_json_text(in), want) << in;

  // Megabytes of braces are scanned in linear time. Counted in this thread's CPU time, which a
  // loaded machine does not stretch: the linear scan takes seconds, a quadratic one hours.
  const auto cpu_now = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto start = cpu_now();
  EXPECT_FALSE(rc::extract_json_text(std::string(4 << 20, '{')));
  EXPECT_TRUE(rc::extract_json_text(std::string(1 << 20, '{') + std::string(1 << 20, '}')));
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += R"({"a":)";
  EXPECT_TRUE(rc::extract_json_text(nested + "1" + std::string(200000, '}')));
  EXPECT_LT(cpu_now() - start, std::chrono::seconds(60));
}

TEST(RecallSynthesis, ThemeReaderAndGroundingGuard) {
  auto v = json::parse(R"([
    {"headline": "H", "body": "B", "citations": [{"excerpt": "no id"}, {"meeting_id": "m1", "ts_start": 3, "ts_end": 4.5}]},
    {"headline": "only headline"},
    {"headline": "H2", "body": "B2", "citations": "nope"},
    7])");
  auto themes = memory::readers::read_recall_themes(*v);
  ASSERT_EQ(themes.size(), 2u);
  ASSERT_EQ(themes[0].citations.size(), 1u);
  EXPECT_EQ(themes[0].citations[0], (rc::RecallCitation{"m1", 3.0, 4.5, "", "theirs"}));
  EXPECT_TRUE(themes[1].citations.empty());

  const std::string evidence = "The budget for the Berlin office was approved by the finance team on Monday.";
  const rc::RecallCitation cite{"m1", std::nullopt, std::nullopt, "x", "theirs"};
  const std::string long_grounded = "The budget for the Berlin office was approved by the finance team.";
  const std::string long_made_up = "Quarterly penguin migrations dominated every single conversation today.";
  auto [kept, rate] = rc::apply_grounding_guard(
      {{"a", long_grounded, {cite}}, {"b", long_grounded, {}}, {"c", "Short and unrelated.", {cite}}, {"d", long_made_up, {cite}}},
      evidence);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].headline, "a");
  EXPECT_EQ(kept[1].headline, "c");
  EXPECT_FLOAT_EQ(rate, 0.5f);
  EXPECT_EQ(rc::apply_grounding_guard({}, evidence).second, 0.0f);
  EXPECT_EQ(rc::trigram_set("ab").size(), 0u);
  EXPECT_EQ(rc::trigram_set("aaaa").size(), 1u);
  EXPECT_EQ(rc::trigram_set("日本語x").size(), 2u);
}

TEST(RecallSynthesis, PromptBudgetCitationsAndFallbacks) {
  EXPECT_EQ(rc::excerpt_line(hit("M", "text")), "[meeting:M [12s-47s]] text");
  EXPECT_EQ(rc::excerpt_line(hit("M", "text", std::nullopt)), "[meeting:M] text");
  auto anon = hit("M", "t", std::nullopt);
  anon.meeting_id.reset();
  EXPECT_EQ(rc::excerpt_line(anon), "[meeting:unknown] t");

  std::vector<rc::QueryHit> hits;
  for (int i = 0; i < 10; ++i) hits.push_back(hit(fmt::format("meeting-{:012}", i), std::string(1000, 'a' + i)));
  std::string seen;
  r::LlmFn echo = [&](const std::string& task) -> std::expected<std::string, std::string> {
    seen = task;
    return std::string(R"({"themes":[{"headline":"J","body":")") + std::string(50, 'j') +
           R"(","citations":[{"meeting_id":"meeting-000000000009"}]},)"
           R"({"headline":"X","body":"short","citations":[{"meeting_id":"elsewhere"}]}],)"
           R"("dossier_card":{"role_line":"Lead","stat_line":5}})";
  };
  rc::Pivot concept_pivot{std::nullopt, std::nullopt, 0.5f, rc::PivotKind::Concept};
  auto s = rc::synthesize("q?", concept_pivot, hits, echo);
  ASSERT_TRUE(s) << s.error();
  auto task = json::parse(seen);
  EXPECT_EQ(seen.substr(0, 43), R"({"task":"recall_synthesis","user":"Query: q)");
  EXPECT_EQ(task->find("max_tokens")->as_uint(), 1500u);
  const std::string user = task->find("user")->as_string();
  EXPECT_TRUE(user.starts_with("Query: q?\nPivot type: concept\n\nMeeting excerpts:\n[meeting:meeting-000000000000 [12s-47s]] "));
  EXPECT_TRUE(user.ends_with("\n\nProduce the JSON synthesis."));
  EXPECT_NE(user.find("meeting-000000000006"), std::string::npos);
  EXPECT_EQ(user.find("meeting-000000000007"), std::string::npos);  // 7 lines fit 8,000 bytes
  // The day asked on goes with the question when recall has one.
  ASSERT_TRUE(rc::synthesize("What happened yesterday?", concept_pivot, hits, echo, "2026-12-08"));
  EXPECT_TRUE(json::parse(seen)->find("user")->as_string().starts_with(
      "Query: What happened yesterday?\nPivot type: concept\nAnchor date: 2026-12-08\n\nMeeting excerpts:\n"));
  // The last excerpt is evidence though it was not in the prompt; the citation of a meeting no
  // hit came from is dropped, so its theme has no source left.
  ASSERT_EQ(s->themes.size(), 1u);
  EXPECT_EQ(s->themes[0].headline, "J");
  EXPECT_FLOAT_EQ(s->grounding_rate, 0.5f);
  EXPECT_EQ(s->card.role_line, "Lead");
  EXPECT_EQ(s->card.stat_line, std::nullopt);

  logging::CaptureSink logs;
  r::LlmFn prose = [](const std::string&) -> std::expected<std::string, std::string> { return "I think it went well."; };
  s = rc::synthesize("q", concept_pivot, hits, prose);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->themes.empty());
  EXPECT_TRUE(logs.contains("synthesize: could not parse LLM response; returning empty"));
  r::LlmFn failing = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string("TransportError: x"));
  };
  EXPECT_EQ(rc::synthesize("q", concept_pivot, hits, failing).error(),
            (memory::MemoryError{memory::MemoryFailure::EngineFailed, "synthesize: LLM call: TransportError: x"}));
  EXPECT_TRUE(rc::synthesize("q", concept_pivot, {}, failing));  // no hits, no call
}

TEST(RecallResultJson, KeyOrdersAndShortestFloats) {
  rc::RecallResult r;
  r.pivot = "name";
  r.scope_description = "1 meeting(s) in scope";
  r.themes = {{"H", "B", {{"m1", 1.5, std::nullopt, "ex", "theirs"}}}};
  r.dossier_card.day_headline = "Day";
  r.fragments = {"f"};
  r.synthesis = "**H** — B";
  r.telemetry = {"name", {{"stage_0_working_memory", 1}, {"total", 12}}, 3, 1, 0.9f, 0.5f};
  EXPECT_EQ(json::to_text(r),
            R"({"pivot":"name","scope_description":"1 meeting(s) in scope","themes":[{"headline":"H","body":"B",)"
            R"("citations":[{"meeting_id":"m1","ts_start":1.5,"ts_end":null,"excerpt":"ex","side":"theirs"}]}],)"
            R"("dossier_card":{"role_line":null,"day_headline":"Day","stat_line":null},"fragments":["f"],)"
            R"("synthesis":"**H** — B","telemetry":{"pivot_type":"name","pivot_confidence":0.9,"candidate_count":3,)"
            R"("recall_at_5":1,"grounding_rate":0.5,"stage_latencies_ms":[["stage_0_working_memory",1],["total",12]]}})");
}

TEST(RecallWorkingMemory, WindowBudgetAndOrder) {
  TempDir tmp;
  const auto root = tmp.path / "memory";
  EXPECT_EQ(rc::build_working_memory(root, "2024-05-15"), "");
  write_file(root / "meeting/old.md", "---\ndate: '2024-04-01'\n---\nold\n");
  write_file(root / "person/ana.md", "---\nlast_seen: '2024-05-10'\ndate: '2020-01-01'\n---\nana\n");
  write_file(root / "topic/budget.md", "---\nlast_seen: '2024-05-14'\n---\nbudget\n");
  write_file(root / "topic/broken.md", "no front matter\n");
  write_file(root / "topic/notes.txt", "---\nlast_seen: '2024-05-14'\n---\n");
  write_file(root / "topic/undated.md", "---\nname: x\n---\nundated\n");
  EXPECT_EQ(rc::build_working_memory(root, "2024-05-15"),
            "---\nlast_seen: '2024-05-14'\n---\nbudget\n\n\n---\n\n---\nlast_seen: '2024-05-10'\ndate: '2020-01-01'\n---\nana\n");
  // An anchor that does not parse keeps every page, newest first.
  const auto all = rc::build_working_memory(root, "someday");
  EXPECT_TRUE(all.starts_with("---\nlast_seen: '2024-05-14'"));
  EXPECT_NE(all.find("old"), std::string::npos);
  EXPECT_TRUE(all.ends_with("undated\n"));
  // The persona comes first and is always kept; a 17,000-byte one alone is cut to 16,000.
  write_file(root / "persona.md", std::string(17000, 'p'));
  const auto wm = rc::build_working_memory(root, "2024-05-15");
  EXPECT_EQ(wm.size(), 16000u);
  EXPECT_TRUE(wm.starts_with("## Persona\npppp"));
}

// Lets the pages written so far age past the second within which a page's identity is not kept,
// so a later look compares identities rather than reading every page again.
void let_pages_settle() { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); }

// With brain.db present the working memory and the ranking read the page table, which follows
// every change to the page files at once: a page rewritten in place at the same size within the
// same clock tick, a page renamed into place, a page removed, a page folder made after the first
// question. Each answer is the one the same files give without brain.db (every page read).
// The ranking's facts and the named days' pages come through the table's indexes: the same rows,
// in the same order, as reading every meeting page's row; a named span gives the pages whose date
// text lies in it, both ends included (a date no calendar has is the caller's to drop).
TEST(RecallPageTable, FactsAndDatedPagesThroughTheIndexes) {
  TempDir tmp;
  const auto root = tmp.path / "memory";
  write_file(root / "meeting/c.md", "---\nmeeting_id: m3\ndate: '2024-05-08'\n---\n");
  write_file(root / "meeting/a.md", "---\nmeeting_id: m1\ndate: '2024-05-01'\n---\n");
  write_file(root / "meeting/b.md", "---\nmeeting_id: m2\ndate: '2024-05-07'\nconfirmed_fields:\n  title: true\n---\n");
  write_file(root / "meeting/d.md", "---\nmeeting_id: m4\ndate: '2024-02-30'\n---\n");
  write_file(root / "meeting/e.md", "---\nmeeting_id: m5\n---\n");
  write_file(root / "meeting/f.md", "---\nmeeting_id: m1\ndate: '2024-05-02'\n---\n");  // m1 again: the later name wins
  sqlite::Db db = fresh_db(tmp.path / "brain.db");
  ASSERT_TRUE(memory::recall_pages::sync(db, root));
  using Dated = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(memory::recall_pages::meeting_dates(db),
            (Dated{{"2024-05-01", "m1"}, {"2024-05-07", "m2"}, {"2024-05-08", "m3"}, {"2024-02-30", "m4"}, {"2024-05-02", "m1"}}));
  EXPECT_EQ(memory::recall_pages::meeting_dates(db, std::pair{std::string("2024-05-01"), std::string("2024-05-07")}),
            (Dated{{"2024-05-01", "m1"}, {"2024-05-07", "m2"}, {"2024-05-02", "m1"}}));
  EXPECT_EQ(memory::recall_pages::meeting_dates(db, std::pair{std::string("2024-02-01"), std::string("2024-03-31")}),
            (Dated{{"2024-02-30", "m4"}}));
  EXPECT_TRUE(memory::recall_pages::meeting_dates(db, std::pair{std::string("2024-06-01"), std::string("2024-06-30")})->empty());
  auto facts = memory::recall_pages::meeting_facts(db, {"m1", "m2", "m5", "none"});
  ASSERT_TRUE(facts) << facts.error();
  EXPECT_EQ(facts->dates, (std::unordered_map<std::string, std::string>{{"m1", "2024-05-02"}, {"m2", "2024-05-07"}}));
  EXPECT_EQ(facts->confirmed.size(), 1u);
  EXPECT_TRUE(facts->confirmed.count("m2"));
}

TEST(RecallPageTable, FollowsChangedAddedAndRemovedPagesAndAgreesWithTheFiles) {
  TempDir tmp;
  const auto home = tmp.path / "home";
  const auto root = tmp.path / "memory";
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_user{"QUORVANE_USER_HOME", std::nullopt};
  const auto db_path = home / "Library/Application Support/Quorvane/brain.db";
  write_file(root / "meeting/a.md", "---\nmeeting_id: a\ndate: '2024-05-10'\n---\nalpha\n");
  write_file(root / "person/p.md", "---\nlast_seen: '2024-05-12'\n---\npi\n");
  write_file(root / "person/undated.md", "---\nname: u\n---\nundated\n");
  write_file(root / "person/bad.md", "no front matter\n");
  auto walked = [&](std::string_view anchor) {  // the same files without brain.db
    std::filesystem::rename(db_path, db_path.string() + ".aside");
    std::string wm = rc::build_working_memory(root, anchor);
    std::filesystem::rename(db_path.string() + ".aside", db_path);
    return wm;
  };
  const std::string without_db = rc::build_working_memory(root, "2024-05-15");
  {
    sqlite::Db made = fresh_db(db_path);
  }
  auto check = [&](std::string_view anchor, const std::string& expected) {
    EXPECT_EQ(rc::build_working_memory(root, anchor), expected) << anchor;
    EXPECT_EQ(walked(anchor), expected) << anchor;
  };
  check("2024-05-15", without_db);
  EXPECT_EQ(without_db, "---\nlast_seen: '2024-05-12'\n---\npi\n\n\n---\n\n---\nmeeting_id: a\ndate: '2024-05-10'\n---\nalpha\n");
  check("someday", walked("someday"));
  EXPECT_TRUE(rc::build_working_memory(root, "someday").ends_with("undated\n"));

  // Rewritten in place at the same size (same inode, no time to age), renamed into place, removed.
  write_file(root / "meeting/a.md", "---\nmeeting_id: a\ndate: '2024-05-10'\n---\nALPHA\n");
  ASSERT_TRUE(memory::storage::atomic_write(root / "meeting/b.md", "---\nmeeting_id: b\ndate: '2024-05-14'\n---\nbeta\n"));
  std::filesystem::remove(root / "person/p.md");
  check("2024-05-15", "---\nmeeting_id: b\ndate: '2024-05-14'\n---\nbeta\n\n\n---\n\n---\nmeeting_id: a\ndate: '2024-05-10'\n---\nALPHA\n");
  // A folder made after the first question, and a page in it.
  write_file(root / "topic/t.md", "---\nlast_seen: '2024-05-15'\n---\ntheta\n");
  EXPECT_TRUE(rc::build_working_memory(root, "2024-05-15").starts_with("---\nlast_seen: '2024-05-15'\n---\ntheta\n"));
  // A budget of 16,000 bytes: the page that would pass it stops the adding.
  write_file(root / "topic/big.md", "---\nlast_seen: '2024-05-15'\n---\n" + std::string(15990, 'x') + "\n");
  check("2024-05-15", walked("2024-05-15"));

  // Another memory root over the same brain.db, and back: each question sees its own root's pages.
  const auto other = tmp.path / "other";
  write_file(other / "meeting/o.md", "---\nmeeting_id: o\ndate: '2024-05-15'\n---\nomega\n");
  EXPECT_EQ(rc::build_working_memory(other, "2024-05-15"), "---\nmeeting_id: o\ndate: '2024-05-15'\n---\nomega\n");
  check("2024-05-15", walked("2024-05-15"));
  EXPECT_EQ(rc::build_working_memory(root, "2024-05-15").find("omega"), std::string::npos);

  // The ranking's dates and confirmations follow a rewritten page too, from the table.
  Root f;
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", f.root.string()};
  f.meeting_page("m1", "2024-04-01", false);
  f.meeting_page("m2", "2024-05-01", false);
  rc::Pivot concept_pivot{std::nullopt, std::nullopt, 0.5f, rc::PivotKind::Concept};
  EXPECT_EQ(rc::manifest_ranking({"m1", "m2"}, concept_pivot, "nothing", f.db, f.root, "2024-05-01"),
            (std::vector<std::string>{"m2", "m1"}));
  ASSERT_TRUE(memory::storage::atomic_write(f.root / "meeting/2024-04-01-m1.md",
                                            "---\nmeeting_id: m1\ndate: '2024-05-01'\nconfirmed_fields: {role: {value: lead}}\n---\n"));
  EXPECT_EQ(rc::manifest_ranking({"m1", "m2"}, concept_pivot, "nothing", f.db, f.root, "2024-05-01"),
            (std::vector<std::string>{"m1", "m2"}));
  auto rows = f.db.prepare("SELECT COUNT(*) FROM engram_pages WHERE meeting_id = 'm1' AND confirmed = 1");
  ASSERT_TRUE(rows && *rows->step());
  EXPECT_EQ(*rows->int64(0), 1);
}

// ---- the whole pipeline ----

// An extractive stand-in for the engine: summaries are the first passage; a synthesis cites the
// first excerpts it was given, quoting each as its body.
r::LlmFn extractive_engine() {
  return [](const std::string& task) -> std::expected<std::string, std::string> {
    auto v = json::parse(task);
    const std::string kind = v->find("task")->as_string();
    if (kind == "raptor_summarize") {
      const std::string p = v->find("passages")->as_string();
      return json::write(json::Value(p.substr(0, p.find("\n\n"))));
    }
    const std::string user = v->find("user")->as_string();
    json::Value themes = json::Value::array();
    std::size_t pos = user.find("[meeting:");
    for (int n = 0; pos != std::string::npos && n < 3; ++n, pos = user.find("\n\n[meeting:", pos + 1)) {
      const std::size_t start = user.find("[meeting:", pos) + 9;
      const std::size_t id_end = user.find_first_of(" ]", start);
      const std::size_t text_start = user.find("] ", id_end) + 2;
      const std::size_t text_end = user.find("\n\n", text_start);
      const std::string id = user.substr(start, id_end - start);
      const std::string quote = user.substr(text_start, text_end - text_start);
      json::Value cite = json::Value::object();
      cite.set("meeting_id", id);
      cite.set("excerpt", quote);
      json::Value theme = json::Value::object();
      theme.set("headline", quote.substr(0, 24));
      theme.set("body", quote);
      json::Value cites = json::Value::array();
      cites.push(cite);
      theme.set("citations", cites);
      themes.push(theme);
    }
    json::Value out = json::Value::object();
    out.set("themes", themes);
    return "Here you are:\n```json\n" + json::write(out) + "\n```";
  };
}

struct Corpus {
  TempDir tmp;
  std::filesystem::path home = tmp.path / "home";
  std::filesystem::path root = tmp.path / "memory";
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_user{"QUORVANE_USER_HOME", std::nullopt};
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", root.string()};
  std::filesystem::path db_path = home / "Library/Application Support/Quorvane/brain.db";
  CountingEmbedder emb;
  rc::RecallDeps deps{[this]() -> std::expected<r::EmbedFn, std::string> { return emb.fn(); },
                      []() -> std::expected<r::LlmFn, std::string> { return extractive_engine(); }};

  void build() { memory::testing::build_corpus(root, db_path, emb.fn(), extractive_engine()); }
};

void expect_grounded(const rc::RecallResult& res, const std::string& meeting, const std::string& fact) {
  ASSERT_FALSE(res.themes.empty()) << res.synthesis;
  bool cited = false, quoted = false;
  for (const auto& t : res.themes)
    for (const auto& c : t.citations) cited = cited || c.meeting_id == meeting;
  for (const auto& f : res.fragments) quoted = quoted || f.find(fact) != std::string::npos;
  EXPECT_TRUE(cited) << json::to_text(res);
  EXPECT_TRUE(quoted) << json::to_text(res);
  EXPECT_GT(res.telemetry.grounding_rate, 0.0f);
  std::vector<std::string> names;
  for (const auto& [n, ms] : res.telemetry.stage_latencies_ms) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"stage_0_working_memory", "stage_0_5_pivot", "stage_1_coarse_filter",
                                             "stage_2_manifest_ranking", "stage_3_raptor_query", "stage_4_synthesis",
                                             "total"}));
}

TEST(RecallPipeline, PersonTypoDateAndTopicQuestionsCiteTheirMeetings) {
  Corpus c;
  c.build();
  auto res = rc::recall("What did Ana Lima say about the Berlin budget?", "2024-05-02", c.deps);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "name");
  EXPECT_FLOAT_EQ(res->telemetry.pivot_confidence, 1.0f);
  expect_grounded(*res, "20240501-0900-k7a-planning", "Berlin office budget");
  EXPECT_NE(res->synthesis.find("**"), std::string::npos);

  res = rc::recall("What did Chenn say about offline sync?", "2024-05-04", c.deps);  // a typo of an alias
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "name");
  expect_grounded(*res, "20240503-1400-k7a-design", "offline sync");

  res = rc::recall("What did Ana decide last week about hiring?", "2024-05-06", c.deps);
  ASSERT_TRUE(res) << res.error();
  EXPECT_FLOAT_EQ(res->telemetry.pivot_confidence, 0.9f);
  expect_grounded(*res, "20240501-0900-k7a-planning", "Hiring");

  res = rc::recall("mobile offline sync dark mode", "2024-05-04", c.deps);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "concept");
  expect_grounded(*res, "20240503-1400-k7a-design", "offline sync");

  // A word no sentence says ("vender", mistyped or misheard): the sentence saying the word that
  // sounds like it reaches the synthesis first.
  res = rc::recall("And the vender?", "2024-05-02", c.deps);
  ASSERT_TRUE(res) << res.error();
  ASSERT_FALSE(res->fragments.empty());
  EXPECT_NE(res->fragments.front().find("vendor list"), std::string::npos) << json::to_text(*res);
  expect_grounded(*res, "20240501-0900-k7a-planning", "vendor list");

  res = rc::recall("how do we make builds faster", "2024-05-04", c.deps);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "name");  // the topic's alias
  expect_grounded(*res, "20240420-1000-k7a-retro", "build");
  EXPECT_EQ(res->scope_description, fmt::format("{} meeting(s) in scope", res->telemetry.recall_at_5));
}

// A meeting encoded after a recall (its page, the person page that now lists it, its sentences,
// and the tree the next consolidation builds) is found by the next recall, although the person
// page was read and kept by the first.
TEST(RecallPipeline, AMeetingEncodedAfterARecallIsFoundByTheNext) {
  Corpus c;
  c.build();
  let_pages_settle();
  const std::string question = "What did Ana Lima say about the Lisbon launch?";
  auto res = rc::recall(question, "2024-05-08", c.deps);
  ASSERT_TRUE(res) << res.error();
  for (const auto& f : res->fragments) EXPECT_EQ(f.find("Lisbon"), std::string::npos) << f;

  const std::string id = "20240508-1000-k7a-launch";
  ASSERT_TRUE(memory::storage::atomic_write(c.root / "meeting/2024-05-08-launch.md",
                                            fmt::format("---\nmeeting_id: {}\ndate: '2024-05-08'\n---\n", id)));
  ASSERT_TRUE(memory::storage::atomic_write(
      c.root / "person/ana-lima.md",
      fmt::format("---\nkind: person\nname: Ana Lima\naliases: [Ana]\nlast_seen: '2024-05-08'\n"
                  "source_meetings: [20240501-0900-k7a-planning, {}]\n---\nOwns the Berlin budget.\n",
                  id)));
  {
    auto db = memory::storage::open_brain_db(c.db_path);
    ASSERT_TRUE(db && h::enable_wal(*db));
    auto chunks = r::sentence_chunk("[00:00:04] **Eve**: The Lisbon launch moves to the ninth of June.\n", id, 60);
    ASSERT_TRUE(r::insert_sentence_chunks(*db, chunks, c.emb.fn()));
    ASSERT_TRUE(r::raptor_rebuild(*db, c.emb.fn(), extractive_engine()));
  }
  res = rc::recall(question, "2024-05-08", c.deps);
  ASSERT_TRUE(res) << res.error();
  expect_grounded(*res, id, "Lisbon launch");
}

// A person's promises are in their own turns, which never say their name, in a meeting encoded
// since the tree was last built and not cited by their page: the meeting is found by its
// speakers, and the sentences they speak reach the engine, the one they open first and the one
// another speaker opens after it.
TEST(RecallPipeline, APersonsOwnTurnsAnswerWhatTheyPromised) {
  Corpus c;
  c.build();
  const std::string id = "20240506-1000-k7a-ops";
  write_file(c.root / "meeting/2024-05-06-ops.md", fmt::format("---\nmeeting_id: {}\ndate: '2024-05-06'\n---\n", id));
  write_file(c.root / "person/eve-park.md", "---\nkind: person\nname: Eve Park\nlast_seen: '2024-05-06'\n---\n");
  {
    auto db = memory::storage::open_brain_db(c.db_path);
    ASSERT_TRUE(db && h::enable_wal(*db));
    add_entity(*db, "Eve Park", "[]", "person/eve-park.md");
    auto chunks = r::sentence_chunk(
        "[00:00:03] **Bo**: The vans need new tires.\n"
        "[00:00:20] **Bo**: Insurance renews in August.\n"
        "[00:00:35] **Eve Park**: I will book the tire shop on Thursday.\n"
        "[00:00:50] **Eve Park**: I will call the insurer by Friday.\n",
        id, 80);
    ASSERT_EQ(chunks.size(), 2u);
    ASSERT_EQ(chunks[0].speaker_id, "Bo");
    ASSERT_TRUE(r::insert_sentence_chunks(*db, chunks, c.emb.fn()));
  }
  auto res = rc::recall("What did Eve Park promise?", "2024-05-06", c.deps);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "name");
  expect_grounded(*res, id, "call the insurer");
  ASSERT_EQ(res->fragments.size(), 2u) << json::to_text(*res);
  EXPECT_EQ(res->fragments[0], "I will call the insurer by Friday.");
  EXPECT_NE(res->fragments[1].find("I will book the tire shop"), std::string::npos) << res->fragments[1];
}

// A span of days reaches the engine whole: every day of it that holds a meeting is cited, although
// there are more of them than the five ranked meetings, and a day's second meeting waits until
// every day has its first.
TEST(RecallPipeline, ASpanOfDaysCitesEveryDayThatHeldAMeeting) {
  Corpus c;
  c.build();
  std::vector<std::string> firsts;
  {
    auto db = memory::storage::open_brain_db(c.db_path);
    ASSERT_TRUE(db && h::enable_wal(*db));
    for (int d = 10; d <= 15; ++d)
      for (const char* part : {"a", "b"}) {
        if (part[0] == 'b' && d != 12) continue;
        const std::string id = fmt::format("202405{}-0900-k7a-site{}", d, part), date = fmt::format("2024-05-{}", d);
        write_file(c.root / "meeting" / (date + "-site" + part + ".md"),
                   fmt::format("---\nmeeting_id: {}\ndate: '{}'\n---\n", id, date));
        if (part[0] == 'a') firsts.push_back(id);
        auto chunks = r::sentence_chunk(
            fmt::format("[00:00:03] **Bo**: The crane on site {}{} was inspected this morning.\n", d, part), id, 80);
        ASSERT_TRUE(r::insert_sentence_chunks(*db, chunks, c.emb.fn()));
      }
  }
  // What the engine is handed: the meetings of the excerpt lines, in their order.
  std::string prompt;
  rc::RecallDeps deps{c.deps.make_embedder, [&prompt]() -> std::expected<r::LlmFn, std::string> {
                        return [&prompt](const std::string& task) {
                          if (auto v = json::parse(task); v && v->find("user")) prompt = v->find("user")->as_string();
                          return extractive_engine()(task);
                        };
                      }};
  auto res = rc::recall("What happened between May 10 and May 15?", "2024-05-20", deps);
  ASSERT_TRUE(res) << res.error();
  std::vector<std::string> handed;
  for (std::size_t at = prompt.find("[meeting:"); at != std::string::npos; at = prompt.find("[meeting:", at + 1)) {
    const std::string id = prompt.substr(at + 9, prompt.find_first_of(" ]", at + 9) - at - 9);
    if (id.find("site") != std::string::npos && std::find(handed.begin(), handed.end(), id) == handed.end())
      handed.push_back(id);
  }
  EXPECT_EQ(handed, firsts) << prompt;
}

// The summary tree's walk follows the two branches most like the question; a ranked meeting's
// sentence that answers it under a third branch still reaches the engine, beside the walk's.
TEST(RecallPipeline, ARankedMeetingsSentenceUnderABranchTheWalkLeftIsFound) {
  TempDir tmp;
  auto db = memory::storage::open_brain_db(tmp.path / "brain.db");
  ASSERT_TRUE(db && h::enable_wal(*db) && h::apply_schema(*db));
  CountingEmbedder emb;
  const std::string id = "20261217-1000-k7a-report";
  std::vector<r::SentenceChunk> chunks;
  for (const char* said : {"Today I present the quarterly sales report.", "Please update the sales dashboard by Wednesday.",
                           "The board meeting is on January twelfth."})
    chunks.push_back({.id = fmt::format("{}_chunk_{:04}", id, chunks.size()), .meeting_id = id, .text = said,
                      .ts_start = 7.0 * static_cast<double>(chunks.size()), .ts_end = 7.0 * static_cast<double>(chunks.size() + 1)});
  ASSERT_TRUE(r::insert_sentence_chunks(*db, chunks, emb.fn()));
  const std::string question = "When is the board meeting?";
  const auto q = emb.fn()({"query: " + question});
  ASSERT_TRUE(q && q->size() == 1);
  // Two branches as like the question as can be, over the other sentences; the third, over the
  // answer, like nothing.
  const r::Vector unlike(q->front().size(), 0.0f);
  for (std::size_t n = 0; n < 3; ++n) {
    const auto blob = r::floats_to_blob(n < 2 ? q->front() : unlike);
    auto st = db->prepare("INSERT INTO raptor_nodes (id, parent_id, level, summary, embedding, child_ids) VALUES (?1, NULL, 1, 's', ?2, ?3)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, fmt::format("root_{}", n)) && st->bind(2, sqlite::Blob{std::span<const std::uint8_t>(blob)}) &&
                st->bind(3, r::string_list_json({chunks[n].id})));
    ASSERT_TRUE(st->step());
  }
  auto hits = rc::raptor_query_restricted(question, {id}, *db, emb.fn());
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ(hits->front().excerpt, "The board meeting is on January twelfth.");
  // Kept to the ranked meetings: another meeting's sentences never join.
  hits = rc::raptor_query_restricted(question, {"another"}, *db, emb.fn());
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
}

TEST(RecallPipeline, UngroundedRepliesAndFailures) {
  Corpus c;
  // No brain.db: the Part's text, and no file is made.
  auto res = rc::recall("anything", "2024-05-02", c.deps);
  EXPECT_EQ(res.error(), (memory::MemoryError{memory::MemoryFailure::NotFound,
                                              fmt::format("recall: brain.db not found at {}; run rebuild_brain_db first",
                                                          c.db_path.string())}));
  EXPECT_FALSE(std::filesystem::exists(c.db_path));
  // A file that is no database fails at the pragma and is left as it was.
  write_file(c.db_path, std::string(4096, 'x'));
  res = rc::recall("anything", "2024-05-02", c.deps);
  EXPECT_EQ(res.error().kind, memory::MemoryFailure::IndexFailed);
  EXPECT_TRUE(res.error().message.starts_with("recall: WAL: ")) << res.error();
  EXPECT_EQ(memory::testing::read_file(c.db_path), std::string(4096, 'x'));
  std::filesystem::remove(c.db_path);

  c.build();
  rc::RecallDeps no_embedder = c.deps;
  no_embedder.make_embedder = []() -> std::expected<r::EmbedFn, std::string> { return std::unexpected(std::string("x")); };
  EXPECT_EQ(rc::recall("Ana", "", no_embedder).error(),
            (memory::MemoryError{memory::MemoryFailure::EmbedderUnavailable, "recall: embedder fallback also failed"}));
  rc::RecallDeps no_llm = c.deps;
  no_llm.make_llm = []() -> std::expected<r::LlmFn, std::string> { return std::unexpected(std::string("sidecar missing")); };
  EXPECT_EQ(rc::recall("Ana", "", no_llm).error(),
            (memory::MemoryError{memory::MemoryFailure::EngineUnavailable, "recall: llm client: sidecar missing"}));

  // Themes that cite nothing, or whose bodies share no wording with the excerpts.
  for (const char* reply : {R"({"themes":[{"headline":"h","body":"Penguins migrate across the frozen southern sea every winter.","citations":[{"meeting_id":"20240501-0900-k7a-planning"}]}]})",
                            R"({"themes":[{"headline":"h","body":"The Berlin office budget is forty thousand euros.","citations":[]}]})",
                            "no json at all"}) {
    rc::RecallDeps liar = c.deps;
    liar.make_llm = [reply]() -> std::expected<r::LlmFn, std::string> {
      return [reply](const std::string&) -> std::expected<std::string, std::string> { return std::string(reply); };
    };
    res = rc::recall("What did Ana say about the budget?", "2024-05-02", liar);
    ASSERT_TRUE(res) << res.error();
    EXPECT_TRUE(res->themes.empty());
    EXPECT_EQ(res->synthesis, "No grounded synthesis available for 'What did Ana say about the budget?'.");
    EXPECT_EQ(res->telemetry.grounding_rate, 0.0f);
    EXPECT_FALSE(res->fragments.empty());
  }
}

// The same corpus indexed with the embedder stand-in and summarised by the engine stand-in (both
// through the processing sidecar), then asked through the production clients.
TEST(RecallPipeline, ThroughTheSidecarStandIns) {
  TempDir tmp;
  const auto home = tmp.path / "home";
  const auto root = tmp.path / "memory";
  EnvVar env_home{"HOME", home.string()};
  EnvVar env_user{"QUORVANE_USER_HOME", home.string()};
  EnvVar env_root{"QUORVANE_MEMORY_ROOT", root.string()};
  EnvVar cli{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
  memory::testing::EngineStandIn engine;
  engine.start();
  auto deps = rc::sidecar_deps();
  auto embed = deps.make_embedder();
  auto llm = deps.make_llm();
  ASSERT_TRUE(embed && llm);
  memory::testing::build_corpus(root, home / "Library/Application Support/Quorvane/brain.db", *embed, *llm);

  auto res = rc::recall("What did Ana Lima say about the Berlin budget?", "2024-05-02");
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->pivot, "name");
  expect_grounded(*res, "20240501-0900-k7a-planning", "Berlin");
  // The stand-in engine writes its themes around the words most excerpts share, so here only
  // the best fragment is sure to be the one holding the fact; the themes are still grounded.
  for (auto [q, fact] : {std::pair{"What did Chenn say about offline sync?", "offline sync"},
                         std::pair{"flaky tests and faster builds", "flaky tests"}}) {
    res = rc::recall(q, "2024-05-04");
    ASSERT_TRUE(res) << res.error();
    ASSERT_FALSE(res->fragments.empty());
    EXPECT_NE(res->fragments.front().find(fact), std::string::npos) << json::to_text(*res);
    EXPECT_FALSE(res->themes.empty()) << json::to_text(*res);
    EXPECT_GT(res->telemetry.grounding_rate, 0.0f);
    EXPECT_EQ(res->telemetry.stage_latencies_ms.size(), 7u);
  }

  // The retry: two retryable transport failures of the engine, then success, on a fake clock.
  std::vector<std::chrono::seconds> waits;
  int calls = 0;
  r::LlmFn flaky = [&](const std::string& task) -> std::expected<std::string, std::string> {
    if (++calls <= 2) return std::unexpected(std::string("TransportError: engine in_queue, retryable"));
    return (*llm)(task);
  };
  auto db = memory::storage::open_brain_db(home / "Library/Application Support/Quorvane/brain.db");
  ASSERT_TRUE(db);
  auto n = r::raptor_rebuild(*db, *embed, flaky, [&](std::chrono::seconds s) { waits.push_back(s); });
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(waits.size(), 2u);
}

}  // namespace
