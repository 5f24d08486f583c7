// The summary tree on real brain.db files: levels, summaries, grouped builds and the walk of a question;
// the schema of brain.db and the index words.
#include "memory/raptor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/index_words.h"
#include "testing/memory/raptor_test_support.h"
#include "memory/storage.h"
#include "testing/memory/test_support.h"

namespace {

namespace r = memory::raptor;
namespace h = memory::hippocampus;
using memory::testing::Brain;
using memory::testing::CountingEmbedder;
using memory::testing::ScriptedSummariser;
using memory::testing::TempDir;
using memory::testing::unit;

// n sentences in groups of similar words, stored as one meeting per group.
void fill(Brain& brain, int n, CountingEmbedder& emb, int groups = 0) {
  std::vector<r::SentenceChunk> chunks;
  for (int i = 0; i < n; ++i) {
    // With groups at 0 each sentence is its own topic and meeting. Otherwise sentences go round
    // the groups in turn: of 100 sentences in 13 groups, sentence 14 belongs to topic 1, and
    // groups 0 to 8 end with 8 members while the other four have 7.
    const int g = groups ? i % groups : i;
    r::SentenceChunk c;
    // The running number i keeps ids unique over the whole index, while the part before the
    // underscore lets a test pick out one meeting's rows with LIKE.
    c.id = fmt::format("m{}_chunk_{:04}", g, i);
    c.meeting_id = fmt::format("m{}", g);
    c.text = fmt::format("topic{} word{} shared{} item{}", g, g, g, i);
    c.ts_start = i;
    c.ts_end = i + 30;
    chunks.push_back(std::move(c));
  }
  // The result is compared directly with the count: an expected equals a value only when it holds
  // one, so an error fails here too. A failed ASSERT leaves fill alone, and the calling test goes
  // on.
  ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, emb.fn()), chunks.size());
}

struct Tree {
  std::vector<std::tuple<std::string, std::string, int, std::string>> rows;  // id, parent, level, child_ids
};

// A root's NULL parent is read as an empty string. Sorting by id puts level 1 before level 2 and
// the themes of a level in number order, which the tests that compare or count ids rely on.
Tree read_tree(Brain& brain) {
  Tree t;
  auto st = brain.db.prepare("SELECT id, COALESCE(parent_id, ''), level, child_ids FROM raptor_nodes ORDER BY id");
  while (*st->step())
    t.rows.emplace_back(*st->text(0), *st->text(1), *st->int32(2), *st->text(3));
  return t;
}

// Covers the two shapes of a small index: 8 sentences become a single root and the build stops
// there, while 100 sentences on 13 topics need a second level.
TEST(RaptorTree, LevelsLinksAndNodeIds) {
  {
    Brain brain;
    CountingEmbedder emb;
    ScriptedSummariser llm;
    EXPECT_EQ(r::raptor_rebuild(brain.db, emb.fn(), llm.fn()), 0u);  // empty index, empty tree
    fill(brain, 8, emb);
    ASSERT_EQ(r::raptor_rebuild(brain.db, emb.fn(), llm.fn()), 1u);
    auto t = read_tree(brain);
    ASSERT_EQ(t.rows.size(), 1u);
    EXPECT_EQ(std::get<0>(t.rows[0]), "raptor_l1_root_0000");
    EXPECT_EQ(r::parse_string_list(std::get<3>(t.rows[0])).size(), 8u);
    // The summariser has also been through the rebuild of the empty index, so a single task here
    // shows that an empty index asks the model nothing.
    ASSERT_EQ(llm.tasks.size(), 1u);
    auto task = json::parse(llm.tasks[0]);
    // The prefix pins the compact form and the key order. Its 40th character is the t of "topic",
    // the start of the first passage.
    EXPECT_EQ(llm.tasks[0].substr(0, 40), R"({"task":"raptor_summarize","passages":"t)");
    // Each stored text starts with "topic", so a blank line followed by t shows that passages are
    // joined by blank lines.
    EXPECT_NE(task->find("passages")->as_string().find("\n\nt"), std::string::npos);
  }
  Brain brain;
  CountingEmbedder emb;
  ScriptedSummariser llm;
  fill(brain, 100, emb, 13);
  // fill embedded the 100 sentences through this same embedder; without the reset they would be
  // counted along with the summaries.
  emb.calls = 0;
  emb.texts = 0;
  auto n = r::raptor_rebuild(brain.db, emb.fn(), llm.fn());
  ASSERT_TRUE(n) << n.error();
  auto t = read_tree(brain);
  std::size_t l1 = 0, l2 = 0, linked = 0, members = 0;
  for (const auto& [id, parent, level, kids] : t.rows) {
    if (level == 1) {
      ++l1;
      members += r::parse_string_list(kids).size();
      linked += !parent.empty();
      EXPECT_TRUE(id.starts_with("raptor_l1_root_00"));
    } else {
      ++l2;
      EXPECT_EQ(level, 2);
      EXPECT_TRUE(parent.empty());
    }
  }
  EXPECT_EQ(l1, 13u);  // the 13 groups come apart
  EXPECT_EQ(members, 100u);
  EXPECT_EQ(l2, 2u);  // 13 level-1 nodes cluster into 2
  EXPECT_EQ(linked, 13u);
  // The returned count covers both levels: 13 themes and the 2 above them.
  EXPECT_EQ(*n, 15u);
  EXPECT_EQ(emb.texts, 15u);  // one embedding per summary,
  EXPECT_EQ(emb.calls, 2);    // a level's summaries in one request
  EXPECT_EQ(llm.tasks.size(), 15u);
}

