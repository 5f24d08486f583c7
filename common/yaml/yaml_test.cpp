/*
 * Tests the YAML reading side from text to typed records. Small record types declared here are
 * filled from YAML to check values, defaults and the exact error texts, and a generic walk over
 * the node source checks the nesting and alias limits. Scalar typing is compared with PyYAML. The
 * quick reader is compared node by node with the libyaml-based one: it may decline a text, but
 * where it answers the trees must be equal, and the top-level lookup must answer for the same
 * texts. The last test pins the quoting used for index pages.
 */
#include <gtest/gtest.h>

#include "proc/proc.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <unistd.h>

#include "yaml/quote.h"
#include "yaml/record.h"

namespace {

// Debian's interpreter carries PyYAML (python3-yaml); any other python3 on the path may not.
std::string python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Two values but three accepted names: "hectic" also reads as `busy`, and the error for an unknown
// name lists it too.
enum class Mood { calm, busy };

// Used as a sequence item and as a map value, so errors inside it show both path forms,
// `entries[1].color` and `by_label.k`.
struct Entry {
  std::string id;
  std::optional<std::string> role;
  std::string color;
};

// One field for each kind of value the reader is tested on: text, unsigned and signed numbers, a
// boolean, a list of records, a list of text, a map, an enum, a float and a pair.
struct Sheet {
  std::string name;
  std::optional<std::string> note;
  std::uint64_t count = 0;
  std::optional<std::int32_t> level;
  bool flag = false;
  std::vector<Entry> entries;
  std::vector<std::string> tags;
  std::optional<std::map<std::string, Entry>> by_label;
  Mood mood = Mood::calm;
  std::optional<double> ratio;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> span;
};

}  // namespace

template <>
struct json::Enum<Mood> {
  static constexpr std::array entries{json::EnumEntry<Mood>{"calm", Mood::calm},
                                      json::EnumEntry<Mood>{"busy", Mood::busy},
                                      json::EnumEntry<Mood>{"hectic", Mood::busy, true}};
};
template <>
struct json::Record<Entry> {
  static constexpr std::string_view name = "Entry";
  static constexpr auto fields = std::tuple{json::required("id", &Entry::id), json::optional("role", &Entry::role),
                                            json::required("color", &Entry::color)};
};
// Only `name` and `count` are required, so the error cases can stay short: "name: a\ncount: 1\n"
// is a complete sheet. Where both are missing, the error names `name`, the first one listed.
template <>
struct json::Record<Sheet> {
  // This name appears in messages, as in "expected struct Sheet".
  static constexpr std::string_view name = "Sheet";
  static constexpr auto fields = std::tuple{
      json::required("name", &Sheet::name),
      json::optional("note", &Sheet::note),
      json::required("count", &Sheet::count),
      json::optional("level", &Sheet::level),
      json::defaulted("flag", &Sheet::flag),
      json::defaulted("entries", &Sheet::entries),
      json::defaulted("tags", &Sheet::tags),
      json::optional("by_label", &Sheet::by_label),
      json::defaulted("mood", &Sheet::mood),
      json::optional("ratio", &Sheet::ratio),
      json::optional("span", &Sheet::span),
  };
};

