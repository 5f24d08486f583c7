// The sentence index on real brain.db files: column forms, chunks, entity references and keyword search.
#include "memory/sentence_index.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "memory/brain_schema.h"
#include "testing/memory/raptor_test_support.h"

namespace {

namespace r = memory::raptor;
using memory::testing::Brain;
using memory::testing::CountingEmbedder;

TEST(RaptorColumns, BlobCodecAndJsonLists) {
  const auto b = r::floats_to_blob(std::vector<float>{1.0f, -2.0f});
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0xC0}));
  EXPECT_EQ(r::blob_to_floats(b), (r::Vector{1.0f, -2.0f}));
  EXPECT_EQ(r::blob_to_floats(std::vector<std::uint8_t>(1535)).size(), 0u);
  EXPECT_EQ(r::blob_to_floats(std::vector<std::uint8_t>(1536)).size(), 384u);
  EXPECT_TRUE(r::floats_to_blob({}).empty());
  EXPECT_FLOAT_EQ(r::dot(std::vector<float>{1, 2, 3}, std::vector<float>{4, 5}), 14.0f);
  EXPECT_EQ(r::dot(std::vector<float>{1, 2}, {}), 0.0f);

  EXPECT_EQ(r::string_list_json({"Ana", "a \"b\""}), R"(["Ana","a \"b\""])");
  EXPECT_EQ(r::string_list_json({}), "[]");
  for (const char* bad : {"not json", "{\"a\":1}", "[", "\"x\""}) EXPECT_TRUE(r::parse_string_list(bad).empty()) << bad;
  EXPECT_TRUE(r::parse_string_list(std::nullopt).empty());
  EXPECT_EQ(r::parse_string_list(R"(["a",1,"b"])"), (std::vector<std::string>{"a", "b"}));

  // An empty embedding is stored as an empty blob (the column is NOT NULL), not as NULL.
  Brain brain;
  auto st = brain.db.prepare("INSERT INTO raptor_nodes VALUES ('n', NULL, 1, 's', ?1, '[]')");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, sqlite::Blob{}));
  ASSERT_TRUE(st->run());
  EXPECT_EQ(brain.one("SELECT typeof(embedding) || length(embedding) FROM raptor_nodes"), "blob0");
}

TEST(RaptorChunks, LinesSentencesAndChunks) {
  // The speaker is stored by name, without the transcript's emphasis.
  auto c = r::sentence_chunk("[01:02:03] **Ana**: Hello there. How are you?\n", "m", 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "Hello there. How are you?");
  EXPECT_EQ(c[0].speaker_id, "Ana");
  EXPECT_EQ(c[0].ts_start, 3723.0);
  EXPECT_EQ(c[0].ts_end, 3753.0);
  EXPECT_EQ(c[0].id, "m_chunk_0000");

  // A candidate with a full stop is no speaker.
  c = r::sentence_chunk("[00:05] Dr. Smith: fine", "m", 0);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].text, "Dr. Smith: fine");
  EXPECT_EQ(c[0].speaker_id, std::nullopt);
  EXPECT_EQ(c[0].ts_start, 5.0);

  // A title, "e.g.", "a.m." or an initial ends no sentence (a decimal has no blank after its
  // point): three sentences make the first chunk, whatever the short forms inside them.
  c = r::sentence_chunk(
      "[00:01] A: And Mr. Dashwood spoke to Dr. J. Reed. We pay 3.5 percent, e.g. on loans. Call at 10 a.m. today. "
      "Done.",
      "m", 0);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "And Mr. Dashwood spoke to Dr. J. Reed. We pay 3.5 percent, e.g. on loans. Call at 10 a.m. today.");
  EXPECT_EQ(c[1].text, "Done.");

  // Six unstamped units over 600 s, CRLF and blank lines; "[1:2:3:4]" is no stamp.
  c = r::sentence_chunk("[1:2:3:4] One. Two.\r\n\r\n  Three! Four? Five.\nSix\n", "mtg", 600);
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "One. Two. Three!");
  EXPECT_EQ(c[1].text, "Four? Five. Six");
  EXPECT_EQ(std::pair(c[0].ts_start, c[0].ts_end), std::pair(0.0, 300.0));
  EXPECT_EQ(std::pair(c[1].ts_start, c[1].ts_end), std::pair(300.0, 600.0));

  // Seven units: 3, 3, 1; the last unit stamped 75.5 ends its chunk at 105.5; the heading and
  // the speaker-id markers are no words, wherever the marker stands.
  c = r::sentence_chunk(
      "# Transcript\n\n[00:01] A: a. b. c.<!--sid:spk_0-->\n[00:10] B: d. e. f.\n"
      "[01:15.5] **C**: g. <!-- sid:spk_2 -->\n[01:16] **C:** <!--sid:spk_2-->\n## Notes\n",
      "m", 100);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].text, "a. b. c.");
  EXPECT_EQ(c[2].id, "m_chunk_0002");
  EXPECT_EQ(c[2].text, "g.");
  EXPECT_EQ(c[2].speaker_id, "C");
  EXPECT_EQ(c[1].speaker_id, "B");
  EXPECT_EQ(c[2].ts_end, 105.5);
  EXPECT_EQ(c[0].entity_refs.size(), 0u);
  EXPECT_TRUE(r::sentence_chunk(" \n\n\t\n", "m", 10).empty());
  // A line that only starts with "#" is still speech; an unclosed comment opener is text.
  EXPECT_EQ(r::sentence_chunk("#1 priority is rent", "m", 0)[0].text, "#1 priority is rent");
  EXPECT_EQ(r::spoken_text(" a <!-- b "), "a <!-- b");
  EXPECT_EQ(r::plain_speaker(" __Bo__ "), "Bo");
  // A speaker candidate of 40 bytes is text.
  c = r::sentence_chunk("[00:00] " + std::string(40, 'x') + ": hi", "m", 0);
  EXPECT_EQ(c[0].speaker_id, std::nullopt);
}

