/*
 * Checks the writer's output against PyYAML, our own reader and fixed expected text. One table of
 * awkward strings goes through both scalar functions; each result is set inside a small document,
 * a whole batch is read by one PyYAML process, and the strings that come back must equal those
 * that went in. The later tests pin exact bytes, so a change of quoting or layout shows even where
 * a reader would still get the same value.
 */
#include <gtest/gtest.h>

#include "proc/proc.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <unistd.h>

#include "json/writer.h"
#include "yaml/record.h"

namespace {

// Debian's interpreter carries PyYAML (python3-yaml); any other python3 on the path may not.
std::string python_program() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

// Loads each YAML document with PyYAML's safe loader and returns what it read, as JSON values
// (a document that PyYAML refuses gives the string "ERROR: ...").
std::vector<json::Value> pyyaml_load(const std::vector<std::string>& docs) {
  // The process id keeps test processes that run at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("yaml-writer-oracle-{}", ::getpid());
  std::filesystem::create_directories(dir);
  json::Value in = json::Value::array();
  for (const auto& d : docs) in.push(json::Value(d));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the file. JSON carries line breaks and control characters inside a document
  // unchanged.
  std::ofstream(dir / "in.json") << json::write(in);
  std::ofstream(dir / "oracle.py") << R"(
import sys, json, yaml
out = []
for doc in json.load(open(sys.argv[1])):
    try: out.append(yaml.safe_load(doc))
    except Exception as e: out.append('ERROR: ' + str(e))
json.dump(out, open(sys.argv[2], 'w'))
)";
  std::vector<json::Value> result;
  auto run = proc::run(python_program(), {(dir / "oracle.py").string(), (dir / "in.json").string(), (dir / "out.json").string()},
                       proc::Options{.timeout = std::chrono::seconds(120)});
  // A failed run, or output that is not JSON, leaves the result empty. Callers compare its size
  // with their input first, so a missing PyYAML fails the test instead of passing it.
  if (run && run->ok()) {
    std::ifstream f(dir / "out.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (auto v = json::parse(text)) result = v->as_array();
  }
  std::filesystem::remove_all(dir);
  return result;
}

// Each entry is valid UTF-8: a bad byte would come back as U+FFFD and could not equal its input.
const std::vector<std::string> kTricky = {
    "plain words", "yes", "No", "OFF", "on", "y", "Y", "n", "N", "true", "False", "null", "NULL", "~", "",
    "nil", "Nil", "NaN", "nan", "007", "42", "-", "-1", "+1", "1e3", "1.5", ".5", ".inf", "-.inf", ".nan",
    "0x1F", "0o17", "0b101", "1:30", "2024-05-06", "3 apples", "<<", "=", "a: b", "a:b", "key:", "#hash",
    "a #b", "a#b", "[list]", "{map}", "&anchor", "*alias", "!tag", "|pipe", ">fold", "'quoted'", "\"dq\"",
    "%percent", "@at", "`tick", "? q", "?q", ", comma", "x, y", "--- marker", "...", "... dots", " lead",
    "trail ", "it's", "tab\there", "bell\x07", "caf\xc3\xa9", "emoji \xf0\x9f\x98\x80", "bom\xef\xbb\xbf",
    "nel\xc2\x85x", "ls\xe2\x80\xa8x", "line1\nline2", "line1\nline2\n", "line1\n\n\nline2\n\n", "\nlead break",
    "  indented\nnext", "a\n\nb", "ends with space \nx", "cr\r\nlf", "only\n", "\n", "\n\n", "x\n---\ny",
    "x\n  ---  \ny", "title: injected\nstatus: complete", "- not a list\n- really", "a\tb\nc",
    "a very long text that goes on and on past the eighty column mark of the emitter without breaking at all",
};

TEST(YamlWriter, StringRuleRoundTripsThroughPyYamlAndUs) {
  std::vector<std::string> docs;
  // The key after the scalar shows that it ends where it should. With "line1\n\n\nline2\n\n" the
  // closing blank line must belong to the value and `w` must still be read as a key.
  for (const auto& t : kTricky) docs.push_back("v: " + yaml::string_to_string(t) + "w: end\n");
  const auto loaded = pyyaml_load(docs);
  ASSERT_EQ(loaded.size(), kTricky.size());
  for (std::size_t i = 0; i < kTricky.size(); ++i) {
    SCOPED_TRACE(docs[i]);
    ASSERT_TRUE(loaded[i].is_object()) << json::write(loaded[i]);
    const json::Value* v = loaded[i].find("v");
    // The type matters as much as the text: an unquoted "yes" would arrive here as a boolean and
    // "42" as a number.
    ASSERT_TRUE(v && v->is_string()) << json::write(loaded[i]);
    EXPECT_EQ(v->as_string(), kTricky[i]);
    // Our reader, core schema and YAML 1.1 alike.
    for (auto schema : {yaml::Schema::Core, yaml::Schema::Yaml11}) {
      // The schema plays no part in loading; it only decides how `resolve` types the node, so the
      // value is the same in both rounds.
      auto d = yaml::Document::load(docs[i]);
      ASSERT_TRUE(d) << d.error().text();
      const yaml::Node* n = d->get(*d->root(), "v");
      ASSERT_NE(n, nullptr);
      EXPECT_EQ(yaml::resolve(*n, schema).type, yaml::Scalar::Type::String);
      EXPECT_EQ(n->value, kTricky[i]);
    }
  }
}

TEST(YamlWriter, DisplayNamesStayOnOneLine) {
  std::vector<std::string> docs;
  for (const auto& t : kTricky) {
    const std::string line = yaml::display_name_to_string(t);
    // The first line break must be the last character, which leaves no room for a second one.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    // The name sits between two other keys of a list item, where a value spilling onto a further
    // line would disturb `color` or the item itself.
    docs.push_back("- id: s1\n  display_name: " + line + "  color: red\n");
  }
  const auto loaded = pyyaml_load(docs);
  ASSERT_EQ(loaded.size(), kTricky.size());
  for (std::size_t i = 0; i < kTricky.size(); ++i) {
    ASSERT_TRUE(loaded[i].is_array()) << docs[i] << json::write(loaded[i]);
    const json::Value* v = loaded[i].as_array()[0].find("display_name");
    ASSERT_TRUE(v && v->is_string()) << docs[i];
    EXPECT_EQ(v->as_string(), kTricky[i]) << docs[i];
  }
}

TEST(YamlWriter, QuotesOnlyWhereNeeded) {
  struct Case {
    const char* text;
    const char* yaml;
  } cases[] = {
      {"check the budget line", "check the budget line\n"},
      {"yes", "'yes'\n"},
      {"NULL", "'NULL'\n"},
      {"007", "'007'\n"},
      {"1e3", "'1e3'\n"},
      {"-", "'-'\n"},
      {"3 apples", "'3 apples'\n"},
      {"it's", "it's\n"},
      {"a: b", "'a: b'\n"},
      {"", "''\n"},
      {"tab\there", "\"tab\\there\"\n"},
      {"line1\nline2", "|-\n  line1\n  line2\n"},
      {"line1\n", "|\n  line1\n"},
      {"a\n\nb\n\n", "|+\n  a\n\n  b\n\n"},
      {"  indented\nnext", "|2-\n    indented\n  next\n"},
      {"x\n---\ny", "\"x\\n---\\ny\"\n"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte\n"},
  };
  // Exact text, not just meaning. "  indented\nnext" becomes |2- because its first line starts
  // with blanks: the 2 gives the block's indentation, so the other two blanks of that line stay in
  // the value.
  for (const auto& c : cases) EXPECT_EQ(yaml::string_to_string(c.text), c.yaml) << c.text;
}

TEST(YamlWriter, BlockLayoutReadsBackTheSameValue) {
  auto v = json::parse(R"({"name":"nm","empty_list":[],"empty_map":{},"items":[{"a":1,"b":[true,false]},[1,[2,3]],"x\ny",{}],
    "nested":{"k":{"deeper":-5,"f":1.5e-7,"g":1e16,"h":12.0},"l":[]},"nothing":null})");
  ASSERT_TRUE(v);
  yaml::BlockWriter w;
  w.value(*v);
  const std::string text = w.take();
  // 1e16 is expected as 1.0e+16 because YAML 1.1 wants a dot and a signed exponent in a float;
  // PyYAML would read plain 1e16 as text.
  EXPECT_EQ(text, R"(name: nm
empty_list: []
empty_map: {}
items:
- a: 1
  b:
  - true
  - false
- - 1
  - - 2
    - 3
- |-
  x
  y
- {}
nested:
  k:
    deeper: -5
    f: 1.5e-7
    g: 1.0e+16
    h: 12.0
  l: []
nothing: null
)");
  const auto loaded = pyyaml_load({text});
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(json::write(loaded[0]), json::write(*v));
  auto ours = yaml::Document::load(text);
  ASSERT_TRUE(ours);
  EXPECT_EQ(json::write(yaml::to_value(*ours, *ours->root(), yaml::Schema::Core)), json::write(*v));
}

}  // namespace
