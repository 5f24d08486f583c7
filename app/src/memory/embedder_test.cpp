#include "memory/embedder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>

#include "json/reader.h"
#include "json/value.h"
#include "log/log.h"
#include "testing/memory/test_support.h"
#include "proc/proc.h"

namespace {

using memory::embedder::EmbedderServer;
using memory::embedder::EmbedError;
using memory::embedder::SubprocessEmbedder;
using memory::testing::EnvVar;
using Kind = EmbedError::Kind;

// For unit-length vectors this is the cosine of the angle between them. The length comes from `a`,
// so `b` must be at least as long. Summing in double keeps the rounding of 384 products well under
// the tolerances used below.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += static_cast<double>(a[i]) * b[i];
  return s;
}

class EmbedderTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_filter("quorvane=debug"); }
  // A warm child left in the slot would answer a later test with this test's environment, and a
  // short time limit would fail slow but sound requests there.
  void TearDown() override {
    logging::set_filter(logging::default_filter);
    EmbedderServer::clear_slot();
    memory::embedder::set_child_time_limit(std::chrono::minutes(10));
  }
  EnvVar cli_{"QUORVANE_MORDANE_CLI", MORDANE_STANDIN};
};

TEST_F(EmbedderTest, StandinVectorsAreUnitLengthAndLikeTextsAreNear) {
  auto e = SubprocessEmbedder::create();
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(e->dim(), 384u);
  auto v = e->embed({"query: the quarterly budget review", "passage: reviewing the quarterly budget",
                     "sea turtles nest on warm beaches", "the quarterly budget review"});
  ASSERT_TRUE(v) << v.error().display();
  ASSERT_EQ(v->size(), 4u);
  for (const auto& row : *v) {
    ASSERT_EQ(row.size(), 384u);
    EXPECT_NEAR(dot(row, row), 1.0, 1e-4);
  }
  // Rows 0 and 1 share their subject and row 2 does not; the margin of 0.3 asks for a clear gap,
  // not just the right order.
  EXPECT_GT(dot((*v)[0], (*v)[1]), dot((*v)[0], (*v)[2]) + 0.3);
  // The prefix is the caller's business; the stand-in strips it, so both forms embed the same.
  EXPECT_NEAR(dot((*v)[0], (*v)[3]), 1.0, 1e-5);
  // Same text, same vector, from the pre-warmed path too.
  auto server = EmbedderServer::with_path(MORDANE_STANDIN);
  auto again = server.embed({"the quarterly budget review"});
  ASSERT_TRUE(again) << again.error().display();
  // Exact equality, not nearness: the same text must give the same floats whichever embedder
  // asked.
  EXPECT_EQ((*again)[0], (*v)[3]);
}

TEST_F(EmbedderTest, RepliesAreReadByTheRules) {
  std::string row384 = "[", row383 = "[";
  for (int i = 0; i < 384; ++i) row384 += (i ? "," : "") + std::to_string(i % 3);
  for (int i = 0; i < 383; ++i) row383 += (i ? "," : "") + std::string("0.5");
  // Built before row384 gets its closing bracket, hence the "]" added here. The result holds 385
  // elements, the string "x" and then 384 numbers; the string is skipped, so the row still counts
  // as 384 wide and is accepted.
  std::string with_string = row384.substr(0, 1) + "\"x\"," + row384.substr(1) + "]";
  row384 += "]";
  row383 += "]";
  std::string long_garbage(300, 'g');
  struct Case {
    std::string out;
    std::optional<EmbedError> error;
    std::size_t rows = 0;
  };
  const Case cases[] = {
      {R"({"error":"model missing"})", EmbedError{Kind::WorkerError, "model missing"}},
      {R"({"embeddings":[)" + row383 + "]}", EmbedError{Kind::ParseFailed, "expected 384-dim vector, got 383 dims"}},
      {R"({"embeddings":[)" + with_string + "," + row384 + "]}", std::nullopt, 2},
      {R"({"embeddings":[]})", std::nullopt, 0},
      {R"({"embeddings":[7]})", EmbedError{Kind::ParseFailed, "embedding row not array"}},
      {R"({"vectors":[]})", EmbedError{Kind::ParseFailed, "missing embeddings array"}},
  };
  auto e = SubprocessEmbedder::with_path(MORDANE_STANDIN);
  for (const auto& c : cases) {
    // SubprocessEmbedder starts a child per request, so each case's reply reaches the child that
    // answers it; a pre-warmed child could still carry the reply of an earlier case.
    EnvVar canned("MORDANE_STANDIN_EMBED_STDOUT", c.out);
    EnvVar exit_code("MORDANE_STANDIN_EMBED_FAIL_EXIT", "3");  // the exit status is not looked at
    auto v = e.embed({"a"});
    if (c.error) {
      ASSERT_FALSE(v) << c.out.substr(0, 60);
      EXPECT_EQ(v.error(), *c.error);
    } else {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(v->size(), c.rows);
    }
  }
  EnvVar canned("MORDANE_STANDIN_EMBED_STDOUT", long_garbage);
  auto v = e.embed({"a"});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, Kind::ParseFailed);
  EXPECT_TRUE(v.error().text.starts_with("JSON: ")) << v.error().text;
  // Of the 300 bytes sent, the error text quotes the first 200.
  EXPECT_TRUE(v.error().text.ends_with(" | raw: " + std::string(200, 'g'))) << v.error().text;
  // Not UTF-8: replaced, still cut at 200 characters.
  EXPECT_EQ(memory::embedder::first_chars("\xc3\xa9" "abc", 2), "\xc3\xa9" "a");
}