TEST(RaptorTree, SummariesAreEmbeddedOneByOneWhenABatchFails) {
  // The tree a batching embedder gives, and the one an embedder that refuses every request of
  // more than one text gives: the same nodes with the same vectors.
  auto tree_with = [](bool refuse_batches) {
    Brain brain;
    CountingEmbedder emb;
    ScriptedSummariser llm;
    fill(brain, 100, emb, 13);
    auto inner = emb.fn();
    int refused = 0;
    // Stands between the build and the real test embedder, turning away requests of several texts
    // when asked to and passing single ones on, so both runs get their vectors from the same
    // source.
    r::EmbedFn embed = [&](const std::vector<std::string>& texts) -> std::expected<std::vector<r::Vector>, std::string> {
      if (refuse_batches && texts.size() > 1) {
        ++refused;
        return std::unexpected(std::string("TransportError: request too large"));
      }
      return inner(texts);
    };
    auto n = r::raptor_rebuild(brain.db, embed, llm.fn());
    EXPECT_TRUE(n) << n.error();
    // One refusal for the 13 summaries of level 1 and one for the 2 of level 2. After each, the
    // build goes on text by text and still finishes.
    EXPECT_EQ(refused, refuse_batches ? 2 : 0);
    std::vector<std::string> rows;
    // hex() brings the whole vector into the comparison, so the two trees must agree to the last
    // bit and not just roughly.
    auto st = brain.db.prepare("SELECT id || summary || hex(embedding) FROM raptor_nodes ORDER BY id");
    while (*st->step()) rows.push_back(*st->text(0));
    return rows;
  };
  const auto batched = tree_with(false);
  EXPECT_EQ(batched.size(), 15u);
  EXPECT_EQ(tree_with(true), batched);

  // An error of the one-by-one request ends the build, as it always did.
  Brain brain;
  CountingEmbedder emb;
  ScriptedSummariser llm;
  fill(brain, 100, emb, 13);
  auto failing = [](const std::vector<std::string>&) -> std::expected<std::vector<r::Vector>, std::string> {
    return std::unexpected(std::string("WorkerError: model missing"));
  };
  auto n = r::raptor_rebuild(brain.db, failing, llm.fn());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), (memory::MemoryError{memory::MemoryFailure::EmbedderFailed, "cluster_and_summarize: embed summary: WorkerError: model missing"}));
}

TEST(RaptorTree, RetriesOnlyRetryableTransportErrorsAndKeepsTheOldTreeOnFailure) {
  Brain brain;
  CountingEmbedder emb;
  fill(brain, 8, emb);
  std::vector<std::chrono::seconds> waits;
  // The fake clock records the waits and returns at once, so the retries below take no real time.
  r::SleepFn fake = [&](std::chrono::seconds s) { waits.push_back(s); };
  {
    logging::CaptureSink logs;
    ScriptedSummariser llm;
    // Neither text contains the word "retryable", yet both must be tried again. Two failures and
    // then a reply make three attempts with two waits of 5 seconds.
    llm.failures = {"TransportError: Cold-Boot Wedge", "TransportError: status IN_QUEUE"};
    ASSERT_EQ(r::raptor_rebuild(brain.db, emb.fn(), llm.fn(), fake), 1u);
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{std::chrono::seconds(5), std::chrono::seconds(5)}));
    std::size_t warnings = 0;
    for (const auto& e : logs.events())
      if (e.message.starts_with("raptor summarize_cluster: retryable LLM error")) {
        ++warnings;
        EXPECT_EQ(e.fields.at(1).value, "3");
      }
    EXPECT_EQ(warnings, 2u);
  }
  // The tree built above is the one that must survive each failing rebuild below unchanged.
  const auto before = read_tree(brain).rows;
  waits.clear();
  ScriptedSummariser llm;
  // Three failures use up the attempts, so the third one's text becomes the build's error.
  llm.failures = {"TransportError: retryable", "TransportError: retryable", "TransportError: retryable"};
  EXPECT_EQ(r::raptor_rebuild(brain.db, emb.fn(), llm.fn(), fake).error(),
            (memory::MemoryError{memory::MemoryFailure::EngineFailed, "summarize_cluster: LLM call: TransportError: retryable"}));
  // Three attempts have two gaps between them; no wait follows the last failure.
  EXPECT_EQ(waits.size(), 2u);
  llm.failures = {"ParseError: retryable"};  // not a transport error: no retry
  // One failure is queued, so a second attempt would have received a good reply and built a tree.
  // Getting the error back therefore shows that the text's leading variant name decides, even with
  // "retryable" behind it.
  EXPECT_EQ(r::raptor_rebuild(brain.db, emb.fn(), llm.fn(), fake).error(),
            (memory::MemoryError{memory::MemoryFailure::EngineFailed, "summarize_cluster: LLM call: ParseError: retryable"}));
  EXPECT_EQ(read_tree(brain).rows, before);
  // Here the summaries succeed and the embedding fails, a later point of the build, and the stored
  // tree must still be untouched.
  r::EmbedFn failing = [](const std::vector<std::string>&) -> std::expected<std::vector<r::Vector>, std::string> {
    return std::unexpected(std::string("TransportError: gone"));
  };
  EXPECT_EQ(r::raptor_rebuild(brain.db, failing, llm.fn(), fake).error(),
            (memory::MemoryError{memory::MemoryFailure::EmbedderFailed, "cluster_and_summarize: embed summary: TransportError: gone"}));
  EXPECT_EQ(read_tree(brain).rows, before);

  // Plain text is taken trimmed; a summary that embeds to nothing gets 384 zeros.
  r::LlmFn plain = [](const std::string&) -> std::expected<std::string, std::string> { return "\n\n  A plain summary.\n\n"; };
  // An empty list is a success, not an error, so the build goes on and has to fill in the missing
  // vector itself.
  r::EmbedFn nothing = [](const std::vector<std::string>&) -> std::expected<std::vector<r::Vector>, std::string> {
    return std::vector<r::Vector>{};
  };
  ASSERT_EQ(r::raptor_rebuild(brain.db, nothing, plain, fake), 1u);
  // 384 floats of 4 bytes make 1536 bytes, so the stored vector has full width.
  EXPECT_EQ(brain.one("SELECT summary || '|' || length(embedding) FROM raptor_nodes"), "A plain summary.|1536");
}

