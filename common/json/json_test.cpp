/*
 * Checks the JSON reader and writer against literal texts: number kinds, member order, duplicate
 * names, error positions, the nesting limit, and the compact and indented layouts. Most tests
 * parse a short text and compare what the writer makes of it, so a fault on either side can fail
 * them. The float test also writes random doubles, reads them back and counts their digits against
 * std::to_chars. Expected error texts include line and column, so a change of wording or position
 * in the reader must be made here too.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "json/reader.h"
#include "json/writer.h"

namespace {

// Gives "ok" for a text that parses, so accepted and refused texts can be compared the same way.
std::string parse_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(JsonParse, KeepsNumberKindsAndOrder) {
  auto v = json::parse(R"({"b": 1, "a": -2, "c": 1.5, "d": 18446744073709551615, "e": [true, null, "x"]})");
  ASSERT_TRUE(v) << v.error().text();
  const auto& o = v->as_object();
  ASSERT_EQ(o.size(), 5u);
  EXPECT_EQ(o[0].first, "b");
  EXPECT_EQ(o[0].second.kind(), json::Kind::UInt);
  EXPECT_EQ(o[1].second.kind(), json::Kind::Int);
  EXPECT_EQ(o[1].second.as_int(), -2);
  EXPECT_EQ(o[2].second.kind(), json::Kind::Float);
  EXPECT_EQ(o[3].second.as_uint(), 18446744073709551615ull);
  // The writer puts no spaces and keeps the members in input order, not sorted by name.
  EXPECT_EQ(json::write(*v), R"({"b":1,"a":-2,"c":1.5,"d":18446744073709551615,"e":[true,null,"x"]})");
}

TEST(JsonParse, LaterDuplicateMemberReplacesEarlierInPlace) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"a":3,"b":2})");
  // Large objects take the sorted path.
  std::string big = "{";
  // With the second "k7" there are 41 members, above the 16 up to which the reader compares names
  // pair by pair.
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":100}";
  auto w = json::parse(big);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->as_object().size(), 40u);
  EXPECT_EQ(w->find("k7")->as_uint(), 100u);
  // The replaced member keeps index 7, its first place, though its value came last.
  EXPECT_EQ(w->as_object()[7].first, "k7");
}

// Columns count bytes from 1 and point at the offending byte. When the input ends too early the
// column is the length of the last line, which is 0 for an empty text.
TEST(JsonParse, SyntaxErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\n  nul", "EOF while parsing a value at line 2 column 5"},
      {"tru e", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

// The limit is inclusive: 128 open arrays pass, and the error points at the 129th bracket.
TEST(JsonParse, NestingLimitIs128) {
  EXPECT_EQ(parse_error(std::string(128, '[') + std::string(128, ']')), "ok");
  EXPECT_EQ(parse_error(std::string(129, '[') + std::string(129, ']')),
            "recursion limit exceeded at line 1 column 129");
}

TEST(JsonParse, DecodesEscapesAndUtf8) {
  // The second string holds its letter as raw UTF-8, the first as an escape; both must give the
  // same two bytes.
  auto v = json::parse(R"(["\u00e9\ud83d\ude00\n\"\\\/", "é"])");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->as_array()[0].as_string(), "\xc3\xa9\xf0\x9f\x98\x80\n\"\\/");
  EXPECT_EQ(v->as_array()[1].as_string(), "\xc3\xa9");
}

TEST(JsonWrite, FloatsAreShortestWithAFractionPart) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0.0, "0.0"},   {12.0, "12.0"},     {1.5, "1.5"},   {0.1, "0.1"},
               {-2.25, "-2.25"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
               {1.5e-7, "1.5e-7"}, {0.00001, "0.00001"}, {123456.789, "123456.789"},
               {1.0 / 3, "0.3333333333333333"}, {1.2345678901234566e17, "1.2345678901234566e17"},
               {-1e-7, "-1e-7"}, {0.0001, "0.0001"}, {123456789012345.6, "123456789012345.6"}};
  for (const auto& c : cases) EXPECT_EQ(json::write(json::Value(c.v)), c.text) << c.text;
  // Every double written reads back to itself, on the fast paths and the general one alike.
  std::mt19937_64 rng(3);
  for (int i = 0; i < 20000; ++i) {
    double v;
    switch (i % 4) {
      case 0: v = static_cast<double>(rng() % 100000) / 100.0; break;
      case 1: v = -static_cast<double>(rng() % 1000) / 1000.0; break;
      case 2: v = static_cast<double>(rng()) / 7.0; break;
      default: {
        std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        // Infinities and NaN are written as null, so they cannot be read back as numbers.
        if (!std::isfinite(v)) continue;
      }
    }
    const std::string text = json::write(json::Value(v));
    auto back = json::parse(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->as_float(), v) << text;
    // No more significant digits than the shortest scientific form has.
    char buf[64];
    // Without a precision, to_chars gives the fewest digits that read back to the same value, so
    // its count is the upper bound.
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::size_t sig = 0;
    for (char ch : sci.substr(0, sci.find('e'))) sig += (ch >= '0' && ch <= '9');
    std::string digits;
    for (char ch : std::string_view(text).substr(0, text.find('e')))
      if (ch >= '0' && ch <= '9') digits += ch;
    while (!digits.empty() && digits.front() == '0') digits.erase(0, 1);
    // Zeros that pad the plain layout are not significant: 1e15 is written as 1000000000000000.0
    // and must count as one digit.
    if (text.find('e') == std::string::npos)
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    // Zero loses all its digits above but still counts as one, like the single digit in its
    // scientific form.
    const std::size_t ours = digits.empty() ? 1 : digits.size();
    EXPECT_LE(ours, sig) << text << " vs " << sci;
  }
  EXPECT_EQ(json::write(json::Value(std::numeric_limits<double>::infinity())), "null");
  std::string s;
  // A float needs fewer digits than the double of the same value, which would come out as
  // 0.10000000149011612.
  json::append_float(s, 0.1f);
  EXPECT_EQ(s, "0.1");
}

TEST(JsonWrite, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(json::write(json::Value("a\"b\\c\n\x01/é")), "\"a\\\"b\\\\c\\n\\u0001/é\"");
}

TEST(JsonWrite, PrettyLayout) {
  auto v = json::parse(R"({"a":1,"b":[],"c":{},"d":[1,{"e":null}]})");
  ASSERT_TRUE(v);
  // Empty arrays and objects stay on one line even in the indented layout.
  EXPECT_EQ(json::write_pretty(*v),
            "{\n  \"a\": 1,\n  \"b\": [],\n  \"c\": {},\n  \"d\": [\n    1,\n    {\n      \"e\": null\n    }\n  ]\n}");
}

TEST(JsonWrite, RoundTripsThroughText) {
  // Written without spaces, so the compact output must equal it byte for byte.
  const char* text = R"({"x":[1,-1,0.5,"s",true,false,null,{"y":{}}]})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), text);
  auto again = json::parse(json::write_pretty(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

}  // namespace
