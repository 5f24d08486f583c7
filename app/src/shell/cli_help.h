// What `quorvane invoke` tells a person about the commands, from the command table itself: the
// list of commands with their arguments, one command's usage and help wherever it is asked for,
// the names close to a misspelt one, the arguments a person may leave out on the command line,
// and a channel's stream as text.
#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"
#include "shell/dispatch.h"

namespace shell::cli {

// Every command with what it does, by area (in the table's order of areas), by name within one.
std::string commands_listing(const std::vector<const CommandInfo*>& commands);
// One command: what it does, its line "  <name> <key>:<kind> [<key>:<kind>] …" (arguments the app
// supplies itself left out), each argument with its kind, whether it is required, the values an
// enumeration takes and the keys of a record (recursively), then an example call.
std::string command_usage(const CommandInfo& command);
// `s` as one word of a POSIX shell, in single quotes.
std::string shell_quoted(std::string_view s);
// Names within two edits of `name` (or that contain it, or that it contains), closest first, at most 3.
std::vector<std::string_view> similar_names(std::string_view name, const std::vector<const CommandInfo*>& commands);
// The command of that name in `infos`; none when there is none.
const CommandInfo* info_named(const std::vector<const CommandInfo*>& infos, std::string_view name);
// "; did you mean a or b" after an error about a name (the names similar_names gives), and the
// line's end.
void print_near(std::FILE* err, std::string_view name, const std::vector<const CommandInfo*>& infos);
// Help, wherever it is asked for, does nothing else: "--help" alone or "help" lists the commands
// after `usage`; with a command named ("help <command>", "<command> --help"), that command's
// usage. The exit code when help was asked for in `args`; none otherwise.
std::optional<int> answer_help(std::span<const std::string_view> args, const std::vector<const CommandInfo*>& infos,
                               std::string_view usage, std::FILE* out, std::FILE* err);

// Fills in what a person may leave out: a text argument that may be empty (the anchor date of
// the memory commands: empty means "around today") becomes "", and a channel argument becomes a
// channel made for this call (its id returned, counted from 1). `payload` must be an object.
std::vector<std::uint32_t> fill_left_out(const CommandInfo& command, json::Value& payload);

// Prints a channel's messages as a person reads them: the tokens of an answer as prose on `out`,
// then what follows the answer (its coverage, follow-up questions); progress and errors on `err`.
// Messages it does not know are printed as their JSON, one a line, on `err`.
class StreamText {
 public:
  StreamText(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}
  void on_message(std::string_view message_json);
  // Ends the prose with a line feed when the stream wrote any.
  void finish();

 private:
  std::FILE* out_;
  std::FILE* err_;
  bool in_prose_ = false;
};

}  // namespace shell::cli