// The usual reply is read without a tree of values: every number must come out as the float the
// tree gives it, and the unusual forms keep the tree's answers (the later of two keys, the error).
TEST_F(EmbedderTest, UsualRepliesReadAsTheTreeReadsThem) {
  // Picked for the edges of number reading: a negative zero, both exponent spellings, 2^64 (one
  // past the largest 64-bit unsigned integer), a value just above the largest finite float, the
  // smallest normal float, and more digits than a double holds.
  const char* forms[] = {"0", "-0", "1", "-3", "0.1", "-0.3333333333333333", "1e-7", "2.5E+3", "18446744073709551616",
                         "0.10000000149011612", "3.4028235677973366e38", "1.17549435e-38", "123456789012345678901234"};
  std::string row = "[", other = "[";
  for (int i = 0; i < 384; ++i) {
    row += (i ? "," : "") + std::string(forms[i % std::size(forms)]);
    other += (i ? "," : "") + std::string("0.25");
  }
  row += "]";
  other += "]";
  // The members around "embeddings", one of them a nested object, and the trailing space must be
  // passed over without disturbing the rows.
  const std::string usual = R"({"model":"m","embeddings":[)" + row + "," + other + R"(],"dims":{"n":384}} )";
  auto got = memory::embedder::parse_reply(usual);
  ASSERT_TRUE(got) << got.error().display();
  auto tree = json::parse(usual);
  ASSERT_TRUE(tree);
  const auto& rows = tree->find("embeddings")->as_array();
  ASSERT_EQ(got->size(), 2u);
  // Bits are compared because == would take -0 and 0 for the same number and let a lost sign
  // through.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t i = 0; i < 384; ++i)
      EXPECT_EQ(std::bit_cast<std::uint32_t>((*got)[r][i]),
                std::bit_cast<std::uint32_t>(static_cast<float>(rows[r].as_array()[i].number())))
          << r << " " << i;
  // The first "embeddings" holds a full valid row and the second none, so an empty result shows
  // that the later key won.
  auto later = memory::embedder::parse_reply(R"({"embeddings":[)" + row + R"(],"embeddings":[]})");
  ASSERT_TRUE(later);
  EXPECT_TRUE(later->empty());
  // The error comes after a complete row, so vectors already read must be given up for it.
  auto error = memory::embedder::parse_reply(R"({"embeddings":[)" + row + R"(],"error":"worn out"})");
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), (EmbedError{Kind::WorkerError, "worn out"}));
}

TEST_F(EmbedderTest, EmptyInputStartsNothing) {
  EnvVar log("MORDANE_STANDIN_LOG", (std::filesystem::temp_directory_path() / "embed-empty.log").string());
  std::filesystem::remove(std::getenv("MORDANE_STANDIN_LOG"));
  auto s = EmbedderServer::with_path(MORDANE_STANDIN);
  // A refill thread still running could fill the slot between the two looks at it and make the
  // comparison below meaningless.
  EmbedderServer::wait_for_refills();
  const bool filled = EmbedderServer::slot_filled();
  // Removed a second time because the child started ahead for the slot may have written to the
  // log; from here on, a log file would mean that an empty request started a child.
  std::filesystem::remove(std::getenv("MORDANE_STANDIN_LOG"));
  EXPECT_EQ(s.embed({}).error(), (EmbedError{Kind::EmptyInput, ""}));
  EXPECT_EQ(SubprocessEmbedder::with_path(MORDANE_STANDIN).embed({}).error().display(), "EmptyInput");
  EXPECT_EQ(EmbedderServer::slot_filled(), filled);
  EXPECT_FALSE(std::filesystem::exists(std::getenv("MORDANE_STANDIN_LOG")));
}