// A build whose summaries go out many to a call, counting the calls; `trouble` answers the
// task at that place in each call with a retryable error instead.
struct BatchedBuild {
  CountingEmbedder emb;
  ScriptedSummariser llm;
  std::vector<std::size_t> calls;  // tasks per call of llm_many
  std::vector<r::TreeProgress> progress;
  std::vector<std::chrono::seconds> waits;
  std::optional<std::size_t> trouble;
  // The calls handed out here capture this object, so it has to stay alive and in place for as
  // long as the returned build is used, copies of that build included.
  r::TreeBuild build() {
    r::TreeBuild b;
    b.embed = emb.fn();
    b.llm = llm.fn();
    b.llm_many = [this](const std::vector<std::string>& tasks) {
      calls.push_back(tasks.size());
      std::vector<std::expected<std::string, std::string>> out;
      // Batched tasks are answered by the same summariser as single ones, so a tree can differ
      // between the two ways only through the build itself.
      auto one = llm.fn();
      // An unset trouble equals no index, so nothing fails. Set to 3, it fails the fourth task of
      // a call and leaves a call of three or fewer tasks alone.
      for (std::size_t i = 0; i < tasks.size(); ++i)
        out.push_back(trouble == i ? std::unexpected(std::string("TransportError: retryable")) : one(tasks[i]));
      return out;
    };
    b.progress = [this](const r::TreeProgress& p) { progress.push_back(p); };
    b.sleep = [this](std::chrono::seconds s) { waits.push_back(s); };
    return b;
  }
};

// Unlike read_tree this keeps the order of writing, by rowid, and includes summaries and exact
// vectors, so two equal results mean the same rows written in the same order. COALESCE is needed
// because one NULL would turn the whole joined row into NULL.
std::vector<std::string> stored_tree(Brain& brain) {
  std::vector<std::string> rows;
  auto st = brain.db.prepare(
      "SELECT id || '|' || COALESCE(parent_id, '') || '|' || level || '|' || summary || '|' || hex(embedding) || '|' || "
      "child_ids FROM raptor_nodes ORDER BY rowid");
  while (*st->step()) rows.push_back(*st->text(0));
  return rows;
}

TEST(RaptorTree, SummariesManyToACallGiveTheTreeOfOneCallEach) {
  Brain one_each;
  CountingEmbedder emb;
  ScriptedSummariser llm;
  fill(one_each, 100, emb, 13);
  ASSERT_EQ(r::raptor_rebuild(one_each.db, emb.fn(), llm.fn()), 15u);

  Brain batched;
  BatchedBuild b;
  fill(batched, 100, b.emb, 13);
  b.trouble = 3;  // one theme of each call is tried again on its own, after the wait
  logging::CaptureSink logs;
  auto n = r::raptor_rebuild(batched.db, b.build());
  ASSERT_TRUE(n) << n.error();
  // The theme that failed in the batch and was retried alone must end up in its old place with its
  // old text, or the rows would differ.
  EXPECT_EQ(stored_tree(batched), stored_tree(one_each));
  EXPECT_EQ(b.calls, (std::vector<std::size_t>{13, 2}));  // a call a level
  EXPECT_EQ(b.waits.size(), 1u);                          // level 2 has no fourth theme
  std::size_t warned = 0;
  for (const auto& e : logs.events()) warned += e.message.starts_with("raptor summarize_cluster: retryable");
  EXPECT_EQ(warned, 1u);
  // One report per batch, and each level fits in one batch here, so two levels give two reports.
  ASSERT_EQ(b.progress.size(), 2u);
  EXPECT_EQ(b.progress[0].level, 1);
  EXPECT_EQ(b.progress[0].done, 13u);
  EXPECT_EQ(b.progress[1].level, 2);
  EXPECT_EQ(b.progress[1].done, 2u);

  // A call that answers fewer tasks than it was given is made again one task at a time.
  Brain short_reply;
  BatchedBuild s;
  fill(short_reply, 100, s.emb, 13);
  r::TreeBuild sb = s.build();
  sb.llm_many = [](const std::vector<std::string>&) { return std::vector<std::expected<std::string, std::string>>{}; };
  ASSERT_EQ(r::raptor_rebuild(short_reply.db, sb), 15u);
  EXPECT_EQ(stored_tree(short_reply), stored_tree(one_each));
}

