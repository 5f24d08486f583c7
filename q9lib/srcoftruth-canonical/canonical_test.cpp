/*
 * These tests pin down canonicalize byte for byte: accepted documents are compared with their
 * exact output, and refused ones by error kind and often by the full message. Two helpers carry
 * the checks, ok for input that must pass and fails for input that must not. Several cases contain
 * two faults at once, because the order in which faults are found is part of the behaviour. A
 * float is reported ahead of syntax errors and duplicate keys, for example.
 */
#include "q9lib/srcoftruth-canonical/canonical.h"

#include <gtest/gtest.h>

namespace {

using srcoftruth_canonical::canonicalize;
using Kind = srcoftruth_canonical::CanonError::Kind;

// A refusal is recorded as a test failure and turned into an empty string, so the caller's own
// comparison still runs instead of reading a missing value.
std::string ok(std::string_view in) {
  auto r = canonicalize(in);
  EXPECT_TRUE(r.has_value()) << in << " -> " << (r ? "" : r.error().text());
  return r ? *r : std::string();
}

// Checks the error kind itself and hands back the message, which callers may compare or ignore.
// Unexpected success is recorded and returns an empty string.
std::string fails(std::string_view in, Kind kind) {
  auto r = canonicalize(in);
  EXPECT_FALSE(r.has_value()) << in;
  if (r) return {};
  EXPECT_EQ(r.error().kind(), kind) << in << " -> " << r.error().text();
  return r.error().text();
}

// A depth of 2 gives "[[]]".
std::string nested(int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); }

TEST(Canonical, SortsKeysAndDropsWhiteSpace) {
  EXPECT_EQ(ok("{ \"b\" : 1,\n  \"a\" : { \"d\" : [ true , false , null ],\r\n \"c\" : \"x\" } }\n"),
            R"({"a":{"c":"x","d":[true,false,null]},"b":1})");
  // Keys sort by byte value: B is 0x42, a is 0x61, aa follows its own prefix, and the accented key
  // starts with 0xC3.
  EXPECT_EQ(ok("{\"\xc3\xa9\":1,\"aa\":2,\"a\":3,\"B\":4}"), "{\"B\":4,\"a\":3,\"aa\":2,\"\xc3\xa9\":1}");
  EXPECT_EQ(ok(R"({"":1})"), R"({"":1})");
  EXPECT_EQ(ok("  []  "), "[]");
  EXPECT_EQ(ok("{}"), "{}");
  EXPECT_EQ(ok(R"("top")"), R"("top")");
}

TEST(Canonical, Integers) {
  const struct {
    const char* in;
    // Accepted integers run from the smallest signed 64-bit value to the largest unsigned one, and
    // -0 loses its sign.
    const char* out;
  } cases[] = {{"-0", "0"}, {"0", "0"}, {"12", "12"}, {"-12", "-12"},
               {"18446744073709551615", "18446744073709551615"}, {"-9223372036854775808", "-9223372036854775808"}};
  for (const auto& c : cases) EXPECT_EQ(ok(c.in), c.out);
  // One past the range is no longer an integer here, so it is refused as a float, and the message
  // shows the rounded value rather than the digits of the input.
  EXPECT_EQ(fails("18446744073709551616", Kind::FloatNotAllowed),
            "floats are not permitted in canonical JSON: 18446744073709552000");
  EXPECT_EQ(fails("[-9223372036854775809]", Kind::FloatNotAllowed),
            "floats are not permitted in canonical JSON: -9223372036854776000");
  fails("01", Kind::JsonParse);
  fails("-", Kind::JsonParse);
  fails(std::string(400, '9'), Kind::JsonParse);  // beyond every double
}

TEST(Canonical, FloatsAreFoundBeforeAnythingElse) {
  for (const char* f : {"1.0", "1e3", "2E5", "-0.5e-2"}) {
    EXPECT_EQ(fails(f, Kind::FloatNotAllowed), std::string("floats are not permitted in canonical JSON: ") + f);
    EXPECT_EQ(fails(std::string("{\"a\": [") + f, Kind::FloatNotAllowed),  // truncated document
              std::string("floats are not permitted in canonical JSON: ") + f);
  }
  // Digits inside a string do not count, so "1.5" is passed over, and the first real float, 2.5,
  // is the one named.
  EXPECT_EQ(fails(R"({"a":"1.5","b":2.5,"c":3e1})", Kind::FloatNotAllowed), "floats are not permitted in canonical JSON: 2.5");
  // The escaped quote does not end the string. Were it taken as the end, 1.5 would be reported
  // instead of 7e0.
  EXPECT_EQ(fails(R"(["\"1.5", 7e0])", Kind::FloatNotAllowed), "floats are not permitted in canonical JSON: 7e0");
  // A float comes before a duplicate key or trailing text.
  EXPECT_EQ(fails(R"({"a":1,"a":2} 1.5)", Kind::FloatNotAllowed), "floats are not permitted in canonical JSON: 1.5");
}