TEST_F(EmbedderTest, TheRefillLeavesAWarmChildForTheNextRequest) {
  EmbedderServer::clear_slot();
  logging::CaptureSink sink;
  // with_path fills only an empty slot, which is why the slot is cleared first.
  auto s = EmbedderServer::with_path(MORDANE_STANDIN);
  EXPECT_TRUE(EmbedderServer::slot_filled());
  ASSERT_TRUE(s.embed({"one"}));
  // The request took the warm child, and its replacement is started on another thread; without
  // this wait the next request could find the slot empty and spawn cold.
  EmbedderServer::wait_for_refills();
  EXPECT_TRUE(EmbedderServer::slot_filled());
  ASSERT_TRUE(s.embed({"two"}));
  EXPECT_FALSE(sink.contains("cold spawn"));
  EmbedderServer::clear_slot();
  ASSERT_TRUE(s.embed({"three"}));
  EXPECT_TRUE(sink.contains("EmbedderServer: no pre-warmed child, cold spawn"));
  // A dead child in the slot fails one request; the refill it starts serves the next.
  EmbedderServer::wait_for_refills();
  {
    EnvVar canned("MORDANE_STANDIN_EMBED_STDOUT", "");
    // The slot must be empty for the next line to start a child while the variable is set. That
    // child keeps the environment it was started with, so it still answers "four" in this way
    // after the block has ended.
    EmbedderServer::clear_slot();
    (void)EmbedderServer::with_path(MORDANE_STANDIN);
  }
  auto bad = s.embed({"four"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Kind::ParseFailed);
  // Request "four" used up the bad child; its refill starts outside the block, so "five" gets an
  // ordinary one.
  EmbedderServer::wait_for_refills();
  EXPECT_TRUE(s.embed({"five"}));
}

TEST_F(EmbedderTest, AHungChildIsKilledAtTheTimeLimit) {
  memory::embedder::set_child_time_limit(std::chrono::milliseconds(300));
  EmbedderServer::clear_slot();
  EnvVar hang("MORDANE_STANDIN_EMBED_HANG", "1");
  auto cold = EmbedderServer::with_path(MORDANE_STANDIN);
  // Drops the child that with_path has just put in the slot, so the request takes the cold path
  // and its error reads "fresh wait". The 300 ms limit is shown in seconds, as 0.3 s.
  EmbedderServer::clear_slot();
  auto a = cold.embed({"x"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().kind, Kind::TransportError);
  EXPECT_TRUE(a.error().text.starts_with("EmbedderServer fresh wait: no reply within the time limit of 0.3 s"))
      << a.error().text;
  auto b = SubprocessEmbedder::with_path(MORDANE_STANDIN).embed({"x"});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, Kind::TransportError);
  EXPECT_TRUE(b.error().text.starts_with("wait: no reply within the time limit of 0.3 s")) << b.error().text;
}

TEST_F(EmbedderTest, AMissingSidecarHasTwoTexts) {
  EnvVar cli("QUORVANE_MORDANE_CLI", "/nonexistent/mordane");
  EXPECT_EQ(EmbedderServer::create().error().display(), "ScriptMissing: mordane binary not found (EmbedderServer)");
  EXPECT_EQ(SubprocessEmbedder::create().error().display(),
            "ScriptMissing: mordane binary not found (checked dev build + bundled sidecar)");
  // with_path stores the path without checking it, so a missing program shows only when the child
  // is spawned, as a TransportError and not a ScriptMissing.
  auto spawn = SubprocessEmbedder::with_path("/nonexistent/mordane").embed({"x"});
  ASSERT_FALSE(spawn);
  EXPECT_TRUE(spawn.error().display().starts_with("TransportError: spawn mordane embed: ")) << spawn.error().display();
}

TEST_F(EmbedderTest, RequestIsCompactWithTheModeThenTheReplyForm) {
  EXPECT_EQ(memory::embedder::request_json({"query: a\"b", "c"}),
            R"({"texts":["query: a\"b","c"],"mode":"passage","reply":"f32le-1"})");
}

// The compact reply of the sidecar carries its floats bit for bit (both embedders read it), and
// the vectors are those its JSON reply spells out, which an older sidecar gives and is still read.
TEST_F(EmbedderTest, CompactRepliesGiveTheVectorsTheJsonReplyGives) {
  const std::vector<std::string> texts = {"The budget review needs the vendor list.", "", "dark mode ships next sprint"};
  auto json_run = proc::run(MORDANE_STANDIN, {"embed"},
                            proc::Options{.stdin_data = R"({"texts":["The budget review needs the vendor list.","",)"
                                                        R"("dark mode ships next sprint"],"mode":"passage"})"});
  ASSERT_TRUE(json_run && json_run->ok());
  ASSERT_TRUE(json_run->out.starts_with("{"));
  auto from_json = memory::embedder::parse_reply(json_run->out);
  ASSERT_TRUE(from_json) << from_json.error().display();
  ASSERT_EQ(from_json->size(), 3u);
  auto sub = SubprocessEmbedder::with_path(MORDANE_STANDIN).embed(texts);
  ASSERT_TRUE(sub) << sub.error().display();
  // Exact equality holds only if the JSON spells out enough digits for each float to come back
  // unchanged.
  EXPECT_EQ(*sub, *from_json);
  auto server = EmbedderServer::with_path(MORDANE_STANDIN).embed(texts);
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_EQ(*server, *from_json);
}

