/*
 * Pins the exact JSON and error texts of the record types, so a renamed key, a changed field order
 * or a reworded message fails here. Small helpers turn each result, value or error, into one
 * string, which lets good and bad inputs be compared the same way. Most inputs are literals parsed
 * on the spot, and the tests share no state.
 */
#include <gtest/gtest.h>

#include "types/ask.h"
#include "types/index_frontmatter.h"
#include "types/meeting_rows.h"
#include "types/memory_types.h"

namespace {

// Checks that absent values appear as null and empty lists as [], rather than being left out of
// the reply.
TEST(MeetingRows, WriteEveryKeyWithNullsAndEmptyLists) {
  auto meta = types::read_meeting_meta(
      "meeting_id: m\ntitle: t\ndate: d\nstart_time: s\nduration_seconds: 5\nduration_human: h\nspeakers: []\n"
      "clusters: []\nstatus: local\nsource: imported\n");
  // ASSERT ends the test here on failure, before the result is dereferenced below.
  ASSERT_TRUE(meta);
  // The nested metadata is taken from its own writer, so these expectations cover only what the
  // rows add around it.
  const std::string meta_json = types::write_meeting_meta(*meta);
  EXPECT_EQ(types::write_meeting_list_entry({*meta, std::nullopt, false}),
            R"({"meta":)" + meta_json + R"(,"summary_excerpt":null,"transcript_available":false})");
  types::MeetingDetail d;
  d.meta = *meta;
  EXPECT_EQ(types::write_meeting_detail(d), R"({"meta":)" + meta_json +
                                                R"(,"transcript_markdown":null,"summary_markdown":null,"audio_path":null,)"
                                                R"("pipeline_error":null,"voice_marks":[],"todos":[]})");
  // Built by position, so this line follows the member order of MeetingCard. The three empty lists
  // are the cluster ids, labels and colours.
  types::MeetingCard c{"m", "t", "d", {}, {}, {}, {"Ana"}, 5, std::nullopt, types::MeetingStatus::speaker_label};
  EXPECT_EQ(types::write_meeting_card(c),
            R"({"meeting_id":"m","title":"t","start_date":"d","cluster_ids":[],"cluster_labels":[],"cluster_colors":[],)"
            R"("attendees":["Ana"],"duration_seconds":5,"summary_excerpt":null,"status":"speaker_label"})");
  EXPECT_EQ(types::write_speaker_meeting_match({"m", "spk_0", "d", "name"}),
            R"({"meeting_id":"m","speaker_label":"spk_0","date":"d","match_source":"name"})");
  // The one row with camelCase keys; the unset owner must still appear, as null.
  EXPECT_EQ(types::write_account_device({"S1", "Rec", "K7", true, true, false, std::nullopt}),
            R"({"serial":"S1","name":"Rec","model":"K7","boundToMe":true,"connected":true,"bindable":false,"ownerMasked":null})");
}

// Gives the enumeration's name on success and the error text otherwise. The text must be valid
// JSON, because the parse result is dereferenced without a check.
std::string read_scope(std::string_view text) {
  auto r = json::from_value<types::ReplaceScope>(*json::parse(text));
  return r ? std::string(json::enum_name(*r)) : r.error().text();
}

TEST(Requests, EnumerationsAndRequestRecords) {
  EXPECT_EQ(read_scope(R"("all")"), "all");
  // An enumeration value may also come as an object with one key and a null value. Two keys, as
  // tried below, are ambiguous and refused.
  EXPECT_EQ(read_scope(R"({"all":null})"), "all");
  EXPECT_EQ(read_scope(R"("ALL")"), "unknown variant `ALL`, expected `one` or `all`");
  EXPECT_EQ(read_scope(R"({"one":null,"all":null})"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(read_scope("1"), "invalid type: integer `1`, expected string or map");

  // All the required keys are present, so the error can only come from the unknown mode.
  auto rename = json::from_value<types::RenameRequest>(
      *json::parse(R"({"meeting_id":"m","from":"a","to":"b","mode":"both"})"));
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().text(), "unknown variant `both`, expected `bulk` or `single`");
  // Leaves `target` out to show its default, and gives a null index to show that null is accepted
  // for an optional field.
  auto replace = json::from_value<types::ReplaceTextRequest>(
      *json::parse(R"({"meeting_id":"m","from":"a","to":"b","scope":"one","occurrence_index":null})"));
  ASSERT_TRUE(replace);
  EXPECT_EQ(replace->target, types::ReplaceTarget::transcript);
  // The index is unsigned, so -1 must be reported rather than converted to a huge number.
  auto negative = json::from_value<types::ReplaceTextRequest>(
      *json::parse(R"({"meeting_id":"m","from":"a","to":"b","scope":"one","occurrence_index":-1})"));
  EXPECT_EQ(negative.error().text(), "invalid value: integer `-1`, expected u64");
  // A value of the wrong shape is named by the record's `name`, here RenameRequest.
  auto not_object = json::from_value<types::RenameRequest>(json::Value("x"));
  EXPECT_EQ(not_object.error().text(), "invalid type: string \"x\", expected struct RenameRequest");
}

// Covers the YAML front matter of index pages: defaults, the forms a list can take, and the
// positions given in errors.
TEST(IndexFrontmatter, ClusterAndPersonPages) {
  // `kind` is left out and must default to "topic". The bare `aliases:` reads as an empty list,
  // and the nested `extra` key is unknown and must be skipped whole.
  auto c = types::read_cluster_index_frontmatter(
      "id: cl_1\nname: Budget\ncolor: '#fff'\ncreated: 2024-01-01\nlast_seen: 2024-02-01\nmember_count: 12\n"
      "aliases:\nextra: {nested: [1, {a: b}]}\ncadence: ~\ndescription: ~\n");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->kind, "topic");
  EXPECT_EQ(c->created, "2024-01-01");
  // The same `~` reads differently by field type: a plain text field keeps it as the text "~",
  // while the optional `cadence` below becomes empty.
  EXPECT_EQ(c->description, "~");
  EXPECT_TRUE(c->aliases.empty());
  EXPECT_FALSE(c->cadence);
  // The writer gives fixed keys in a fixed order: `extra` is gone, and fields absent from the
  // input appear as "" or null.
  EXPECT_EQ(types::write_cluster_index_frontmatter(*c),
            R"({"kind":"topic","id":"cl_1","name":"Budget","color":"#fff","description":"~","aliases":[],)"
            R"("created":"2024-01-01","last_seen":"2024-02-01","member_count":12,"centroid_version":"","cadence":null,)"
            R"("next_expected":null,"prompt":"","backfill_status":"","backfill_error":""})");
  const std::string base = "id: a\nname: n\ncolor: c\ncreated: x\nlast_seen: y\nmember_count: 1\n";
  // Flow and block notation must give the same aliases. The block items start in the same column
  // as their key, which YAML allows.
  auto flow = types::read_cluster_index_frontmatter(base + "aliases: [\"a\", \"b\"]\ncadence: weekly\n");
  auto block = types::read_cluster_index_frontmatter(base + "aliases:\n- a\n- b\n");
  ASSERT_TRUE(flow && block);
  EXPECT_EQ(flow->aliases, block->aliases);
  EXPECT_EQ(flow->cadence, "weekly");
  // Each case pairs a faulty page with a part of its error. An explicit `~` for `aliases` is an
  // error although a bare `aliases:` is not; the column, 10, is where the `~` stands after
  // "aliases: ".
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {base + "aliases: ~\n", "aliases: invalid type: null, expected a sequence at line 7 column 10"},
      {"id: a\nname: n\ncolor: c\ncreated: x\nlast_seen: y\nmember_count: -1\n",
       "member_count: invalid value: integer `-1`, expected u64 at line 6 column 15"},
      {"- a\n", "invalid type: sequence, expected struct ClusterIndexFrontmatter"},
      {"name: n\ncolor: c\nlast_seen: y\nmember_count: 1\n", "missing field `id` at line 1 column 1"},
      {"", "missing field `id`"},
  };
  for (const auto& k : cases) {
    auto r = types::read_cluster_index_frontmatter(k.text);
    ASSERT_FALSE(r) << k.text;
    // Looks for a substring, so text around the expected part does not fail the test. The full
    // error is printed when the part is missing.
    EXPECT_NE(r.error().text().find(k.error), std::string::npos) << r.error().text();
  }
  auto p = types::read_person_index_frontmatter("id: p\nslug: ana\nname: Ana\ncreated: x\nlast_seen: y\nmember_count: 2\n");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->kind, "person");
  // Without its member count a person page is refused, and the position given is the start of the
  // mapping.
  auto no_count = types::read_person_index_frontmatter("id: p\nslug: ana\nname: Ana\ncreated: x\nlast_seen: y\n");
  EXPECT_EQ(no_count.error().text(), "missing field `member_count` at line 1 column 1");
}

