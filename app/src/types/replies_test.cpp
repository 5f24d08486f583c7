/*
 * Compares the JSON text of reply records with exact strings, then checks the reading side: person
 * front matter from YAML and JSON, and engram summaries built from parsed front matter. Most tests
 * are tables whose rows pair an input or a written text with the expected string, and a loop after
 * the table compares them. Readers are judged through outcome, which yields "ok" or the words of
 * the error. One test asks PyYAML in a child process for a second reading, so it needs a Python
 * with the yaml module and a writable temporary directory.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "json/test_support.h"
#include "proc/proc.h"
#include "types/index_frontmatter.h"
#include "types/library_replies.h"
#include "types/memory_types.h"
#include "types/reply_records.h"
#include "yaml/node.h"
#include "yaml/scalar.h"

namespace {

using json::testing::outcome;
using json::testing::with;
// JSON has no spelling for NaN or infinity, so the rows that use these two constants expect null
// in their place.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// This value is 18446744073709551615. A writer that went through double would round it to
// 18446744073709551616, so the expected digits show that the integer path is exact.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Both texts are made while a table is initialised, so all its replies have been written before
// the first comparison runs.
struct Golden {
  std::string got;
  std::string want;
};

// Each reply as the front end receives it: keys in order, absent texts as null, no white space.
TEST(ReplyRecords, LibraryBookAndPageRepliesWriteTheirExactText) {
  using namespace types;
  // The absent parts show three different spellings: an empty list is written as [], an empty
  // string as "" and nullopt as null. The initialisers are positional and must follow the field
  // order of MeetingPage.
  MeetingPage bare{"m1", "Stand-up", "2024-05-02", 0, {}, {}, std::nullopt, {}, "", "complete", std::nullopt, std::nullopt};
  // The counterpart of bare: lists are filled, the optionals are set, and the two action items
  // cover done as true and as false.
  MeetingPage full{"m2", "Plan", "2024-05-03", 3600, {"Ana", "Bo"}, {"Ship it"}, "Decisions", {{"Call Bo", true}, {"Write", false}},
                   "We met.", "processed", "rec.wav", "en"};
  // Only some fields are set, so the expected text also pins the defaults: color and description
  // come out as "", cadence and next_expected as null.
  ClusterIndexFrontmatter series;
  series.kind = "series";
  series.id = "s1";
  series.name = "Weekly";
  series.aliases = {"wk"};
  series.member_count = kU64Max;
  series.prompt = "p";
  // The count is the largest u32, while the series above carries the largest u64; the two index
  // types differ in the width of member_count.
  PersonIndexFrontmatter person{"person", "p1", "ana", "Ana", "2024-01-01", "2024-02-01", 4294967295u, "#a1b2c3"};
  const Golden cases[] = {
      {json::to_text(ArchiveCandidates{}), R"({"meeting_ids":[],"estimated_bytes":0})"},
      {json::to_text(ArchiveCandidates{{"a", "b"}, kU64Max}), R"({"meeting_ids":["a","b"],"estimated_bytes":18446744073709551615})"},
      {json::to_text(PruneResult{4294967295u, 7}), R"({"pruned_count":4294967295,"freed_bytes":7})"},
      {json::to_text(DemoLoadResult{12, "/home/u/Quorvane/demo"}), R"({"meeting_count":12,"meeting_root":"/home/u/Quorvane/demo"})"},
      {json::to_text(CorpusSwitchResult{ActiveCorpus::demo, 0, "/r"}), R"({"active_corpus":"demo","meeting_count":0,"meeting_root":"/r"})"},
      {json::to_text(FolderMatchPreview{2, 9, {{"m1", "a\"b\\c"}, {"m2", "tab\there\x01"}}}),
       R"({"count":2,"total":9,"sample":[{"meeting_id":"m1","title":"a\"b\\c"},{"meeting_id":"m2","title":"tab\there\u0001"}]})"},
      {json::to_text(FolderMatchPreview{}), R"({"count":0,"total":0,"sample":[]})"},
      {json::to_text(MeetingsTouched{3}), R"({"meetings_touched":3})"},
      {json::to_text(MergeClustersResult{1, 2}), R"({"meetings_touched":1,"engrams_rewritten":2})"},
      {json::to_text(MembershipBackfillResult{0, true}), R"({"meetings_backfilled":0,"brain_db_empty":true})"},
      {json::to_text(MembershipBackfillResult{5, false}), R"({"meetings_backfilled":5,"brain_db_empty":false})"},
      {json::to_text(bare),
       R"({"meeting_id":"m1","title":"Stand-up","date":"2024-05-02","duration_seconds":0,"participants":[],"decisions":[],)"
       R"("decisions_heading":null,"action_items":[],"summary_prose":"","status":"complete","source_filename":null,)"
       R"("detected_language":null})"},
      {json::to_text(full),
       R"({"meeting_id":"m2","title":"Plan","date":"2024-05-03","duration_seconds":3600,"participants":["Ana","Bo"],)"
       R"("decisions":["Ship it"],"decisions_heading":"Decisions","action_items":[{"text":"Call Bo","done":true},)"
       R"({"text":"Write","done":false}],"summary_prose":"We met.","status":"processed","source_filename":"rec.wav",)"
       R"("detected_language":"en"})"},
      {write_cluster_index_frontmatter(series),
       R"({"kind":"series","id":"s1","name":"Weekly","color":"","description":"","aliases":["wk"],"created":"",)"
       R"("last_seen":"","member_count":18446744073709551615,"centroid_version":"","cadence":null,"next_expected":null,)"
       R"("prompt":"p","backfill_status":"","backfill_error":""})"},
      {write_person_index_frontmatter(person),
       R"({"kind":"person","id":"p1","slug":"ana","name":"Ana","created":"2024-01-01","last_seen":"2024-02-01",)"
       R"("member_count":4294967295,"color":"#a1b2c3"})"},
      {json::to_text(std::vector<PersonIndexFrontmatter>{}), "[]"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each row that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The live-note rows also cover LiveNoteStatusReply::of: the meeting id must disappear and
// deviceId must move from the middle to the end. The remaining rows concentrate on variants,
// optional values, 32-bit floats and nested pairs or arrays.
TEST(ReplyRecords, LiveNoteEngineMemoryAndRangeRepliesWriteTheirExactText) {
  using namespace types;
  using memory::types::EngramSummary;
  using memory::types::LintIssue;
  using memory::types::QueryHit;
  // A session without a device id, which has to appear as an explicit null in both the start and
  // the status reply.
  const LiveNoteStartReply mic{"mtg-live-20240502-101500", 1500, LiveNoteSessionState::recording, std::nullopt,
                               "MacBook Microphone", false};
  // Differs from mic in each field, with a set device id and a true flag, so swapped or dropped
  // fields in LiveNoteStatusReply::of would show.
  const LiveNoteStartReply recorder{"m", 0, LiveNoteSessionState::paused, "usb:1", "K7 mini", true};
  // Declared as the variant and not as the struct, so that the writer has to pick the active
  // alternative. The ok flag is the first field and so must be given before the positional values
  // that follow.
  const TestConnectionResult ok = ConnectionSucceeded{true, "llama3", 42};
  const TestConnectionResult failed = ConnectionFailed{false, "network", "connection refused"};
  // Widened to double, 0.1f prints as 0.10000000149011612. The expected 0.1 therefore shows that
  // the shortest digits are chosen at 32-bit precision.
  const float f32_tenth = 0.1f;
  // Some rows sit at numeric edges. A double of 0.0 keeps its decimal point, and infinity or NaN
  // becomes null even inside a pair. The two 128-bit rows expect 2^128 - 1 and 2^64; in the latter
  // the cast must come before the + 1, because in 64 bits the sum would wrap to 0.
  const Golden cases[] = {
      {json::to_text(mic),
       R"({"meetingId":"mtg-live-20240502-101500","elapsedMs":1500,"state":"recording","deviceId":null,)"
       R"("deviceName":"MacBook Microphone","isTovrin":false})"},
      {json::to_text(LiveNoteStatusReply::of(recorder)),
       R"({"state":"paused","elapsedMs":0,"deviceName":"K7 mini","isTovrin":true,"deviceId":"usb:1"})"},
      {json::to_text(LiveNoteStatusReply::of(mic)),
       R"({"state":"recording","elapsedMs":1500,"deviceName":"MacBook Microphone","isTovrin":false,"deviceId":null})"},
      {json::to_text(TvrnEngineState::model_missing), R"("model_missing")"},
      {json::to_text(ok), R"({"ok":true,"detectedModel":"llama3","latencyMs":42})"},
      {json::to_text(failed), R"({"ok":false,"errorKind":"network","message":"connection refused"})"},
      {json::to_text(TurnSpan{f32_tenth, 2.5f}), R"({"start_s":0.1,"end_s":2.5})"},
      {json::to_text(TurnSpan{std::numeric_limits<float>::infinity(), std::nanf("")}), R"({"start_s":null,"end_s":null})"},
      {json::to_text(std::vector<TurnSpan>{}), "[]"},
      {json::to_text(EngramSummary{"person/ana.md", EngramKind::Person, "Ana", "", 1}),
       R"({"path":"person/ana.md","kind":"Person","name":"Ana","last_seen":"","encoding_version":1})"},
      {json::to_text(QueryHit{"meeting/m1.md", 0.75f, "we agreed", "m1", std::nullopt, std::nullopt}),
       R"({"path":"meeting/m1.md","score":0.75,"excerpt":"we agreed","meeting_id":"m1","speaker":null,"ts_range":null})"},
      {json::to_text(QueryHit{"topic/x.md", std::nanf(""), "", std::nullopt, "spk_1", std::pair{12.5, kInf}}),
       R"({"path":"topic/x.md","score":null,"excerpt":"","meeting_id":null,"speaker":"spk_1","ts_range":[12.5,null]})"},
      // A reply built as a value first keeps the score's 32-bit digits.
      {json::write(json::to_value(std::vector<QueryHit>{{"p", 0.4547940194606781f, "e", {}, {}, {}}})),
       R"([{"path":"p","score":0.45479402,"excerpt":"e","meeting_id":null,"speaker":null,"ts_range":null}])"},
      {json::write(json::to_value(QueryHit{"p", 1e-7f, "e", {}, {}, {}})),
       R"({"path":"p","score":1e-7,"excerpt":"e","meeting_id":null,"speaker":null,"ts_range":null})"},
      {json::to_text(QueryHit{"p", 0.3f, "e", {}, {}, std::pair{0.0, 1.25}}),
       R"({"path":"p","score":0.3,"excerpt":"e","meeting_id":null,"speaker":null,"ts_range":[0.0,1.25]})"},
      {json::to_text(std::vector<LintIssue>{{"topic/a.md", "missing `name`"}}),
       R"([{"path":"topic/a.md","message":"missing `name`"}])"},
      {json::to_text(std::vector<memory::types::CommitRef>{}), "[]"},
      // Silence ranges, stage latencies, an anchor's span and a waveform's modification time.
      {json::to_text(std::vector<std::array<double, 2>>{{0.5, 1.0}, {2.0, kInf}, {kNaN, 3.0}}),
       "[[0.5,1.0],[2.0,null],[null,3.0]]"},
      {json::to_text(std::vector<std::array<double, 2>>{}), "[]"},
      {json::to_text(std::vector<std::pair<std::string, std::uint64_t>>{{"embed", 12}, {"rank", 0}}),
       R"([["embed",12],["rank",0]])"},
      {json::to_text(std::vector<std::pair<std::string, std::uint64_t>>{}), "[]"},
      {json::to_text(std::optional<std::pair<std::uint64_t, std::uint64_t>>{{12, kU64Max}}), "[12,18446744073709551615]"},
      {json::to_text(std::optional<std::pair<std::uint64_t, std::uint64_t>>{}), "null"},
      {json::to_text(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455"},
      {json::to_text(static_cast<unsigned __int128>(kU64Max) + 1), "18446744073709551616"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Text is escaped as the reply rules say, and bytes that are not UTF-8 become U+FFFD (one per
// maximal ill-formed part), so a reply always parses.
TEST(ReplyRecords, TextEscapesAndInvalidUtf8) {
  // Some literals are split in two, as in "\xe2\x82" "a", because a hex escape would otherwise
  // swallow the following a as another digit. That row expects one U+FFFD, since e2 82 is a good
  // start of a three-byte sequence. In ed a0 80 the a0 can't follow ed, so each byte is replaced
  // on its own. DEL (7f) and the slash are expected unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f\x7f", R"("\b\f\n\r\t\u0001\u001f)" "\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", "\"bad \xef\xbf\xbd byte\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\""},
      {"\xe2\x82" "a", "\"\xef\xbf\xbd" "a\""},
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // a surrogate is three bad bytes
      {"\xc0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                      // overlong
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // past U+10FFFF
      {"long ascii run before \x80 and after it too, \"quoted\"", "\"long ascii run before \xef\xbf\xbd and after it too, \\\"quoted\\\"\""},
  };
  for (const auto& [text, want] : cases) {
    // The text travels as the title of a record, so the test covers the escaping that real replies
    // get and not just a bare string.
    const std::string got = json::to_text(types::FolderMeetingRef{"m", text});
    EXPECT_EQ(got, R"({"meeting_id":"m","title":)" + want + "}") << text;
    // Parsing the result is a second check that doesn't depend on the hand-written expectation.
    EXPECT_TRUE(json::parse(got)) << got;
  }
}

// The person page front matter from YAML: kind defaults, slug is required, a colour is never
// taken from the file, and every failure names its cause.
TEST(ReplyRecords, PersonPageFrontMatterReadBack) {
  // A valid page with neither kind nor color. Each line ends in a newline, so the rows below can
  // append a line or cut out a whole one.
  const std::string base = "id: p1\nslug: ana\nname: Ana\ncreated: 2024-01-01\nlast_seen: 2024-02-01\nmember_count: 3\n";
  // The colour is quoted because an unquoted # after a space would start a YAML comment and leave
  // the value empty.
  auto p = types::read_person_index_frontmatter(base + "color: '#ff0000'\nrole: x\n");
  ASSERT_TRUE(p) << p.error().text();
  // The kind "person" comes from the default, and the last field stays "" although the page names
  // a colour.
  EXPECT_EQ(*p, (types::PersonIndexFrontmatter{"person", "p1", "ana", "Ana", "2024-01-01", "2024-02-01", 3, ""}));
  EXPECT_EQ(types::read_person_index_frontmatter("kind: contact\n" + base)->kind, "contact");

  // Rows that change base alter one thing each. A repeated id fails while a repeated color passes,
  // because only known keys are checked for duplicates. 4294967296 is 2^32, one past the largest
  // u32. A bad value is reported with its field name in front; a fault in the page's overall shape
  // has no such prefix.
  const std::pair<std::string, std::string> cases[] = {
      {base, "ok"},
      {with(base, "slug: ana\n", ""), "missing field `slug`"},
      {with(base, "member_count: 3\n", ""), "missing field `member_count`"},
      {base + "id: again\n", "duplicate field `id`"},
      {base + "color: red\ncolor: blue\n", "ok"},  // skipped like any unknown key
      {with(base, "member_count: 3", "member_count: -1"), "member_count: invalid value: integer `-1`, expected u32"},
      {with(base, "member_count: 3", "member_count: 4294967296"),
       "member_count: invalid value: integer `4294967296`, expected u32"},
      {with(base, "member_count: 3", "member_count: many"), "member_count: invalid type: string \"many\", expected u32"},
      {with(base, "name: Ana", "name: [A, B]"), "name: invalid type: sequence, expected a string"},
      {"- id\n- p1\n", "invalid type: sequence, expected struct PersonIndexFrontmatter"},
      {"just text\n", "invalid type: string \"just text\", expected struct PersonIndexFrontmatter"},
      {"? [a, b]\n: x\n" + base, "invalid type: sequence, expected field identifier"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(outcome(types::read_person_index_frontmatter(text)), want) << text;

  // The written colour is no key of the read-back in JSON either: skipped in an object, no
  // position in the array form.
  using P = types::PersonIndexFrontmatter;
  // The array form has seven positions: kind, id, slug, name, created, last_seen and member_count.
  // An eighth value is thus left over as trailing characters, and three values are too few. The
  // object row omits kind, which its default fills.
  const std::pair<std::string, std::string> json_cases[] = {
      {R"({"id":"p","slug":"s","name":"n","created":"c","last_seen":"l","member_count":1,"color":"#fff"})", "ok"},
      {R"(["person","p","s","n","c","l",1])", "ok"},
      {R"(["person","p","s","n","c","l",1,"#fff"])", "trailing characters"},
      {R"(["person","p","s"])", "invalid length 3, expected struct PersonIndexFrontmatter with 7 elements"},
  };
  for (const auto& [text, want] : json_cases) EXPECT_EQ(outcome(json::from_text<P>(text)), want) << text;
  // The "ok" above would not reveal whether "#fff" had been stored, so the field is looked at
  // directly.
  EXPECT_EQ(json::from_text<P>(json_cases[0].first)->color, "");
}

// PyYAML reads the same texts out of quoted, escaped and block scalars as we do (numbers are
// compared only in forms both schemas share).
TEST(ReplyRecords, PersonPageTextsMatchPyYaml) {
  // The pages mix scalar styles whose text is easy to get wrong: '' inside single quotes is one
  // quote, | keeps the line breaks, >- folds two lines into "folded line" without a final break,
  // \x41 is A, and 0x1F must read as 31.
  const std::vector<std::string> pages = {
      "id: p1\nslug: ana\nname: \"Ana \\u00e9\\t\\\"q\\\"\"\ncreated: '2024-01-01'\nlast_seen: 'it''s'\nmember_count: 0x1F\n",
      "id: 'p2'\nslug: bo\nname: |\n  Bo\n  Lee\ncreated: 2024\nlast_seen: >-\n  folded\n  line\nmember_count: 7\n",
      "kind: person\nid: p3\nslug: \"c\\x41t\"\nname: Ca # comment\ncreated: x\nlast_seen: y\nmember_count: 1000\n",
  };
  // One process reads all the pages, split at NUL, and prints one object for each. Values that are
  // neither text nor integer go through str, because safe_load turns an unquoted date into a date
  // object that json.dumps refuses. The raw string leaves \0 for Python to interpret.
  const std::string script = R"(
import sys, yaml, json
docs = sys.stdin.read().split('\0')
print(json.dumps([{k: v if isinstance(v, (str, int)) else str(v) for k, v in yaml.safe_load(d).items()} for d in docs]))
)";
  // The process id keeps test processes that run at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("person-oracle-{}", ::getpid());
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the script is flushed and closed at the end of this statement,
  // before Python opens it.
  std::ofstream(dir / "oracle.py") << script;
  std::string input;
  // The separator goes between pages only. One after the last page would give the script an empty
  // document, which loads as None and has no items(). The string is built by count because the
  // literal "\0" would be taken as an empty C string.
  for (const auto& p : pages) input += (input.empty() ? "" : std::string(1, '\0')) + p;
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  auto run = proc::run(python, {(dir / "oracle.py").string()},
                       proc::Options{.stdin_data = input, .timeout = std::chrono::seconds(120)});
  // Cleanup comes before the assertions, since a failing ASSERT leaves the test at once and would
  // leave the directory behind.
  std::filesystem::remove_all(dir);
  // When the process ran but failed, its error output is shown; when it could not be run, the
  // launcher's own error is.
  ASSERT_TRUE(run && run->ok()) << (run ? run->err : run.error().text);
  auto oracle = json::parse(run->out);
  ASSERT_TRUE(oracle) << run->out;
  // The sizes must agree before the loop uses the same index for both lists.
  ASSERT_EQ(oracle->as_array().size(), pages.size());
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto ours = types::read_person_index_frontmatter(pages[i]);
    ASSERT_TRUE(ours) << pages[i] << ours.error().text();
    const json::Value& o = oracle->as_array()[i];
    EXPECT_EQ(ours->id, o.find("id")->as_string()) << pages[i];
    EXPECT_EQ(ours->slug, o.find("slug")->as_string()) << pages[i];
    EXPECT_EQ(ours->name, o.find("name")->as_string()) << pages[i];
    EXPECT_EQ(ours->member_count, o.find("member_count")->as_uint()) << pages[i];
    // The script passes integers through unchanged, so a last_seen that PyYAML took for a number
    // would be skipped here.
    if (o.find("last_seen")->is_string()) { EXPECT_EQ(ours->last_seen, o.find("last_seen")->as_string()) << pages[i]; }
  }
}

// Text that doesn't load, or has no root node, becomes an empty object, so an empty page reaches
// summarize_engram as one without keys.
json::Value front_matter(std::string_view yaml_text) {
  auto doc = yaml::Document::load(yaml_text);
  if (!doc || !doc->root()) return json::Value::object();
  // The schema decides the value types on which the rows below rely: a plain 12 is a number, while
  // a quoted '2' stays a string.
  return yaml::to_value(*doc, *doc->root(), yaml::Schema::Core);
}

// The rows fix the order of fallbacks. The name comes from name, then title, then the file name
// without its last extension, then "unknown"; last_seen falls back to date. A value of the wrong
// type counts as absent, so name: 12 with title: [x] gives "ana".
TEST(ReplyRecords, EngramSummaryFallbacks) {
  using memory::types::summarize_engram;
  using types::EngramKind;
  struct Case {
    std::string path;
    std::string yaml;
    // An encoding_version that is missing, quoted, negative or past u32 is expected as 1, but a
    // written 0 is kept.
    std::string want;  // name | last_seen | encoding_version
  } cases[] = {
      {"person/ana.md", "name: Ana\ntitle: T\nlast_seen: '2024-02-01'\ndate: '2023'\nencoding_version: 3\n", "Ana|2024-02-01|3"},
      {"person/ana.md", "title: Dr Ana\n", "Dr Ana||1"},
      {"person/ana.md", "name: 12\ntitle: [x]\n", "ana||1"},
      {"topic/q3.budget.md", "date: '2024-03-01'\nencoding_version: '2'\n", "q3.budget|2024-03-01|1"},
      {"topic/plain", "last_seen: 5\nencoding_version: -1\n", "plain||1"},
      {"meeting/m.md", "encoding_version: 4294967296\n", "m||1"},
      {"meeting/m.md", "encoding_version: 0\n", "m||0"},
      {"meeting/", "", "unknown||1"},
      {"meeting/\xff.md", "", "unknown||1"},
  };
  for (const auto& c : cases) {
    const auto s = summarize_engram(c.path, EngramKind::Topic, front_matter(c.yaml));
    // Joining the fields lets one comparison cover all three, and an empty last_seen shows up as
    // two bars side by side.
    EXPECT_EQ(fmt::format("{}|{}|{}", s.name, s.last_seen, s.encoding_version), c.want) << c.path << "\n" << c.yaml;
    // The path comes back byte for byte, even with the invalid \xff in the last row; replacement
    // is a matter for the JSON writer.
    EXPECT_EQ(s.path, c.path);
  }
  // The loop doesn't compare kind, so this check covers it together with the written form.
  EXPECT_EQ(json::to_text(summarize_engram("topic/t.md", EngramKind::Topic, front_matter("name: T\n"))),
            R"({"path":"topic/t.md","kind":"Topic","name":"T","last_seen":"","encoding_version":1})");
}

}  // namespace
