/*
 * Checks the JSON readers and writers driven by `json::Enum` and `json::Record` descriptions of a
 * few local types. Text goes through `from_text` directly, or through `parse` and then
 * `from_value`, and the resulting error text is compared in full, including the line and column
 * that only the text route reports. Values that read well are checked field by field, and some are
 * written back with `to_text`, `to_pretty` or a `Writer`. The descriptions must come before the
 * tests that use them, and their field order is part of what is tested, since it sets both the
 * output order and the positions of the array form.
 */
#include <gtest/gtest.h>

#include "json/record.h"

namespace {

// Described with names only: a string or a single-key map such as `{"dark":null}` is accepted, but
// an integer is refused.
enum class Shade { light, dark };
enum class Paper { plain, ruled };

struct Inner {
  std::string host;
  std::uint16_t port = 0;
  std::optional<std::string> label;
};

// Member initializers double as the values for absent `defaulted` keys: a text without `lang` and
// `limit` yields "en" and 500. Changing one here changes what the tests expect.
struct Sample {
  std::string name;
  std::optional<std::string> nick;
  std::string lang = "en";
  Shade shade = Shade::light;
  std::uint32_t limit = 500;
  std::vector<std::string> tags;
  std::map<std::string, std::string> extra;
  std::optional<Inner> inner;
  Paper paper = Paper::plain;
  double ratio = 0;
};

}  // namespace

// The descriptions sit outside the unnamed namespace because an explicit specialization must be
// declared in a namespace enclosing its template. They must also precede the first use that would
// instantiate them.
template <>
struct json::Enum<Shade> {
  // The third argument marks "dim" as an alias, a second spelling for `Shade::dark`. It appears
  // among the expected variants in the error for "Dark", while writing `Shade::dark` gives "dark".
  static constexpr std::array entries{json::EnumEntry<Shade>{"light", Shade::light},
                                      json::EnumEntry<Shade>{"dark", Shade::dark},
                                      json::EnumEntry<Shade>{"dim", Shade::dark, true}};
};
template <>
struct json::Enum<Paper> {
  static constexpr std::array entries{json::EnumEntry<Paper>{"plain", Paper::plain},
                                      json::EnumEntry<Paper>{"ruled", Paper::ruled}};
  // With a fallback, an unlisted string such as "Ruled" is no error, whereas `Shade` rejects
  // "Dark". It covers unknown strings only: the integer 3 still fails as a wrong type.
  static constexpr Paper fallback = Paper::plain;
};
template <>
struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{json::required("host", &Inner::host), json::required("port", &Inner::port),
                                            json::optional("label", &Inner::label).omit_if_none()};
};
template <>
struct json::Record<Sample> {
  static constexpr std::string_view name = "Sample";
  // Array input is matched to this order by index, so inserting or moving an entry changes which
  // element feeds which member, as well as the lengths in the expected errors. `nick` and `inner`
  // are both optional, but only `inner` has `omit_if_none`: an empty `nick` is written as null, an
  // empty `inner` is left out.
  static constexpr auto fields = std::tuple{
      json::required("name", &Sample::name),
      json::optional("nick", &Sample::nick),
      json::defaulted("lang", &Sample::lang),
      json::required("shade", &Sample::shade),
      json::defaulted("limit", &Sample::limit),
      json::defaulted("tags", &Sample::tags),
      json::defaulted("extra", &Sample::extra),
      json::optional("inner", &Sample::inner).omit_if_none(),
      json::defaulted("paper", &Sample::paper),
      json::defaulted("ratio", &Sample::ratio),
  };
};

namespace {

std::string text_error(std::string_view text) {
  auto r = json::from_text<Sample>(text);
  return r ? std::string("ok") : r.error().text();
}

// Takes the two-step route through a parsed value. The "parse: " prefix shows that the text itself
// was refused, before any conversion to `Sample` began.
std::string value_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse: " + v.error().text();
  auto r = json::from_value<Sample>(*v);
  return r ? std::string("ok") : r.error().text();
}

