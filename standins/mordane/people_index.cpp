// `mordane people-index --name <name>`: the person book of one name written again from the
// meetings whose speakers carry that name (trimmed, ignoring case).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "fs/fs.h"
#include "subcommands.h"
#include "text/person_slug.h"
#include "text/lines.h"
#include "text/text.h"
#include "yaml/node.h"
#include "yaml/quote.h"

namespace mordane {
namespace {

namespace fsys = std::filesystem;

// A missing key and a value that is a list or mapping both come back as an empty string, so
// callers need only test for empty.
std::string scalar(const yaml::Document& doc, const yaml::Node& map, std::string_view key) {
  const yaml::Node* v = doc.get(map, key);
  return v != nullptr && v->kind == yaml::NodeKind::Scalar ? v->value : std::string();
}

}  // namespace

// Returns 2 for a wrong call and 1 for an unset root, a refused slug or a failed write; finding no
// meeting is still an answer with status 0.
int run_people_index(const std::vector<std::string>& args) {
  std::optional<std::string> name;
  if (args.size() == 3 && args[1] == "--name") name = args[2];
  else if (args.size() == 2 && args[1].starts_with("--name=")) name = args[1].substr(7);
  if (!name) {
    std::fputs("usage: mordane people-index --name <name>\n", stderr);
    return 2;
  }
  Faults faults("PEOPLE_INDEX");
  faults.before_answer();
  auto root_env = env("QUORVANE_MEETING_ROOT");
  if (!root_env || root_env->empty()) {
    std::fputs("people-index: QUORVANE_MEETING_ROOT not set\n", stderr);
    return 1;
  }
  const fsys::path root = *root_env;
  // Folded the same way as each display name below, so " Ana " matches "ana".
  const std::string wanted = text::to_lower(text::trim(*name));
  const std::string slug = text::person_slug(*name);
  // The slug becomes the book's file name, so it must pass as a single path component before
  // anything is read or written.
  if (!fs::check_component(slug)) {
    std::fprintf(stderr, "people-index: bad slug %s\n", slug.c_str());
    return 1;
  }
  std::string created, last_seen, id, shown;
  unsigned count = 0;
  std::error_code ec;
  // A `continue` still runs `increment(ec)`, which clears the error a missing meta.md may have
  // left in `ec`; only a failed open or step ends the scan.
  for (fsys::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const fsys::path meta = it->path() / "meta.md";
    if (it->path().filename().string().starts_with('.') || !fsys::is_regular_file(meta, ec)) continue;
    auto bytes = fs::read_file(meta);
    if (!bytes) continue;
    auto fm = text::between_fences(*bytes);
    if (!fm) continue;
    auto doc = yaml::Document::load(*fm);
    if (!doc || doc->root() == nullptr || doc->root()->kind != yaml::NodeKind::Mapping) continue;
    const yaml::Node* speakers = doc->get(*doc->root(), "speakers");
    if (speakers == nullptr || speakers->kind != yaml::NodeKind::Sequence) continue;
    bool hit = false;
    for (const auto& link : doc->children(*speakers)) {
      const yaml::Node& s = doc->node(link.node);
      if (s.kind != yaml::NodeKind::Mapping) continue;
      const std::string display = scalar(*doc, s, "display_name");
      if (text::to_lower(text::trim(display)) != wanted) continue;
      // The first match in directory order, which is unspecified, gives the book its spelling and
      // id.
      if (!hit && shown.empty()) {
        shown = display;
        id = scalar(*doc, s, "id");
      }
      // A flag, not a counter: two speakers of the same name in one meeting add one to `count`.
      hit = true;
    }
    if (!hit) continue;
    const std::string date = scalar(*doc, *doc->root(), "date");
    // Dates compare as text, so their order is right only for year-first, zero-padded ones.
    // Meetings of 2024-03-05, 2024-01-20 and one undated give created 2024-01-20, last_seen
    // 2024-03-05 and count 3.
    if (date > last_seen) last_seen = date;
    // An empty date sorts before all others, so unlike `last_seen` this needs the explicit test.
    if (!date.empty() && (created.empty() || date < created)) created = date;
    ++count;
  }
  if (count == 0) {
    return faults.answer(fmt::format("people-index: no meeting names {}; nothing written", *name), 0);
  }
  // The index sits beside the meeting folder: /data/meetings gives /data/index/people.
  const fsys::path dir = (root.has_parent_path() ? root.parent_path() : root) / "index" / "people";
  fsys::create_directories(dir, ec);
  const std::string book = fmt::format(
      "---\nkind: person\nid: {}\nslug: {}\nname: {}\ncreated: \"{}\"\nlast_seen: \"{}\"\nmember_count: {}\n---\n"
      "# Optional notes (user-editable, free-form)\n",
      yaml::double_quoted_dropping_cr(id), slug, yaml::double_quoted_dropping_cr(shown), created, last_seen, count);
  const fsys::path path = dir / (slug + ".md");
  if (auto w = fs::atomic_write(path, book, fs::FileMode::keep_or_default); !w) {
    std::fprintf(stderr, "people-index: write %s: %s\n", path.c_str(), w.error().c_str());
    return 1;
  }
  return faults.answer(fmt::format("people-index: wrote {} ({} meetings)", path.string(), count), 0);
}

}  // namespace mordane
