// The asking commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/ask/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/ask/ask.h"
#include "commands/ask/get_dossier.h"
#include "commands/ask/memory.h"
#include "commands/ask/test_connection.h"
#include "memory/encode.h"
#include "records/scope_status.h"
#include "shell/dispatch.h"
#include "types/memory_types.h"

namespace commands {

void register_ask(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::async;
  using shell::decl::value;
  using shell::decl::opt;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::u32;
  using shell::decl::state;
  using shell::decl::channel;
  namespace memory = ::memory;  // the memory area, not commands::memory
  using Memory = shell::State<memory::hippocampus::HippocampusHandle>;
  auto handle = [] { return state<memory::hippocampus::HippocampusHandle>("state"); };
  t.add(sync("engram_history", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::engram_history(path, m->store()); }));
  t.add(async("force_reencode_meeting", text("meetingId"), handle()).with([](std::string id, Memory m) {
    return commands::memory::force_reencode_meeting(*m, id);
  }));
  t.add(sync("get_engram", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::get_engram(path, m->store()); }));
  t.add(sync("list_engrams", value<types::EngramKind>("kind", "`EngramKind`"), handle())
            .with([](types::EngramKind kind, Memory m) { return commands::memory::list_engrams(kind, m->store()); }));
  t.add(sync("list_proposed_updates").with(&commands::memory::list_proposed_updates));
  t.add(sync("list_resolved_proposed_updates", u32("limit")).with(&commands::memory::list_resolved_proposed_updates));
  t.add(sync("memory_lint", handle()).with([](Memory m) { return commands::memory::memory_lint(m->store()); }));
  t.add(sync("memory_status", handle()).with([](Memory m) { return commands::memory::memory_status(m->store()); }));
  // The query opens brain.db itself; the handle is only required.
  t.add(sync("query_memory", text("q"), value<memory::types::QueryScope>("scope", "`QueryScope`", &json::value_map_to_query_scope),
             handle())
            .with([](std::string q, memory::types::QueryScope scope, Memory) { return commands::memory::query_memory(q, scope); }));
  t.add(sync("read_engram_at", text("path"), value<memory::types::CommitRef>("commit", "`CommitRef` record", &memory::types::read_commit_ref),
             handle())
            .with([](std::string path, memory::types::CommitRef commit, Memory m) {
              return commands::memory::read_engram_at(path, commit, m->store());
            }));
  t.add(sync("rebuild_brain_db", handle()).with([](Memory m) { return commands::memory::rebuild_brain_db(m->store()); }));
  t.add(sync("resolve_proposed_update", text("id"), text("verdict")).with(&commands::memory::resolve_proposed_update));
  t.add(sync("user_edit_engram", text("path"), text("field"), text("value"), handle())
            .with([](std::string path, std::string field, std::string value, Memory m) {
              return commands::memory::user_edit_engram(path, field, value, m->store());
            }));
  t.add(sync("get_working_memory", text("anchorDate")).with([](std::string anchor) {
    return commands::memory::get_working_memory(anchor);
  }));
  t.add(sync("recall_memory", text("query"), text("anchorDate")).with([](std::string query, std::string anchor) {
    return commands::memory::recall_memory(query, anchor);
  }));
  t.add(async("ask_meeting", text("scope"), opt(text("scopeId")), text("prompt"), channel("onEvent"))
            .with([](std::string scope, std::optional<std::string> id, std::string prompt, shell::Channel ch) {
              return commands::ask_meeting::ask_meeting(scope, id, prompt, ch);
            }));
  t.add(sync("cancel_ask").with(&commands::ask_meeting::cancel_ask));
  t.add(sync("cancel_rewrite").with(&commands::rewrite::cancel_rewrite));
  t.add(async("rewrite_text", text("text")).with([](std::string s) { return commands::rewrite::rewrite_text(s); }));
  t.add(async("test_connection", text("engine"), opt(text("url")), opt(text("model")))
            .with([](std::string engine, std::optional<std::string> url, std::optional<std::string> model) {
              return commands::ai_engine::test_connection(engine, url, model);
            }));
  t.add(async("get_dossier", text("slug")).with(&commands::get_dossier::get_dossier));
}

}  // namespace commands