TEST(RaptorTree, ALevelTooLargeToHoldIsClusteredInGroupsReadFromTheDatabase) {
  // Builds a tree over 700 sentences on 35 topics, 20 to a topic, with the given limit on vectors
  // held at once. Each run has its own database, so results can be compared between runs.
  auto build_with = [](std::size_t held) {
    Brain brain;
    BatchedBuild b;
    fill(brain, 700, b.emb, 35);
    r::TreeBuild build = b.build();
    build.held_vectors = held;
    // A small group size makes 700 vectors fall into several groups once the limit is below 700.
    build.group_size = 128;
    auto n = r::raptor_rebuild(brain.db, build);
    EXPECT_TRUE(n) << n.error();
    // temp.sqlite_master lists the temporary tables of this connection alone, so the check has to
    // run on the connection that built the tree.
    EXPECT_EQ(brain.one("SELECT count(*) FROM temp.sqlite_master"), "0");  // the staging table is gone
    return std::pair{read_tree(brain), b.progress};
  };
  const auto [tree, progress] = build_with(100);
  std::map<std::string, int> seen;  // each sentence under exactly one level-1 theme
  std::map<std::string, int> parents;
  std::size_t l1 = 0, l2 = 0;
  for (const auto& [id, parent, level, kids] : tree.rows) {
    if (level == 1) {
      // Rows come sorted by id, so l1 is also the number expected next: the numbering must run on
      // from group to group without a gap or a repeat.
      EXPECT_EQ(id, fmt::format("raptor_l1_root_{:04}", l1));
      ++l1;
      for (const auto& k : r::parse_string_list(kids)) ++seen[k];
      EXPECT_FALSE(parent.empty()) << id;
      ++parents[parent];
    } else if (level == 2) {
      ++l2;
    }
  }
  EXPECT_EQ(seen.size(), 700u);
  // Together with the 700 distinct ids, a count of 1 for each shows that parting the level neither
  // lost a sentence nor put it into two groups.
  for (const auto& [id, count] : seen) EXPECT_EQ(count, 1) << id;
  // Clustering group by group may not produce more themes than clustering the whole level at once
  // would allow.
  EXPECT_LE(l1, r::cluster_count(700));
  EXPECT_GE(l1, 35u);  // 35 topics, so at least as many themes
  // As many different parents are named as there are level-2 themes, so no theme of level 2 is
  // left without children.
  EXPECT_EQ(parents.size(), l2);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front().level, 1);
  // The first report already covers the whole level, so the themes of the separate groups were
  // summarised together in one batch.
  EXPECT_EQ(progress.front().done, l1);
  // The same every time; and held at once, the level is clustered as kmeans does it.
  EXPECT_EQ(build_with(100).first.rows, tree.rows);
  Brain brain;
  CountingEmbedder emb;
  ScriptedSummariser llm;
  fill(brain, 700, emb, 35);
  ASSERT_TRUE(r::raptor_rebuild(brain.db, emb.fn(), llm.fn()));
  // 700 vectors with a limit of 700 still count as held, since the limit is inclusive; the small
  // group size must then have no effect.
  EXPECT_EQ(build_with(700).first.rows, read_tree(brain).rows);
}

TEST(RaptorTree, RowsOfAnotherWidthAreSkippedAndLoggedOnce) {
  Brain brain;
  CountingEmbedder emb;
  fill(brain, 10, emb);
  // Four bytes have room for one float where 384 are expected, and the next statement leaves a
  // blob too short for even one. With 10 sentences and no groups, each pattern matches exactly one
  // row.
  ASSERT_TRUE(brain.db.execute("UPDATE sentence_index SET embedding = X'0000803F' WHERE id LIKE 'm1_%'"));
  ASSERT_TRUE(brain.db.execute("UPDATE sentence_index SET embedding = X'00' WHERE id LIKE 'm2_%'"));
  logging::CaptureSink logs;
  ScriptedSummariser llm;
  auto n = r::raptor_rebuild(brain.db, emb.fn(), llm.fn());
  ASSERT_TRUE(n) << n.error();
  std::size_t members = 0;
  for (const auto& row : read_tree(brain).rows) members += r::parse_string_list(std::get<3>(row)).size();
  // 10 sentences less the 2 damaged ones; the build succeeds with what remains.
  EXPECT_EQ(members, 8u);
  std::size_t warned = 0;
  for (const auto& e : logs.events()) warned += e.message.find("not 384 wide") != std::string::npos;
  // Two rows were skipped, so a single warning shows that the message is given per build and not
  // per row.
  EXPECT_EQ(warned, 1u);
}

