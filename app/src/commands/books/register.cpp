// The index books' commands, one line each: name, mode, arguments in order, body and reply.
#include "commands/books/register.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "commands/books/cluster_index.h"
#include "commands/books/cluster_ops.h"
#include "commands/books/clusters.h"
#include "commands/books/folders.h"
#include "commands/books/page_index.h"
#include "commands/books/people_index.h"
#include "shell/blocking_jobs.h"
#include "shell/dispatch.h"

namespace commands {

void register_books(shell::CommandTable& t) {
  // Names brought in one by one, here: the build compiles this file in one unit with others of
  // the area, where a using-directive would let their names meet.
  using shell::decl::sync;
  using shell::decl::async;
  using shell::decl::text;  // not the text helpers of common/text
  using shell::decl::boolean;
  using shell::decl::text_list;
  using shell::decl::app;
  using shell::blocking_jobs::on_blocking_pool;
  using shell::blocking_jobs::or_empty;
  using shell::blocking_jobs::or_task_join;
  t.add(sync("assign_note_to_folder", text("meetingId"), text("folderId")).with(&commands::folders::assign_note_to_folder));
  t.add(async("create_folder", text("name"), text("prompt"), text("color"), boolean("applyToAll"), app("app"))
            .with([](std::string name, std::string prompt, std::string color, bool all, shell::AppHandle a) {
              return commands::folders::create_folder(a, name, prompt, color, all);
            }));
  t.add(async("delete_folder", text("folderId")).with([](std::string id) {
    return or_task_join([&] { return commands::folders::delete_folder_impl(id); });
  }));
  t.add(async("list_folders").with([] { return or_empty("list_folders", &commands::folders::list_folders_impl); }));
  t.add(async("preview_folder_matches", text("prompt")).with([](std::string prompt) {
    return or_empty("preview_folder_matches", [&] { return commands::folders::preview_folder_matches_impl(prompt); });
  }));
  t.add(sync("unassign_note_from_folder", text("meetingId"), text("folderId")).with(&commands::folders::unassign_note_from_folder));
  t.add(sync("update_folder_prompt", text("folderId"), text("prompt")).with(&commands::folders::update_folder_prompt));
  t.add(sync("backfill_cluster_membership", text("clusterId")).with([](std::string id) {
    return commands::cluster_ops::backfill_cluster_membership(id);
  }));
  t.add(sync("get_cluster_index", text("clusterId")).with(&commands::cluster_index::get_cluster_index));
  t.add(sync("get_page", text("meetingId")).with(&commands::page_index::get_page));
  t.add(sync("get_person_index", text("personId")).with(&commands::people_index::get_person_index));
  t.add(async("list_clusters").with([] { return or_empty("list_clusters", [] { return commands::clusters::list_clusters_impl(); }); }));
  t.add(sync("list_pages_in_book", text("bookId"), text("kind")).with(&commands::page_index::list_pages_in_book));
  t.add(sync("list_people").with(&commands::people_index::list_people));
  t.add(sync("merge_clusters", text("srcId"), text("dstId")).with(&commands::cluster_ops::merge_clusters));
  t.add(async("open_cluster_index_file", text("clusterId")).with([](std::string id) {
    return on_blocking_pool([&] { return commands::cluster_index::open_cluster_index_file(id); });
  }));
  t.add(sync("rename_cluster", text("clusterId"), text("newName")).with(&commands::cluster_ops::rename_cluster));
  t.add(sync("retire_series", text("clusterId")).with(&commands::cluster_ops::retire_series));
  t.add(sync("set_cluster_color", text("clusterId"), text("color")).with(&commands::cluster_ops::set_cluster_color));
  t.add(sync("update_cluster_index", text("clusterId"), text("description"), text_list("aliases"))
            .with(&commands::cluster_index::update_cluster_index));
}

}  // namespace commands
