// What invoke tells about commands: the listing and one command's usage from the table, the
// names near a misspelt one, the arguments filled in for a person, and a stream read as prose.
#include "shell/cli_help.h"
#include "shell/cli_text.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/dispatch.h"

namespace help_test {
// These types give the usage test one case each of an enumeration, a text that may be null, a
// nested list of records and a field with a default value.
enum class Tone { warm, cold };
struct Speaker {
  std::string id;
  std::optional<std::string> name;
};
struct Rename {
  std::string meeting_id;
  std::vector<Speaker> speakers;
  Tone tone = Tone::warm;
};
}  // namespace help_test

// Specialising json::Enum gives the usage text its words: the entries appear, in this order, as
// `one of "warm", "cold"` wherever a Tone is described.
template <>
struct json::Enum<help_test::Tone> {
  static constexpr std::array entries{json::EnumEntry<help_test::Tone>{"warm", help_test::Tone::warm},
                                      json::EnumEntry<help_test::Tone>{"cold", help_test::Tone::cold}};
};
template <>
struct json::Record<help_test::Speaker> {
  static constexpr std::string_view name = "Speaker";
  // How a field is declared decides its note in the usage: `required` gives a bare "id: text",
  // `optional` gives "text or null, may be left out".
  static constexpr auto fields = std::tuple{json::required("id", &help_test::Speaker::id),
                                            json::optional("name", &help_test::Speaker::name)};
};
template <>
struct json::Record<help_test::Rename> {
  static constexpr std::string_view name = "Rename";
  // The JSON key comes from the string and not from the member, so `meeting_id` is shown as
  // "meetingId". A `defaulted` field may be left out but, unlike an `optional` one, is not
  // described as taking null.
  static constexpr auto fields = std::tuple{json::required("meetingId", &help_test::Rename::meeting_id),
                                            json::required("speakers", &help_test::Rename::speakers),
                                            json::defaulted("tone", &help_test::Rename::tone)};
};