namespace {

// Gives the error text, or "ok" for a text that reads, so one table can hold failures and
// successes. The record itself is dropped.
std::string read_error(std::string_view text, yaml::Schema schema = yaml::Schema::Core) {
  auto r = yaml::from_yaml<Sheet>(text, schema);
  return r ? std::string("ok") : r.error().text();
}

TEST(YamlRecord, ReadsTheWholeRecordWithYamlRules) {
  // The text mixes block and flow style, an anchor with its alias, a repeated map key and an
  // unknown key `extra` with nested content, which must be skipped without an error.
  auto r = yaml::from_yaml<Sheet>(R"(name: 123
note: ~
count: 0x10
level: -7
flag: TRUE
entries:
- id: a
  color: red
- {id: b, role: lead, color: "#fff"}
tags:
by_label:
  x: &e {id: e, color: blue}
  y: *e
  x: {id: later, color: green}
mood: hectic
ratio: .nan
span: [12, 40]
extra:
  deep: [1, {x: 2}]
)");
  ASSERT_TRUE(r) << r.error().text();
  // The field's type decides: a plain 123 would resolve to an integer, but a text field takes the
  // scalar as written.
  EXPECT_EQ(r->name, "123");
  // A null leaves an optional field empty.
  EXPECT_FALSE(r->note);
  // Hexadecimal 0x10 is 16.
  EXPECT_EQ(r->count, 16u);
  EXPECT_EQ(r->level, -7);
  EXPECT_TRUE(r->flag);
  ASSERT_EQ(r->entries.size(), 2u);
  EXPECT_EQ(r->entries[1].role, "lead");
  EXPECT_EQ(r->entries[1].color, "#fff");
  // A key with nothing after it gives an empty list here, while the error cases show that a
  // written `~` is refused for the same field.
  EXPECT_TRUE(r->tags.empty());
  // The anchor `e` sits on the first `x` entry, which the second `x` replaces in the map. The
  // alias under `y` must still lead to the anchored node.
  ASSERT_TRUE(r->by_label);
  EXPECT_EQ(r->by_label->at("x").id, "later");  // a map takes the later of two equal keys
  EXPECT_EQ(r->by_label->at("y").id, "e");      // through the alias
  EXPECT_EQ(r->mood, Mood::busy);
  ASSERT_TRUE(r->ratio);
  // NaN is unequal to itself, so it needs isnan instead of a comparison.
  EXPECT_TRUE(std::isnan(*r->ratio));
  EXPECT_EQ(r->span, (std::pair<std::uint64_t, std::uint64_t>{12, 40}));
}

TEST(YamlRecord, ErrorsNameTheKeyPathAndPosition) {
  // Positions count from 1 and depend on the fault. A wrong value is reported where the value
  // starts: in "name: [a]" the bracket is column 7. A missing field is reported at the start of
  // its mapping, so the item "- id: x" gives column 3. A duplicate is reported at the second key.
  // An empty document has no node and so no position.
  struct Case {
    const char* text;
    // The key path comes first and is left out when the fault lies in the top-level mapping
    // itself.
    const char* error;
  } cases[] = {
      {"", "missing field `name`"},
      {"# only a comment\n", "missing field `name`"},
      {"---\n", "missing field `name` at line 2 column 1"},
      {"name: a\n", "missing field `count` at line 1 column 1"},
      {"count: 1\n", "missing field `name` at line 1 column 1"},
      {"- a\n- b\n", "invalid type: sequence, expected struct Sheet at line 1 column 1"},
      {"just text\n", "invalid type: string \"just text\", expected struct Sheet at line 1 column 1"},
      {"name: a\ncount: 1\nname: b\n", "duplicate field `name` at line 3 column 1"},
      {"name: [a]\ncount: 1\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
      {"name: a\ncount: '42'\n", "count: invalid type: string \"42\", expected u64 at line 2 column 8"},
      {"name: a\ncount: 042\n", "count: invalid type: string \"042\", expected u64 at line 2 column 8"},
      {"name: a\ncount: -1\n", "count: invalid value: integer `-1`, expected u64 at line 2 column 8"},
      {"name: a\ncount: 1.5\n", "count: invalid type: floating point `1.5`, expected u64 at line 2 column 8"},
      {"name: a\ncount: +42\n", "ok"},
      {"name: a\ncount: 1\nlevel: 3000000000\n",
       "level: invalid value: integer `3000000000`, expected i32 at line 3 column 8"},
      {"name: a\ncount: 1\nflag: yes\n", "flag: invalid type: string \"yes\", expected a boolean at line 3 column 7"},
      {"name: a\ncount: 1\nflag: 'true'\n",
       "flag: invalid type: string \"true\", expected a boolean at line 3 column 7"},
      {"name: a\ncount: 1\ntags: ~\n", "tags: invalid type: null, expected a sequence at line 3 column 7"},
      {"name: a\ncount: 1\nentries:\n- id: x\n  role: r\n",
       "entries[0]: missing field `color` at line 4 column 3"},
      {"name: a\ncount: 1\nentries:\n- id: x\n  color: c\n- id: y\n  color: [c]\n",
       "entries[1].color: invalid type: sequence, expected a string at line 7 column 10"},
      {"name: a\ncount: 1\nby_label:\n  k: {id: x, id: y, color: c}\n",
       "by_label.k: duplicate field `id` at line 4 column 14"},
      {"name: a\ncount: 1\nmood: done\n",
       "mood: unknown variant `done`, expected one of `calm`, `busy`, `hectic` at line 3 column 7"},
      {"name: a\ncount: 1\nspan: [1]\n", "span: invalid length 1, expected a tuple of size 2 at line 3 column 7"},
      {"name: a\ncount: 1\nspan: [1, 2, 3]\n",
       "span: invalid length 3, expected fewer elements in array at line 3 column 7"},
      {"name: a\ncount: 1\n---\nname: b\n", "deserializing from YAML containing more than one document is not supported"},
      {"name: a\ncount: 1\nnote: *nothing\n", "unknown anchor at line 3 column 7"},
      // The part before a syntax fault is read first; a record error found there wins.
      {"name: a\ncount: 1\ntags: [\n", "while parsing a flow node: did not find expected node content at line 4 column 1"},
      {"name: a\ncount: 1\nflag: [\n", "flag: invalid type: sequence, expected a boolean at line 3 column 7"},
      {"name: a\nnote: x\n bad: indent\ncount: 1\n", "missing field `count` at line 1 column 1"},
      {"name: \"\\xZZ\"\ncount: 1\n", "missing field `name` at line 1 column 1"},
  };
  // The core schema applies, which is why `yes` and `042` count as text in these cases.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(YamlRecord, YamlElevenSchemaResolvesItsOwnForms) {
  // The same two forms are refused under the core schema in the test above.
  EXPECT_EQ(read_error("name: a\ncount: 042\nflag: yes\n", yaml::Schema::Yaml11), "ok");
  auto r = yaml::from_yaml<Sheet>("name: a\ncount: 042\nflag: on\nlevel: 1_000\n", yaml::Schema::Yaml11);
  ASSERT_TRUE(r);
  // YAML 1.1 reads a leading zero as octal: 042 is 4 * 8 + 2 = 34.
  EXPECT_EQ(r->count, 34u);
  EXPECT_TRUE(r->flag);
  EXPECT_EQ(r->level, 1000);
}

// Walks every value through the source the way a generic reader would.
bool walk(yaml::NodeSource& s) {
  // Calls itself for nested values and returns false at the first error, so the limits of the
  // source are reached just as by a real reader.
  if (s.peek() == json::Tok::Array) {
    if (!s.begin_array()) return false;
    // Set by `next_element` before the loop looks at it. The loop ends both at the last element
    // and on an error, which is why `failed` is asked afterwards.
    bool more;
    while (s.next_element(more) && more)
      if (!walk(s)) return false;
    return !s.failed();
  }
  if (s.peek() == json::Tok::Object) {
    if (!s.begin_object()) return false;
    bool more;
    std::string_view k;
    // The order is fixed for each entry: key, then colon, then the value.
    while (s.next_key(more, k) && more)
      if (!s.object_colon() || !walk(s)) return false;
    return !s.failed();
  }
  std::string t;
  return s.read_scalar_text(t);
}

TEST(YamlRecord, NestingAndAliasBounds) {
  // Both sides of the limit: 128 nested sequences are read and 129 are refused.
  for (int depth : {128, 129}) {
    auto d = yaml::Document::parse(std::string(depth, '[') + std::string(depth, ']'));
    yaml::NodeSource s(d, yaml::Schema::Core);
    EXPECT_EQ(walk(s), depth == 128) << depth;
    if (depth == 129) {
      // The expected ending is 24 characters long; whatever the message puts before it is not
      // checked.
      EXPECT_EQ(s.error().message.substr(s.error().message.size() - 24), "recursion limit exceeded");
    }
  }
  // Skipped values are not bounded by depth.
  std::string skipped = "name: a\ncount: 1\nother: " + std::string(300, '[') + std::string(300, ']') + "\n";
  // `other` is no field of the record, so its 300 levels are skipped, although the walk above
  // stops at 129.
  EXPECT_EQ(read_error(skipped), "ok");

  // A billion-laughs document: every alias followed counts against the bound.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  // Builds nine short lines, `a` to `i`, each of the last eight naming the one before it ten
  // times. Followed in full, `i` alone would give 10^9 scalars.
  for (char c = 'b'; c <= 'i'; ++c) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c, fmt::arg("p", prev));
    prev = c;
  }
  auto d = yaml::Document::parse(bomb);
  // Parsing keeps aliases as links and does not expand them, so the document is accepted; the
  // bound takes effect when the walk follows them.
  ASSERT_FALSE(d.error());
  yaml::NodeSource s(d, yaml::Schema::Core);
  EXPECT_FALSE(walk(s));
  EXPECT_NE(s.error().message.find("repetition limit exceeded"), std::string::npos) << s.error().text();
}