TEST(RaptorQuery, WalksTheTwoBestBranches) {
  Brain brain;
  CountingEmbedder emb;
  // A tree with no nodes is a success with an empty list, not an error.
  EXPECT_TRUE(r::raptor_query(brain.db, unit(0))->empty());  // empty tree
  // Two level-1 themes of 15 members each, one closer to the question.
  std::vector<r::RaptorNode> nodes;
  for (int t = 0; t < 2; ++t) {
    r::RaptorNode n;
    n.id = fmt::format("raptor_l1_root_{:04}", t);
    n.summary = "theme";
    // Theme 1 gets the very vector the question uses and theme 0 a different one, so theme 1 must
    // be followed first although it is written second.
    n.embedding = t == 0 ? unit(0, 0.5f, 1) : unit(0);
    for (int i = 0; i < 15; ++i) n.child_ids.push_back(fmt::format("s{}_{}", t, i));
    nodes.push_back(n);
  }
  // A third theme, pointing elsewhere, checks that the walk stops at two: its sentences are stored
  // below but must not appear in the answer.
  nodes.push_back(r::RaptorNode{"raptor_l1_root_0002", "far", unit(5), {"s2_0"}, std::nullopt, 1});
  ASSERT_TRUE(r::write_raptor_nodes(brain.db, nodes));
  for (int t = 0; t < 3; ++t)
    for (int i = 0; i < 15; ++i) {
      const auto id = fmt::format("s{}_{}", t, i);
      // The vector depends on i alone, so sentences with the same i score alike in all three
      // meetings unless a row is damaged afterwards.
      const auto blob = r::floats_to_blob(unit(0, 0.01f * static_cast<float>(i + 1), 2));
      ASSERT_TRUE(brain.db.execute("INSERT INTO sentence_index VALUES (?1, ?2, 1.0, 2.0, NULL, ?3, ?4, 'junk')", id,
                                   fmt::format("m{}", t), "text " + id, sqlite::Blob{blob}));
    }
  ASSERT_TRUE(brain.db.execute("UPDATE sentence_index SET embedding = X'000000' WHERE id = 's1_0'"));
  // The theme still lists s0_3 as a child, so the query meets an id with no row behind it and has
  // to pass over it.
  ASSERT_TRUE(brain.db.execute("DELETE FROM sentence_index WHERE id = 's0_3'"));
  auto got = r::raptor_query(brain.db, unit(0));
  ASSERT_TRUE(got) << got.error();
  // The better theme (s1_*) first in the id list: all of its 15, then 5 of s0_* minus the deleted one.
  ASSERT_EQ(got->size(), 19u);
  std::size_t from0 = 0;
  for (const auto& c : *got) from0 += c.id.starts_with("s0_");
  // The five ids taken are s0_0 to s0_4; without s0_3 four remain.
  EXPECT_EQ(from0, 4u);
  EXPECT_EQ(got->back().id, "s1_0");  // its blob of 3 bytes scores 0
  EXPECT_EQ(got->back().score, 0.0f);
  for (std::size_t i = 1; i < got->size(); ++i) EXPECT_GE((*got)[i - 1].score, (*got)[i].score);
  // The stored entity list is the text 'junk', which is not JSON; it must read as an empty list
  // without failing the query.
  EXPECT_TRUE(got->front().entity_refs.empty());

  auto hit = r::candidate_to_query_hit_pub(got->front());
  EXPECT_EQ(hit.path, "meeting/" + got->front().meeting_id + ".md");
  EXPECT_EQ(hit.ts_range, (std::pair{1.0, 2.0}));
  // The first hit is from m0 although theme 1 was the better one: answers are ordered by sentence
  // score, and s1_0, the equal of s0_0, lost its vector above.
  EXPECT_EQ(json::to_text(hit).substr(0, 24), R"({"path":"meeting/m0.md",)");
}

TEST(RaptorQuery, EqualScoresKeepTheirOrderAtEveryLevel) {
  Brain brain;
  // Level 2: P (children A, B, C, D) and a weaker Q. A, B and C score alike, D higher: D and then
  // A, the first of the equal ones, are followed. C's member list is no JSON, which matters only
  // when it is followed.
  const auto node = [](std::string id, std::optional<std::string> parent, int level, r::Vector e,
                       std::vector<std::string> kids) {
    return r::RaptorNode{std::move(id), "theme", std::move(e), std::move(kids), std::move(parent), level};
  };
  std::vector<r::RaptorNode> nodes = {
      node("raptor_l1_root_0000", "raptor_l2_root_0000", 1, unit(0, 1.0f, 1), {"a0", "a1"}),
      node("raptor_l1_root_0001", "raptor_l2_root_0000", 1, unit(0, 1.0f, 1), {"b0"}),
      node("raptor_l1_root_0002", "raptor_l2_root_0000", 1, unit(0, 1.0f, 1), {"c0"}),
      node("raptor_l1_root_0003", "raptor_l2_root_0000", 1, unit(0), {"d0"}),
      node("raptor_l1_root_0004", "raptor_l2_root_0001", 1, unit(0, 2.0f, 1), {"e0"}),
      node("raptor_l2_root_0000", std::nullopt, 2, unit(0), {}),
      node("raptor_l2_root_0001", std::nullopt, 2, unit(3), {}),
  };
  ASSERT_TRUE(r::write_raptor_nodes(brain.db, nodes));
  ASSERT_TRUE(brain.db.execute("UPDATE raptor_nodes SET child_ids = 'not json' WHERE id = 'raptor_l1_root_0002'"));
  for (const char* id : {"a0", "a1", "b0", "c0", "d0", "e0"}) {
    // The sentences share one vector and so score alike, which means that the order of the answer
    // shows the order in which the themes were followed.
    const auto blob = r::floats_to_blob(unit(0));
    ASSERT_TRUE(brain.db.execute("INSERT INTO sentence_index VALUES (?1, 'm', 1.0, 2.0, NULL, 't', ?2, '[]')", id,
                                 sqlite::Blob{blob}));
  }
  auto got = r::raptor_query(brain.db, unit(0));
  ASSERT_TRUE(got) << got.error();
  std::vector<std::string> ids;
  for (const auto& c : *got) ids.push_back(c.id);
  // Q is followed too (the second best of level 2), but its one child scores below D and A.
  EXPECT_EQ(ids, (std::vector<std::string>{"d0", "a0", "a1"}));

  // Every level-1 node alike: the first two in the order read win.
  const auto same = r::floats_to_blob(unit(0));
  // Level 2 keeps its vectors, so P and Q are still both followed. E now ties with A to D, and
  // since it is read after them it must stay out.
  ASSERT_TRUE(brain.db.execute("UPDATE raptor_nodes SET embedding = ?1 WHERE level = 1", sqlite::Blob{same}));
  got = r::raptor_query(brain.db, unit(0));
  ASSERT_TRUE(got) << got.error();
  ids.clear();
  for (const auto& c : *got) ids.push_back(c.id);
  // A and B fill the two places, so C's broken member list is again not read.
  EXPECT_EQ(ids, (std::vector<std::string>{"a0", "a1", "b0"}));
}

