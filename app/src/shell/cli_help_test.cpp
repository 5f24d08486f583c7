// What invoke tells about commands: the listing and one command's usage from the table, the
// names near a misspelt one, the arguments filled in for a person, and a stream read as prose.
#include "shell/cli_help.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace shell;

const CommandInfo kRecall{"recall_memory", Mode::Async,
                          {{"query", "text", false, Source::Payload}, {"anchorDate", "text", false, Source::Payload}}, true};
const CommandInfo kAsk{"ask_meeting", Mode::Async,
                       {{"scope", "text", false, Source::Payload}, {"scopeId", "text", true, Source::Payload},
                        {"prompt", "text", false, Source::Payload}, {"onEvent", "channel", false, Source::Channel}},
                       true};
const CommandInfo kGet{"get_meeting", Mode::Sync,
                       {{"id", "text", false, Source::Payload}, {"app", "app handle", false, Source::App}}, true};
const CommandInfo kSet{"set_user_config", Mode::Sync, {{"config", "`UserConfig` record", false, Source::Payload}}, true};
const std::vector<const CommandInfo*> kTable = {&kRecall, &kAsk, &kGet, &kSet};

std::string read_back(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

TEST(CliHelp, ListingAndUsageComeFromTheTable) {
  EXPECT_EQ(cli::commands_listing(kTable),
            "commands (4), each with its arguments (key:kind; [optional]):\n"
            "  ask_meeting scope:text [scopeId:text] prompt:text onEvent:channel\n"
            "  get_meeting id:text\n"
            "  recall_memory query:text anchorDate:text\n"
            "  set_user_config config:'UserConfig' record\n");
  const std::string usage = cli::command_usage(kAsk);
  EXPECT_TRUE(usage.starts_with("usage: quorvane invoke ask_meeting [<json>|-]\n")) << usage;
  EXPECT_NE(usage.find("  onEvent:channel (left out: invoke makes one"), std::string::npos) << usage;
  EXPECT_NE(cli::command_usage(kRecall).find("anchorDate:text (may be left out"), std::string::npos);
  EXPECT_NE(cli::command_usage(kGet).find("runs on the app's main thread"), std::string::npos);
}

TEST(CliHelp, NamesNearAMisspeltOne) {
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
  auto given = json::parse(R"({"query":"budget","anchorDate":"2026-12-01"})");
  cli::fill_left_out(kRecall, *given);
  EXPECT_EQ(json::write(*given), R"({"query":"budget","anchorDate":"2026-12-01"})");

  auto ask = json::parse(R"({"scope":"meeting","scopeId":"m1","prompt":"what?"})");
  EXPECT_EQ(cli::fill_left_out(kAsk, *ask), std::vector<std::uint32_t>{1});
  EXPECT_EQ(json::write(*ask), R"({"scope":"meeting","scopeId":"m1","prompt":"what?","onEvent":"__CHANNEL__:1"})");
  // A required text that may not be empty stays missing: the command says so.
  auto get = json::parse("{}");
  cli::fill_left_out(kGet, *get);
  EXPECT_EQ(json::write(*get), "{}");
}

TEST(CliHelp, AStreamReadsAsProse) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  cli::StreamText stream(out, err);
  for (const char* m : {R"({"type":"selection","meetings":[{"id":"m1"}],"mode":"narrow","reasoning":""})",
                        R"({"type":"token","text":"The budget "})", R"({"type":"token","text":"is open."})",
                        R"({"type":"coverage","text":"[m1 00:00:05] the budget is still open"})",
                        R"({"type":"follow_ups","questions":["Who sends the numbers?"]})", R"({"type":"done"})",
                        R"({"other":1})"})
    stream.on_message(m);
  stream.finish();
  EXPECT_EQ(read_back(out),
            "The budget is open.\n\n[m1 00:00:05] the budget is still open\n\nFollow-up questions:\n- Who sends the numbers?\n");
  EXPECT_EQ(read_back(err), "asking 1 meeting(s)\n{\"other\":1}\n");
}

}  // namespace
