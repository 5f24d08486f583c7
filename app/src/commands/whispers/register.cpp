// The whisper notes' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/whispers/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/library/transcript_replace.h"
#include "commands/whispers/labels.h"
#include "commands/whispers/whispers.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

void register_whispers(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::async;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::boolean;
  using shell::decl::u64;
  using shell::decl::text_list;
  using shell::decl::app;
  using shell::blocking_jobs::on_blocking_pool;
  using shell::blocking_jobs::or_empty;
  using shell::blocking_jobs::or_task_join;
  t.add(async("create_label", text("name"), text("prompt"), text("color"), boolean("applyToAll"))
            .with([](std::string name, std::string prompt, std::string color, bool all) {
              return or_task_join([&] { return commands::labels::create_label_impl(name, prompt, color, all); });
            }));
  t.add(async("delete_label", text("labelId")).with([](std::string id) {
    return or_task_join([&] { return commands::labels::delete_label_impl(id); });
  }));
  t.add(async("list_labels").with([] { return or_empty("list_labels", &commands::labels::list_labels_impl); }));
  t.add(async("preview_label_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_label_matches", [&] { return commands::labels::preview_label_matches_impl(prompt); });
  }));
  t.add(sync("rename_label", text("labelId"), text("name")).with(&commands::labels::rename_label));
  t.add(sync("update_label_prompt", text("labelId"), text("prompt")).with(&commands::labels::update_label_prompt));
  t.add(sync("assign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::assign_whisper_label));
  t.add(sync("combine_whispers", text_list("whisperIds")).with([](std::vector<std::string> ids) {
    return commands::whispers::combine_whispers(std::move(ids));
  }));
  t.add(sync("delete_whisper", text("id"), app("app")).with([](std::string id, shell::AppHandle a) {
    return commands::whispers::delete_whisper(a, id);
  }));
  t.add(sync("get_whisper", text("id")).with([](std::string id) { return commands::whispers::get_whisper(id); }));
  t.add(async("list_whispers").with([] { return commands::whispers::list_whispers_impl(); }));
  t.add(async("migrate_misrouted_whispers", app("app")).with([](shell::AppHandle a) {
    return commands::whispers::migrate_misrouted_whispers_impl(a);
  }));
  t.add(async("replace_whisper_transcript", text("whisperId"), text("from"), text("to"), text("scope"), opt(u64("occurrenceIndex")))
            .with([](std::string id, std::string from, std::string to, std::string scope, std::optional<std::uint64_t> index)
                      -> std::expected<commands::whispers::WhisperReplaceResult, std::string> {
              auto n = on_blocking_pool([&] { return commands::whispers::replace_whisper_transcript(id, from, to, scope, index); });
              if (!n) return std::unexpected(std::move(n.error()));
              return commands::whispers::WhisperReplaceResult{*n};
            }));
  t.add(sync("unassign_whisper_label", text("whisperId"), text("labelId")).with(&commands::labels::unassign_whisper_label));
}

}  // namespace commands
