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
#include "commands/base/rows.h"
#include "memory/encode.h"
#include "records/scope_status.h"
#include "shell/dispatch.h"
#include "types/memory_types.h"

namespace commands {

// Each statement below builds one row and adds it to the table. The declarations after the name
// set which arguments the body gets and in what order, so a row's declarations and its body's
// parameters must change together. Bodies are spelled commands::memory:: in full because the alias
// below makes plain memory mean the outer namespace.
void register_ask(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  namespace memory = ::memory;  // the memory area, not commands::memory
  using Memory = shell::State<memory::hippocampus::HippocampusHandle>;
  // A lambda, so each row that calls it gets its own declaration of the "state" argument. The
  // bodies receive that argument as Memory and take from it what they need: the store, the handle
  // itself or m.shared().
  auto handle = [] { return state<memory::hippocampus::HippocampusHandle>("state"); };
  t.area("Asking and the memory");
  // The path is declared before the handle, so the body takes them in that order. The lambda
  // exists to turn the handle into the store, which is what engram_history works on.
  t.add(sync("engram_history", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::engram_history(path, m->store()); })
            .about("The commits of one memory page, newest first.", R"({"path":"meeting/2026-12-17-standup.md"})"));
  // Unlike the page commands around it, this row is async and passes the whole handle, *m, instead
  // of only its store.
  t.add(async("force_reencode_meeting", text("meetingId"), handle()).with([](std::string id, Memory m) {
    return commands::memory::force_reencode_meeting(*m, id);
  })
            .about("Encodes one meeting into the memory again, even when it looks unchanged.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  t.add(sync("get_engram", text("path"), handle())
            .with([](std::string path, Memory m) { return commands::memory::get_engram(path, m->store()); })
            .about("One memory page: its front matter and body.", R"({"path":"meeting/2026-12-17-standup.md"})"));
  // The kind reaches the body as a types::EngramKind value, not as text, so "Meeting" in the
  // example is already converted when list_engrams is called.
  t.add(sync("list_engrams", value<types::EngramKind>("kind", "`EngramKind`"), handle())
            .with([](types::EngramKind kind, Memory m) { return commands::memory::list_engrams(kind, m->store()); })
            .about("The memory's pages of one kind.", R"({"kind":"Meeting"})"));
  // With no handle to unwrap, the function is bound directly; its parameters must then match the
  // declared arguments exactly, here none.
  t.add(sync("list_proposed_updates").with(&commands::memory::list_proposed_updates)
            .about("The memory's proposed changes that wait for a verdict."));
  // The limit is the function's one argument and is unsigned, so a negative count has no
  // representation in it.
  t.add(sync("list_resolved_proposed_updates", u32("limit")).with(&commands::memory::list_resolved_proposed_updates)
            .about("The latest proposed changes that were accepted or rejected.", R"({"limit":20})"));
  t.add(sync("memory_lint", handle()).with([](Memory m) { return commands::memory::memory_lint(m->store()); })
            .about("Checks every memory page against SCHEMA.md and rebuilds index.md."));
  t.add(sync("memory_status", handle()).with([](Memory m) { return commands::memory::memory_status(m->store()); })
            .about("What the memory holds: pages by kind, indexed sentences, the last encoding's result."));
  // The query opens brain.db itself; the handle is only required.
  t.add(sync("query_memory", text("q"), shell::decl::one_of(value<memory::types::QueryScope>("scope", "`QueryScope`", &json::value_map_to_query_scope), R"("All", {"Meeting":"<id>"}, {"Person":"<slug>"}, {"Topic":"<slug>"}, {"DateRange":["<from>","<to>"]})"),
             handle())
            .with([](std::string q, memory::types::QueryScope scope, Memory) { return commands::memory::query_memory(q, scope); })
            .about("Searches the memory's sentence index for a text, in one scope.", R"({"q":"budget","scope":"All"})"));
  // The commit is a whole record, read by read_commit_ref, and not a bare hash. The example fills
  // in oid and leaves the other three fields as empty texts.
  t.add(sync("read_engram_at", text("path"), value<memory::types::CommitRef>("commit", "`CommitRef` record", &memory::types::read_commit_ref),
             handle())
            .with([](std::string path, memory::types::CommitRef commit, Memory m) {
              return commands::memory::read_engram_at(path, commit, m->store());
            })
            .about("One memory page as it was at a commit of its history.", R"({"path":"meeting/2026-12-17-standup.md","commit":{"oid":"0123456789abcdef0123456789abcdef01234567","message":"","timestamp":"","summary":""}})"));
  // The body takes m.shared(), where the neighbouring rows pass the store or *m; the three are
  // different arguments and cannot be swapped without changing the function called.
  t.add(sync("rebuild_brain_db", handle()).with([](Memory m) { return commands::memory::rebuild_brain_db_with_pending(m.shared()); })
            .about("Encodes the finished meetings the memory lacks, then rebuilds brain.db from the memory's pages."));
  // one_of wraps the text declaration with the list of choices; the verdict still reaches the
  // function as text, after the id.
  t.add(sync("resolve_proposed_update", text("id"), shell::decl::one_of(text("verdict"), "accept, reject")).with(&commands::memory::resolve_proposed_update)
            .about("Accepts or rejects one proposed change to the memory.", R"({"id":"prop-1","verdict":"accept"})"));
  // Path, field and value are all std::string, so a swap between this list and the lambda would
  // still compile and would edit the wrong thing. The example sets the field "name" of
  // person/ana.md to "Ana Ruiz".
  t.add(sync("user_edit_engram", text("path"), text("field"), text("value"), handle())
            .with([](std::string path, std::string field, std::string value, Memory m) {
              return commands::memory::user_edit_engram(path, field, value, m->store());
            })
            .about("Changes one front-matter field of a memory page, as a user edit, and commits it.", R"({"path":"person/ana.md","field":"name","value":"Ana Ruiz"})"));
  // The day is plain text in which empty already has a meaning, so it needs no opt, unlike the url
  // and model of test_connection.
  t.add(sync("get_working_memory", text("anchorDate")).with([](std::string anchor) {
    return commands::memory::get_working_memory(anchor);
  })
            .about("The short briefing of recent memory pages around a day (empty: today).", R"({"anchorDate":""})"));
  // Both arguments are std::string, so the compiler cannot notice if query and anchor change
  // places; keep the order the same here, in the lambda and in the call.
  t.add(sync("recall_memory", text("query"), text("anchorDate")).with([](std::string query, std::string anchor) {
    return commands::memory::recall_memory(query, anchor);
  })
            .about("Answers a question from the whole memory, citing the meetings' own words (--text prints it as text).", R"({"query":"What is still open about the budget?"})"));
  // The scopeId sits between scope and prompt and arrives as a std::optional, so the body can tell
  // an absent id from an empty one. The channel is declared last and becomes the shell::Channel
  // through which the answer is streamed while the command runs.
  t.add(async("ask_meeting", shell::decl::one_of(text("scope"), "meeting, cluster, general"), opt(text("scopeId")), text("prompt"), channel("onEvent"))
            .with([](std::string scope, std::optional<std::string> id, std::string prompt, shell::Channel ch) {
              return commands::ask_meeting::ask_meeting(scope, id, prompt, ch);
            })
            .about("Asks the language model about one meeting, a cluster or everything; streams the answer.", R"({"scope":"meeting","scopeId":"mtg-imp-20261217-1732-standup","prompt":"What is still open?"})"));
  // Takes no argument, so a caller cannot name which question to stop. It is a separate sync
  // command, while ask_meeting itself is async.
  t.add(sync("cancel_ask").with(&commands::ask_meeting::cancel_ask)
            .about("Stops the question being answered by ask_meeting."));
  t.add(sync("cancel_rewrite").with(&commands::rewrite::cancel_rewrite)
            .about("Stops the running rewrite_text."));
  t.add(async("rewrite_text", text("text")).with([](std::string s) { return commands::rewrite::rewrite_text(s); })
            .about("A better wording of a piece of text, from the processing sidecar.", R"({"text":"the budget is still open i will send numbers friday"})"));
  // The engine has no one_of list because the body checks the name itself and answers an unknown
  // one with a reply of kind unknown_engine. In the example the model is left out, so the sidecar
  // is given no model name.
  t.add(async("test_connection", text("engine"), opt(text("url")), opt(text("model")))
            .with([](std::string engine, std::optional<std::string> url, std::optional<std::string> model) {
              return commands::ai_engine::test_connection(engine, url, model);
            })
            .about("Tests a language-model engine: reachable, and answering.", R"({"engine":"self_hosted","url":"http://127.0.0.1:8080"})"));
  t.add(async("get_dossier", text("slug")).with(&commands::get_dossier::get_dossier)
            .about("The dossier of one person of the memory: role, recent meetings, commitments.", R"({"slug":"ana"})"));
}

}  // namespace commands