TEST(YamlDocument, KeepsStylesTagsAndMarks) {
  auto d = yaml::Document::load("a: 'x'\nb: !!str 12\nc: |\n  line\nd: !custom 5\n");
  ASSERT_TRUE(d) << d.error().text();
  const yaml::Node* root = d->root();
  ASSERT_NE(root, nullptr);
  const yaml::Node* a = d->get(*root, "a");
  const yaml::Node* b = d->get(*root, "b");
  const yaml::Node* c = d->get(*root, "c");
  const yaml::Node* dd = d->get(*root, "d");
  ASSERT_TRUE(a && b && c && dd);
  EXPECT_EQ(a->style, yaml::ScalarStyle::SingleQuoted);
  // The short form !!str is stored as the full tag, and on the next line that tag makes 12 text
  // rather than an integer.
  EXPECT_EQ(b->tag, "tag:yaml.org,2002:str");
  EXPECT_EQ(yaml::resolve(*b, yaml::Schema::Core).type, yaml::Scalar::Type::String);
  EXPECT_EQ(c->style, yaml::ScalarStyle::Literal);
  EXPECT_EQ(c->value, "line\n");
  // The mark is that of the `|` on the key's line, not of the first line of content.
  EXPECT_EQ(c->start.line, 3u);
  EXPECT_EQ(yaml::resolve(*dd, yaml::Schema::Core).type, yaml::Scalar::Type::UInt);  // looked through
  // A missing key gives a null pointer, not an error.
  EXPECT_EQ(d->get(*root, "zz"), nullptr);
  EXPECT_FALSE(yaml::Document::load("a: [").has_value());
  // A second document makes `load` fail, just as broken syntax does.
  EXPECT_FALSE(yaml::Document::load("a: 1\n---\nb: 2\n").has_value());
}

