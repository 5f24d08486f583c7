// The one argument reader: help and version anywhere, options in both forms, operands, and the
// usage errors with their exit status, each with what it prints where.
#include "cli/args.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// The third field is takes_value: port needs one, verbose is a plain flag.
const cli::Spec kSpec{"prog", "usage: prog [--port N] [--verbose] <file>...\n",
                      {{"port", 'p', true}, {"verbose", 'v', false}}};

struct Run {
  std::expected<cli::Args, int> result;
  std::string out, err;
};

// Rewinds first because writing left the position at the end, and closes the file, so the caller
// must not use it afterwards. The int holds EOF apart from a 0xff byte.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
  std::fclose(f);
  return s;
}

// The parse has returned before either stream is drained, so both strings hold all that it
// printed.
Run run(const cli::Spec& spec, std::vector<std::string_view> args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  auto r = cli::parse(spec, args, out, err);
  return {std::move(r), drain(out), drain(err)};
}

TEST(CliArgs, HelpAndVersionAnywhereBeforeTheEndOfOptions) {
  // "--bogus" before "--help" shows that help wins over an error standing earlier in the list.
  for (const auto& args : std::vector<std::vector<std::string_view>>{{"--help"}, {"a", "-h"}, {"--bogus", "--help"}, {"--port", "1", "--help"}}) {
    auto r = run(kSpec, args);
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error(), 0);
    EXPECT_EQ(r.out, kSpec.usage);
    EXPECT_EQ(r.err, "");
  }
  auto v = run(kSpec, {"x", "--version"});
  ASSERT_FALSE(v.result);
  EXPECT_EQ(v.result.error(), 0);
  EXPECT_EQ(v.out, cli::version_line("prog") + "\n");
  // The line above compares against the same function that parse prints with, so the program name
  // is checked here on its own.
  EXPECT_TRUE(v.out.starts_with("prog ")) << v.out;
  // After "--" it is an operand like any other.
  auto after = run(kSpec, {"--", "--help"});
  ASSERT_TRUE(after.result);
  EXPECT_EQ(after.result->operands, std::vector<std::string>{"--help"});
}

TEST(CliArgs, OptionsAndOperands) {
  auto r = run(kSpec, {"-v", "a.wav", "--port=8080", "-", "-p", "9090", "b.wav"});
  ASSERT_TRUE(r.result) << r.err;
  EXPECT_TRUE(r.result->has("verbose"));
  EXPECT_EQ(r.result->value("port"), "9090");  // the last one given
  EXPECT_EQ(r.result->operands, (std::vector<std::string>{"a.wav", "-", "b.wav"}));
  EXPECT_EQ(r.result->value("missing"), std::nullopt);

  cli::Spec dash = kSpec;
  // No short name, takes a value, written with a single dash.
  dash.options.push_back({"ngl", 0, true, true});
  auto d = run(dash, {"-ngl", "99", "-p", "1"});
  ASSERT_TRUE(d.result) << d.err;
  EXPECT_EQ(d.result->value("ngl"), "99");
  EXPECT_EQ(d.result->value("port"), "1");
  EXPECT_FALSE(run(dash, {"--ngl", "99"}).result);

  cli::Spec sub = kSpec;
  sub.operands_end_options = true;
  // "--verbose" stands before the first operand and is still parsed as an option. The final
  // "--port" has no value and would be an error if it were parsed too, so success shows that it
  // was left to the subcommand.
  auto s = run(sub, {"--verbose", "list-events", "--from", "x", "--port"});
  ASSERT_TRUE(s.result) << s.err;
  EXPECT_EQ(s.result->operands, (std::vector<std::string>{"list-events", "--from", "x", "--port"}));
}

TEST(CliArgs, UsageErrorsGoToStderrWithStatusTwo) {
  // The unknown-option message repeats the word as typed, while the other two are built from the
  // option's declared name, which is why "=yes" is missing from the last one.
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--bogus"}, "prog: unknown option: --bogus\n"},
      {{"-x"}, "prog: unknown option: -x\n"},
      {{"--port"}, "prog: option --port needs a value\n"},
      {{"--verbose=yes"}, "prog: option --verbose takes no value\n"},
  };
  for (const auto& [args, message] : cases) {
    auto r = run(kSpec, args);
    ASSERT_FALSE(r.result) << message;
    EXPECT_EQ(r.result.error(), 2);
    EXPECT_EQ(r.out, "");
    // The whole stream is compared, so nothing may be printed besides the message and the usage
    // after it.
    EXPECT_EQ(r.err, message + kSpec.usage);
  }
}

}  // namespace
