// One argument reader for the app, the stand-ins and the developer tools, so that every program
// answers alike: "--help" (or "-h") anywhere before "--" prints its usage on stdout and exits 0,
// "--version" prints "<program> <version>" on stdout and exits 0, and an unknown option or one
// without its value is told on stderr with the usage, exit status 2. Nothing else is done first.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

struct Option {
  std::string name;       // the long name, without "--"
  char short_name = 0;    // 0: none
  bool takes_value = false;  // "--name VALUE" or "--name=VALUE"
  bool single_dash = false;  // written "-name" (as "-ngl 99"), not "--name"
};

struct Spec {
  std::string program;  // as the messages name it
  std::string usage;    // the whole usage text, ending with a line feed
  std::vector<Option> options{};
  // Programs with subcommands: everything from the first operand on is the operand list, read
  // by the subcommand itself (only "--help" and "--version" are still looked for there).
  bool operands_end_options = false;
};

struct Args {
  std::vector<std::pair<std::string, std::string>> options;  // in order; a flag's value is empty
  std::vector<std::string> operands;

  bool has(std::string_view name) const;
  // The last value given for the option.
  std::optional<std::string> value(std::string_view name) const;
};

// "<program> <version of this build>".
std::string version_line(std::string_view program);

// Where the arguments ask for help ("--help", "-h") or the version before "--": the usage or the
// version line printed on `out` and the exit status, 0; nothing otherwise. `parse` starts with it;
// a program whose arguments another reader takes (a benchmark's, Google Benchmark's) calls it first.
std::optional<int> help_or_version(const Spec& spec, std::span<const std::string_view> args, std::FILE* out = stdout);

// The arguments after the program name; on --help, --version or a usage error, the exit status
// after the message is printed.
std::expected<Args, int> parse(const Spec& spec, std::span<const std::string_view> args, std::FILE* out = stdout,
                               std::FILE* err = stderr);
std::expected<Args, int> parse(const Spec& spec, int argc, char** argv, std::FILE* out = stdout, std::FILE* err = stderr);

// A usage error found after parsing (a missing operand, two that exclude each other): the message
// and the usage on stderr; returns 2.
int usage_error(const Spec& spec, std::string_view message, std::FILE* err = stderr);

}  // namespace cli