// PyYAML is the YAML 1.1 oracle: its reading of each plain scalar must match ours.
TEST(YamlScalar, Yaml11ResolutionMatchesPyYaml) {
  // Entries are sent one to a line, so none may hold a line break. They include base-60 numbers
  // (190:20:30 is 190 * 3600 + 20 * 60 + 30 = 685230), the largest unsigned and the smallest
  // signed 64-bit integer, and near misses such as 08, 1e3 and 0xg.
  const std::vector<std::string> table = {
      "", "~", "null", "Null", "NULL", "nUll", "yes", "Yes", "YES", "yEs", "no", "on", "Off", "OFF", "y", "n",
      "true", "False", "TRUE", "0", "-0", "+0", "7", "-7", "+7", "042", "08", "0_7", "0x1F", "-0x1f", "0x_1",
      "0b101", "-0b1_0", "0o17", "1_000", "1:30", "-1:30:05", "190:20:30", "1.5", "-1.5", "+1.5", "1.", "1.e+3",
      "1.0e+3", "1.0e3", "1e3", ".5", "-.5", "+.5", "._5", ".inf", "-.inf", "+.Inf", ".INF", ".nan", ".NaN",
      "nan", "inf", "1:30.5", "12345678901234567890", "18446744073709551615", "-9223372036854775808", "abc", "0.", "1__2", "0xg",
      "3.14_15", "6.8523015e+5", "685.230_15e+03", "-0.0", "1,000",
  };
  // Booleans are tested before integers because in Python bool is a subclass of int. Integers
  // travel as text to keep all their digits, and so do floats, since JSON has no NaN or infinity.
  // The slice drops only the empty piece after the last line break; an empty line before it is a
  // real entry.
  const std::string script = R"(
import sys, yaml, json, math
out = []
for line in sys.stdin.read().split('\n')[:-1]:
    v = yaml.safe_load('v: ' + line if line else 'v:')['v']
    if isinstance(v, bool): out.append(['bool', v])
    elif v is None: out.append(['null'])
    elif isinstance(v, int): out.append(['int', str(v)])
    elif isinstance(v, float): out.append(['float', 'nan' if math.isnan(v) else repr(v)])
    else: out.append(['str', v])
print(json.dumps(out))
)";
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("yaml-oracle-{}", ::getpid());
  std::filesystem::create_directories(dir);
  {
    // The enclosing block closes both files before the table is read back below; without it the
    // last lines could still sit in a buffer.
    std::ofstream(dir / "oracle.py") << script;
    std::ofstream in(dir / "in.txt");
    for (const auto& t : table) in << t << '\n';
  }
  std::ifstream table_in(dir / "in.txt");
  std::string input((std::istreambuf_iterator<char>(table_in)), std::istreambuf_iterator<char>());
  auto run = proc::run(python(), {(dir / "oracle.py").string()},
                       proc::Options{.stdin_data = input, .timeout = std::chrono::seconds(120)});
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().text);
  const std::string text = run->out;
  // The output is already held in `text`, so the files can go before the checks start.
  std::filesystem::remove_all(dir);
  auto oracle = json::parse(text);
  ASSERT_TRUE(oracle) << text;
  // Results are matched to the table by index, which only holds when the counts agree.
  ASSERT_EQ(oracle->as_array().size(), table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const json::Array& o = oracle->as_array()[i].as_array();
    const std::string& kind = o[0].as_string();
    const yaml::Scalar s = yaml::resolve_plain(table[i], yaml::Schema::Yaml11);
    using T = yaml::Scalar::Type;
    if (kind == "bool") {
      EXPECT_EQ(s.type, T::Bool) << table[i];
      EXPECT_EQ(s.b, o[1].as_bool()) << table[i];
    } else if (kind == "null") {
      EXPECT_EQ(s.type, T::Null) << table[i];
    } else if (kind == "int") {
      // Integers come as unsigned or signed, so both are turned into decimal text for one
      // comparison. Any other type gives a text that cannot match and that shows the type number
      // in the failure.
      const std::string ours = s.type == T::UInt ? fmt::format("{}", s.u)
                               : s.type == T::Int ? fmt::format("{}", s.i)
                                                  : fmt::format("not an integer ({})", static_cast<int>(s.type));
      EXPECT_EQ(ours, o[1].as_string()) << table[i];
    } else if (kind == "float") {
      ASSERT_EQ(s.type, T::Float) << table[i];
      // NaN has to be tested by kind. For other floats Python's repr gives digits that read back
      // to the same double, so exact equality is fair.
      if (o[1].as_string() == "nan")
        EXPECT_TRUE(std::isnan(s.f)) << table[i];
      else
        EXPECT_EQ(s.f, std::strtod(o[1].as_string() == "inf" ? "inf" : o[1].as_string().c_str(), nullptr)) << table[i];
    } else {
      EXPECT_EQ(s.type, T::String) << table[i] << " (PyYAML reads text)";
    }
  }
}

