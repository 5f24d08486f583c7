/*
 * Pins down the page arithmetic without a web engine: where pages begin, how tall each slice is,
 * how a probe result is read and how doubles are printed. The break rule runs as a table of named
 * cases, each pairing a height and its unbreakable spans with the expected page starts. Probe
 * results are mostly written as JSON text that parse turns into values, and failures are compared
 * by their full message.
 */
#include "layout.h"

#include <gtest/gtest.h>

#include <limits>

#include "json/reader.h"

namespace plenmark {
namespace {

struct BreakCase {
  const char* name;
  double height;
  std::vector<Span> spans;
  std::vector<double> starts;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// BreakCase; without it a failing case could be shown as raw bytes.
void PrintTo(const BreakCase& c, std::ostream* os) { *os << c.name; }

class PageStarts : public testing::TestWithParam<BreakCase> {};

TEST_P(PageStarts, FollowTheBreakRule) {
  const BreakCase& c = GetParam();
  EXPECT_EQ(page_starts(c.height, c.spans), c.starts);
}

// In TallSpanStartsFreshPageThenIsCut the break at 786 falls inside 100..1500, so page 2 starts at
// 100. The next candidate, 886, is still inside, but the span no longer begins after the current
// page start, so it is cut there; this condition keeps the loop advancing. The case names become
// test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageStarts,
    testing::Values(
        BreakCase{"ShortDocument", 500, {}, {0}}, BreakCase{"ExactlyOneSlice", 786, {}, {0}},
        BreakCase{"OnePointOver", 787, {}, {0, 786}}, BreakCase{"ZeroHeight", 0, {}, {0}},
        BreakCase{"SpanMovesToNextPage", 2000, {{700, 900}}, {0, 700, 1486}},
        BreakCase{"SpanStartingAtCandidateIsNotCut", 1000, {{786, 900}}, {0, 786}},
        BreakCase{"SpanEndingAtCandidateIsNotCut", 1000, {{600, 786}}, {0, 786}},
        BreakCase{"TallSpanStartsFreshPageThenIsCut", 2000, {{100, 1500}}, {0, 100, 886, 1672}},
        BreakCase{"SpanAtPageStartIsCut", 2000, {{0, 1000}}, {0, 786, 1572}},
        BreakCase{"OnlyFirstContainingSpanCounts", 2000, {{0, 1200}, {700, 900}}, {0, 786, 1572}},
        BreakCase{"LaterSpanUsedWhenEarlierDoesNotContain", 2000, {{10, 20}, {700, 900}}, {0, 700, 1486}}),
    [](const testing::TestParamInfo<BreakCase>& i) { return std::string(i.param.name); });

TEST(PageSlice, HeightsAndLastPage) {
  const std::vector<double> starts{0, 700, 1486};
  EXPECT_EQ(page_slice(starts, 0, 2000).height, 700);
  EXPECT_EQ(page_slice(starts, 1, 2000).top, 700);
  EXPECT_EQ(page_slice(starts, 1, 2000).height, 786);
  // The last page runs to the content height: 2000 - 1486 = 514.
  EXPECT_EQ(page_slice(starts, 2, 2000).height, 514);
  EXPECT_EQ(page_slice({0, 786}, 1, 787).height, 1);
  EXPECT_EQ(page_slice({0}, 0, 500).height, 500);
  // A document taller than one slice with a single start keeps the slice at 786.
  EXPECT_EQ(page_slice({0}, 0, 5000).height, CONTENT_SLICE_HEIGHT_PT);
}

// Uses EXPECT because ASSERT needs a function returning void; on bad text the test goes on with a
// default value.
json::Value parse(const char* text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ProbeResult, ReadsHeightAndTwoNumberSpansInOrder) {
  // [1,2,3] and [] are still lists of numbers, so they are skipped one by one and the spans around
  // them survive.
  auto m = read_probe_result(parse(R"({"height":2000,"spans":[[700,900.5],[1,2,3],[],[10,20]]})"));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->height, 2000);
  EXPECT_EQ(m->avoidSpans, (std::vector<Span>{{700, 900.5}, {10, 20}}));
}

TEST(ProbeResult, MisshapenSpansOnlyDropTheSpans) {
  // One entry of the wrong type discards the valid [1,2] too, since the whole list is checked
  // before any span is taken.
  for (const char* text : {R"({"height":900})", R"({"height":900,"spans":{"a":1}})",
                           R"({"height":900,"spans":[[1,2],["a",3]]})", R"({"height":900,"spans":[[1,2],5]})"}) {
    auto m = read_probe_result(parse(text));
    ASSERT_TRUE(m.has_value()) << text;
    EXPECT_EQ(m->height, 900) << text;
    EXPECT_TRUE(m->avoidSpans.empty()) << text;
  }
}

TEST(ProbeResult, UnusableResultsAreFailuresNotOnePageDocuments) {
  struct Case {
    const char* text;
    const char* reason;
  };
  // An empty object counts as no measurement at all, while one holding only spans gets as far as
  // the height check.
  for (const Case& c : {Case{"null", "the probe returned no measurement"},
                        Case{"[1,2]", "the probe returned no measurement"},
                        Case{"{}", "the probe returned no measurement"},
                        Case{R"({"spans":[]})", "the probe returned no content height"},
                        Case{R"({"height":"900"})", "the probe returned no content height"},
                        Case{R"({"height":0,"spans":[]})", "content height is 0.0"},
                        Case{R"({"height":-5})", "content height is -5.0"}}) {
    auto m = read_probe_result(parse(c.text));
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_EQ(m.error(), c.reason) << c.text;
  }
  // Our own JSON text never holds an infinity, but a value handed over directly might.
  json::Value infinite = json::Value::object();
  infinite.set("height", std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_probe_result(infinite), std::unexpected(std::string("content height is inf")));
}

// The values sit close to the switches in notation: 0.0001 is still written in fixed form, and
// 1e15 lies below 2^53 (about 9.007e15) while 1e16 lies above it.
TEST(DoubleText, ShortestRoundTripWithOneDecimalForWholeNumbers) {
  EXPECT_EQ(double_text(786), "786.0");
  EXPECT_EQ(double_text(786.5), "786.5");
  EXPECT_EQ(double_text(0.1), "0.1");
  EXPECT_EQ(double_text(-3), "-3.0");
  EXPECT_EQ(double_text(0.0001), "0.0001");
  EXPECT_EQ(double_text(2.2675736961451248e-05), "2.2675736961451248e-05");
  EXPECT_EQ(double_text(1e16), "1e+16");
  EXPECT_EQ(double_text(1e15), "1000000000000000.0");
}

}  // namespace
}  // namespace plenmark
