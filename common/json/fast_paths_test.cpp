// The reader's and writer's fast paths give exactly what the general paths give.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "json/document.h"
#include "json/reader.h"
#include "json/writer.h"

namespace {

// Folds a parse into one string, so a table can check kind, value and error text with one
// comparison. Floats show only their kind, plus the sign when they are zero; other tests compare
// their values.
std::string kind_and_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return v.error().text();
  switch (v->kind()) {
    case json::Kind::UInt: return "u " + std::to_string(v->as_uint());
    case json::Kind::Int: return "i " + std::to_string(v->as_int());
    // Negative zero compares equal to zero, so only signbit tells the two apart.
    case json::Kind::Float: return std::signbit(v->as_float()) && v->as_float() == 0 ? "f -0" : "f";
    default: return "other";
  }
}

// Cases sit on both sides of each limit. 18446744073709551615 is 2^64 - 1 and stays unsigned,
// while one more turns into a float. -9223372036854775808 is -2^63 and stays signed, while one
// less turns into a float.
TEST(JsonFastPaths, IntegerBoundariesKeepTheirKind) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "u 0"},
      {"-0", "f -0"},
      {"9999999999999999999", "u 9999999999999999999"},  // 19 digits
      {"18446744073709551615", "u 18446744073709551615"},
      {"18446744073709551616", "f"},
      {"-9223372036854775808", "i -9223372036854775808"},
      {"-9223372036854775809", "f"},
      {"-10000000000000000000", "f"},
      {"123456789012345678901234567890", "f"},
      {"-0.0", "f -0"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kind_and_value(text), want) << text;
}

// Every decimal form reads to the double that a full conversion gives, whichever path it takes.
TEST(JsonFastPaths, DecimalsReadExactly) {
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  for (int i = 0; i < 50000; ++i) {
    std::string text;
    if (rng() % 4 == 0) text += '-';
    const int int_digits = 1 + static_cast<int>(rng() % 12);
    // The first digit is never 0, because the reader refuses a number such as 012.
    text += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < int_digits; ++d) text += static_cast<char>('0' + rng() % 10);
    if (rng() % 4 != 0) {
      text += '.';
      for (int d = 0, n = 1 + static_cast<int>(rng() % 12); d < n; ++d) text += static_cast<char>('0' + rng() % 10);
    }
    // Exponents run from 0 to 39, so some scales lie inside the reader's exact powers of ten (up
    // to 22) and some lie beyond them.
    if (rng() % 3 == 0) text += (rng() % 2 ? "e-" : "E+") + std::to_string(rng() % 40);
    // Without a point or an exponent the text would read as an integer and fail the kind check
    // below.
    if (text.find_first_of(".eE") == std::string::npos) text += ".5";
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->kind(), json::Kind::Float) << text;
    // The comparison is exact on purpose: a result that is off by one unit in the last place must
    // fail.
    EXPECT_EQ(v->as_float(), std::strtod(text.c_str(), nullptr)) << text;
  }
  // The document's own path for up to 19 digits, halfway cases among them (2^53 + 1 and + 3 lie
  // exactly between two doubles).
  std::vector<std::string> texts = {"9007199254740993.0", "9007199254740995.0", "-9007199254740993.0", "900719925474099.3e1",
                                    "4503599627370496.5", "4503599627370497.5", "0.30000000000000001", "-65.613616999999977",
                                    "1.7976931348623157e10", "123456789012345678.9e-27", "9999999999999999999e27"};
  for (int i = 0; i < 50000; ++i) {
    std::string text = rng() % 4 == 0 ? "-" : "";
    // The point goes before the digit with index point, and 0 means no point yet. With all = 5 and
    // point = 2 the text has two digits, the point, then three digits.
    const int all = 1 + static_cast<int>(rng() % 19), point = static_cast<int>(rng() % all);
    text += static_cast<char>('1' + rng() % 9);
    for (int d = 1; d < all; ++d) {
      if (d == point) text += '.';
      text += static_cast<char>('0' + rng() % 10);
    }
    // A text without a point gets a fraction here, so it reads as a float even when no exponent
    // follows.
    if (point == 0) text += ".0";
    if (rng() % 2 == 0) text += (rng() % 2 ? "e-" : "e") + std::to_string(rng() % 30);
    texts.push_back(text);
  }
  for (const auto& text : texts) {
    auto doc = json::Document::parse(text);
    // The assertion ends the test at the first refused text, since the lines after it use the
    // document.
    ASSERT_TRUE(doc) << text;
    ASSERT_EQ(doc->root().kind(), json::Kind::Float) << text;
    EXPECT_EQ(doc->root().as_float(), std::strtod(text.c_str(), nullptr)) << text;
  }
}

