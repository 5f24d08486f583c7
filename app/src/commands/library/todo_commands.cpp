#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "commands/library/todos.h"
#include "fs/fs.h"
#include "log/log.h"
#include "memory/names.h"
#include "storage/meetings.h"
#include "text/ascii.h"
#include "text/civil_time.h"
#include "text/text.h"
#include "yaml/scalar.h"
#include "yaml/writer.h"

namespace commands::todos {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kTodoCommandsTarget = "quorvane::commands::todos";
constexpr std::array<std::string_view, 5> kStatuses{"open", "finished", "archive", "others", "trash"};
// render_todos_file writes these keys first and in this order, and any other key after them.
constexpr std::array<std::string_view, 4> kKnownKeys{"schema_version", "meeting_id", "input_hash", "todos"};

std::string status_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kStatuses.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", kStatuses[i]);
  return out + "]";
}

bool known_status(std::string_view s) { return std::find(kStatuses.begin(), kStatuses.end(), s) != kStatuses.end(); }

std::vector<TodoRow> rows_of(const TodosFile& file, const std::string& title, const std::string& date,
                             const std::vector<types::ClusterMeta>& clusters) {
  std::vector<TodoRow> rows;
  for (const TodoItem& t : file.todos) {
    TodoRow r;
    r.id = t.id;
    r.meeting_id = file.meeting_id;
    r.meeting_title = title;
    r.meeting_date = date;
    r.text = t.text;
    r.assignee = t.assignee;
    r.due = t.due;
    r.due_raw = t.due_raw;
    r.cluster = t.cluster;
    // The first cluster with the item's id gives the name. Without a match the row still carries
    // the id, and cluster_name keeps its default.
    for (const auto& c : clusters)
      if (c.id == t.cluster) {
        r.cluster_name = text::trim(c.name);
        break;
      }
    r.status = t.status;
    // A source without a time stamp or quote still becomes evidence, with empty strings in their
    // place.
    if (t.has_source) r.source = QuoteEvidence{t.ts.value_or(""), t.quote.value_or(""), t.confidence, t.flagged};
    r.created_at = t.created_at;
    rows.push_back(std::move(r));
  }
  return rows;
}

// The front matter of a todos.md as an ordered JSON value (the rewrite keeps every key).
std::expected<json::Value, std::string> front_matter_value(std::string_view text) {
  auto fm = split_todos_frontmatter(text);
  if (!fm) return std::unexpected(fm.error());
  const yaml::Node* root = fm->yaml.root();
  // Front matter without a root node is not an error here. The default value returned is no
  // mapping, so edit_todo_items and render_todos_file turn it away.
  if (!root) return json::Value();
  return yaml::to_value(fm->yaml, *root, yaml::Schema::Core);
}

// Null stands both for a missing key and for a value that is not a string, so text_or_empty reads
// either one as "".
const json::Value* text_member(const json::Value& m, std::string_view key) {
  const json::Value* v = m.find(key);
  return v && v->is_string() ? v : nullptr;
}
std::string text_or_empty(const json::Value& m, std::string_view key) {
  const json::Value* v = text_member(m, key);
  return v ? v->as_string() : std::string();
}

}  // namespace

std::string local_rfc3339_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s(buf, n);
  // strftime's %z gives the offset without a colon, so one goes in before the last two digits.
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0100 -> +01:00
  return s;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  const auto at = civil::parse_rfc3339(t, {.any_day_to_31 = true});
  if (!at) return std::nullopt;
  return at->seconds;
}

