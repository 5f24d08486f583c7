// The live notes' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/livenote/register.h"

#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/base/rows.h"
#include "commands/livenote/livenote.h"
#include "json/reader.h"
#include "k7/daemon.h"
#include "livenote/pipeline.h"
#include "livenote/recovery.h"
#include "livenote/session.h"
#include "livenote/sources.h"
#include "livenote/storage.h"
#include "runtime/pool.h"
#include "shell/dispatch.h"
#include "storage/meetings.h"
#include "types/live_note.h"

namespace commands::livenote_rows {
namespace {

// The work of a live-note command on the blocking pool; a job that ends abnormally answers
// "<command>: join error: <error>".
template <class F>
auto on_blocking(std::string_view command, F work) -> decltype(work()) {
  // The caller waits in `get` until the job is done. The commands below depend on that: their work
  // captures arguments by reference, and those live in the caller's frame.
  auto job = runtime::blocking_pool().submit(std::move(work));
  try {
    // An error that the work returns passes through unchanged; the join error is for exceptions
    // alone.
    return job.get();
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("{}: join error: {}", command, e.what()));
  }
}

}  // namespace
}  // namespace commands::livenote_rows

namespace commands {

// Adds one row per command to the table. The arguments named in a row line up by position with the
// parameters of its handler, and state entries arrive as handles beside the caller's values.
// Commands on a running note call `LiveNoteState` directly, while those that work on stored data
// go through `on_blocking`. The text in `about` may carry a sample of the arguments, which has to
// follow the names in the row.
void register_livenote(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using livenote_rows::on_blocking;
  namespace livenote = ::livenote;  // the live-note area, not commands::livenote
  using k7::daemon::K7DaemonState;
  using livenote::session::LiveNoteState;
  using LiveState = shell::State<LiveNoteState>;
  t.area("Live notes");
  // Id and text are both strings, so swapping them on one side alone would still compile and mix
  // up the values.
  t.add(async("livenote_commit_jot", text("meetingId"), text("text"), u64("tMs"), state<LiveNoteState>("state"))
            .with([](std::string id, std::string text, std::uint64_t t_ms, LiveState s) { return s->commit_jot(id, text, t_ms); })
            .about("Adds a jot (a typed note) to a live note at a time.", R"({"meetingId":"mtg-imp-20261217-1732-standup","text":"budget still open","tMs":5000})"));
  // Takes no session state: the anchor is removed through the storage functions, found by meeting
  // id and jot index.
  t.add(async("livenote_delete_anchor", text("meetingId"), u64("jotIdx")).with([](std::string id, std::uint64_t jot) {
    return on_blocking("livenote_delete_anchor", [&] { return livenote::storage::delete_anchor(id, jot); });
  })
            .about("Removes the anchor of one jot.", R"({"meetingId":"mtg-imp-20261217-1732-standup","jotIdx":0})"));
  // Works on the session state; the next command does the same for a note that has no running
  // session, through the recovery functions.
  t.add(async("livenote_discard", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->discard(id); })
            .about("Stops a live note and throws it away.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(async("livenote_discard_recovery", text("meetingId")).with([](std::string id) {
    return on_blocking("livenote_discard_recovery", [&] { return livenote::recovery::discard(id); });
  })
            .about("Throws away a live note left by a crash.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // Changes the anchor's label in storage and leaves the jot's own text alone, which
  // `livenote_edit_jot` changes through the session.
  t.add(async("livenote_edit_anchor", text("meetingId"), u64("jotIdx"), text("label"))
            .with([](std::string id, std::uint64_t jot, std::string label) {
              return on_blocking("livenote_edit_anchor", [&] { return livenote::storage::edit_anchor_label(id, jot, label); });
            })
            .about("Changes the label of one jot's anchor.", R"({"meetingId":"mtg-imp-20261217-1732-standup","jotIdx":0,"label":"budget"})"));
  t.add(async("livenote_edit_jot", text("meetingId"), u64("index"), text("text"), state<LiveNoteState>("state"))
            .with([](std::string id, std::uint64_t index, std::string text, LiveState s) { return s->edit_jot(id, index, text); })
            .about("Changes the text of one jot.", R"({"meetingId":"mtg-imp-20261217-1732-standup","index":0,"text":"budget still open"})"));
  // The caller passes no arguments; all three parameters are shared states. They are handed on as
  // shared pointers, not references, because a slow listing goes on filling the cache after this
  // reply has been sent.
  t.add(async("livenote_list_sources", state<K7DaemonState>("daemon"), state<k7::daemon::K7UsbState>("usb"),
              state<livenote::sources::SyscapSourceCache>("cache"))
            .with([](shell::State<K7DaemonState> d, shell::State<k7::daemon::K7UsbState> u,
                     shell::State<livenote::sources::SyscapSourceCache> c) {
              return livenote::sources::rows_json(commands::livenote::list_sources_with_timeouts(d.shared(), u.shared(), c.shared()));
            })
            .about("The inputs a live note can record from (microphones, recorders' live streams)."));
  t.add(async("livenote_pause", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->pause(id); })
            .about("Pauses a live note's recording.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // The return type is spelled out because the two returns differ: one is an error, the other a
  // JSON value.
  t.add(async("livenote_reanchor", text("meetingId")).with([](std::string id) -> std::expected<json::Value, std::string> {
    auto block = on_blocking("livenote_reanchor", [&] { return livenote::pipeline::reanchor_if_stale(id); });
    if (!block) return std::unexpected(block.error());
    // The block is written as JSON text and parsed back into a value for the reply. The parse
    // result is used unchecked, so the writer must give valid JSON.
    return *json::parse(types::write_live_note_meta(*block));
  })
            .about("Anchors a live note's jots to its transcript again.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(async("livenote_resume", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->resume(id); })
            .about("Resumes a paused live note.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // Recovery gets a callback instead of the state, so `enqueue` is the one thing it can do with
  // the session. The handle is captured by value and stays usable for as long as the callback is
  // kept.
  t.add(async("livenote_resume_recovery", text("meetingId"), state<LiveNoteState>("state")).with([](std::string id, LiveState s) {
    return livenote::recovery::resume(id, [s](std::string_view m) { s->enqueue(m); });
  })
            .about("Finishes a live note left by a crash as a meeting.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // The time comes before the text here, the other way round from `livenote_commit_jot`; the
  // handler and the storage call keep this order.
  t.add(async("livenote_save_draft", text("meetingId"), u64("tMs"), text("text"))
            .with([](std::string id, std::uint64_t t_ms, std::string text) {
              return on_blocking("livenote_save_draft", [&]() -> std::expected<void, std::string> {
                // The folder is looked up inside the job, so that this step too runs on the
                // blocking pool. Its error gets the command's name in front, while an error from
                // `save_draft` is returned as it is.
                auto dir = storage::meetings::meeting_dir(id);
                if (!dir) return std::unexpected("livenote_save_draft: " + dir.error());
                return livenote::storage::save_draft(*dir, t_ms, text);
              });
            })
            .about("Saves the jot being typed, so that a crash keeps it.", R"({"meetingId":"mtg-imp-20261217-1732-standup","tMs":5000,"text":"budg"})"));
  // `status` gives a plain value with no error to check, so it is turned into JSON at once, unlike
  // the results of start and switch.
  t.add(async("livenote_session_status", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->status(id).json(); })
            .about("A live note's state: recording, paused, its length and input.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // Stores the flag for the meeting without going through the session state.
  t.add(async("livenote_set_ink_visible", text("meetingId"), boolean("visible")).with([](std::string id, bool visible) {
    return on_blocking("livenote_set_ink_visible", [&] { return livenote::storage::set_ink_visible(id, visible); });
  })
            .about("Shows or hides a live note's ink.", R"({"meetingId":"mtg-imp-20261217-1732-standup","visible":true})"));
  // Both arguments may be left out. A missing one reaches `start` as an empty optional, so the
  // choice of a default is made there and not in this row.
  t.add(async("livenote_start", opt(text("deviceId")), opt(text("title")), state<LiveNoteState>("state"))
            .with([](std::optional<std::string> device, std::optional<std::string> title, LiveState s) -> std::expected<json::Value, std::string> {
              auto r = s->start(device, title);
              // The error is passed on by hand because the success value still has to be turned
              // into JSON.
              if (!r) return std::unexpected(r.error());
              return r->json();
            })
            .about("Starts a live note from an input (the default microphone when none is named).", R"({"title":"Stand-up"})"));
  t.add(async("livenote_stop", text("meetingId"), state<LiveNoteState>("state"))
            .with([](std::string id, LiveState s) { return s->stop(id); })
            .about("Stops a live note; it becomes a meeting and is processed.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // The meeting id is required but the device is not: without one, `switch_source` receives an
  // empty optional. The reply is built in the same way as for `livenote_start`.
  t.add(async("livenote_switch_source", text("meetingId"), opt(text("deviceId")), state<LiveNoteState>("state"))
            .with([](std::string id, std::optional<std::string> device, LiveState s) -> std::expected<json::Value, std::string> {
              auto r = s->switch_source(id, device);
              if (!r) return std::unexpected(r.error());
              return r->json();
            })
            .about("Moves a live note to another input without a break.", R"({"meetingId":"mtg-imp-20261217-1732-standup","deviceId":"K7Stream:SIM-K7-0001"})"));
}

}  // namespace commands