TEST(YamlScalar, CoreSchemaForms) {
  using T = yaml::Scalar::Type;
  // Shows where the core schema parts from YAML 1.1: 1e3 is a float, while 042, yes and 1_000 are
  // text. Out-of-range numbers differ by form: an integer too long for 64 bits becomes a float,
  // but 1e400, too large for a double, stays text. Both 0 and -0 are unsigned.
  struct Case {
    const char* text;
    T type;
  } cases[] = {{"", T::Null},        {"~", T::Null},         {"NULL", T::Null},   {"nUll", T::String},
               {"True", T::Bool},    {"yes", T::String},     {"on", T::String},   {"042", T::String},
               {"0", T::UInt},       {"-0", T::UInt},        {"+42", T::UInt},    {"-42", T::Int},
               {"0x10", T::UInt},    {"-0x10", T::Int},      {"0o17", T::UInt},   {"0b11", T::UInt},
               {"0xZ", T::String},   {"1_000", T::String},   {"1e3", T::Float},   {"1.", T::Float},
               {".5", T::Float},     {"-.inf", T::Float},    {".NaN", T::Float},  {"+-1", T::String},
               {"1e400", T::String}, {"12345678901234567890123", T::Float}};
  for (const auto& c : cases) EXPECT_EQ(yaml::resolve_plain(c.text, yaml::Schema::Core).type, c.type) << c.text;
  // The table checks types only; these two check values: -0x10 is -16 and 0o17 is 8 + 7 = 15.
  EXPECT_EQ(yaml::resolve_plain("-0x10", yaml::Schema::Core).i, -16);
  EXPECT_EQ(yaml::resolve_plain("0o17", yaml::Schema::Core).u, 15u);
}


