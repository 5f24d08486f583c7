/*
 * Pins how k7audio requests are parsed and refused, down to the exact error texts, by calling the
 * functions directly with strings; no shell, recorder or cache takes part. The table-driven tests
 * attach the input to each failure, so a broken row can be found by its text.
 */
#include "k7audio/request.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace k7audio {
namespace {

std::string body_of(const k7::preview::Response& r) { return std::string(r.body.begin(), r.body.end()); }

// Both digits must be hexadecimal, in either case, or the "%" stays as text. "a%2Fb" yields a real
// slash, which is why parse_target has to check names after decoding.
TEST(K7AudioRequest, PercentDecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"rec%20one.hda", "rec one.hda"},
      {"r%C3%A9union.hda", "réunion.hda"},  // what the app's own encoder makes of réunion.hda
      {"100%", "100%"},
      {"%4", "%4"},
      {"%4a", "J"},
      {"%4A", "J"},
      {"%zz%2", "%zz%2"},
      {"a%2Fb", "a/b"},
      {"%FF.hda", "\xEF\xBF\xBD.hda"},  // not UTF-8: the replacement character
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// The last two rows sit on either side of the 64-bit limit: 18446744073709551615 is kept, and one
// more gives 0 instead of wrapping. "size=abc&size=10" gives 0 because the first part decides even
// when it is unusable.
TEST(K7AudioRequest, OnlyTheFirstSizePartGivesTheHint) {
  struct Case {
    std::string query;
    std::uint64_t hint;
  } cases[] = {
      {"size=1000", 1000},        {"size=abc&size=10", 0},    {"x=1&size=+42", 42},
      {"size=+", 0},              {"size=-5", 0},             {"size=", 0},
      {"", 0},                    {"x=1", 0},                 {"size=18446744073709551615", UINT64_MAX},
      {"size=18446744073709551616", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(size_hint(c.query), c.hint) << c.query;
}

// An empty file_name marks a refusal row; no accepted row can need it, since parse_target refuses
// an empty name. All leading slashes are skipped, so "//SN1" holds a serial and no name. The rows
// with "%2F", "%2E" and "%00" are harmless text until decoded, so they fail if the check is moved
// ahead of the decoding.
TEST(K7AudioRequest, TargetsAndTheirRefusals) {
  struct Case {
    std::string uri;
    std::string serial_or_error;  // the serial, or the 400 body
    std::string file_name;        // empty for a refusal
  } cases[] = {
      {"k7audio://stream/SN1/rec%20one.hda?size=1000", "SN1", "rec one.hda"},
      {"k7audio://stream//SN1/x.hda", "SN1", "x.hda"},
      {"k7audio://stream/SN1/a/b.hda", "SN1", "a/b.hda"},
      {"k7audio://stream/SN1/a%2Fb.hda", "SN1", "a/b.hda"},
      {"k7audio://stream", "k7audio: missing serial in URL", ""},
      {"k7audio://stream/", "k7audio: missing serial in URL", ""},
      {"k7audio://stream///", "k7audio: missing serial in URL", ""},
      {"k7audio://stream/?size=3", "k7audio: missing serial in URL", ""},
      {"k7audio://stream/SN1", "k7audio: missing fileName in URL", ""},
      {"k7audio://stream//SN1", "k7audio: missing fileName in URL", ""},
      {"k7audio://stream/SN1/", "k7audio: missing fileName in URL", ""},
      {"k7audio://stream/SN1/?size=3", "k7audio: missing fileName in URL", ""},
      // Nothing named by a request may climb out of the folder it is looked up in.
      {"k7audio://stream/../x.hda", "k7audio: invalid serial in URL", ""},
      {"k7audio://stream/./x.hda", "k7audio: invalid serial in URL", ""},
      {"k7audio://stream/SN1/..", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/%2E%2E", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/..%2F..%2Fetc%2Fpasswd", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/a/../../x", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/%2Fetc%2Fpasswd", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/a//b", "k7audio: invalid fileName in URL", ""},
      {"k7audio://stream/SN1/a%00.hda", "k7audio: invalid fileName in URL", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto t = parse_target(c.uri);
    if (c.file_name.empty()) {
      // std::get throws on the wrong alternative, so the kind is asserted first. A failed ASSERT
      // leaves the whole test, and the rows after it do not run.
      ASSERT_TRUE(std::holds_alternative<k7::preview::Response>(t));
      const auto& r = std::get<k7::preview::Response>(t);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(body_of(r), c.serial_or_error);
      // header() returns a pointer, so it is tested before the next line dereferences it.
      ASSERT_NE(r.header("Content-Type"), nullptr);
      EXPECT_EQ(*r.header("Content-Type"), "text/plain");
    } else {
      ASSERT_TRUE(std::holds_alternative<Target>(t));
      EXPECT_EQ(std::get<Target>(t).serial, c.serial_or_error);
      EXPECT_EQ(std::get<Target>(t).file_name, c.file_name);
    }
  }
  // The table does not look at the hint; this shows that parse_target hands the query, without its
  // "?", to size_hint.
  EXPECT_EQ(std::get<Target>(parse_target("k7audio://stream/SN1/x?x=1&size=+42")).size_hint, 42u);
}

// An accepted value comes back unchanged, tab included, even if it is no valid range: this step
// judges bytes, not syntax.
TEST(K7AudioRequest, RangeHeaderWithBytesOutsideVisibleAsciiIsIgnored) {
  EXPECT_EQ(usable_range_header(std::nullopt), std::nullopt);
  EXPECT_EQ(usable_range_header("bytes=0-99"), "bytes=0-99");
  EXPECT_EQ(usable_range_header("bytes=0-\t9"), "bytes=0-\t9");
  EXPECT_EQ(usable_range_header("bytes=0-9\x80"), std::nullopt);
  EXPECT_EQ(usable_range_header(std::string_view("bytes=0-\n9")), std::nullopt);
}

TEST(K7AudioRequest, ErrorResponses) {
  auto r = err_response(404, "k7audio: gone");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(body_of(r), "k7audio: gone");
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(*r.header("Content-Type"), "text/plain");
  // 99 and 1000 lie just outside the accepted 100 to 999. -1 would become 65535 if it were
  // narrowed to 16 bits before the check. The caller's message is dropped in these cases.
  for (int status : {99, 1000, -1}) {
    auto bad = err_response(status, "whatever");
    EXPECT_EQ(bad.status, 500);
    EXPECT_TRUE(bad.headers.empty());
    EXPECT_EQ(body_of(bad), "internal error");
  }
}

}  // namespace
}  // namespace k7audio