// The first "a" holds a whole tree with duplicates of its own. All of it gives way to 5, yet "a"
// stays ahead of "b". The second text uses that same tree as its root, to show that the inner
// objects are merged too.
TEST(JsonFastPaths, NestedContainersAndDuplicatesAtEveryLevel) {
  auto v = json::parse(R"({"a":[{"x":1,"x":2},[1,[2,3],[]],{"y":{"z":[],"z":[4]}}],"a":5,"b":{"c":[{}]}})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(json::write(*v), R"({"a":5,"b":{"c":[{}]}})");
  auto w = json::parse(R"([{"x":1,"x":2},[1,[2,3],[]],{"y":{"z":[],"z":[4]}}])");
  ASSERT_TRUE(w);
  EXPECT_EQ(json::write(*w), R"([{"x":2},[1,[2,3],[]],{"y":{"z":[4]}}])");
  // A failure deep inside leaves nothing half-built behind for the next document.
  EXPECT_FALSE(json::parse(R"([[1,2,{"a":[3,}]])"));
  EXPECT_EQ(json::write(*json::parse("[[1],[2,3]]")), "[[1],[2,3]]");
}

TEST(JsonFastPaths, WritesStraightToAFileDescriptor) {
  json::Value big = json::Value::array();
  for (int i = 0; i < 20000; ++i) {
    json::Value o = json::Value::object();
    o.set("i", json::Value(i));
    // Dividing by 8 is exact in binary, so each of these floats has at most three fraction digits.
    o.set("f", json::Value(i / 8.0));
    // A two-byte letter, quotes and a newline in every record make both the copying and the
    // escaping work across the whole output.
    o.set("s", json::Value("caf\xc3\xa9 \"" + std::to_string(i) + "\"\n"));
    big.push(std::move(o));
  }
  const std::string want = json::write(big);
  ASSERT_GT(want.size(), 3u << 16);  // several chunks
  // The process id in the name keeps test runs going on at the same time from writing to one file.
  const auto path = std::filesystem::temp_directory_path() / ("json-fd-" + std::to_string(::getpid()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(json::write_to_fd(fd, big));
  ::close(fd);
  std::string got;
  {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[1 << 16];
    // A read may give fewer bytes than asked for, so just the n bytes received are appended. Both
    // end of file (0) and an error (-1) end the loop, and an error then shows as a mismatch with
    // the expected text.
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    ::close(in);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(got, want);
  // No file can have descriptor -1, so the write fails and the system's own error text has to come
  // back.
  EXPECT_EQ(json::write_to_fd(-1, json::Value(1)).error(), "Bad file descriptor");
}

// The arena document reads what json::parse reads, and fails where and as it fails.
TEST(JsonDocument, SameTreeAndSameErrorsAsParse) {
  // Forty names and a second "k7" give 41 members, which is past the size up to which the reader
  // compares names pair by pair.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k7\":100}";
  // The checks after the loop pick texts[1] and texts[2] by index, so those two entries must keep
  // their places.
  const std::string texts[] = {
      R"({"b": 1, "a": -2, "c": 1.5, "d": 18446744073709551615, "e": [true, null, "x"]})",
      R"({"a":[{"x":1,"x":2},[1,[2,3],[]],{"y":{"z":[],"z":[4]}}],"a":5,"b":{"c":[{}]}})",
      R"(["plain","esc\"aped\n","\u00e9\ud83d\ude00","caf)" "\xc3\xa9" R"(",""])",
      " [ 0 , -0 , 1e2 , -1.25e-3 , 123456789012345678901234567890 ] ",
      big,
      std::string(128, '[') + std::string(128, ']'),
      std::string(129, '[') + std::string(129, ']'),
      "", "{} x", "[1,]", "{\"a\" 1}", "{1:2}", "[1 2]", "\"\xff\"", "[\"\x01\"]", "[tru]", "[-]", "1e400",
      R"({"a":[1,2,{"b":"\x"}]})", "[\"\\ud800\"]", "nul", "[1,2", "{\"a\":",
  };
  for (const auto& text : texts) {
    auto want = json::parse(text);
    auto doc = json::Document::parse(text);
    // Both must succeed or both must fail before either is used: the lines below read a value or
    // an error from each.
    ASSERT_EQ(doc.has_value(), want.has_value()) << text;
    if (want)
      EXPECT_EQ(doc->to_value(), *want) << text;
    else
      EXPECT_EQ(doc.error().text(), want.error().text()) << text;
  }
  auto doc = json::Document::parse(texts[2]);
  ASSERT_TRUE(doc);
  const auto root = doc->root();
  ASSERT_EQ(root.size(), 5u);
  // The offset of 2 steps over the bracket and the opening quote. A string without escapes is not
  // copied, so the input has to outlive the document.
  EXPECT_EQ(root[0].as_string().data(), texts[2].data() + 2);  // a view into the input
  // Decoding makes this string differ from its bytes in the input, so only its content is checked,
  // not its address.
  EXPECT_EQ(root[1].as_string(), "esc\"aped\n");
  // The surrogate pair gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is the four-byte
  // sequence here.
  EXPECT_EQ(root[2].as_string(), "\xc3\xa9\xf0\x9f\x98\x80");
  auto obj = json::Document::parse(texts[1]);
  ASSERT_TRUE(obj);
  EXPECT_EQ(obj->root().find("a")->as_uint(), 5u);
  // The name "z" occurs only in the dropped value of the first "a", so a search at the root must
  // not find it.
  EXPECT_FALSE(obj->root().find("z"));
  // Three members are written and two remain, so "b" moves up to index 1.
  EXPECT_EQ(obj->root().key(1), "b");
}


// The document's first pass (common forms, read in one go) and the reader's own way agree on
// every form the first pass takes or leaves: escaped names equal to plain ones, names given twice
// in small and large objects, integers at the edges of 64 bits, long decimals, escapes at every
// place.
TEST(JsonDocument, FirstPassAgreesWithTheReader) {
  std::string large = "{";
  for (int i = 0; i < 100; ++i) large += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // This copy must be taken while the object is still open. Its "k57" comes twice, the second time
  // with a string in place of a number.
  std::string large_dup = large + "\"k57\":\"again\"}";
  large += "\"last\":true}";
  // Eight hundred members spread over two hundred small objects: many in all, few in each. The
  // empty object at the end takes up the last comma.
  std::string many_small = "[";
  for (int i = 0; i < 200; ++i) many_small += R"({"ab":1,"ba":2,"a":3,"b":4},)";
  many_small += "{}]";
  const std::string texts[] = {
      R"({"a":1,"\u0061":2})",
      R"({"id":1,"id_str":"1","name":"x","id":2})",
      large,
      large_dup,
      many_small,
      "[-9223372036854775808,-9223372036854775809,9999999999999999999,-9999999999999999999,18446744073709551616]",
      "[0.1,-0.0,1e22,1e23,123456789.123456789,-123.45678901234567,4.9e-324,1.7976931348623157e308,2.5E+3,1E-2]",
      R"(["\u0000\u001f\u00e9\u20ac\ud83d\ude00","a\"b\\c\/d\be\ff\ng\rh\ti","\"","\\",""])",
      R"(["0123456789abcdef\n0123456789abcdef\u00e9", "caf)" "\xc3\xa9" R"( \u00e9 )" "\xe2\x82\xac\xf0\x9f\x98\x80" R"("])",
      " { \"a\" : [ 1 , { \"b\" : null } , true , false ] } ",
      R"(["\ud800"])", R"(["\udc00"])", R"(["\ud800\u0041"])", R"(["\u12"])", R"(["\q"])", "[1.]", "[01]", "[-]",
      "[1e]", "{\"a\":1,}", "[1,]", "[nul]", "[tru]", "\"\xc3\"", "\"\xe0\x80\x80\"", "\"\xed\xa0\x80\"", "[\"a\tb\"]",
      "{\"a\":1}x", "[1] [2]", std::string(128, '[') + std::string(128, ']'), std::string(129, '[') + std::string(129, ']'),
      "1e400", "-1e400",
  };
  for (const auto& text : texts) {
    // The reader's result is the reference; nothing here states the expected tree or error by
    // hand.
    auto want = json::parse(text);
    auto doc = json::Document::parse(text);
    ASSERT_EQ(doc.has_value(), want.has_value()) << text;
    if (want)
      EXPECT_EQ(doc->to_value(), *want) << text;
    else
      EXPECT_EQ(doc.error().text(), want.error().text()) << text;
  }
}