// The two readers' trees, node by node: kinds, styles, tags, texts, marks, links and the event
// count that bounds alias following. Empty when they agree.
std::string tree_difference(const yaml::Document& a, const yaml::Document& b) {
  if (a.error() || b.error() || a.several_documents() != b.several_documents()) return "an error";
  if (a.event_count() != b.event_count()) return fmt::format("events {} != {}", a.event_count(), b.event_count());
  // Two trees without a root count as different, so the quick reader has to decline an empty text
  // rather than answer with nothing.
  if (!a.root() || !b.root()) return "no root";
  std::string diff;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const yaml::Node&, const yaml::Node&, std::string)> walk = [&](const yaml::Node& x, const yaml::Node& y,
                                                                                      std::string at) {
    // Once a difference is recorded the remaining calls return at once, so the first one found is
    // reported.
    if (!diff.empty()) return;
    if (x.kind != y.kind || x.style != y.style || x.tag != y.tag || x.value != y.value || x.start.line != y.start.line ||
        x.start.column != y.start.column) {
      diff = fmt::format("{}: kind {}/{} style {}/{} tag '{}'/'{}' value '{}'/'{}' at {}:{}/{}:{}", at, int(x.kind), int(y.kind),
                         int(x.style), int(y.style), x.tag, y.tag, x.value, y.value, x.start.line, x.start.column,
                         y.start.line, y.start.column);
      return;
    }
    const auto cx = a.children(x), cy = b.children(y);
    if (cx.size() != cy.size()) {
      diff = fmt::format("{}: {} children / {}", at, cx.size(), cy.size());
      return;
    }
    for (std::size_t i = 0; i < cx.size(); ++i) {
      // Links are compared by node number, so both readers must also create their nodes in the
      // same order.
      if (cx[i].node != cy[i].node || cx[i].alias != cy[i].alias) {
        diff = fmt::format("{}[{}]: link {} / {}", at, i, cx[i].node, cy[i].node);
        return;
      }
      // Mapping children alternate key and value, so "root[1]" is the value of the first entry and
      // "root[2]" the second key.
      walk(a.node(cx[i].node), b.node(cy[i].node), fmt::format("{}[{}]", at, i));
    }
  };
  walk(*a.root(), *b.root(), "root");
  return diff;
}

std::string shown(std::string_view text) {
  std::string out;
  // Printable ASCII stays and other bytes become \xNN, so a line break shows as \x0A. The unsigned
  // type keeps bytes from 0x80 up from turning negative.
  for (unsigned char c : text) out += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02X}", c);
  return out;
}

// The entries top_level_quick reports for `keys` against the tree parse_quick builds: the same
// value nodes (first and last entry of each key), and an answer exactly where parse_quick answers.
std::string top_level_difference(std::string_view text) {
  // The order matters: answer number k of `top_level_quick` belongs to key number k.
  static constexpr std::string_view keys[] = {"a", "b", "x", "k", "status", "title"};
  const auto quick = yaml::Document::parse_quick(text);
  const auto top = yaml::Document::top_level_quick(text, keys);
  // Both readers must make the same choice, so a text only one of them declines is a fault even if
  // the answer is right.
  if (quick.has_value() != top.has_value()) return "one reader answered, the other not";
  if (!quick) return "";
  const yaml::Node& root = *quick->root();
  const auto links = quick->children(root);
  for (std::size_t k = 0; k < std::size(keys); ++k) {
    const yaml::Node *first = nullptr, *last = nullptr;
    // Steps over key and value pairs. In "a: 1\na: 2\n" the first entry of `a` is 1 and the last
    // is 2; a key found once gives the same node for both.
    for (std::size_t i = 0; i + 1 < links.size(); i += 2)
      if (quick->node(links[i].node).value == keys[k]) {
        last = &quick->node(links[i + 1].node);
        if (!first) first = last;
      }
    auto same = [](const yaml::Node* want, const std::optional<yaml::Node>& got) {
      // A key missing on both sides is agreement; missing on one side is a difference.
      if (!want || !got) return !want && !got;
      return want->kind == got->kind && want->style == got->style && want->value == got->value && want->tag == got->tag &&
             want->start.line == got->start.line && want->start.column == got->start.column;
    };
    if (!same(first, (*top)[k].first) || !same(last, (*top)[k].last)) return fmt::format("key {}", keys[k]);
  }
  return "";
}