TEST(RaptorQuery, DescendsFromTheTopLevel) {
  Brain brain;
  CountingEmbedder emb;
  fill(brain, 100, emb, 13);
  ScriptedSummariser llm;
  ASSERT_TRUE(r::raptor_rebuild(brain.db, emb.fn(), llm.fn()));
  // These are the words of topic 7 without an item number. fill uses the topic's number for the
  // meeting as well, so the best sentence has to come from m7.
  auto q = memory::testing::bag_of_words("topic7 word7 shared7");
  auto got = r::raptor_query(brain.db, q);
  ASSERT_TRUE(got) << got.error();
  ASSERT_FALSE(got->empty());
  EXPECT_EQ(got->front().meeting_id, "m7");
}

TEST(RaptorTree, RebuildAndQueryRunAtOnceUnderWal) {
  Brain brain;
  CountingEmbedder emb;
  fill(brain, 60, emb, 6);
  ScriptedSummariser llm;
  // The first tree is in place before the reader starts, so an empty answer later can only mean
  // that a query saw the table between the removal of the old tree and the arrival of the new one.
  ASSERT_TRUE(r::raptor_rebuild(brain.db, emb.fn(), llm.fn()));
  std::atomic<bool> done{false};
  std::atomic<int> queries{0}, failures{0};
  std::thread reader([&] {
    // The thread opens its own connection; the two sides share the file, not the handle.
    auto db = memory::storage::open_brain_db(brain.path);
    ASSERT_TRUE(db && h::enable_wal(*db));
    db->busy_timeout(5000);
    const auto q = memory::testing::bag_of_words("topic3 word3");
    // The second condition makes the reader run at least one query even when the five rebuilds end
    // before it gets going.
    while (!done || queries == 0) {
      auto got = r::raptor_query(*db, q);
      // An empty answer counts as a failure just like an error, because a tree is present
      // throughout.
      if (!got || got->empty()) ++failures;
      ++queries;
    }
  });
  for (int i = 0; i < 5; ++i) {
    // A fresh connection for each rebuild, with a wait of up to 5 seconds for a lock instead of an
    // immediate busy error.
    auto writer = brain.open();
    writer.busy_timeout(5000);
    ASSERT_TRUE(r::raptor_rebuild(writer, emb.fn(), llm.fn()));
  }
  // This has to come before the join: the reader loops until it sees the flag.
  done = true;
  reader.join();
  EXPECT_GT(queries.load(), 0);
  EXPECT_EQ(failures.load(), 0);  // every read saw a whole tree, old or new
}

}  // namespace

namespace {

TEST(BrainSchema, RebuildDropKeepsProposalsAndReopeningChangesNothing) {
  Brain brain;
  ASSERT_TRUE(brain.db.execute(
      "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, why_meeting_title, "
      "why_quote, created_at, status, evidence_key) VALUES ('p1', 'person/a.md', 'A', 'role', 'x', 'm', 't', 'q', "
      "'2024', 'rejected', 'k1'), ('p2', 'person/a.md', 'A', 'role', 'broken_citation: q', 'm', 't', 'q', '2024', "
      "'pending', 'k2')"));
  // A row that the drop must remove, next to the proposals it must keep.
  ASSERT_TRUE(brain.db.execute("INSERT INTO entity_index VALUES ('A', '[]', 'person/a.md', '2024')"));
  ASSERT_TRUE(h::apply_schema(brain.db));  // a second open: only the broken citation changes
  EXPECT_EQ(brain.one("SELECT group_concat(status) FROM (SELECT status FROM proposed_updates ORDER BY id)"),
            "rejected,rejected");
  EXPECT_EQ(brain.one("PRAGMA user_version"), "3");
  // The drop script leaves the database without some of its tables, so apply_schema has to follow
  // before they can be queried again. The proposals come through with both rows, the entity index
  // comes back empty.
  ASSERT_TRUE(brain.db.exec(h::BRAIN_DB_REBUILD_DROP));
  ASSERT_TRUE(h::apply_schema(brain.db));
  EXPECT_EQ(brain.one("SELECT COUNT(*) FROM proposed_updates"), "2");
  EXPECT_EQ(brain.one("SELECT COUNT(*) FROM entity_index"), "0");
  EXPECT_TRUE(brain.fts_ok());
}

}  // namespace