// Strings of every length around the sixteen-byte blocks the first pass checks UTF-8 in, made of
// ASCII, escapes, well-formed characters of each length and each kind of ill-formed sequence
// (cut short, overlong, surrogate, past U+10FFFF, stray continuation): the document takes exactly
// what the reader takes.
TEST(JsonDocument, FirstPassChecksUtf8AsTheReaderDoes) {
  // Several pieces sit right at a limit: U+10FFFF is the last code point, U+D7FF and U+E000
  // enclose the surrogates, and U+0800 is the first that needs three bytes.
  const std::string pieces[] = {"a", "\\n", "\\u00e9", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf",
                                "\xed\x9f\xbf", "\xee\x80\x80", "\xe0\xa0\x80"};
  // The last entry is a well-formed three-byte character with one continuation byte too many, so
  // the fault lies after a sequence that is good by itself.
  const std::string bad[] = {"\xc3", "\xe2\x82", "\xf0\x9f\x98", "\xc0\xaf", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xa0\x80",
                             "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xf8\x88\x80\x80\x80", "\x80",
                             "\xbf", "\xff", "\xe2\x82\xac\xac"};
  std::mt19937 rng(79);
  int accepted = 0, refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    // Odd rounds put one ill-formed sequence at any byte position, even inside a character or an
    // escape. The error may then be about the escape, which is why the error texts are compared
    // too.
    if (round % 2 == 1) s.insert(rng() % (s.size() + 1), bad[rng() % std::size(bad)]);
    // The second string holds s twice over, so the same bytes also turn up at other distances from
    // the start of a block.
    const std::string text = "[\"" + s + "\",\"" + s + s + "\"]";
    auto want = json::parse(text);
    auto doc = json::Document::parse(text);
    ASSERT_EQ(doc.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_EQ(doc->to_value(), *want) << text;
      ++accepted;
    } else {
      EXPECT_EQ(doc.error().text(), want.error().text()) << text;
      ++refused;
    }
  }
  // Half of the 4000 rounds insert nothing and half insert a bad sequence. These bounds make sure
  // that both outcomes were really compared.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(refused, 1000);
}