// Where the quick reader answers, its tree is libyaml's; where libyaml fails or reads something
// the quick reader cannot be sure of, the quick reader declines.
TEST(YamlQuickReader, SameTreeAsLibyamlOrDeclines) {
  const std::string meta =
      "meeting_id: 20240506-0930-abcd-REC00001\ntitle: Weekly planning, Q3 [draft] — Zoë's {notes}\ndate: 2024-05-06\n"
      "start_time: \"09:30\"\nduration_seconds: 600\nspeakers:\n- id: spk_0\n  display_name: Ana\n  color: '#E06C75'\n"
      "- id: spk_1\n  display_name: Bo\n  role: note taker\n  tags: []\n  extra: {}\n  aliases:\n  - B\n  - 'b o'\n"
      "clusters: []\nstatus: processed\nsummary_status:\nprogress: 100\nasr_rtf: -0.05\nnested:\n  a: 1\n  b:\n"
      "  - x\n  - y\n  c:\n    - z\n";
  // Layouts the quick reader must take: the meeting files the app writes read at its speed.
  for (const std::string& text : {meta, std::string("a: b"), std::string("a:\n"), std::string("a:\n- 1\n- 2\nb: c\n"),
                                   std::string("k: http://x.y/z?q=1,2\n"), std::string("k: a:b\n"), std::string("k: 'a #b'\n"),
                                   std::string("k: \"it's: here\"\n"), std::string("- a: 1\n").substr(2)}) {
    auto quick = yaml::Document::parse_quick(text);
    // Declining is harmless elsewhere but fails here, since these layouts must not fall back to
    // the slower reader.
    ASSERT_TRUE(quick) << text;
    const auto diff = tree_difference(*quick, yaml::Document::parse_events(text));
    EXPECT_EQ(diff, "") << text;
    EXPECT_EQ(top_level_difference(text), "") << text;
  }
  // Hostile or unusual front matters: whatever the quick reader says must be libyaml's reading.
  const std::vector<std::string> hostile = {
      "", "\n", "# only a comment\n", "a: b # comment\n", "a: b\n\nc: d\n", "a: b\n   \n", "a:  b\n", "a: b \n",
      "a:\tb\n", "a: b\r\nc: d\r\n", "\xEF\xBB\xBF" "a: b\n", "a: b\xE2\x80\xA8" "c\n", "a: b\xC2\x85" "c: d\n",
      "a: b\xEF\xBB\xBF\n", "a: \xC2\xA0\n", "a: \xFF\n", "a: \xC0\xAF\n", "a: \xED\xA0\x80\n", "a: \x01\n", "a: x\x7F\n",
      "a: b\n  c\n", "a: b\n c: d\n", "a:\n  b\n", "a: 'x''y'\n", "a: 'x\n  y'\n", "a: \"x\\ny\"\n", "a: \"x\"y\n",
      "a: 'x' # c\n", "a: &x 1\nb: *x\n", "a: !!str 1\n", "a: !x 1\n", "a: |\n  text\n", "a: >-\n  text\n", "a: [1, 2]\n",
      "a: {b: 1}\n", "a: [ ]\n", "? a\n: b\n", "'a': b\n", "\"a\": b\n", "a b: c\n", "-a: b\n", "<<: {}\n", "%YAML 1.1\n---\na: b\n",
      "---\na: b\n", "a: b\n---\nc: d\n", "a: b\n...\n", "a: ---\n", "a: - x\n", "a: -\n", "a: -x\n", "a: -5\n", "a: ?x\n",
      "a: :x\n", "a: x:\n", "a: x: y\n", "a: @x\n", "a: `x\n", "a: %x\n", "a: ~\n", "a: null\n", "a: yes\n", "a: 0x1F\n",
      "a: .inf\n", "a: ...\n", "a: x, y\n", "a: x]\n", "a: x}\n", "a: x#y\n", "a:\n- \n", "a:\n-\n", "a:\n- - x\n",
      "a:\n-  x\n", "a:\n - x\n- y\n", "a:\n- x\n  - y\n", "a:\n- x\nb\n", "a:\n- b: 1\n c: 2\n", "a:\n- b: 1\n   c: 2\n",
      "a:\n- b: 1\n  - c\n", "a:\n- b:\n  - c\n  d: 1\n", "a:\n  - x\n  b: 1\n", "a:\n  b: 1\n c: 2\n", "a:\n    b: 1\n  c: 2\n",
      "a: 1\na: 2\n", "a: b\n- c\n", "a\n", "- a\n", "a: b\nc\n", "a:b\n", "a:", "a: b\nc:", "a: b\nc: d",
      std::string(2000, 'k') + ": v\n", "k" + std::string(127, 'x') + ": v\n", "a: " + std::string(5000, 'x') + "\n",
      std::string("a: b\0c\n", 7), "ä: b\n", "a: ä\n", "a: 'ä'\n", "a: \"\xF0\x9F\x98\x80\"\n", "a: \xEF\xBF\xBE\n"};
  std::vector<std::string> cases = hostile;
  // Each value also as an item, inside an item's mapping and under a nested key.
  for (const std::string& h : hostile) {
    // Only texts that start with "a: " have a value to move. The cut keeps the final line break:
    // "a: b # comment\n" turns into "x:\n- b # comment\n".
    if (!h.starts_with("a: ")) continue;
    const std::string v = h.substr(3);
    cases.push_back("x:\n- " + v);
    cases.push_back("x:\n- id: 1\n  a: " + v);
    // Continuation lines keep their old indentation, so a block scalar moved under a nested key
    // may change its meaning or break. That is fine, because libyaml's reading of the new text is
    // the measure.
    cases.push_back("x:\n  a: " + v + "y: 2\n");
    cases.push_back("x:\n  - " + v + "  - ok\n");
  }
  std::size_t answered = 0;
  for (const std::string& text : cases) {
    const auto full = yaml::Document::parse_events(text);
    auto quick = yaml::Document::parse_quick(text);
    // Declining is allowed for these texts; only an answer is checked.
    if (!quick) continue;
    ++answered;
    EXPECT_EQ(tree_difference(*quick, full), "") << shown(text);
    // The comparison above already fails on such a text; this says plainly which side was wrong.
    if (full.error()) ADD_FAILURE() << "libyaml fails on what the quick reader took: " << shown(text);
  }
  // Runs over the declined texts too, where the top-level lookup has to decline as well.
  for (const std::string& text : cases) EXPECT_EQ(top_level_difference(text), "") << shown(text);
  EXPECT_GT(answered, 20u);  // the table reaches the quick reader's side too
  // Layouts pieced together from lines at every indentation the quick reader knows, and some it
  // does not: the same rule.
  const std::vector<std::string> pieces = {"a: 1", "b:", "- x", "- 'q'", "  - y", "- k: v", "  k2: \"s\"", "  n:", "    deep: 1",
                                           "    - z", "  - k: 2", "    m: 3", "c: []", "  e: {}", "d: x y", "-", "   f: 1", "x",
                                           "  ", "g: ~", "  h:", "      i: 4", "- - 1", "k:  2"};
  // The fixed seed gives the same documents on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  answered = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    // One to seven lines, drawn with repetition and each ended by a line break.
    for (int n = 1 + static_cast<int>(rng() % 7); n > 0; --n) text += pieces[rng() % pieces.size()] + "\n";
    const auto full = yaml::Document::parse_events(text);
    auto quick = yaml::Document::parse_quick(text);
    if (!quick) continue;
    ++answered;
    // Stops at the first bad document, where the tables above go on to list each failure.
    ASSERT_EQ(tree_difference(*quick, full), "") << shown(text);
    ASSERT_EQ(top_level_difference(text), "") << shown(text);
  }
  // Without a minimum, a reader that declined everything would pass the loop.
  EXPECT_GT(answered, 100u);
  // The node bound holds on both roads: a tree past it is libyaml's to refuse.
  EXPECT_FALSE(yaml::Document::parse_quick("a: 1\nb: 2\n", 3));
  // Five nodes are the mapping, two keys and two values, so a bound of 5 is just enough and 3 is
  // too low.
  EXPECT_TRUE(yaml::Document::parse_quick("a: 1\nb: 2\n", 5));
  EXPECT_TRUE(yaml::Document::parse("a: 1\nb: 2\n", 3).too_many_nodes());
}

