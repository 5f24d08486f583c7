#include "livenote/semantic_anchor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>

#include "livenote/pipeline.h"
#include "livenote/storage.h"

namespace livenote {
namespace {

namespace fsys = std::filesystem;
using anchor::LexicalAnchor;

// A vector with the given components (the rest 0), as JSON.
std::string vec(std::map<int, double> parts, std::size_t dim = 384) {
  std::string s = "[";
  for (std::size_t i = 0; i < dim; ++i) {
    if (i) s += ',';
    auto it = parts.find(static_cast<int>(i));
    s += it == parts.end() ? "0" : std::to_string(it->second);
  }
  return s + "]";
}
// Unit vector whose cosine with axis 0 is c0 and with axis 1 is c1.
std::string jot_vec(double c0, double c1 = 0) { return vec({{0, c0}, {1, c1}, {2, std::sqrt(std::max(0.0, 1 - c0 * c0 - c1 * c1))}}); }

// A sidecar that speaks the embed protocol from fixture files: one answer for the passages,
// one for the queries; every run is counted.
struct FakeEmbed : ::testing::Test {
  fsys::path dir = fsys::temp_directory_path() / ("i35-sem-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fsys::path bin = dir / "mordane";
  void SetUp() override {
    fsys::remove_all(dir);
    fsys::create_directories(dir);
    put(bin,
        "#!/bin/sh\nD=$(dirname \"$0\")\nin=$(cat)\necho \"$in\" >> \"$D/requests\"\n"
        "[ -f \"$D/hang\" ] && exec sleep 30\n"
        "case \"$in\" in *'\"mode\":\"passage\"'*) cat \"$D/passage.json\";; *) cat \"$D/query.json\";; esac\n");
    fsys::permissions(bin, fsys::perms::owner_all);
    answer("passage", "{\"embeddings\":[" + vec({{0, 1}}) + "," + vec({{1, 1}}) + "]}");
  }
  void TearDown() override { fsys::remove_all(dir); }
  static void put(const fsys::path& p, std::string_view s) { std::ofstream(p, std::ios::binary) << s; }
  void answer(const std::string& mode, const std::string& json) { put(dir / (mode + ".json"), json); }
  void query(const std::string& v) { answer("query", "{\"embeddings\":[" + v + "]}"); }
  int runs() {
    std::ifstream in(dir / "requests");
    int n = 0;
    for (std::string l; std::getline(in, l);) n += !l.empty();
    return n;
  }
  // Two short turns; a jot at 25 s sees both with a time weight of 1.0.
  std::vector<transcript::TranscriptTurn> turns = transcript::parse_turns(
      "[00:00:00] **A**: Alpha one.\n[00:00:10] **B**: Beta two.\n");
  std::vector<types::LiveNoteJot> jots = {{25'000, "paraphrase"}};
  std::vector<LexicalAnchor> loose = {LexicalAnchor{}};
  std::vector<LexicalAnchor> run() { return semantic_anchor::anchor_loose_jots(jots, turns, loose, bin, std::chrono::seconds(5)); }
};

TEST_F(FakeEmbed, PlacesOnlyClearStrongMatches) {
  struct Case {
    std::string name;
    double c0, c1;
    bool placed;
    std::uint64_t turn = 0;
  };
  for (const Case& c : std::vector<Case>{{"strong", 0.95, 0, true, 0},
                                         {"below 0.84", 0.83, 0, false},
                                         {"ambiguous 0.90 / 0.885", 0.90, 0.885, false},
                                         {"clear 0.90 / 0.86", 0.90, 0.86, true, 0},
                                         {"second turn wins", 0.2, 0.97, true, 1},
                                         {"best 0.86 at full weight: score 0.125", 0.86, 0.1, true, 0}}) {
    // The jot is axis 0; each sentence has the given cosine with it.
    query(vec({{0, 1}}));
    answer("passage", "{\"embeddings\":[" + vec({{0, c.c0}, {1, std::sqrt(1 - c.c0 * c.c0)}}) + "," +
                          vec({{0, c.c1}, {2, std::sqrt(1 - c.c1 * c.c1)}}) + "]}");
    auto a = run();
    ASSERT_EQ(a.size(), 1u) << c.name;
    EXPECT_EQ(!a[0].loose, c.placed) << c.name;
    if (c.placed) {
      EXPECT_EQ(a[0].turn_idx, c.turn) << c.name;
      EXPECT_EQ(a[0].span, (anchor::Span{0, c.turn == 0 ? 9u : 8u})) << c.name;  // without the full stop
    }
  }
  EXPECT_EQ(runs(), 12);  // two runs a pass: passages, then jots
}

TEST_F(FakeEmbed, TimeWeightGatesTheScore) {
  // At 53 s turn 0 [0, 10 s) ended 43 s before (weight about 0.39); turn 1 holds 38 s (weight 1.0).
  jots = {{53'000, "paraphrase"}};
  query(jot_vec(0.86));  // strength 0.125 × 0.39: under 0.12
  EXPECT_TRUE(run()[0].loose);
  query(jot_vec(0.99));  // strength ~0.94 × 0.39
  EXPECT_FALSE(run()[0].loose);
  query(jot_vec(0, 0.86));  // strength 0.125 × 1.0
  auto a = run();
  EXPECT_FALSE(a[0].loose);
  EXPECT_EQ(a[0].turn_idx, 1u);
}

TEST_F(FakeEmbed, ReservedSentencesAndOneJotPerSentence) {
  jots = {{25'000, "lexically placed"}, {25'000, "loose one"}, {25'000, "loose two"}};
  loose = {LexicalAnchor{false, 1, {0, 8}}, LexicalAnchor{}, LexicalAnchor{}};
  // Loose one likes turn 1 best (held by the lexical anchor); loose two likes turn 0.
  answer("passage", "{\"embeddings\":[" + vec({{3, 0.95}, {4, 0.312}}) + "," + vec({{0, 0.99}, {5, 0.141}}) + "]}");
  answer("query", "{\"embeddings\":[" + vec({{0, 1}}) + "," + vec({{3, 1}}) + "]}");
  auto a = run();
  EXPECT_EQ(a[0], loose[0]);          // lexical anchors never change
  EXPECT_TRUE(a[1].loose);            // its best sentence is reserved: no second choice
  EXPECT_FALSE(a[2].loose);           // the other takes turn 0
  EXPECT_EQ(a[2].turn_idx, 0u);

  answer("passage", "{\"embeddings\":[" + vec({{0, 1}}) + "," + vec({{1, 1}}) + "]}");
  answer("query", "{\"embeddings\":[" + jot_vec(0.99) + "," + jot_vec(0.95) + "]}");
  jots = {{25'000, "one"}, {25'000, "two"}};
  loose = {LexicalAnchor{}, LexicalAnchor{}};
  a = run();
  EXPECT_FALSE(a[0].loose);  // the higher score takes turn 0
  EXPECT_TRUE(a[1].loose);
}

TEST_F(FakeEmbed, AnyFailureGivesTheLexicalAnchorsBack) {
  const std::vector<std::pair<std::string, std::string>> bad_answers = {
      {"error", "{\"error\":\"model missing\"}"},
      {"383 dims", "{\"embeddings\":[" + vec({{0, 1}}, 383) + "]}"},
      {"not json", "Traceback..."},
      {"count mismatch", "{\"embeddings\":[]}"},
      {"element not a number", "{\"embeddings\":[[\"x\"" + std::string(383 * 2, ',').substr(0, 0) + "]]}"},
  };
  for (const auto& [name, body] : bad_answers) {
    answer("query", body);
    EXPECT_EQ(run(), loose) << name;
  }
  auto e = semantic_anchor::embed_via_sidecar(bin, {"a"}, "query", std::chrono::seconds(5));
  answer("query", "{\"error\":\"model missing\"}");
  e = semantic_anchor::embed_via_sidecar(bin, {"a"}, "query", std::chrono::seconds(5));
  EXPECT_EQ(e.error(), "semantic_anchor: mordane embed error: model missing");
  answer("query", "{\"embeddings\":[" + vec({{0, 1}}, 383) + "]}");
  EXPECT_EQ(semantic_anchor::embed_via_sidecar(bin, {"a"}, "query").error(),
            "semantic_anchor: expected 384-dim vector, got 383 dims");
  answer("query", "{}");
  EXPECT_EQ(semantic_anchor::embed_via_sidecar(bin, {"a"}, "query").error(), "semantic_anchor: missing embeddings array");
  EXPECT_EQ(semantic_anchor::embed_via_sidecar(bin, {}, "query").error(), "semantic_anchor: embed call with zero texts");
  EXPECT_TRUE(semantic_anchor::embed_via_sidecar(dir / "absent", {"a"}, "query").error().starts_with(
      "semantic_anchor: spawn mordane embed: "));

  // A hung sidecar is killed at the limit and the pass goes on without it.
  put(dir / "hang", "");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(semantic_anchor::anchor_loose_jots(jots, turns, loose, bin, std::chrono::milliseconds(300)), loose);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(FakeEmbed, NothingLooseOrNoCandidatesStartsNothing) {
  EXPECT_EQ(semantic_anchor::anchor_loose_jots(jots, turns, {LexicalAnchor{false, 0, {0, 9}}}, bin), (std::vector{LexicalAnchor{false, 0, {0, 9}}}));
  jots = {{2'000, "too early"}};
  EXPECT_EQ(run(), loose);
  EXPECT_EQ(semantic_anchor::anchor_loose_jots(jots, turns, {}, bin), std::vector<LexicalAnchor>{});  // count mismatch
  EXPECT_EQ(runs(), 0);
}

}  // namespace
}  // namespace livenote
