// What `quorvane invoke --text` (and `quorvane ask`) prints for the replies a person reads: the
// meetings as a table, one meeting's transcript and summary, the to-dos with owner and due date,
// speakers and people with their meeting counts, a rename's outcome, and a recall's answer with
// the title and recorded date of every meeting it cites. Replies of other commands print as JSON.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.h"

namespace shell::cli {

// Runs another command the same way the call itself runs (here or through the app) and gives
// its reply, or none when it failed: how the text of a reply learns what it names (a cited
// meeting's title, the speakers of a meeting).
using Lookup = std::function<std::optional<json::Value>(std::string_view command, const json::Value& args)>;

struct TextReply {
  std::string out;  // for stdout, ending in a line feed (or empty)
  std::string err;  // for stderr, ending in a line feed (or empty)
  int code = 0;     // the exit status
};

// The text of `command`'s successful reply, given its arguments; none when the command's reply
// is shown as its JSON. A reply that names nothing for an id ("no meeting 'nope'") and a rename
// that found no speaker of that name are told on stderr with exit status 1.
std::optional<TextReply> reply_as_text(std::string_view command, const json::Value& args, std::string_view reply_json,
                                       const Lookup& lookup);

// The text of an error reply as a person reads it: a recall over a memory that holds nothing yet
// says so first.
std::string error_as_text(std::string_view command, std::string_view error);

// A recall's reply (recall_memory) as a person reads it: the answer, then each excerpt it cites
// with its meeting (id, title, recorded date) and time span, or that nothing in the memory
// answers; none when `reply_json` is not such a reply.
std::optional<std::string> recall_as_text(std::string_view reply_json, const Lookup& lookup = {});

}  // namespace shell::cli
