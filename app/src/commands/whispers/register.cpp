// The whisper notes' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/whispers/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "commands/library/transcript_replace.h"
#include "commands/whispers/labels.h"
#include "commands/whispers/whispers.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

// Arguments reach a body by position, in the order the row declares them, so a row's argument list
// and its body's parameters have to change together. In create_label the four declared arguments
// become name, prompt, color and all, and the parameter names themselves play no part in the
// match.
void register_whispers(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  using shell::blocking_jobs::or_empty;
  using shell::blocking_jobs::or_task_join;
  t.area("Whisper notes");
  t.add(async("create_label", text("name"), text("prompt"), text("color"), boolean("applyToAll"))
            .with([](std::string name, std::string prompt, std::string color, bool all) {
              // The inner lambda borrows the parameters by reference, so the job has to be
              // finished before this body returns. The same holds for the other bodies here that
              // hand a capturing lambda to a pool helper.
              return or_task_join([&] { return commands::labels::create_label_impl(name, prompt, color, all); });
            })
            .about("Creates a whisper label whose prompt decides which whispers it takes; applyToAll labels existing ones.", R"({"name":"Ideas","prompt":"product ideas","color":"#cc9933","applyToAll":false})"));
  t.add(async("delete_label", text("labelId")).with([](std::string id) {
    return or_task_join([&] { return commands::labels::delete_label_impl(id); });
  })
            .about("Deletes a whisper label.", R"({"labelId":"label-ideas"})"));
  // The first argument repeats the row's command name, so renaming the command means changing
  // both.
  t.add(async("list_labels").with([] { return or_empty("list_labels", &commands::labels::list_labels_impl); })
            .about("Every whisper label."));
  t.add(async("preview_label_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_label_matches", [&] { return commands::labels::preview_label_matches_impl(prompt); });
  })
            .about("The whispers a label prompt would take, without creating it.", R"({"prompt":"product ideas"})"));
  // The function itself is the body, with no lambda to adapt it, so its own parameters must follow
  // the row's order: the label's id, then the new name.
  t.add(sync("rename_label", text("labelId"), text("name")).with(&commands::labels::rename_label)
            .about("Renames a whisper label.", R"({"labelId":"label-ideas","name":"Product ideas"})"));
  t.add(sync("update_label_prompt", text("labelId"), text("prompt")).with(&commands::labels::update_label_prompt)
            .about("Changes a whisper label's prompt.", R"({"labelId":"label-ideas","prompt":"ideas for the product"})"));
  // Both arguments are text, so their kinds would not reveal a swap; the whisper comes first here
  // and in unassign_whisper_label.
  t.add(sync("assign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::assign_whisper_label)
            .about("Gives a whisper a label.", R"({"whisperId":"wsp-1","labelId":"label-ideas"})"));
  // The order of the ids does not shape the result, because combine_whispers sorts the notes by
  // date and start time.
  t.add(sync("combine_whispers", text_list("whisperIds")).with([](std::vector<std::string> ids) {
    return commands::whispers::combine_whispers(std::move(ids));
  })
            .about("Combines whispers into one.", R"({"whisperIds":["wsp-1","wsp-2"]})"));
  t.add(sync("delete_whisper", text("id"), app("app")).with([](std::string id, shell::AppHandle a) {
    return commands::whispers::delete_whisper(a, id);
  })
            .about("Deletes a whisper note.", R"({"id":"wsp-1"})"));
  // An unknown id or an unreadable meta.md gives an empty optional, not an error.
  t.add(sync("get_whisper", text("id")).with([](std::string id) { return commands::whispers::get_whisper(id); })
            .about("A whisper note: its text, audio and labels.", R"({"id":"wsp-1"})"));
  t.add(async("list_whispers").with([] { return commands::whispers::list_whispers_impl(); })
            .about("Every whisper note, newest first."));
  t.add(async("migrate_misrouted_whispers", app("app")).with([](shell::AppHandle a) {
    return commands::whispers::migrate_misrouted_whispers_impl(a);
  })
            .about("Moves whispers filed among the meetings into the whispers folder."));
  // The return type is spelled out because the body returns both an unexpected and a plain result,
  // from which no single type could be deduced.
  t.add(async("replace_whisper_transcript", text("whisperId"), text("from"), text("to"), shell::decl::one_of(text("scope"), "one, all"), opt(u64("occurrenceIndex")))
            .with([](std::string id, std::string from, std::string to, std::string scope, std::optional<std::uint64_t> index)
                      -> std::expected<commands::whispers::WhisperReplaceResult, std::string> {
              // The result is unwrapped here, not passed straight on, because the reply is a
              // struct around the value; an error's text goes through as it is.
              auto n = on_blocking_pool([&] { return commands::whispers::replace_whisper_transcript(id, from, to, scope, index); });
              if (!n) return std::unexpected(std::move(n.error()));
              return commands::whispers::WhisperReplaceResult{*n};
            })
            .about("Finds and replaces words in a whisper's transcript (one occurrence or all).", R"({"whisperId":"wsp-1","from":"budjet","to":"budget","scope":"all"})"));
  t.add(sync("unassign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::unassign_whisper_label)
            .about("Takes a label off a whisper.", R"({"whisperId":"wsp-1","labelId":"label-ideas"})"));
}

}  // namespace commands