namespace {

// The plan SQLite picks for a statement, its detail lines joined.
std::string query_plan(sqlite::Db& db, const std::string& sql) {
  // EXPLAIN QUERY PLAN describes a statement without running it, so the DELETE statements passed
  // in here remove nothing. The readable detail is in column 3 of each row.
  auto st = db.prepare("EXPLAIN QUERY PLAN " + sql);
  EXPECT_TRUE(st) << sql;
  std::string out;
  while (st && *st->step()) out += *st->text(3) + "\n";
  return out;
}

// A failure is recorded as a test failure and gives -1, which no count expected in these tests can
// equal.
std::int64_t int_of(sqlite::Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return -1;
  auto n = sqlite::query_row(*st, [](const sqlite::Statement& s) { return s.int64(0); });
  EXPECT_TRUE(n) << sql;
  return n ? *n : -1;
}

TEST(BrainSchema, AFileFromBeforeTheLookupIndexesGainsThemAtItsNextOpen) {
  TempDir tmp;
  const auto path = tmp.path / "brain.db";
  {
    // The script as it was before the indexes: every line but theirs.
    std::string old;
    std::string_view script = h::BRAIN_DB_SCHEMA_PUB;
    // Walks the script line by line, newline included. The script has to end in a newline: for a
    // last line without one, find returns npos, end + 1 wraps round to 0 and the walk starts
    // again.
    for (std::size_t at = 0; at < script.size();) {
      const auto end = script.find('\n', at);
      const auto line = script.substr(at, end - at + 1);
      if (!line.starts_with("CREATE INDEX")) old += line;
      at = end + 1;
    }
    // Guards the test itself: if no line had been dropped, the file would already have the indexes
    // and the rest would prove nothing.
    ASSERT_NE(old.size(), script.size());
    // This connection closes at the end of the block, so what follows is a real second opening of
    // the file.
    auto db = memory::storage::open_brain_db(path);
    ASSERT_TRUE(db && db->exec(old));
    ASSERT_TRUE(db->exec(
        "INSERT INTO sentence_index VALUES ('m1_chunk_0000', 'm1', 0, 30, 'Ana', 'Budget talk.', x'0000803f', '[]');"
        "INSERT INTO meeting_fts (rowid, meeting_id, text) SELECT rowid, meeting_id, text FROM sentence_index;"
        "INSERT INTO raptor_nodes VALUES ('raptor_l1_root_0000', NULL, 1, 'Budget.', x'0000803f', '[\"m1_chunk_0000\"]');"
        "INSERT INTO proposed_updates (id, engram_path, display_name, field, now, why_meeting_id, why_meeting_title, "
        "why_quote, created_at, status, evidence_key) VALUES ('p1', 'person/a.md', 'A', 'role', 'x', 'm1', 't', 'q', "
        "'2024', 'pending', 'k1');"));
    // SQLite also creates indexes of its own for primary keys and UNIQUE columns; those have a
    // NULL sql, and the condition leaves them out of the count.
    EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 0);
    // Records the starting point, a full scan, so that the SEARCH expected after reopening is a
    // change.
    EXPECT_NE(query_plan(*db, "DELETE FROM sentence_index WHERE meeting_id = 'm1'").find("SCAN sentence_index"),
              std::string::npos);
  }
  auto db = memory::storage::open_brain_db(path);
  ASSERT_TRUE(db && h::enable_wal(*db) && h::apply_schema(*db));
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 2);
  // The lookups by column now search their index instead of scanning the table.
  for (const auto& [sql, index] : std::vector<std::pair<std::string, std::string>>{
           {"DELETE FROM sentence_index WHERE meeting_id = 'm1'", "sentence_index_meeting_id"},
           {"SELECT COUNT(*) FROM sentence_index WHERE meeting_id = 'm1' AND LOWER(text) LIKE '%budget%'",
            "sentence_index_meeting_id"},
           {"SELECT id FROM raptor_nodes WHERE parent_id = 'raptor_l2_root_0000'", "raptor_nodes_parent_id"},
           {"SELECT id FROM raptor_nodes WHERE parent_id IS NULL", "raptor_nodes_parent_id"}}) {
    const auto plan = query_plan(*db, sql);
    // Both checks are needed, since a plan that scans can name an index too.
    EXPECT_NE(plan.find("SEARCH"), std::string::npos) << sql << "\n" << plan;
    EXPECT_NE(plan.find(index), std::string::npos) << sql << "\n" << plan;
  }
  // Nothing else changed: the rows, the full text, the version; and opening again is a no-op.
  ASSERT_TRUE(h::apply_schema(*db));
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL"), 2);
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM sentence_index WHERE meeting_id = 'm1'"), 1);
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM raptor_nodes WHERE parent_id IS NULL"), 1);
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM proposed_updates WHERE status = 'pending'"), 1);
  EXPECT_EQ(int_of(*db, "SELECT COUNT(*) FROM meeting_fts WHERE meeting_fts MATCH 'budget'"), 1);
  EXPECT_EQ(int_of(*db, "PRAGMA user_version"), 3);
  // FTS5 takes an insert into the column named after the table as a command: nothing is stored,
  // and the statement fails when the index is damaged.
  EXPECT_TRUE(db->exec("INSERT INTO meeting_fts(meeting_fts) VALUES('integrity-check');"));
}

}  // namespace