// Runs through the memory helpers in turn: dates, commit entries, kinds, the kind member and the
// needle search.
TEST(MemoryTypes, ImportantDatesCommitsAndKinds) {
  using namespace memory::types;
  // `recurrence` is missing and `quote` is null: the first takes its default, the second stays
  // empty and is then left out when written, unlike the null members of the meeting rows.
  auto d = read_important_date(*json::parse(R"({"date":"2024-01-02","label":"birthday","quote":null})"));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->recurrence, "once");
  EXPECT_FALSE(d->quote);
  EXPECT_EQ(json::write(important_date_to_value(*d)), R"({"date":"2024-01-02","label":"birthday","recurrence":"once"})");
  // A record may also be given as an array in field order, and trailing fields that have defaults
  // may be missing.
  EXPECT_EQ(read_important_date(*json::parse(R"(["2024-01-02","b"])"))->recurrence, "once");
  // An integer is accepted where a double is expected, but the text "12" further down is not.
  EXPECT_EQ(read_important_date(*json::parse(R"({"date":"x","label":"y","ts_start":12})"))->ts_start, 12.0);
  EXPECT_EQ(read_important_date(*json::parse(R"({"date":"x"})")).error().text(), "missing field `label`");
  // The default covers a missing key only; an explicit null is a type error for a plain text
  // field.
  EXPECT_EQ(read_important_date(*json::parse(R"({"date":"x","label":"y","recurrence":null})")).error().text(),
            "invalid type: null, expected a string");
  EXPECT_EQ(read_important_date(*json::parse(R"({"date":"x","label":"y","ts_start":"12"})")).error().text(),
            "invalid type: string \"12\", expected f64");
  // The elements are checked in order, so the wrong type of the first is reported before the
  // excess length.
  EXPECT_EQ(read_important_date(*json::parse(R"([1,2,3,4,5,6,7])")).error().text(),
            "invalid type: integer `1`, expected a string");
  // Here the six fields all read well, so the seventh element is what fails.
  EXPECT_EQ(read_important_date(*json::parse(R"(["a","b","c",null,null,null,7])")).error().text(),
            "invalid length 7, expected fewer elements in array");

  EXPECT_EQ(read_commit_ref(*json::parse(R"({"oid":"a","message":"m","timestamp":"t"})")).error().text(),
            "missing field `summary`");
  // Unknown keys such as `x` are ignored, while the missing `summary` above is an error.
  EXPECT_TRUE(read_commit_ref(*json::parse(R"({"oid":"a","message":"m","timestamp":"t","summary":"s","x":1})")));
  EXPECT_EQ(unix_secs_to_iso8601(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(unix_secs_to_iso8601(-5), "1970-01-01T00:00:00Z");
  // 951782400 is exactly 11016 days, a leap day in a century year that is divisible by 400. The
  // next case is the last second of another leap day.
  EXPECT_EQ(unix_secs_to_iso8601(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(unix_secs_to_iso8601(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(unix_secs_to_iso8601(INT64_MAX), "292277026596-12-04T15:30:07Z");  // at once, not year by year
  // The CRLF must not leave a carriage return at the end of the summary, though the full message
  // keeps it, as the written form below shows.
  const CommitRef r = make_commit_ref("abc", "first line\r\nbody", 0);
  EXPECT_EQ(r.summary, "first line");
  EXPECT_EQ(make_commit_ref("abc", "", 0).summary, "");
  // The byte \xff is never valid in UTF-8, so the whole message is dropped, including its readable
  // start.
  EXPECT_EQ(make_commit_ref("abc", "bad \xff", 0).message, "");
  EXPECT_EQ(write_commit_refs({r}),
            R"([{"oid":"abc","message":"first line\r\nbody","timestamp":"1970-01-01T00:00:00Z","summary":"first line"}])");

  // Same idea as read_scope: one string for either outcome. The text must be valid JSON here too.
  auto kind = [](std::string_view t) {
    auto k = read_engram_kind(*json::parse(t));
    return k ? std::string(json::enum_name(*k)) : k.error().text();
  };
  EXPECT_EQ(kind(R"("Person")"), "Person");
  EXPECT_EQ(kind(R"({"Topic":null})"), "Topic");
  EXPECT_EQ(kind(R"("person")"), "unknown variant `person`, expected one of `Person`, `Topic`, `Meeting`");
  // In the object form the value has to be null; the known key alone is not enough.
  EXPECT_EQ(kind(R"({"Topic":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(kind("{}"), "invalid value: map, expected map with a single key");
  EXPECT_EQ(kind("3"), "invalid type: integer `3`, expected string or map");
  // The second call shows the comma. The repeated key and the missing closing brace are expected,
  // since the function only appends.
  std::string out = "{";
  write_kind_member(out, true, EngramKind::Meeting);
  write_kind_member(out, false, EngramKind::Topic);
  EXPECT_EQ(out, R"({"kind":"Meeting","kind":"Topic")");

  // Case matters in the search. The cases after it set an empty needle, which matches even an
  // empty text, against an empty list, which matches nothing.
  EXPECT_FALSE(text::contains_any("Hello", {"hello"}));
  EXPECT_TRUE(text::contains_any("Hello", {"x", ""}));
  EXPECT_TRUE(text::contains_any("", {""}));
  EXPECT_FALSE(text::contains_any("Hello", {}));
  EXPECT_TRUE(text::contains_any("rate limit hit", {"quota", "limit"}));
}

// Shows a tagged value as one line: the kind, then object members as key=value, then bare array
// elements. An error gives its text instead.
std::string tag(std::string_view line) {
  json::TextReader r(line);
  // peek looks at the next token without consuming it, so the chosen function still sees the
  // opening bracket or brace.
  auto t = r.peek() == json::Tok::Array ? types::take_tag_from_array(r) : types::take_tag_from_object(r);
  if (!t) return t.error().text();
  std::string out(json::enum_name(t->kind));
  for (const auto& [k, v] : t->members) out += " " + k + "=" + json::write(v);
  for (const auto& v : t->elements) out += " " + json::write(v);
  return out;
}

// Covers the first stage of reading a tagged message, where only the tag is interpreted and the
// rest is kept as raw values, and then the meeting references.
TEST(AskReaders, TagStageAndMeetingRefs) {
  EXPECT_EQ(tag(R"({"type":"token","text":"hi"})"), R"(token text="hi")");
  // The tag may come after other members, so those read before it must be kept and returned.
  EXPECT_EQ(tag(R"({"text":"hi","type":"token"})"), R"(token text="hi")");
  EXPECT_EQ(tag(R"({"type":"done"})"), "done");
  // Columns count from 1 and point at the last character read: the closing quote of "Token" is the
  // 15th.
  EXPECT_EQ(tag(R"({"type":"Token"})"),
            "unknown variant `Token`, expected one of `selection`, `token`, `coverage`, `follow_ups`, `done`, `error` at "
            "line 1 column 15");
  EXPECT_EQ(tag(R"({"type":5})"), "invalid type: integer `5`, expected variant identifier at line 1 column 9");
  // Absence is known only once the object ends, so the position is that of the closing brace,
  // column 12.
  EXPECT_EQ(tag(R"({"text":"x"})"), "missing field `type` at line 1 column 12");
  // Reported right after the second key, at column 21, before its value is looked at; the []
  // therefore causes no type error.
  EXPECT_EQ(tag(R"({"type":"done","type":[]})"), "duplicate field `type` at line 1 column 21");
  // In the array form the tag is the first element and the remaining ones follow without keys.
  EXPECT_EQ(tag(R"(["token","x"])"), R"(token "x")");
  EXPECT_EQ(tag("[]"), "missing field `type` at line 1 column 2");

  // Gives the number of references read, or the error text.
  auto refs = [](std::string_view t) -> std::string {
    auto r = types::read_ask_meeting_refs(*json::parse(t));
    return r ? std::to_string(r->size()) : r.error().text();
  };
  // The unknown member `x` is skipped together with its nested content.
  EXPECT_EQ(refs(R"([{"id":"a","title":"t","date":"d","x":{"y":[1]}}])"), "1");
  EXPECT_EQ(refs(R"([{"id":"a","title":"t"}])"), "missing field `date`");
  EXPECT_EQ(refs(R"([["a","t","d"]])"), "1");
  // Unlike the dates above, this record has no defaulted tail, so an array must hold all three
  // elements.
  EXPECT_EQ(refs(R"([["a","t"]])"), "invalid length 2, expected struct AskMeetingRef with 3 elements");
  EXPECT_EQ(refs("null"), "invalid type: null, expected a sequence");
  EXPECT_EQ(refs(R"([{"id":1,"title":"t","date":"d"}])"), "invalid type: integer `1`, expected a string");
}

}  // namespace