// The index pages' quoting: what the pages on disk hold, byte for byte, and what a YAML reader
// reads back from it (a carriage return is dropped; a tab stays as it is).
TEST(YamlQuote, IndexPagesQuotingKeepsItsBytes) {
  // A tab stays a raw byte inside the quotes here, while the block writer's string rule writes it
  // as \t. In "one\r\ntwo" the carriage return is dropped and the line break becomes the escape
  // \n, so it reads back as "one\ntwo".
  const struct {
    std::string_view in, out, read_back;
  } cases[] = {
      {"Ada", "\"Ada\"", "Ada"},
      {"", "\"\"", ""},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", "say \"hi\""},
      {"C:\\notes", "\"C:\\\\notes\"", "C:\\notes"},
      {"one\r\ntwo", "\"one\\ntwo\"", "one\ntwo"},
      {"tab\there", "\"tab\there\"", "tab\there"},
      {"Zoë", "\"Zoë\"", "Zoë"},
  };
  for (const auto& c : cases) {
    const std::string quoted = yaml::double_quoted_dropping_cr(c.in);
    EXPECT_EQ(quoted, c.out);
    // Loading the quoted text as a value shows that the stored bytes are valid YAML and not merely
    // equal to the expected ones.
    auto doc = yaml::Document::load("v: " + quoted + "\n");
    ASSERT_TRUE(doc) << quoted << ": " << doc.error().text();
    ASSERT_NE(doc->root(), nullptr);
    const yaml::Node* v = doc->get(*doc->root(), "v");
    ASSERT_NE(v, nullptr) << quoted;
    EXPECT_EQ(v->value, c.read_back);
  }
}

}  // namespace