TEST(Record, ObjectFormDefaultsAndRoundTrip) {
  // The unknown key holds a nested value, so the reader has to skip a whole subtree and still find
  // the end of the object.
  auto r = json::from_text<Sample>(R"({"name":"a","shade":"dark","unknown":{"deep":[1,{"x":2}]}})");
  // Must be an ASSERT, because the lines below dereference `r`.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->lang, "en");
  EXPECT_EQ(r->limit, 500u);
  EXPECT_FALSE(r->nick);
  EXPECT_EQ(r->shade, Shade::dark);
  const std::string text = json::to_text(*r);
  EXPECT_EQ(text, R"({"name":"a","nick":null,"lang":"en","shade":"dark","limit":500,"tags":[],"extra":{},"paper":"plain","ratio":0.0})");
  auto back = json::from_text<Sample>(text);
  ASSERT_TRUE(back);
  // Writing what was read back must reproduce the same text, so the defaults filled in on the
  // first read survive as explicit values.
  EXPECT_EQ(json::to_text(*back), text);
  // Ties the two writers together: the value built directly equals the one parsed from the written
  // text.
  EXPECT_EQ(json::to_value(*r), *json::parse(text));
}

TEST(Record, ErrorsFromTextAndFromValue) {
  // Each text runs through both readers. They differ on repeated keys: a second `name` fails in
  // the text reader at column 18, the end of that key, while the value route accepts it. Repeats
  // inside the `extra` map pass in both. An integer for `shade` fails in both, but with different
  // wording.
  struct Case {
    const char* text;
    // The column is where the reader stood on noticing the problem, not always where the bad value
    // starts: null at columns 9 to 12 is reported at 12, and a missing field at the closing brace.
    const char* from_text;
    // Carries no position for conversion errors; only a failed parse still has one.
    const char* from_value;
  } cases[] = {
      {"{}", "missing field `name` at line 1 column 2", "missing field `name`"},
      {R"({"name":"a"})", "missing field `shade` at line 1 column 12", "missing field `shade`"},
      {R"({"name":"a","name":"b","shade":"dark"})", "duplicate field `name` at line 1 column 18", "ok"},
      {R"({"name":null,"shade":"dark"})", "invalid type: null, expected a string at line 1 column 12",
       "invalid type: null, expected a string"},
      {R"({"name":5,"shade":"dark"})", "invalid type: integer `5`, expected a string at line 1 column 9",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"a","shade":"dark","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 45",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"name":"a","shade":"dark","limit":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 37",
       "invalid value: integer `-1`, expected u32"},
      {R"({"name":"a","shade":"dark","limit":500.0})",
       "invalid type: floating point `500.0`, expected u32 at line 1 column 40",
       "invalid type: floating point `500.0`, expected u32"},
      {R"({"name":"a","shade":"dark","limit":5e2})",
       "invalid type: floating point `500.0`, expected u32 at line 1 column 38",
       "invalid type: floating point `500.0`, expected u32"},
      {R"({"name":"a","shade":"Dark"})",
       "unknown variant `Dark`, expected one of `light`, `dark`, `dim` at line 1 column 26",
       "unknown variant `Dark`, expected one of `light`, `dark`, `dim`"},
      {R"({"name":"a","shade":{"dark":null}})", "ok", "ok"},
      {R"({"name":"a","shade":{"dark":1}})", "invalid type: integer `1`, expected unit at line 1 column 29",
       "invalid type: integer `1`, expected unit"},
      {R"({"name":"a","shade":{"dark":null,"light":null}})",
       "invalid value: map, expected map with a single key at line 1 column 40",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","shade":{}})", "invalid value: map, expected map with a single key at line 1 column 22",
       "invalid value: map, expected map with a single key"},
      {R"({"name":"a","shade":3})", "expected value at line 1 column 21",
       "invalid type: integer `3`, expected string or map"},
      {R"({"name":"a","shade":"dark","paper":"Ruled"})", "ok", "ok"},
      {R"({"name":"a","shade":"dark","paper":3})", "invalid type: integer `3`, expected a string at line 1 column 36",
       "invalid type: integer `3`, expected a string"},
      {R"({"name":"a","shade":"dark","tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 37",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"name":"a","shade":"dark","inner":{"host":"h"}})", "missing field `port` at line 1 column 47",
       "missing field `port`"},
      {R"({"name":"a","shade":"dark","inner":{"host":"h","port":65536}})",
       "invalid value: integer `65536`, expected u16 at line 1 column 59",
       "invalid value: integer `65536`, expected u16"},
      {R"({"name":"a","shade":"dark","inner":7})", "invalid type: integer `7`, expected struct Inner at line 1 column 36",
       "invalid type: integer `7`, expected struct Inner"},
      {R"([])", "invalid length 0, expected struct Sample with 10 elements at line 1 column 2",
       "invalid length 0, expected struct Sample with 10 elements"},
      {R"(["a",null,"fr"])", "invalid length 3, expected struct Sample with 10 elements at line 1 column 15",
       "invalid length 3, expected struct Sample with 10 elements"},
      {R"(["a",null])", "invalid length 3, expected struct Sample with 10 elements at line 1 column 10",
       "invalid length 3, expected struct Sample with 10 elements"},
      {R"(["a",null,"fr","dark"])", "invalid length 7, expected struct Sample with 10 elements at line 1 column 22",
       "invalid length 7, expected struct Sample with 10 elements"},
      {R"(["a",null,"fr","dark",1,[],{},null])", "ok", "ok"},
      {R"(["a",null,"fr","dark",1,[],{},null,"ruled",1,2])", "trailing characters at line 1 column 46",
       "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3",
       "invalid type: string \"x\", expected struct Sample"},
      {R"({"name":"a","shade":"dark","extra":{"k":"1","k":"2"}})", "ok", "ok"},
      {R"({"name":"a","shade":"dark"} x)", "trailing characters at line 1 column 29", "parse: trailing characters at line 1 column 29"},
  };
  // For short arrays the length reported is the index of the first element that has no default.
  // `["a",null]` gives 3, not 2, because `lang` at index 2 is defaulted and `shade` at 3 is
  // required. Four elements give 7: indexes 4 to 6 are defaulted, but `inner` at 7 is optional,
  // which in array form does not excuse its absence. With eleven elements the text reader stops at
  // the eleventh, while the value reader reports the full length.
  for (const auto& c : cases) {
    EXPECT_EQ(text_error(c.text), c.from_text) << c.text;
    EXPECT_EQ(value_error(c.text), c.from_value) << c.text;
  }
}

