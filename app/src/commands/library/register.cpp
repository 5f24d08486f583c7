// The meeting library's commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/library/register.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/base/rows.h"
#include "commands/library/audio_edit.h"
#include "commands/library/backup.h"
#include "commands/library/demo_pack.h"
#include "commands/library/export.h"
#include "commands/library/import.h"
#include "commands/library/demo_corpus.h"
#include "commands/library/maintenance.h"
#include "commands/library/meetings.h"
#include "commands/library/reprocess.h"
#include "commands/library/todos.h"
#include "commands/library/transcript_replace.h"
#include "commands/library/viewed.h"
#include "json/record.h"
#include "pipeline/pipeline_queue.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"
#include "storage/cold_tier.h"
#include "storage/dictionary.h"
#include "storage/meetings.h"
#include "types/meeting_rows.h"

namespace commands::args {
// The arguments of replace_transcript_text as one record, so that a key repeated inside `req`
// is refused when the payload's text is read again.
struct ReplaceTextArgs {
  types::ReplaceTextRequest req;
};
}  // namespace commands::args

// Tells the JSON reader how to fill ReplaceTextArgs: its one member comes from the key `req`, the
// same key that the replace_transcript_text row declares. The two have to be renamed together.
template <>
struct json::Record<commands::args::ReplaceTextArgs> {
  using R = commands::args::ReplaceTextArgs;
  static constexpr std::string_view name = "ReplaceTextArgs";
  static constexpr auto fields = std::tuple{json::required("req", &R::req)};
};

namespace commands::library_rows {
namespace {

// The cold meetings and what archiving them would take.
commands::backup::ArchiveEligible archive_eligible() {
  commands::backup::ArchiveEligible reply;
  // The ids are judged against the time of this call. The byte estimate comes from a separate call
  // that is not handed this list.
  reply.meeting_ids = storage::cold_tier::archive_eligible_ids(std::chrono::system_clock::now());
  reply.estimated_bytes = storage::cold_tier::archive_eligible_bytes();
  return reply;
}

// Wraps list_todos_impl for the command row: it supplies the meetings root, asked for anew on each
// call, and turns an exception into an error reply.
std::expected<std::vector<commands::todos::TodoRow>, std::string> list_todos(std::string category) {
  const auto root = storage::meetings::meeting_root();
  try {
    return commands::todos::list_todos_impl(category, root);
  } catch (const std::exception& e) {
    // An exception saying "bad row" becomes "list_todos: blocking task panicked: bad row". Errors
    // that list_todos_impl returns itself pass through without this prefix.
    return std::unexpected(fmt::format("list_todos: blocking task panicked: {}", e.what()));
  }
}

}  // namespace
}  // namespace commands::library_rows