TEST(Canonical, DuplicateKeysIncludingEqualAfterNfc) {
  EXPECT_EQ(fails(R"({"k":1,"k":2})", Kind::DuplicateKey), "duplicate object key: \"k\"");
  // The first key is one composed character and the second is e plus a combining accent. They
  // differ as bytes but are equal after NFC, and the message shows the composed form.
  EXPECT_EQ(fails("{\"\xc3\xa9\":1,\"e\xcc\x81\":2}", Kind::DuplicateKey), "duplicate object key: \"\xc3\xa9\"");
  EXPECT_EQ(fails(R"({"a\"b\n":1,"a\"b\n":2})", Kind::DuplicateKey), R"(duplicate object key: "a\"b\n")");
  // A fault inside the repeated member's value comes first.
  fails(R"({"k":1,"k":[})", Kind::JsonParse);
}

TEST(Canonical, Strings) {
  EXPECT_EQ(ok(R"("\u0001\u001f\u007f\u001b")"), R"("\u0001\u001f\u007f\u001b")");
  EXPECT_EQ(ok(R"("\b\t\n\f\r\"\\\/")"), R"("\b\t\n\f\r\"\\/")");
  // The surrogate pair d83d de00 joins into U+1F600, which is written as four UTF-8 bytes.
  EXPECT_EQ(ok(R"("\u00e9\ud83d\ude00")"), "\"\xc3\xa9\xf0\x9f\x98\x80\"");
  EXPECT_EQ(ok("\"e\xcc\x81\""), "\"\xc3\xa9\"");
  EXPECT_EQ(ok("\"\x7f\""), R"("\u007f")");
  // A high surrogate alone, a low one alone, and a high one followed by an ordinary escape have no
  // UTF-8 form, so each is a parse error.
  fails(R"("\ud800")", Kind::JsonParse);
  fails(R"("\udc00x")", Kind::JsonParse);
  fails(R"("\ud800\u0041")", Kind::JsonParse);
  fails("\"a\x01\"", Kind::JsonParse);
  fails("\"\xff\"", Kind::JsonParse);
  fails(R"("\x")", Kind::JsonParse);
}

TEST(Canonical, SyntaxDepthAndTrailingText) {
  // 127 levels is the deepest nesting accepted, and the next level is refused.
  EXPECT_EQ(ok(nested(127)), nested(127));
  EXPECT_TRUE(fails(nested(128), Kind::JsonParse).starts_with("JSON parse error: recursion limit"));
  EXPECT_EQ(fails("{} x", Kind::JsonParse), "JSON parse error: trailing characters at line 1 column 4");
  EXPECT_EQ(fails("[1,\n 2,]", Kind::JsonParse).substr(0, 17), "JSON parse error:");
  EXPECT_NE(fails("[1,\n 2,]", Kind::JsonParse).find("line 2 column"), std::string::npos);
  for (const char* bad : {"", "   ", "nul", "True", "[1 2]", "{\"a\" 1}", "{1:2}", "[,]", "{\"a\":1,}", "/*c*/1"})
    fails(bad, Kind::JsonParse);
}

TEST(Canonical, Timestamps) {
  EXPECT_EQ(ok(R"({"2024-05-01T10:30:00Z":"2024-05-01T10:30:00Z"})"), R"({"2024-05-01T10:30:00Z":"2024-05-01T10:30:00Z"})");
  for (const char* bad : {"2024-05-01T10:30:00.5Z", "2024-05-01T10:30:00+02:00", "2024-05-01T10:30:00-05:00",
                          "2024-05-01T10:30:00Zabc"})
    EXPECT_EQ(fails(std::string("[\"") + bad + "\"]", Kind::InvalidTimestamp), std::string("invalid timestamp string: ") + bad);
  // Near misses pass as ordinary strings. The digits are not checked against a calendar, as
  // 9999-99-99 shows, and a time with no zone is accepted too.
  for (const char* pass : {"2024-05-01 10:30:00Z", "2024-05-01T10:30:00 Z", "2024-05-01T10:30:00Zand Z", "9999-99-99T99:99:99Z",
                           "2024-05-01T10:30:00"})
    ok(std::string("\"") + pass + "\"");
  // The first offending string in output order: keys before values, members in key order.
  EXPECT_EQ(fails(R"({"b":"2024-01-01T00:00:00.1Z","a":"2024-01-01T00:00:00+01:00"})", Kind::InvalidTimestamp),
            "invalid timestamp string: 2024-01-01T00:00:00+01:00");
}

TEST(Canonical, CanonicalisingTwiceChangesNothing) {
  for (const char* doc : {R"({"z":[1,{"y":"e\u0301","x":null}],"a":"\u0007","m":{}})", R"([[],{},"",0,-1])",
                          "{\"\xc3\xa9\":{\"b\":true,\"a\":false}}"}) {
    const std::string once = ok(doc);
    EXPECT_EQ(ok(once), once) << doc;
  }
}

}  // namespace