// What the writer's escaping must give, one byte at a time: the JSON escapes, well-formed UTF-8
// as it is, and one U+FFFD for each maximal ill-formed part.
std::string escaped_slowly(std::string_view s) {
  std::string out = "\"";
  // Bytes are read as unsigned, since a signed char would make those from 0x80 up negative and
  // break the range checks.
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  // The loop header has no step: each branch moves i on by the bytes it used.
  for (std::size_t i = 0; i < s.size();) {
    const unsigned c = u[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    std::size_t len = 0;
    // These bound the second byte only; later bytes may be anything from 0x80 to 0xBF. The
    // narrower ranges after E0 and F0 shut out overlong forms, after ED surrogates, and after F4
    // code points past U+10FFFF.
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    // Counts the bytes that fit so far. It starts at 0 for a byte that cannot begin a sequence,
    // which skips the loop.
    std::size_t good = len == 0 ? 0 : 1;
    while (good > 0 && good < len && i + good < s.size()) {
      const unsigned b = u[i + good];
      if (good == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) break;
      ++good;
    }
    if (len > 0 && good == len) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      // E6 9D before a quote gives one replacement for both bytes. ED A0 80 gives three, as A0 may
      // not follow ED and the two bytes left are strays.
      out += "\xEF\xBF\xBD";
      // At least one byte is always used up, or a stray byte would hold the loop in place.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out + "\"";
}

// The text a float had when std::to_chars made its digits: the shortest scientific form, laid
// out plainly between 1e-5 and 1e16 (with a fraction part), with an exponent outside.
template <class F>
std::string float_by_to_chars(F v) {
  if (!std::isfinite(v)) return "null";
  // Zero is handled first, because the layout below would take no sign for -0.0: it is not less
  // than zero.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string sci(buf, r.ptr);
  std::string out = v < 0 ? "-" : "", digits;
  const std::size_t e = sci.find('e');
  for (char c : sci.substr(0, e))
    if (c >= '0' && c <= '9') digits += c;
  // The value is 0.DIGITS times ten to the kk. For 1.5e-7 the digits are "15" and kk is -6; for
  // 123.45 they are "12345" and kk is 3.
  const int kk = std::stoi(sci.substr(e + 1)) + 1, nd = static_cast<int>(digits.size());
  // A whole number is padded with zeros up to the point: 1e15 has kk 16 and gets fifteen zeros and
  // ".0". With 1e16, kk is 17 and the exponent form is used.
  if (nd <= kk && kk <= 16) return out + digits + std::string(static_cast<std::size_t>(kk - nd), '0') + ".0";
  if (0 < kk && kk <= 16) return out + digits.substr(0, kk) + "." + digits.substr(kk);
  // For 1e-5 kk is -4, so four zeros follow the point: 0.00001.
  if (-5 < kk && kk <= 0) return out + "0." + std::string(static_cast<std::size_t>(-kk), '0') + digits;
  return out + digits.substr(0, 1) + (nd > 1 ? "." + digits.substr(1) : "") + "e" + std::to_string(kk - 1);
}

TEST(JsonFastPaths, FloatsHaveTheDigitsOfToChars) {
  std::mt19937_64 rng(9);
  // An assertion in a lambda leaves just the lambda, so the loops go on and may report more than
  // one value.
  auto check_double = [](double v) {
    std::string s;
    json::append_float(s, v);
    ASSERT_EQ(s, float_by_to_chars(v)) << std::hexfloat << v;
    ASSERT_EQ(json::write(json::Value(v)), s);
  };
  auto check_float = [](float v) {
    std::string s;
    json::append_float(s, v);
    ASSERT_EQ(s, float_by_to_chars(v)) << std::hexfloat << v;
  };
  // Includes the smallest subnormal, the largest double, and values at and just under 1e16 and
  // 1e-5, where the layout changes.
  for (double v : {5e-324, 2.2250738585072014e-308, 2.2250738585072009e-308, 1.7976931348623157e308, 9007199254740993.0,
                   1e15, 1e16, 9999999999999998.0, 1e-5, 9.9999999999999991e-6, 0.1, 0.3, 1e23, 5e-310, -0.0})
    check_double(v);
  for (float v : {1e-45f, 1.17549435e-38f, 3.40282347e38f, 0.1f, 16777217.0f, 1e16f, 1e-5f})
    check_float(v);
  for (int i = 0; i < 100000; ++i) {
    const std::uint64_t bits = rng();
    double v;
    switch (i % 4) {
      case 0: std::memcpy(&v, &bits, sizeof v); break;                                  // any bit pattern
      // The shift leaves 53 bits, as many as a double holds, so the conversion to double does not
      // round.
      case 1: v = std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(bits % 120) - 110); break;  // near 1
      case 2: v = static_cast<double>(bits % 100000000) / std::pow(10.0, static_cast<double>(bits % 9)); break;
      // The direct neighbours of powers of ten, where the decimal exponent and the number of
      // digits change.
      default: v = std::nextafter(std::pow(10.0, static_cast<double>(bits % 40) - 20), (bits & 1) ? 0.0 : 1e300);
    }
    check_double(v);
    float f;
    const auto fbits = static_cast<std::uint32_t>(bits >> 32);
    std::memcpy(&f, &fbits, sizeof f);
    check_float(f);
    check_float(static_cast<float>(v));
  }
}

TEST(JsonFastPaths, IntegersHaveTheDigitsOfToString) {
  std::mt19937_64 rng(13);
  std::vector<std::uint64_t> all = {0, 9, 10, 99, 100, 999, 1000, 9999, 10000, 99999, 100000,
                                    std::numeric_limits<std::uint64_t>::max()};
  // Around each power of ten the number of digits changes, so its two neighbours are tested as
  // well.
  for (std::uint64_t p = 1; p < 1000000000000000000ull; p *= 10) all.insert(all.end(), {p - 1, p, p + 1});
  // The random shift lets short numbers turn up as well as long ones.
  for (int i = 0; i < 20000; ++i) all.push_back(rng() >> (rng() % 64));
  for (std::uint64_t u : all) {
    ASSERT_EQ(json::write(json::Value(u)), std::to_string(u));
    // Half of any 64-bit value fits a signed one, so negating it cannot overflow.
    const auto neg = static_cast<std::int64_t>(u >> 1);
    ASSERT_EQ(json::write(json::Value(-neg)), std::to_string(-neg));
    json::Writer w;
    w.begin_array();
    w.uint(u);
    w.sint(-neg);
    w.end_array();
    ASSERT_EQ(w.str(), "[" + std::to_string(u) + "," + std::to_string(-neg) + "]");
  }
  // The lowest value needs its own check: its magnitude is 2^63, one more than the loop can reach.
  ASSERT_EQ(json::write(json::Value(std::numeric_limits<std::int64_t>::min())),
            std::to_string(std::numeric_limits<std::int64_t>::min()));
}

TEST(JsonFastPaths, EscapingMatchesTheByteByByteRule) {
  std::mt19937 rng(5);
  // Cut-off pieces may join with the next one: "\xc3" followed by "\x80" makes a well-formed
  // character. The expected text therefore comes from the whole string, not piece by piece.
  const std::string pieces[] = {"a", "0123456789abcdef", "\"", "\\", "\n", "\x01", "\x1f", "\xc3\xa9", "\xe6\x9d\xb1",
                                "\xf0\x9f\x98\x80", "\xc3", "\xe6\x9d", "\xf0\x9f", "\xff", "\x80", "\xed\xa0\x80",
                                "\xe0\x80\x80", "\xf4\x90\x80\x80", "/", " "};
  for (int round = 0; round < 3000; ++round) {
    std::string s;
    const int n = static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) s += pieces[rng() % std::size(pieces)];
    ASSERT_EQ(json::write(json::Value(s)), escaped_slowly(s)) << round;
    // The text already there must stay as it is, with the escaped form after it.
    std::string appended = "x";
    json::append_escaped(appended, s);
    ASSERT_EQ(appended, "x" + escaped_slowly(s)) << round;
    // Appended to itself: the text it reads lies in the string that grows.
    std::string self = s;
    // Growing the string may move its bytes while they are still being read, so the result must be
    // the old text followed by its escaped form.
    json::append_escaped(self, self);
    ASSERT_EQ(self, s + escaped_slowly(s)) << round;
  }
}

}  // namespace