std::expected<std::string, std::string> render_todos_file(const json::Value& fm) {
  if (!fm.is_object()) return std::unexpected(std::string("frontmatter is not a mapping"));
  std::string head;
  // Writes one key as a mapping of its own. The pieces joined together read as a single mapping,
  // which lets the caller choose the key order whatever the order in `fm`.
  auto emit = [&](const std::string& key, const json::Value& v) {
    yaml::BlockWriter w;
    w.begin_object();
    w.key(key);
    w.value(v);
    w.end_object();
    head += w.take();
  };
  for (std::string_view k : kKnownKeys)
    if (const json::Value* v = fm.find(k)) emit(std::string(k), *v);
  // Keys this code does not know are carried over in their own order, so a rewrite does not lose
  // them.
  for (const auto& [k, v] : fm.as_object())
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), k) == kKnownKeys.end()) emit(k, v);

  std::vector<std::string> lines{"", "## \u2753 Todo List", ""};
  const json::Value* todos = fm.find("todos");
  if (!todos || !todos->is_array() || todos->as_array().empty()) {
    lines.emplace_back("_No todos extracted._");
  } else {
    for (const json::Value& item : todos->as_array()) {
      // An entry that is not a mapping gets no bullet but stays in the front matter, which was
      // written above from the whole value.
      if (!item.is_object()) continue;
      std::string desc = text::trim(text_or_empty(item, "text"));
      // Text "send report", assignee "Speaker 1", due_raw "Friday" and status "finished" give "-
      // [x] Speaker 1: send report — due Friday". Statuses other than "finished" leave the box
      // empty.
      if (const std::string a = text_or_empty(item, "assignee"); !a.empty()) desc = a + ": " + desc;
      if (const std::string due = text_or_empty(item, "due_raw"); !due.empty()) desc += " \u2014 due " + due;
      lines.push_back(fmt::format("- [{}] {}", text_or_empty(item, "status") == "finished" ? "x" : " ", desc));
    }
  }
  // The lines are joined with line feeds between them, so this empty last entry gives the file its
  // final line feed, as the empty first one gives the blank line after "---".
  lines.emplace_back("");
  std::string body;
  for (std::size_t i = 0; i < lines.size(); ++i) body += (i ? "\n" : "") + lines[i];
  return "---\n" + head + "---\n" + body;
}

// A missing, unreadable or unparseable file gives an empty list, just as a file without to-dos
// does. The caller cannot tell these apart, and the reason for the last two failures goes to the
// debug log.
std::vector<TodoRow> read_meeting_todos(const fsys::path& folder, const std::string& title, const std::string& date,
                                        const std::vector<types::ClusterMeta>& clusters) {
  const fsys::path path = folder / "todos.md";
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return {};
  auto text = storage::meetings::read_text_file(path);
  if (!text) {
    logging::debug(kTodoCommandsTarget, "read_meeting_todos: unreadable; returning empty", {{"path", path.string()}, {"error", text.error()}});
    return {};
  }
  auto file = parse_todos_file(*text);
  if (!file) {
    logging::debug(kTodoCommandsTarget, "read_meeting_todos: unparseable; returning empty", {{"path", path.string()}, {"error", file.error()}});
    return {};
  }
  return rows_of(*file, title, date, clusters);
}