TEST(Record, ArrayFormTakesDefaultsOnlyForDefaultedKeys) {
  // Eight elements are the shortest array that works: they reach `inner` at index 7, and the two
  // fields after it, `paper` and `ratio`, are defaulted.
  auto r = json::from_text<Sample>(R"(["a",null,"fr","dark",7,[],{},null])");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->lang, "fr");
  EXPECT_EQ(r->limit, 7u);
  EXPECT_FALSE(r->inner);
  EXPECT_EQ(r->paper, Paper::plain);
}

TEST(Record, MapLaterValueWinsAndPrettyWriter) {
  auto r = json::from_text<Sample>(R"({"name":"a","shade":"dark","extra":{"k":"1","k":"2"},"inner":{"host":"h","port":25,"label":null}})");
  ASSERT_TRUE(r);
  // Unlike a repeated record field, a repeated map key is no error; the last one replaces the
  // earlier.
  EXPECT_EQ(r->extra.at("k"), "2");
  // `label` was read as null and is omitted on writing, so `port` ends the object without a comma.
  // The pretty form indents by two spaces and adds no final newline.
  EXPECT_EQ(json::to_pretty(*r->inner), "{\n  \"host\": \"h\",\n  \"port\": 25\n}");
}

TEST(Record, DeepNestingInSkippedValueIsRefused) {
  // Nesting is limited even inside a value that is only being skipped. The text before the
  // brackets takes 31 columns, so column 159 is the 128th bracket, which would be level 129
  // counting the outer object.
  std::string deep = R"({"name":"a","shade":"dark","x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(text_error(deep), "recursion limit exceeded at line 1 column 159");
}

}  // namespace

// ---- index-form enumerations, closed records, fixed arrays, 128-bit integers ----

namespace {
enum class Link { usb, ble };
struct Closed {
  std::string a;
  Link link = Link::usb;
};
struct Wide {
  // Wider than 64 bits, so the tests can go past 18446744073709551615, up to 2^128 - 1.
  unsigned __int128 n = 0;
  std::array<double, 2> span{};
};
}  // namespace