namespace {

using namespace shell;

// `anchorDate` has the same kind, flag and source as `query` here and as `id` in kGet, yet the
// tests expect it alone to be filled in. Kind and flag therefore cannot be what decides it.
const CommandInfo kRecall{"recall_memory", Mode::Async,
                          {{"query", "text", false, Source::Payload}, {"anchorDate", "text", false, Source::Payload}}, true};
const CommandInfo kAsk{"ask_meeting", Mode::Async,
                       {{"scope", "text", false, Source::Payload}, {"scopeId", "text", true, Source::Payload},
                        {"prompt", "text", false, Source::Payload}, {"onEvent", "channel", false, Source::Channel}},
                       true};
// `app` comes from Source::App, so a payload without it must not gain it.
const CommandInfo kGet{"get_meeting", Mode::Sync,
                       {{"id", "text", false, Source::Payload}, {"app", "app handle", false, Source::App}}, true};
const CommandInfo kSet{"set_user_config", Mode::Sync, {{"config", "`UserConfig` record", false, Source::Payload}}, true};
const std::vector<const CommandInfo*> kTable = {&kRecall, &kAsk, &kGet, &kSet};

// Takes over the file: it is closed here, so each stream can be read back once, after the last
// write to it. The rewind is needed because writing left the position at the end, and because C
// requires a reposition between writing and reading.
std::string read_back(std::FILE* f) {
  std::rewind(f);
  std::string s;
  // `c` is an int so that EOF stays distinct from a byte 0xFF.
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

TEST(CliHelp, UsageTeachesTheArgumentsFromTheirDescriptions) {
  shell::CommandTable t;
  t.area("Speakers");
  // The three arguments cover a record with nested keys, an optional enumeration and a text
  // limited to listed values. The apostrophe in the example's "it's" is there to exercise the
  // shell quoting.
  t.add(decl::sync("rename_things", decl::value<help_test::Rename>("req", "`Rename` record"),
                   decl::opt(decl::value<help_test::Tone>("tone", "`Tone`")),
                   decl::one_of(decl::text("scope"), "meeting, folder, all"))
            .about("Renames the things of one meeting.", R"({"req":{"meetingId":"m1","speakers":[{"id":"it's"}]},"scope":"all"})"));
  t.area("Asking");
  t.add(decl::async("ask_x", decl::text("anchorDate"), decl::channel("onEvent")).about("Asks."));
  auto commands = t.take();
  const std::string usage = cli::command_usage(commands[0]->info());
  // Backquotes of a kind become single quotes in the one-line form but stay in the argument list.
  // Each record level indents by two more spaces, and the apostrophe is written as '\'' because a
  // single-quoted shell word has to be closed, given an escaped quote and reopened.
  EXPECT_EQ(usage,
            "rename_things: Renames the things of one meeting.\n"
            "usage: quorvane invoke rename_things [<json>|-]\n"
            "  rename_things req:'Rename' record [tone:'Tone'] scope:text\n"
            "arguments (keys of the JSON object):\n"
            "  req: `Rename` record, required\n"
            "    meetingId: text\n"
            "    speakers: list of `Speaker` record\n"
            "      id: text\n"
            "      name: text or null, may be left out\n"
            "    tone: one of \"warm\", \"cold\", may be left out\n"
            "  tone: `Tone` (one of \"warm\", \"cold\"), may be left out or null\n"
            "  scope: text, required; one of: meeting, folder, all\n"
            "example:\n"
            "  quorvane invoke rename_things '{\"req\":{\"meetingId\":\"m1\",\"speakers\":[{\"id\":\"it'\\''s\"}]},\"scope\":\"all\"}'\n"
            "runs on the app's main thread, in order\n");
  const std::string ask = cli::command_usage(commands[1]->info());
  EXPECT_NE(ask.find("  anchorDate: text, may be left out on the command line (empty: around today)\n"), std::string::npos) << ask;
  EXPECT_NE(ask.find("  onEvent: channel, left out on the command line: invoke makes one"), std::string::npos) << ask;
  EXPECT_NE(ask.find("runs in the background"), std::string::npos);

  // `infos` holds pointers into `commands`, which has to stay alive while the listing is built.
  std::vector<const CommandInfo*> infos;
  for (const auto& c : commands) infos.push_back(&c->info());
  // The name column is shared by all areas: "rename_things" has 13 characters, so "ask_x" gets 10
  // spaces to reach the same column, 13 + 2.
  EXPECT_EQ(cli::commands_listing(infos),
            "commands (2), by area; quorvane invoke help <command> shows one with its arguments:\n"
            "\nSpeakers:\n  rename_things  Renames the things of one meeting.\n"
            "\nAsking:\n  ask_x          Asks.\n");
}

TEST(CliHelp, NamesNearAMisspeltOne) {
  // One edit, a contained name, a harder misspelling and no match. "recal_memroy" lacks an l and
  // has two neighbouring letters swapped, which fits the limit of two edits when a swap counts as
  // one.
  const std::vector<std::pair<std::string, std::vector<std::string_view>>> cases = {
      {"get_meting", {"get_meeting"}},
      {"recall", {"recall_memory"}},
      {"recal_memroy", {"recall_memory"}},
      {"xyz", {}},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(cli::similar_names(name, kTable), expected) << name;
}

TEST(CliHelp, WhatAPersonMayLeaveOutIsFilledIn) {
  auto recall = json::parse(R"({"query":"budget"})");
  ASSERT_TRUE(recall);
  EXPECT_TRUE(cli::fill_left_out(kRecall, *recall).empty());
  EXPECT_EQ(json::write(*recall), R"({"query":"budget","anchorDate":""})");
  // A date the person did give must come through unchanged.
  auto given = json::parse(R"({"query":"budget","anchorDate":"2026-12-01"})");
  cli::fill_left_out(kRecall, *given);
  EXPECT_EQ(json::write(*given), R"({"query":"budget","anchorDate":"2026-12-01"})");

  auto ask = json::parse(R"({"scope":"meeting","scopeId":"m1","prompt":"what?"})");
  // The returned id and the number at the end of the "__CHANNEL__:1" text must agree, since that
  // number is what ties the call to its channel.
  EXPECT_EQ(cli::fill_left_out(kAsk, *ask), std::vector<std::uint32_t>{1});
  EXPECT_EQ(json::write(*ask), R"({"scope":"meeting","scopeId":"m1","prompt":"what?","onEvent":"__CHANNEL__:1"})");
  // A required text that may not be empty stays missing: the command says so.
  auto get = json::parse("{}");
  cli::fill_left_out(kGet, *get);
  EXPECT_EQ(json::write(*get), "{}");
}

TEST(CliHelp, ARecallReadsAsText) {
  const char* reply =
      R"({"pivot":"budget","scope_description":"","themes":[{"headline":"Open budget","body":"Speaker 2 (2026-12-17): \"the budget is still open\"",)"
      R"("citations":[{"meeting_id":"m1","ts_start":5.2,"ts_end":3725,"excerpt":"the budget is still open","side":"theirs"}]}],)"
      R"("dossier_card":{},"fragments":[],"synthesis":"The **budget** is still open.","telemetry":{}})";
  // No lookup is passed, so the citation carries the bare meeting id. The second 5.2 is cut to
  // 00:00:05, and 3725 is 1 h, 2 min and 5 s. The theme's body is absent because there is a
  // synthesis.
  EXPECT_EQ(cli::recall_as_text(reply),
            "The budget is still open.\n\ncited:\n  [m1 00:00:05-01:02:05] the budget is still open");
  EXPECT_EQ(cli::recall_as_text(R"({"themes":[],"synthesis":""})"), "nothing in the memory answers this");
  EXPECT_EQ(cli::recall_as_text(R"({"ok":true})"), std::nullopt);  // not a recall: shown as its JSON
}

TEST(CliHelp, AStreamReadsAsProse) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  cli::StreamText stream(out, err);
  // The tokens must join with nothing between them, the coverage and questions follow after blank
  // lines, "done" prints nothing, and the last message has no known type and so goes to `err` as
  // JSON.
  for (const char* m : {R"({"type":"selection","meetings":[{"id":"m1"}],"mode":"narrow","reasoning":""})",
                        R"({"type":"token","text":"The budget "})", R"({"type":"token","text":"is open."})",
                        R"({"type":"coverage","text":"[m1 00:00:05] the budget is still open"})",
                        R"({"type":"follow_ups","questions":["Who sends the numbers?"]})", R"({"type":"done"})",
                        R"({"other":1})"})
    stream.on_message(m);
  // Has to come before read_back, which closes the files the stream writes to.
  stream.finish();
  EXPECT_EQ(read_back(out),
            "The budget is open.\n\n[m1 00:00:05] the budget is still open\n\nFollow-up questions:\n- Who sends the numbers?\n");
  EXPECT_EQ(read_back(err), "asking 1 meeting(s)\n{\"other\":1}\n");
}

}  // namespace
