// One wavolt run: parse the command line, do the subcommand's work, give its JSON line.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace wavolt {

// `args` are the arguments after the program path. The value is the JSON line without its line
// feed; the error is the message for standard error.
std::expected<std::string, std::string> run(std::span<const std::string> args);

}  // namespace wavolt