// A reply in the compact form that does not add up is refused with what is wrong with it; the
// JSON reply of a sidecar that does not know the form is read as ever.
TEST_F(EmbedderTest, CompactRepliesThatDoNotAddUpAreRefused) {
  // Builds a reply from a 16-byte header (four marker bytes, then version, rows and width as
  // little-endian 32-bit numbers) and `floats` values alternating -0.5 and 0.25. The header is
  // written as told, whatever number of floats follows, so a case can make the two disagree. The
  // marker needs its explicit length because it starts with a zero byte.
  auto reply = [](std::uint32_t version, std::uint32_t rows, std::uint32_t width, std::size_t floats) {
    std::string out("\0QVE", 4);
    for (std::uint32_t v : {version, rows, width})
      for (int b = 0; b < 4; ++b) out += static_cast<char>(v >> (8 * b) & 0xff);
    for (std::size_t i = 0; i < floats; ++i) {
      const auto bits = std::bit_cast<std::uint32_t>(i % 2 ? 0.25f : -0.5f);
      for (int b = 0; b < 4; ++b) out += static_cast<char>(bits >> (8 * b) & 0xff);
    }
    return out;
  };
  auto with_nan = reply(1, 1, 384, 384);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Overwrites float 7 of the only row, at byte 16 + 28 = 44. The reader leaves the NaN out, so
  // the row comes up one short and is refused as 383 wide.
  std::memcpy(with_nan.data() + 16 + 4 * 7, &nan, 4);
  struct Case {
    std::string out;
    std::optional<std::string> error;  // ParseFailed's text
    std::size_t rows = 0;
  };
  // The expected size is 16 + rows * width * 4: for 2 rows of 384 that is 16 + 3072 = 3088 bytes,
  // and one float fewer gives 3084. A single line feed after that is allowed; two other bytes make
  // 3090 and are refused.
  const Case cases[] = {
      {reply(1, 2, 384, 768), std::nullopt, 2},
      {reply(1, 2, 384, 768) + "\n", std::nullopt, 2},  // the line feed a reply ends with
      {reply(1, 0, 384, 0), std::nullopt, 0},
      {reply(2, 2, 384, 768), "binary embedding reply of form version 2; this reader knows version 1"},
      {reply(1, 2, 384, 767), "binary embedding reply of 3084 bytes for 2 vectors of 384 floats, which take 3088"},
      {reply(1, 2, 384, 768) + "xx", "binary embedding reply of 3090 bytes for 2 vectors of 384 floats, which take 3088"},
      {reply(1, 1, 383, 383), "expected 384-dim vector, got 383 dims"},
      {with_nan, "expected 384-dim vector, got 383 dims"},
      {std::string("\0QVE\1", 5), "binary embedding reply cut short: 5 bytes, no whole header"},
  };
  for (const auto& c : cases) {
    auto v = memory::embedder::parse_reply(c.out);
    if (c.error) {
      ASSERT_FALSE(v) << *c.error;
      EXPECT_EQ(v.error(), (EmbedError{Kind::ParseFailed, *c.error}));
    } else {
      ASSERT_TRUE(v) << v.error().display();
      ASSERT_EQ(v->size(), c.rows);
      for (const auto& row : *v) {
        ASSERT_EQ(row.size(), 384u);
        // The width is even, so each row starts on an even index with -0.5 and ends on an odd one
        // with 0.25; a row cut at the wrong offset by one float would swap them.
        EXPECT_EQ(row[0], -0.5f);
        EXPECT_EQ(row[383], 0.25f);
      }
    }
  }
  // An older sidecar ignores the form it was asked for and answers in JSON.
  std::string row = "[";
  for (int i = 0; i < 384; ++i) row += i ? ",0.5" : "0.5";
  EnvVar canned("MORDANE_STANDIN_EMBED_STDOUT", R"({"embeddings":[)" + row + "]]}");
  auto old = SubprocessEmbedder::with_path(MORDANE_STANDIN).embed({"x"});
  ASSERT_TRUE(old) << old.error().display();
  ASSERT_EQ(old->size(), 1u);
  EXPECT_EQ((*old)[0], std::vector<float>(384, 0.5f));
}

}  // namespace