namespace commands {

// Adds one row per command to the table. A row joins a name and its declared arguments to the body
// given to .with(), and .about() adds the description, with an example payload where the caller
// sends arguments. The body receives the arguments by position in the order declared, so a
// declaration and its body's parameters must be changed together, and the example with them.
void register_library(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  using shell::blocking_jobs::or_empty;
  using library_rows::archive_eligible;
  using library_rows::list_todos;
  t.area("Meetings, import and the library");
  // Both arguments are strings, so swapping `from` and `to` in the declaration or the lambda would
  // still compile, yet store the replacement the wrong way round.
  t.add(sync("add_dictionary_entry", text("from"), text("to"))
            .with([](std::string from, std::string to) { return storage::dictionary::add(from, to); })
            .about("Adds a replacement to the dictionary that corrects transcripts.", R"({"from":"led astray","to":"let us review"})"));
  // Names the helper at the top of this file, brought in by the using-declaration above, which
  // puts the ids and the size estimate into one reply.
  t.add(sync("archive_eligible").with(&archive_eligible)
            .about("The meetings old enough to be archived."));
  // archive_meeting takes a string_view. The lambda owns the id as a std::string, which keeps the
  // viewed text alive until the call returns.
  t.add(sync("archive_meeting", text("id")).with([](std::string id) { return commands::meetings::archive_meeting(id); })
            .about("Moves a meeting's folder into the archive.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  // The flag is declared optional, unlike `enabled` of set_dictionary_entry_enabled, so
  // create_backup has to cope with a payload that leaves it out.
  t.add(sync("create_backup", opt(boolean("includeAudio"))).with(&commands::backup::create_backup)
            .about("Writes a zip backup of the settings and meetings (with their audio when asked).", R"({"includeAudio":false})"));
  t.add(sync("delete_dictionary_entry", text("id")).with([](std::string id) { return storage::dictionary::delete_entry(id); })
            .about("Removes a dictionary replacement.", R"({"id":"dict-1"})"));
  t.add(sync("estimate_backup_size").with(&commands::backup::estimate_backup_size)
            .about("How large a backup would be, with and without audio."));
  t.add(sync("get_pipeline_queue").with([] { return pipeline_queue::snapshot(); })
            .about("The processing queue: the meeting being processed and those waiting."));
  t.add(sync("get_profile_name").with(&commands::todos::get_profile_name)
            .about("The user's display name."));
  // Replies with the entries alone, not the whole loaded dictionary. The lambda returns them by
  // value, so the reply does not depend on how long the result of load() lives.
  t.add(sync("list_dictionary").with([] { return storage::dictionary::load().entries; })
            .about("Every dictionary replacement."));
  t.add(sync("list_tiers").with(&storage::cold_tier::tier_summary)
            .about("The processing tiers and which one is in use."));
  t.add(sync("parse_backup_manifest", text("zipPath")).with([](std::string p) { return commands::backup::parse_backup_manifest(p); })
            .about("What a backup zip holds, from its manifest, without restoring it.", R"({"zipPath":"/tmp/quorvane-backup.zip"})"));
  // Removing archives is not offered: the command takes its argument and declines.
  t.add(sync("prune_archives_older_than", u32("months")).with([](std::uint32_t) -> std::expected<void, std::string> {
    // The answer is the same for every number of months. The lambda spells out its return type
    // because deduction would yield a bare std::unexpected, which has no success type for the
    // reply.
    return std::unexpected(std::string("prune_archives_older_than: not yet implemented"));
  })
            .about("Deletes archives older than some months.", R"({"months":12})"));
  t.add(sync("restore_backup", text("zipPath")).with([](std::string p) { return commands::backup::restore_backup(p); })
            .about("Restores the settings and meetings of a backup zip.", R"({"zipPath":"/tmp/quorvane-backup.zip"})"));
  t.add(sync("set_dictionary_entry_enabled", text("id"), boolean("enabled"))
            .with([](std::string id, bool enabled) { return storage::dictionary::set_enabled(id, enabled); })
            .about("Switches a dictionary replacement on or off.", R"({"id":"dict-1","enabled":false})"));
  t.add(sync("set_profile_name", text("name")).with([](std::string name) { return commands::todos::set_profile_name(name); })
            .about("Sets the user's display name.", R"({"name":"Ana"})"));
  t.add(sync("update_dictionary_entry", text("id"), text("from"), text("to"))
            .with([](std::string id, std::string from, std::string to) { return storage::dictionary::update(id, from, to); })
            .about("Changes a dictionary replacement.", R"({"id":"dict-1","from":"led astray","to":"let us review"})"));
  // Takes no argument, so it cannot name a particular run; it is a command separate from
  // import_demo_pack and can be sent while that one is at work.
  t.add(sync("cancel_demo_pack").with(&commands::demo_pack::cancel_demo_pack)
            .about("Stops a running import_demo_pack."));
  t.add(sync("cancel_summary", text("id")).with([](std::string id) { return commands::reprocess::cancel_summary(id); })
            .about("Stops the summary run of a meeting.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  t.add(sync("delete_all_local").with(&commands::maintenance::delete_all_local)
            .about("Deletes every meeting, the memory and the settings on this machine."));
  t.add(sync("delete_meeting", text("id")).with([](std::string id) { return commands::meetings::delete_meeting(id); })
            .about("Deletes a meeting for good (no trash is kept): its folder, and its page, index line and sentences in the memory.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  // The body returns an optional, so an id that matches no listed folder gives an empty reply and
  // not an error. Callers have to handle that case; get_meeting_status works the same way.
  t.add(sync("get_meeting", text("id")).with([](std::string id) { return commands::meetings::get_meeting(id); })
            .about("A meeting: its metadata, transcript, summary and to-dos as Markdown.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  t.add(sync("get_meeting_root").with(&commands::meetings::get_meeting_root)
            .about("The folder the meetings are kept in."));
  t.add(sync("get_meeting_status", text("id")).with([](std::string id) { return commands::meetings::get_meeting_status(id); })
            .about("A meeting's processing status (pending_pipeline … complete, or failed).", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  // Empty until set_watch_folder has succeeded in this run, since the value is held in memory and
  // starts unset.
  t.add(sync("get_watch_folder").with(&commands::meetings::get_watch_folder)
            .about("The folder watched for new recordings to import, if any."));
  t.add(sync("import_audio", text("path")).with([](std::string path) { return commands::import::import_audio(path); })
            .about("Imports an audio file as a new meeting and queues it for processing.", R"({"path":"/home/ana/standup.wav"})"));
  // The two arguments have different roles: the app handle comes from the shell, while the
  // channel, which the caller names onProgress, carries messages during the run. Neither is a
  // plain value, so the row has no example payload.
  t.add(async("import_demo_pack", app("app"), channel("onProgress")).with([](shell::AppHandle a, shell::Channel ch) {
    return commands::demo_pack::import_demo_pack(a, ch);
  })
            .about("Downloads and installs the demo pack of meetings; streams its progress."));
  // The name is given twice, once for the row and once for or_empty, and the compiler does not
  // compare them; rename both together. The same holds for list_meetings_for_galaxy, which passes
  // its function directly because it needs no arguments.
  t.add(async("list_meetings").with([] { return or_empty("list_meetings", [] { return commands::meetings::list_meetings(); }); })
            .about("Every meeting, newest first, with its title, date, status and length."));
  t.add(async("list_meetings_for_galaxy").with([] { return or_empty("list_meetings_for_galaxy", &commands::meetings::list_meetings_for_galaxy_impl); })
            .about("Every meeting with the facts the galaxy view draws (clusters, people)."));
  // The body is the wrapper at the top of this file, not list_todos_impl, so exceptions are
  // already turned into errors. The five category names appear again, in another order, in
  // update_todo_status; a new category has to be added to both lists.
  t.add(async("list_todos", shell::decl::one_of(text("category"), "open, finished, archive, others, trash")).with(&list_todos)
            .about("The to-dos of every meeting in one category.", R"({"category":"open"})"));
  t.add(sync("load_demo_data").with(&commands::maintenance::load_demo_data)
            .about("Installs the demo meetings shipped with the app."));
  t.add(sync("mark_meeting_viewed", text("meetingId")).with([](std::string id) { return commands::viewed::mark_meeting_viewed(id); })
            .about("Marks a meeting as viewed.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(sync("purge_old_trash", u32("days")).with(&commands::todos::purge_old_trash)
            .about("Deletes meetings that have been in the trash longer than some days.", R"({"days":30})"));
  t.add(sync("regenerate_summary", text("id")).with([](std::string id) { return commands::reprocess::regenerate_summary(id); })
            .about("Writes a meeting's summary again.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  // checked_record is given two types: the request that is handed to the body, and the one-field
  // record from the top of this file, used for checking the payload for repeated keys. The body
  // therefore sees only what is inside `req`.
  t.add(async("replace_transcript_text",
              checked_record<types::ReplaceTextRequest, args::ReplaceTextArgs>("req", "`ReplaceTextRequest` record"))
            .with([](types::ReplaceTextRequest req) -> std::expected<commands::transcript_replace::TranscriptReplaceResult, std::string> {
              // Capturing the request by reference works because the result is used right here:
              // the call has finished before this lambda returns and req goes away.
              auto n = on_blocking_pool([&] { return commands::transcript_replace::replace_transcript_text(req); });
              // The error is wrapped again because the two expected types differ in their success
              // value; moving it is fine, as n is not used afterwards.
              if (!n) return std::unexpected(std::move(n.error()));
              // Puts the bare value into a record, so the caller receives a named field and not a
              // naked number.
              return commands::transcript_replace::TranscriptReplaceResult{*n};
            })
            .about("Finds and replaces words in a meeting's transcript (one occurrence or all).", R"({"req":{"meeting_id":"mtg-imp-20261217-1732-standup","from":"led astray","to":"let us review","scope":"all"}})"));
  t.add(sync("reprocess_audio", text("id")).with([](std::string id) { return commands::reprocess::reprocess_audio(id); })
            .about("Processes a meeting's recording again from the start.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  t.add(async("retry_waiting_model_notes").with(&commands::reprocess::retry_waiting_model_notes)
            .about("Queues again the meetings that waited for a model download."));
  t.add(sync("set_meeting_root", text("path")).with([](std::string path) { return commands::meetings::set_meeting_root(path); })
            .about("Moves the meetings to another folder and keeps them there.", R"({"path":"/home/ana/Meetings"})"));
  // Passed without a lambda because set_watch_folder takes its std::string by value and can keep
  // it. set_meeting_root above takes a string_view, so its row needs a lambda to own the text.
  t.add(sync("set_watch_folder", text("path")).with(&commands::meetings::set_watch_folder)
            .about("Sets the folder watched for new recordings to import.", R"({"path":"/home/ana/Recordings"})"));
  t.add(async("unload_demo_pack", app("app")).with([](shell::AppHandle a) { return commands::demo_pack::unload_demo_pack(a); })
            .about("Removes the demo pack's meetings."));
  t.add(sync("update_todo_status", text("id"), text("meetingId"), shell::decl::one_of(text("newStatus"), "open, trash, others, archive, finished"))
            .with([](std::string id, std::string meeting, std::string status) {
              // A to-do is addressed by its own id together with its meeting's id. All three
              // parameters are strings, so only their order keeps them apart.
              return commands::todos::update_todo_status(id, meeting, status);
            })
            .about("Moves a to-do to another category.", R"({"id":"todo-1","meetingId":"mtg-imp-20261217-1732-standup","newStatus":"finished"})"));
  // The row declares the id before the app handle, while warmup_meeting expects the handle first;
  // the lambda swaps them. The handle is needed for the event sent when something was restored.
  t.add(sync("warmup_meeting", text("id"), app("app"))
            .with([](std::string id, shell::AppHandle a) { return commands::meetings::warmup_meeting(a, id); })
            .about("Reads a meeting's files ahead so that opening it is fast.", R"({"id":"mtg-imp-20261217-1732-standup"})"));
  // A raw string, as the text contains double quotes. It ends at the first closing bracket
  // directly followed by a quote, so that pair must not occur inside the text.
  t.add(sync("get_active_corpus").with(&commands::maintenance::get_active_corpus)
            .about(R"(Which meetings this process shows: "real" (yours) or "demo".)"));
  // The argument is read as the ActiveCorpus type and not as free text, so the body gets a typed
  // value and has no string to compare.
  t.add(sync("set_active_corpus", value<types::ActiveCorpus>("corpus", "`ActiveCorpus`")).with(&commands::maintenance::set_active_corpus)
            .about("Switches this process between your meetings and the demo ones.", R"({"corpus":"real"})"));
  t.add(async("audio_detect_silences", text("meetingId")).with(&commands::audio_edit::audio_detect_silences)
            .about("The silent stretches of a meeting's recording.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // A segment is written as a pair of seconds, not as an object with keys: the example
  // [[0.0,10.0]] is a list with one segment, covering the first ten seconds. The outer brackets
  // are needed even for a single segment.
  t.add(async("audio_save_edited", text("meetingId"), value<std::vector<commands::audio_edit::Segment>>("segments", "list of segment records"))
            .with(&commands::audio_edit::audio_save_edited)
            .about("Saves a meeting's recording cut to the given segments ([start, end] in seconds).", R"({"meetingId":"mtg-imp-20261217-1732-standup","segments":[[0.0,10.0]]})"));
  // The count is declared as u64, whereas `months` and `days` above are u32. The declared width
  // has to suit the parameter of the function passed here.
  t.add(async("audio_waveform_peaks", text("meetingId"), u64("buckets")).with(&commands::audio_edit::audio_waveform_peaks)
            .about("A meeting's waveform as peaks in a number of buckets.", R"({"meetingId":"mtg-imp-20261217-1732-standup","buckets":200})"));
  // The namespace ends in an underscore because export is a C++ keyword. The HTML comes first and
  // the output path second; both are strings, so the compiler would not notice a swap.
  t.add(async("export_note_pdf", text("html"), text("outPath")).with(&commands::export_::export_note_pdf)
            .about("Renders a note's HTML to a PDF file in the app's own folders.", R"({"html":"<h1>Stand-up</h1>","outPath":"/home/ana/Tovrin/standup.pdf"})"));
}

}  // namespace commands