// Collects the rows of one status from the meeting folders directly under `root`. An unknown
// category is the one error returned. An unreadable root gives an empty list, and a meeting that
// cannot be read is logged and passed over, so one bad file does not hide the others.
std::expected<std::vector<TodoRow>, std::string> list_todos_impl(std::string_view category, const fsys::path& root) {
  if (!known_status(category))
    return std::unexpected(fmt::format("invalid category: \"{}\" (expected one of {})", category, status_list()));
  std::vector<TodoRow> rows;
  std::error_code ec;
  fsys::directory_iterator it(root, ec), end;
  if (ec) {
    logging::debug(kTodoCommandsTarget, "list_todos: meetings_root not readable; returning empty",
                   {{"root", root.string()}, {"error", ec.message()}});
    return rows;
  }
  std::size_t with_todos = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Failures on a single entry go into their own code, so they skip that entry and do not end
    // the scan through `ec`.
    std::error_code dec;
    const fsys::path dir = it->path();
    if (!it->is_directory(dec) || dir.filename().string().starts_with('.')) continue;
    const fsys::path path = dir / "todos.md";
    if (!fsys::is_regular_file(path, dec)) continue;
    ++with_todos;
    auto meta = storage::meetings::read_meta(dir);
    if (!meta) {
      logging::debug(kTodoCommandsTarget, "list_todos: meta.md unreadable; skipping meeting", {{"dir", dir.string()}, {"error", meta.error()}});
      continue;
    }
    auto text = storage::meetings::read_text_file(path);
    if (!text) {
      logging::warn(kTodoCommandsTarget, "list_todos: todos.md unreadable; skipping", {{"path", path.string()}, {"error", text.error()}});
      continue;
    }
    auto file = parse_todos_file(*text);
    if (!file) {
      logging::warn(kTodoCommandsTarget, "list_todos: todos.md unparseable; skipping", {{"path", path.string()}, {"error", file.error()}});
      continue;
    }
    for (auto& r : rows_of(*file, meta->title, meta->date, meta->clusters))
      if (r.status == category) rows.push_back(std::move(r));
  }
  // created_at is compared as text in descending order, and a missing one counts as empty and so
  // comes last. Equal stamps fall back to the due date, earliest first and missing last: dues of
  // none, 20th and 3rd come out as 3rd, 20th, none. Rows still equal keep the order in which the
  // scan found them.
  std::stable_sort(rows.begin(), rows.end(), [](const TodoRow& a, const TodoRow& b) {
    const std::string& ca = a.created_at ? *a.created_at : std::string();
    const std::string& cb = b.created_at ? *b.created_at : std::string();
    if (ca != cb) return ca > cb;
    if (a.due && b.due) return *a.due < *b.due;
    return a.due.has_value() && !b.due.has_value();
  });
  logging::info(kTodoCommandsTarget, "list_todos: complete",
                {{"category", category}, {"meetings_seen", with_todos}, {"meetings_with_todos", with_todos}, {"n_todos", rows.size()}});
  return rows;
}

