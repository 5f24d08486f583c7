// Asking a question about one meeting, a cluster or everything: the processing sidecar's "ask"
// subcommand answers, and its events are relayed to the front end line by line as they come.
// The app's share is the guarding around that child: argument checks, the engine's readiness,
// a stall bound between lines, the end-of-stream rules and cancelling.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "records/ask_meeting.h"
#include "shell/channel.h"

namespace commands::ask_meeting {

// The stall bound between two lines: QUORVANE_ASK_LINE_GAP_SECS when it is a whole, non-zero
// number of seconds (a leading "+" allowed), else 300 s.
std::chrono::seconds ask_line_gap_timeout();

// "" for the scope "meeting"; the memory store's working memory otherwise.
std::string working_memory_for_scope(std::string_view scope, std::string_view anchor_date);

// The text when it holds at most `max` bytes, else its first `max` characters and "…".
std::string truncate(std::string_view text, std::size_t max);

// One question: every event goes to `channel`; the result says whether a done event came.
bool run_with_sink(const std::string& scope, const std::optional<std::string>& scope_id, const std::string& prompt,
                   const std::filesystem::path& meetings_root, const shell::Channel& channel);

// The command body: run_with_sink over the meetings root.
AskMeetingResult ask_meeting(const std::string& scope, const std::optional<std::string>& scope_id,
                             const std::string& prompt, const shell::Channel& channel);

// Asks the running question's child to end (a termination request); false when none runs or the
// signal could not be sent.
bool cancel_ask();

}  // namespace commands::ask_meeting

namespace commands::rewrite {

// The rewritten text of `text` (already trimmed), or an error text.
std::expected<std::string, std::string> rewrite_blocking(const std::string& text);
// The command body: trims, refuses an empty text, then rewrite_blocking.
std::expected<std::string, std::string> rewrite_text(const std::string& text);
// Kills the running rewrite child, if any.
void cancel_rewrite();

// The time limit of one rewrite child: QUORVANE_REWRITE_TIMEOUT_SECS when a whole, non-zero
// number of seconds, else 10 minutes.
std::chrono::seconds rewrite_timeout();

}  // namespace commands::rewrite
