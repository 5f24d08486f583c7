// rastik's server mode: the model is loaded once, then one request per line of standard input
// is answered with one JSON line on standard output.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

#include "cli.h"
#include "json/value.h"

namespace rastik {

// A request line. Other keys are ignored; a `language` that is not a string counts as absent.
struct ServerRequest {
  std::string id;
  std::string audio_path;
  std::string output_json;
  std::optional<json::Value> language;
};

// The request a trimmed line holds, or none when the line is not a usable request.
std::optional<ServerRequest> parseRequest(std::string_view line);

// Runs the server on standard input and output; returns the exit status.
int serve(const CliArgs& args);

[[noreturn]] void runServer(const CliArgs& args);

// The last component of a path as written ("a/b.wav" -> "b.wav"; trailing slashes ignored).
std::string lastPathComponent(std::string_view path);

// Bytes that are not UTF-8 become U+FFFD, as a text decoder would give them.
std::string decodeUtf8Lossy(std::string_view bytes);

}  // namespace rastik