// Sets the status of one item and rewrites the file. The checks run before the value is changed,
// and the write comes last, so an error from an earlier step leaves the file as it was.
std::expected<void, std::string> update_todo_status(std::string_view id, std::string_view meeting_id, std::string_view new_status) {
  // Taken once, so that updated_at and trashed_at of the same change are equal.
  const std::string stamp = local_rfc3339_now();
  if (!known_status(new_status))
    return std::unexpected(fmt::format("invalid new_status: \"{}\" (expected one of {})", new_status, status_list()));
  const fsys::path path = storage::meetings::meeting_root() / std::string(meeting_id) / "todos.md";
  std::error_code ec;
  // The id is checked first, so the file system is not asked about a path built from a rejected
  // id. Such an id gets the same message as a missing file.
  if (!storage::meetings::check_meeting_id(meeting_id) || !fsys::is_regular_file(path, ec))
    return std::unexpected(fmt::format("todos.md missing: {}", path.string()));
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  auto fm = front_matter_value(*bytes);
  if (!fm) return std::unexpected(fm.error());
  json::Value* todos = fm->find("todos");
  if (!todos) return std::unexpected(std::string("todos.md frontmatter has no `todos` key"));
  if (!todos->is_array()) return std::unexpected(std::string("todos.md `todos` is not a sequence"));
  json::Value* item = nullptr;
  for (json::Value& e : todos->as_array())
    if (e.is_object() && text_or_empty(e, "id") == id) {
      // Points into the array inside `fm`, so the sets below change the value that is rendered.
      // The array must not grow or shrink while this pointer is in use. With duplicate ids the
      // first item is taken.
      item = &e;
      break;
    }
  if (!item) return std::unexpected(fmt::format("todo id \"{}\" not found in {}", id, path.string()));
  item->set("status", json::Value(std::string(new_status)));
  item->set("updated_at", json::Value(stamp));
  // The purge measures an item's age from this stamp. Trashing an item again restarts it, and any
  // other status clears it, so an item that was restored keeps no old stamp.
  item->set("trashed_at", new_status == "trash" ? json::Value(stamp) : json::Value());
  auto text = render_todos_file(*fm);
  if (!text) return std::unexpected(text.error());
  if (auto w = storage::meetings::atomic_write(path, *text); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  logging::info(kTodoCommandsTarget, "update_todo_status: complete", {{"meeting_id", meeting_id}, {"new_status", new_status}});
  return {};
}

namespace {

// Applies `edit` to each to-do of a todos.md text (true when it changed the item, which then gets
// `stamp` as its updated_at) and renders the file again: none when it has no to-dos, nothing
// changed or it does not render.
template <class Edit>
std::optional<std::string> edit_todo_items(std::string_view todos_text, std::string_view stamp, Edit edit) {
  auto fm = front_matter_value(todos_text);
  if (!fm || !fm->is_object()) return std::nullopt;
  json::Value* todos = fm->find("todos");
  if (!todos || !todos->is_array()) return std::nullopt;
  bool changed = false;
  for (json::Value& item : todos->as_array()) {
    // `edit` is called for mappings only, so it may look up and set members without checking the
    // type itself.
    if (!item.is_object() || !edit(item)) continue;
    item.set("updated_at", json::Value(std::string(stamp)));
    changed = true;
  }
  // Returning none here spares the caller a rewrite that would alter nothing but the layout.
  if (!changed) return std::nullopt;
  auto text = render_todos_file(*fm);
  if (!text) return std::nullopt;
  // The move is spelled out because *text is a part of the local `text`, which a plain return
  // would copy.
  return std::move(*text);
}

}  // namespace

// Moves items assigned to exactly `name` between "open" and "others", depending on whether that
// name is the profile's own. The assignee is compared but not changed, so the items must already
// carry `name` when this runs.
std::optional<std::string> rename_todo_assignee(std::string_view todos_text, std::string_view name,
                                                const std::optional<std::string>& profile_name, std::string_view stamp) {
  if (!profile_name) return std::nullopt;
  const std::string profile = ::memory::hippocampus::unicode_lower(text::trim(*profile_name));
  // An empty string is found in any other, so a blank profile would make every name count as the
  // user's own.
  if (profile.empty()) return std::nullopt;
  const std::string lowered = ::memory::hippocampus::unicode_lower(name);
  // Containment in either direction counts, so profile "speaker" matches the name "Speaker 1", and
  // profile "speaker 1" matches the name "Speaker".
  const bool own = lowered.find(profile) != std::string::npos || profile.find(lowered) != std::string::npos;
  return edit_todo_items(todos_text, stamp, [&](json::Value& item) {
    if (text_or_empty(item, "assignee") != name) return false;
    const std::string status = text_or_empty(item, "status");
    // An open item of somebody else goes to "others", and one of the user's own comes back to
    // "open". The remaining statuses give null, so finished, archived and trashed items stay where
    // they are.
    const char* to = status == "open" && !own ? "others" : status == "others" && own ? "open" : nullptr;
    if (!to) return false;
    item.set("status", json::Value(std::string(to)));
    return true;
  });
}

// Replaces a one-word assignee that sounds like the first word of `name` with the full `name`. The
// roster guards the change: an assignee that could as well mean another person is left alone.
std::optional<std::string> heard_assignees_named(std::string_view todos_text, std::string_view name,
                                                 const std::vector<std::string>& roster, std::string_view stamp) {
  auto first_word = [](std::string_view n) {
    const auto w = text::split_whitespace(n);
    return w.empty() ? std::string() : std::string(w.front());
  };
  const std::string given = first_word(name);
  // The limit of three counts bytes, not characters, and applies alike to the given name, the
  // heard word and the first words of the roster.
  if (given.size() < 3) return std::nullopt;
  return edit_todo_items(todos_text, stamp, [&](json::Value& item) {
    const std::string heard = text::trim(text_or_empty(item, "assignee"));
    if (heard.size() < 3 || text::split_whitespace(heard).size() != 1 || !text::sounds_alike(given, heard)) return false;
    // A word of someone's name as written, or a name that sounds like another's too, stays.
    bool someone_else = false;
    for (const auto& r : roster) {
      // Compares with the words of all roster names, `name` included. A heard word that already
      // equals a part of a listed name, ignoring ASCII case, therefore stays as written.
      for (auto w : text::split_whitespace(r)) someone_else = someone_else || text::ascii_iequal(w, heard);
      // `name` itself is left out of this test. If the roster lists it, its own first word would
      // match the heard one again and block the very change asked for.
      if (const std::string g = first_word(r); !text::ascii_iequal(r, name) && g.size() >= 3 && text::sounds_alike(g, heard))
        someone_else = true;
    }
    if (someone_else) return false;
    item.set("assignee", json::Value(std::string(name)));
    return true;
  });
}

std::expected<void, std::string> reclassify_after_rename(const fsys::path& folder, std::string_view name) {
  const fsys::path path = folder / "todos.md";
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return {};
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("read {}: {}", path.string(), bytes.error()));
  auto profile = get_profile_name();
  // A profile that could not be read is passed on as none, which makes the rename change nothing
  // instead of failing.
  auto next = rename_todo_assignee(*bytes, name, profile ? *profile : std::nullopt, local_rfc3339_now());
  if (!next || *next == *bytes) return {};
  if (auto w = storage::meetings::atomic_write(path, *next); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

// Removes trashed items older than `days` from the meetings under the root and returns how many
// went. Files that fail are logged and skipped, and a root that cannot be opened gives 0.
std::uint64_t purge_old_trash(std::uint32_t days) {
  // In 64-bit seconds even the largest `days` stays far from overflow; a cutoff before 1970 only
  // means that no stamp is old enough.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // 30 days are 2,592,000 seconds. The cast comes before the multiplication because a 32-bit
  // product would wrap from 49,711 days on.
  const std::int64_t cutoff = now - static_cast<std::int64_t>(days) * 86400;
  std::uint64_t purged = 0;
  std::error_code ec;
  fsys::directory_iterator it(storage::meetings::meeting_root(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    const fsys::path path = it->path() / "todos.md";
    if (!fsys::is_regular_file(path, dec)) continue;
    // Only logs. Each use is followed by its own `continue`, which is what leaves the file
    // untouched.
    auto fail = [&](const std::string& error) {
      logging::warn(kTodoCommandsTarget, "purge_old_trash: skipping unparseable file", {{"path", path.string()}, {"error", error}});
    };
    auto bytes = fs::read_file(path);
    if (!bytes) {
      fail(fmt::format("read {}: {}", path.string(), bytes.error()));
      continue;
    }
    auto fm = front_matter_value(*bytes);
    if (!fm) {
      fail(fm.error());
      continue;
    }
    json::Value* todos = fm->find("todos");
    if (!todos || !todos->is_array()) continue;
    auto& list = todos->as_array();
    const std::size_t before = list.size();
    // An item goes only when it is a mapping with status "trash" and a trashed_at that parses to a
    // time before the cutoff. One with a missing or unreadable stamp is kept, as its age is
    // unknown, and one exactly at the cutoff stays too.
    std::erase_if(list, [&](const json::Value& e) {
      if (!e.is_object() || text_or_empty(e, "status") != "trash") return false;
      const json::Value* at = text_member(e, "trashed_at");
      if (!at) return false;
      auto when = parse_rfc3339(at->as_string());
      return when && *when < cutoff;
    });
    const std::size_t removed = before - list.size();
    // Files that lost no item are not rendered again, so a purge leaves their text as it is.
    if (removed == 0) continue;
    auto text = render_todos_file(*fm);
    if (!text) {
      fail(text.error());
      continue;
    }
    if (auto w = storage::meetings::atomic_write(path, *text); !w) {
      fail(fmt::format("atomic_write {}: {}", path.string(), w.error()));
      continue;
    }
    // Added after the write has succeeded, so items of a file that could not be saved are not
    // counted.
    purged += removed;
  }
  logging::info(kTodoCommandsTarget, "purge_old_trash: complete", {{"days", days}, {"purged", purged}});
  return purged;
}

}  // namespace commands::todos
