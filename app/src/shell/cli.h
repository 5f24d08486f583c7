// `quorvane invoke`: runs one command and prints its reply.
//
//   quorvane invoke [--local] <command> [<json>|-]
//       through the bridge of the running app of this home when its token file checks out: a
//       regular file of this user, mode 0600, at most 4 KiB, naming the live process that holds
//       the home's app lock, runs quorvane and listens on the file's port, and whose bridge then
//       proves it holds the token before the token or the command is sent. Otherwise, or with
//       --local, in this process, through the same dispatcher, with the state start-up registers
//       and no daemons (--local while an app serves says on stderr that the app owns the library;
//       a token file that does not check out is noted once on stderr and ignored). <json> is the
//       argument object ({} when left out, "-" reads it from stdin)
//   quorvane invoke --running [--token-file <path>] <command> [<json>|-]
//       through the bridge of the running app found in the token file (checked as above)
//   quorvane invoke --url <http://127.0.0.1:PORT> [--token-file <path>] <command> [<json>|-]
//       through the bridge at that address, once it has given its proof
//
// Every request has time limits: connecting and the proof QUORVANE_INVOKE_CONNECT_TIMEOUT_S
// (default 10 s), the command's reply QUORVANE_INVOKE_REPLY_TIMEOUT_S (default an hour); no more
// than the bridge's reply limit is read of an answer.
//
// The reply JSON goes to stdout with exit status 0; an error reply goes to stderr as one line with
// exit status 1 (stdout empty), "quorvane invoke: <text>", the raw text the app logged following
// the code on the same line when the error is a class code of the front end (the bridge sends it
// beside the reply, in a header); a usage failure (an unknown option or command), a connection
// failure, or arguments that are not JSON, are told on stderr with exit status 2. A stream that ends in an error (or a streamed command's {"ok":false}) exits 1. A channel the arguments leave out is made for the call
// and its stream printed as text on stdout before the reply; messages of a channel the caller
// named (or all, with --json) are written to stderr, one JSON line each. `--text` prints the
// replies a person reads as text (shell/cli_text.h). `--help` or `help
// [<command>]` lists the commands from the table. The token is never taken from the command
// line: it is read from the token file (default <config folder>/bridge.json).
#pragma once

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app.h"
#include "shell/dispatch.h"

namespace shell::cli {

struct InvokeSetup {
  std::function<std::vector<std::unique_ptr<Command>>()> commands;
  // Registers the managed state as start-up does (without starting daemons).
  std::function<void(const AppHandle&)> register_state;
  std::filesystem::path config_dir;  // where the token file is looked for
  PluginOptions plugins;
  // Runs after the reply of an in-process call is printed, before the process ends: waits for
  // the background work the command started, telling on `err` what it waits for. False when
  // some of it still runs: the process then ends without running the static destructors.
  std::function<bool(const AppHandle&, std::FILE* err)> finish;
};

// Whether `url` is plain HTTP to a loopback address (127.0.0.0/8, localhost, [::1]), the only
// places the bridge token is sent; the error says why not.
std::expected<void, std::string> check_loopback_url(const std::string& url);

int invoke_main(std::span<const std::string_view> args, InvokeSetup setup, std::FILE* out = stdout,
                std::FILE* err = stderr);

// Convenience for main(): the arguments after "invoke".
int invoke_main(int argc, char** argv, InvokeSetup setup);

// `quorvane ask "<question>"`: recall_memory with the question, around today, its answer as text.
int ask_main(std::string_view question, InvokeSetup setup);

}  // namespace shell::cli