TEST(RaptorChunks, EntityRefsAreSubstringsWithoutWordBoundaries) {
  r::EntityLookup lookup{{"Al", {}}, {"Ana Lima", {"Ani", ""}}, {"Berlin", {"BER"}}};
  EXPECT_EQ(r::scan_entity_refs("We ALSO met ani", lookup), (std::vector<std::string>{"Al", "Ana Lima"}));
  EXPECT_EQ(r::scan_entity_refs("flight to ber", lookup), (std::vector<std::string>{"Berlin"}));
  EXPECT_TRUE(r::scan_entity_refs("nothing here", lookup).empty());  // an empty alias matches nothing
}

TEST(RaptorSearch, MatchExpressionTakesOnlyQuotedAlphanumericTerms) {
  const std::pair<std::string, std::string> cases[] = {
      {"the of and", R"("the" "of" "and")"},
      {"a ?", ""},
      {"", ""},
      {"budget for Berlin", R"("budget" OR "Berlin")"},
      {R"(x" OR NEAR(a b) * col:val "y)", R"("NEARa" OR "colval")"},
      {"Ünïcode 東京会議 ½ budget budget", R"("Ünïcode" OR "東京会議" OR "½" OR "budget")"},
      {"The Plan", R"("Plan")"},
      {"x y z a", ""},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(r::fts5_match_expression(q), want) << q;
}

TEST(RaptorSearch, InsertSearchReindexAndDelete) {
  Brain brain;
  ASSERT_TRUE(brain.db.execute("INSERT INTO entity_index VALUES (?1, ?2, 'person/ana.md', '2024-05-01')", "Ana",
                               R"(["Anita"])"));
  ASSERT_TRUE(brain.db.execute("INSERT INTO entity_index VALUES ('Bad', 'not json', 'topic/bad.md', '')"));
  CountingEmbedder emb;
  auto chunks = r::sentence_chunk("[00:01] Ana: The budget for Berlin is set. Anita agreed.\n[00:09] Bo: Pelicans fly.",
                                  "m1", 60);
  ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, emb.fn()), 1u);
  EXPECT_EQ(emb.calls, 1);
  EXPECT_EQ(brain.one("SELECT entity_refs FROM sentence_index"), R"(["Ana"])");
  EXPECT_EQ(brain.one("SELECT length(embedding) FROM sentence_index"), "1536");
  EXPECT_EQ(brain.hit_ids("pelicans"), (std::vector<std::string>{"m1_chunk_0000"}));
  auto hits = r::fts5_search(brain.db, "Berlin");
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().speaker_id, "Ana");
  EXPECT_EQ(hits->front().entity_refs, (std::vector<std::string>{"Ana"}));
  EXPECT_EQ(hits->front().score, 0.0f);
  // Hostile input reaches FTS5 as quoted terms only, so nothing is a syntax error.
  for (const char* q : {"\"", "NEAR(", "*", "berlin OR", "-x", "a ?", "col:text"})
    EXPECT_TRUE(r::fts5_search(brain.db, q)) << q;
  const std::string huge(1 << 20, 'q');
  EXPECT_TRUE(r::fts5_search(brain.db, huge + " budget " + huge));

  // Re-indexing the meeting with new text: the old words no longer match.
  ASSERT_TRUE(r::delete_meeting_sentences(brain.db, "m1"));
  chunks = r::sentence_chunk("[00:01] Ana: Flamingos only now.", "m1", 60);
  ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, emb.fn()), 1u);
  EXPECT_TRUE(brain.hit_ids("pelicans").empty());
  EXPECT_EQ(brain.hit_ids("flamingos").size(), 1u);
  EXPECT_TRUE(brain.fts_ok());
  // Replacing rows by id (no delete first) also forgets the old words.
  chunks = r::sentence_chunk("[00:01] Ana: Herons instead.", "m1", 60);
  ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, emb.fn()), 1u);
  EXPECT_TRUE(brain.hit_ids("flamingos").empty());
  EXPECT_EQ(brain.hit_ids("herons").size(), 1u);
  EXPECT_TRUE(brain.fts_ok());

  // An embedder that returns fewer vectors stores only that many, and reports all chunks.
  r::EmbedFn short_embed = [](const std::vector<std::string>& t) -> std::expected<std::vector<r::Vector>, std::string> {
    return std::vector<r::Vector>(t.size() - 1, r::Vector(384, 0.1f));
  };
  chunks = r::sentence_chunk("a. b. c. d. e. f. g.", "m2", 10);
  ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, short_embed), 3u);
  EXPECT_EQ(brain.one("SELECT COUNT(*) FROM sentence_index WHERE meeting_id='m2'"), "2");
  r::EmbedFn failing = [](const std::vector<std::string>&) -> std::expected<std::vector<r::Vector>, std::string> {
    return std::unexpected(std::string("TransportError: down"));
  };
  chunks = r::sentence_chunk("x.", "m3", 10);
  EXPECT_EQ(r::insert_sentence_chunks(brain.db, chunks, failing).error(),
            (memory::MemoryError{memory::MemoryFailure::EmbedderFailed, "insert_sentence_chunks: embed: TransportError: down"}));
  std::vector<r::SentenceChunk> none;
  EXPECT_EQ(r::insert_sentence_chunks(brain.db, none, failing), 0u);

  ASSERT_TRUE(r::delete_meeting_sentences(brain.db, "m1"));
  EXPECT_TRUE(brain.hit_ids("herons").empty());
  EXPECT_TRUE(brain.fts_ok());
  ASSERT_TRUE(r::rebuild_fts(brain.db));
  EXPECT_TRUE(brain.fts_ok());

  auto rows = r::load_all_sentence_chunks(brain.db);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->front().embedding.size(), 384u);
}

