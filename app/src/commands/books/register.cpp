// The index books' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/books/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/base/rows.h"
#include "commands/books/cluster_index.h"
#include "commands/books/cluster_ops.h"
#include "commands/books/clusters.h"
#include "commands/books/folders.h"
#include "commands/books/page_index.h"
#include "commands/books/people_index.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

// The callable given to with() receives the arguments by position, in the order the row declares
// them. The names in a row are also the keys of its JSON example, so a new or renamed argument
// means changing the row, the callable and the example together.
void register_books(shell::CommandTable& t) {
  using namespace rows;  // the names of the rows (commands/base/rows.h)
  using shell::blocking_jobs::on_blocking_pool;
  using shell::blocking_jobs::or_empty;
  using shell::blocking_jobs::or_task_join;
  t.area("Folders, clusters and indexes");
  // Both arguments are text, so swapping the two declarations would not show up as a type error;
  // the order must stay that of the function's parameters.
  t.add(sync("assign_note_to_folder", text("meetingId"), text("folderId")).with(&commands::folders::assign_note_to_folder)
            .about("Files a meeting into a folder.", R"({"meetingId":"mtg-imp-20261217-1732-standup","folderId":"folder-budget"})"));
  // The lambda is needed because the orders differ: the row declares the app handle last, while
  // create_folder takes it first. It is also the one async row here whose body calls its function
  // directly, without a helper from blocking_jobs.
  t.add(async("create_folder", text("name"), text("prompt"), text("color"), boolean("applyToAll"), app("app"))
            .with([](std::string name, std::string prompt, std::string color, bool all, shell::AppHandle a) {
              return commands::folders::create_folder(a, name, prompt, color, all);
            })
            .about("Creates a folder whose prompt decides which meetings belong in it; applyToAll files existing ones.", R"({"name":"Budget","prompt":"meetings about the budget","color":"#3366cc","applyToAll":false})"));
  // The inner lambda borrows id from the outer one, so the job has to be finished before the outer
  // lambda returns. The same holds for the other rows that capture by reference.
  t.add(async("delete_folder", text("folderId")).with([](std::string id) {
    return or_task_join([&] { return commands::folders::delete_folder_impl(id); });
  })
            .about("Deletes a folder; its meetings stay.", R"({"folderId":"folder-budget"})"));
  // The command's name is given a second time, to or_empty, and has to be changed along with the
  // row's; the preview and list_clusters rows repeat theirs too.
  t.add(async("list_folders").with([] { return or_empty("list_folders", &commands::folders::list_folders_impl); })
            .about("Every folder with its prompt, colour and meetings."));
  t.add(async("preview_folder_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_folder_matches", [&] { return commands::folders::preview_folder_matches_impl(prompt); });
  })
            .about("The meetings a folder prompt would take in, without creating it.", R"({"prompt":"meetings about the budget"})"));
  t.add(sync("unassign_note_from_folder", text("meetingId"), text("folderId")).with(&commands::folders::unassign_note_from_folder)
            .about("Takes a meeting out of a folder.", R"({"meetingId":"mtg-imp-20261217-1732-standup","folderId":"folder-budget"})"));
  t.add(sync("update_folder_prompt", text("folderId"), text("prompt")).with(&commands::folders::update_folder_prompt)
            .about("Changes a folder's prompt.", R"({"folderId":"folder-budget","prompt":"budget and hiring"})"));
  t.add(sync("backfill_cluster_membership", text("clusterId")).with([](std::string id) {
    return commands::cluster_ops::backfill_cluster_membership(id);
  })
            .about("Adds the meetings that belong to a cluster but are not yet listed in it.", R"({"clusterId":"cl-weekly-standup"})"));
  t.add(sync("get_cluster_index", text("clusterId")).with(&commands::cluster_index::get_cluster_index)
            .about("A cluster's index page: name, description, aliases and meetings.", R"({"clusterId":"cl-weekly-standup"})"));
  t.add(sync("get_page", text("meetingId")).with(&commands::page_index::get_page)
            .about("A meeting's page of the page index.", R"({"meetingId":"mtg-imp-20261217-1732-standup"})"));
  // This read can also write: the first request for a person creates the book, and a later one
  // rewrites it when the stored dates or count no longer match the meetings. personId is the slug
  // of the name, such as ann-lee, and not a speaker id such as spk_1. Generic labels such as host
  // are refused with an error.
  t.add(sync("get_person_index", text("personId")).with(&commands::people_index::get_person_index)
            .about("A person's index page: name, aliases and the meetings they speak in.", R"({"personId":"ana"})"));
  t.add(async("list_clusters").with([] { return or_empty("list_clusters", [] { return commands::clusters::list_clusters_impl(); }); })
            .about("Every cluster (series of related meetings)."));
  t.add(sync("list_pages_in_book", text("bookId"), shell::decl::one_of(text("kind"), "person, topic")).with(&commands::page_index::list_pages_in_book)
            .about("The pages of one book (a cluster or a person), of one kind.", R"({"bookId":"cl-weekly-standup","kind":"meeting"})"));
  // Books with a generic slug, such as speaker-2, and books that cannot be read are left out of
  // the reply without an error.
  t.add(sync("list_people").with(&commands::people_index::list_people)
            .about("Every person of the person index."));
  // The source comes first and the destination second. Both are text, so a swap would go unnoticed
  // by the types and reverse which cluster is merged away.
  t.add(sync("merge_clusters", text("srcId"), text("dstId")).with(&commands::cluster_ops::merge_clusters)
            .about("Merges one cluster into another; the first's meetings move.", R"({"srcId":"cl-standup","dstId":"cl-weekly-standup"})"));
  // Opening goes through on_blocking_pool, which takes the job alone, without the command name
  // that or_empty is given.
  t.add(async("open_cluster_index_file", text("clusterId")).with([](std::string id) {
    return on_blocking_pool([&] { return commands::cluster_index::open_cluster_index_file(id); });
  })
            .about("Opens a cluster's index file in the desktop's editor.", R"({"clusterId":"cl-weekly-standup"})"));
  t.add(sync("rename_cluster", text("clusterId"), text("newName")).with(&commands::cluster_ops::rename_cluster)
            .about("Gives a cluster a new name.", R"({"clusterId":"cl-weekly-standup","newName":"Weekly stand-up"})"));
  t.add(sync("retire_series", text("clusterId")).with(&commands::cluster_ops::retire_series)
            .about("Retires a cluster: kept, but no longer offered for new meetings.", R"({"clusterId":"cl-weekly-standup"})"));
  t.add(sync("set_cluster_color", text("clusterId"), text("color")).with(&commands::cluster_ops::set_cluster_color)
            .about("Sets a cluster's colour.", R"({"clusterId":"cl-weekly-standup","color":"#3366cc"})"));
  // The aliases travel as a JSON array even when there is only one, as in the example.
  t.add(sync("update_cluster_index", text("clusterId"), text("description"), text_list("aliases"))
            .with(&commands::cluster_index::update_cluster_index)
            .about("Changes a cluster's description and aliases.", R"({"clusterId":"cl-weekly-standup","description":"the Monday stand-up","aliases":["standup"]})"));
}

}  // namespace commands