namespace {

// What the kept words must answer: every word of the index read anew, the nearest in sound to
// each asked word (the first in byte order among equals), and whether the index says it.
memory::index_words::Lookup read_anew(sqlite::Db& db, const std::vector<std::string>& words) {
  memory::index_words::Lookup out;
  // The vocabulary table lists each term once over the live index. It lives in temp, so brain.db
  // gains no table, and IF NOT EXISTS allows the repeated calls of the test.
  EXPECT_TRUE(db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS temp.test_terms USING fts5vocab(main, meeting_fts, row)"));
  std::vector<std::string> terms;
  auto st = db.prepare("SELECT term FROM temp.test_terms");
  EXPECT_TRUE(st);
  while (auto row = st->step()) {
    if (!*row) break;
    terms.push_back(*st->text(0));
  }
  for (const auto& w : words) {
    // Whether a word is said is judged on the whole list, short terms included; the length rule
    // below applies to the words offered as alike.
    out.said.push_back(std::find(terms.begin(), terms.end(), w) != terms.end());
    std::pair<double, std::string> best{2.0, ""};
    // Terms under 3 bytes are never offered. At equal distance the term earlier in byte order
    // wins, so the result does not depend on the order in which the terms are listed.
    for (const auto& t : terms)
      if (t.size() >= 3 && text::sounds_alike(w, t)) {
        const double d = text::sound_distance(w, t);
        if (d < best.first || (d == best.first && t < best.second)) best = {d, t};
      }
    // When nothing sounds alike the starting empty string is stored, so both lists keep one entry
    // per asked word, in the order asked.
    out.alike.push_back(best.second);
  }
  return out;
}

}  // namespace

TEST(IndexWords, KeptWordsFollowEveryChangeOfTheIndex) {
  Brain brain;
  CountingEmbedder emb;
  // "warehouse" shows the changes best: it arrives with s3, goes when m2 is deleted, and later the
  // text has "ware house" as two words.
  const std::vector<std::string> asked = {"descents", "budgets", "jumps", "zzzzzz", "warehouse", "meeting"};
  auto add = [&](std::vector<r::SentenceChunk> chunks) {
    ASSERT_EQ(r::insert_sentence_chunks(brain.db, chunks, emb.fn()), chunks.size());
  };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  // The steps build on one another, each changing the index the one before it left. Making this
  // list runs none of them; the loop below does, and names the step when a check fails.
  const std::vector<Step> steps = {
      {"first sentences", [&] { add({{"s1", "m1", "Put the new desks by the window."}, {"s2", "m1", "The budget is open."}}); }},
      {"more sentences, kept words grow", [&] { add({{"s3", "m2", "We talked about jobs and the warehouse."}}); }},
      {"a sentence replaced, its words gone", [&] { add({{"s1", "m1", "Put the new chairs by the window."}}); }},
      {"a meeting's sentences deleted", [&] { ASSERT_TRUE(r::delete_meeting_sentences(brain.db, "m2")); }},
      {"another connection writes",
       [&] {
         // The lookups below go through brain.db, which takes no part in this write, so the kept
         // words have to notice a change made elsewhere.
         auto other = brain.open();
         std::vector<r::SentenceChunk> c = {{"s9", "m9", "The ware house has jumpers."}};
         ASSERT_EQ(r::insert_sentence_chunks(other, c, emb.fn()), 1u);
       }},
      {"a write by SQL alone, as another program's",
       [&] {
         auto other = brain.open();
         // The rows go in without insert_sentence_chunks, so the lookup cannot count on that
         // function having announced the change.
         ASSERT_TRUE(other.exec(
             "INSERT INTO sentence_index (id, meeting_id, ts_start, ts_end, text, embedding) "
             "VALUES ('s8', 'm8', 0, 1, 'Dusk falls on the jumbo desk.', x'00');"
             "INSERT INTO meeting_fts (rowid, meeting_id, text) "
             "SELECT rowid, meeting_id, text FROM sentence_index WHERE id = 's8';"));
       }},
      {"the index rebuilt", [&] { ASSERT_TRUE(r::rebuild_fts(brain.db)); }},
  };
  for (const auto& step : steps) {
    step.change();
    // Asked twice: once reading or updating, once from what is kept.
    for (int round = 0; round < 2; ++round) {
      auto kept = memory::index_words::look_up(brain.db, asked);
      ASSERT_TRUE(kept) << step.what;
      // The expected answer is worked out from the index again in both rounds, so the second round
      // would show kept words that had gone wrong during the first.
      const auto want = read_anew(brain.db, asked);
      EXPECT_EQ(kept->said, want.said) << step.what;
      EXPECT_EQ(kept->alike, want.alike) << step.what;
    }
  }
}