template <>
struct json::Enum<Link> {
  static constexpr std::array entries{json::EnumEntry<Link>{"USB", Link::usb}, json::EnumEntry<Link>{"BLE", Link::ble}};
  // Lets an integer select an entry by its position, so reordering `entries` changes what 1 means.
  // Names are still read, and are what gets written, but the map form that `Shade` takes is
  // refused.
  static constexpr bool index_form = true;
};
template <>
struct json::Record<Closed> {
  static constexpr std::string_view name = "Closed";
  // Turns an unknown key into an error in both readers, where `Sample` skips it.
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{json::required("a", &Closed::a), json::required("link", &Closed::link)};
};
template <>
struct json::Record<Wide> {
  static constexpr std::string_view name = "Wide";
  static constexpr auto fields = std::tuple{json::required("n", &Wide::n), json::required("span", &Wide::span)};
};

namespace {

// Text route only, for whichever described type is given, so the expected errors carry positions.
template <class T>
std::string outcome(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(Record, IndexFormEnumAndClosedRecord) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"a":"x","link":"BLE"})", "ok"},
      {R"({"a":"x","link":1})", "ok"},
      {R"({"a":"x","link":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2 at line 1 column 17"},
      {R"({"a":"x","link":"ble"})", "unknown variant `ble`, expected `USB` or `BLE` at line 1 column 21"},
      {R"({"a":"x","link":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 18"},
      {R"({"a":"x","link":{"BLE":null}})", "invalid type: map, expected variant identifier at line 1 column 16"},
      {R"({"a":"x","link":"USB","b":1})", "unknown field `b`, expected `a` or `link` at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Closed>(c.text), c.want) << c.text;
  // The table above shows only that index 1 is accepted; this shows that it selects the second
  // entry.
  EXPECT_EQ(json::from_text<Closed>(R"({"a":"x","link":1})")->link, Link::ble);
  // The value reader takes the same forms.
  auto v = json::parse(R"({"a":"x","link":1,"zz":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::from_value<Closed>(*v).error().text(), "unknown field `zz`, expected `a` or `link`");

  // `write_members` adds the record's keys to an object the caller has already opened and writes
  // no braces itself, so the caller can put its own keys first and must close the object. The
  // comma between "first" and "a" comes without any action by the caller.
  json::Writer w;
  w.begin_object();
  w.key("first");
  w.uint(1);
  json::Codec<Closed>::write_members(w, Closed{"x", Link::ble});
  w.end_object();
  EXPECT_EQ(w.take(), R"({"first":1,"a":"x","link":"BLE"})");
}

TEST(Record, FixedArraysAndWideIntegers) {
  // `n` must be an unquoted whole number: 2^128 and -1 are out of range, while null and "1" are
  // not numbers at all. `span` needs exactly two elements: one too few is a length error, and a
  // third is reported as trailing characters at column 20, where it stands.
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"n":18446744073709551616,"span":[1.5,2]})", "ok"},
      {R"({"n":340282366920938463463374607431768211455,"span":[0,0]})", "ok"},
      {R"({"n":340282366920938463463374607431768211456,"span":[0,0]})", "number out of range at line 1 column 44"},
      {R"({"n":-1,"span":[0,0]})", "number out of range at line 1 column 7"},
      {R"({"n":null,"span":[0,0]})", "invalid number at line 1 column 5"},
      {R"({"n":"1","span":[0,0]})", "invalid number at line 1 column 5"},
      {R"({"n":1.5,"span":[0,0]})", "invalid number at line 1 column 8"},
      {R"({"n":1,"span":[1]})", "invalid length 1, expected an array of length 2 at line 1 column 17"},
      {R"({"n":1,"span":[1,2,3]})", "trailing characters at line 1 column 20"},
      {R"({"n":1,"span":{}})", "invalid type: map, expected an array of length 2 at line 1 column 14"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<Wide>(c.text), c.want) << c.text;
  auto r = json::from_text<Wide>(R"({"n":18446744073709551616,"span":[1.5,2]})");
  ASSERT_TRUE(r);
  // The cast comes before the shift, since shifting a plain int by 64 is undefined.
  EXPECT_EQ(r->n, static_cast<unsigned __int128>(1) << 64);
  EXPECT_EQ(r->span[1], 2.0);
  // The 2 was read from integer text but is held as a double, so it is written as 2.0.
  EXPECT_EQ(json::to_text(*r), R"({"n":18446744073709551616,"span":[1.5,2.0]})");
}

}  // namespace