// The failure of a result, if it is one.
template <class T>
std::optional<memory::MemoryError> failure_of(memory::MemoryResult<T> r) {
  if (r) return std::nullopt;
  return std::move(r.error());
}

// A brain.db the index cannot be read from or written to (here: one without its tables) fails
// every step of the index and the tree as an index failure, the step's name leading its message.
TEST(RaptorIndex, AFailingBrainDbIsAnIndexFailure) {
  memory::testing::TempDir tmp;
  auto db = sqlite::Db::open(tmp.path / "brain.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(db);
  CountingEmbedder emb;
  memory::testing::ScriptedSummariser llm;
  auto chunks = r::sentence_chunk("[00:00] Ana: The herons came back.\n", "m1", 60);
  const std::vector<std::pair<std::string_view, std::function<std::optional<memory::MemoryError>()>>> steps = {
      {"load_entity_lookup", [&] { return failure_of(r::load_entity_lookup(*db)); }},
      {"load_entity_lookup", [&] { return failure_of(r::insert_sentence_chunks(*db, chunks, emb.fn())); }},
      {"delete_meeting_sentences", [&] { return failure_of(r::delete_meeting_sentences(*db, "m1")); }},
      {"rebuild_fts", [&] { return failure_of(r::rebuild_fts(*db)); }},
      {"load_all_sentence_chunks", [&] { return failure_of(r::load_all_sentence_chunks(*db)); }},
      {"fts5_search", [&] { return failure_of(r::fts5_search(*db, "herons")); }},
      {"meeting_sentences", [&] { return failure_of(r::meeting_sentences(*db, {"m1"}, r::Vector(384, 0.0f))); }},
      {"write_raptor_nodes", [&] { return failure_of(r::write_raptor_nodes(*db, {})); }},
      {"load_all_sentence_chunks", [&] { return failure_of(r::raptor_rebuild(*db, emb.fn(), llm.fn())); }},
      {"load_raptor_nodes", [&] { return failure_of(r::raptor_query(*db, r::Vector(384, 0.0f))); }},
  };
  for (const auto& [lead, step] : steps) {
    const auto got = step();
    ASSERT_TRUE(got) << lead;
    EXPECT_EQ(got->kind, memory::MemoryFailure::IndexFailed) << *got;
    EXPECT_TRUE(got->message.starts_with(lead)) << *got;
  }
}

}  // namespace
