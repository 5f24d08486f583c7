/*
 * Keeps one Markdown file per person whose front matter sums up the meetings that person speaks
 * in: first and last date and a count. The meetings are the source, and `scan` works the figures
 * out again from them. get_person_index serves a stored book, correcting its count, or creates it
 * on first request; list_people only reads what is stored. cleanup_orphaned_person_book deletes a
 * book no meeting supports any more, and sweep_orphaned_person_books runs that over the whole
 * directory. Stored books are matched to speakers by display name, while new ones are found by
 * slug.
 */
#include "commands/books/people_index.h"

#include <fmt/format.h>

#include <algorithm>

#include "commands/books/cluster_index.h"
#include "fs/fs.h"
#include "log/log.h"
#include "memory/consolidation.h"
#include "memory/storage.h"
#include "storage/meetings.h"
#include "text/person_slug.h"
#include "text/text.h"
#include "yaml/node.h"
#include "yaml/quote.h"
#include "yaml/scalar.h"

namespace commands::people_index {
namespace {

constexpr std::string_view kPeopleIndexTarget = "quorvane::commands::people_index";
namespace fsys = std::filesystem;

// Text comparison, which orders year-month-day dates correctly. An empty date is never later than
// another.
bool later(const std::string& date, const std::string& than) { return date > than; }

// Earliest and latest date, and the count, over meetings accepted by `matches`.
template <class Match>
std::optional<PersonEvidence> scan(Match matches, std::string_view warn) {
  PersonEvidence ev;
  // Needed because no date sorts before an empty `created`, so the first one has to be taken
  // without comparing.
  bool have_first = false;
  for (const auto& dir : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(dir.path);
    if (!meta) {
      logging::warn(kPeopleIndexTarget, warn, {{"dir", dir.path.string()}, {"error", meta.error()}});
      // An unreadable meeting is logged and adds nothing to the count or the dates.
      continue;
    }
    if (!matches(*meta)) continue;
    const std::string& d = meta->date;
    if (later(d, ev.last_seen)) ev.last_seen = d;
    if (!d.empty() && (!have_first || d < ev.created)) {
      ev.created = d;
      have_first = true;
    }
    // A meeting without a date still counts. Dates 2024-03-01, none and 2024-01-01 give `created`
    // 2024-01-01, `last_seen` 2024-03-01 and a count of 3.
    ++ev.meeting_count;
  }
  // No match is reported as no value, so callers can test for evidence without looking at the
  // count.
  if (ev.meeting_count == 0) return std::nullopt;
  return ev;
}

std::string plain_or_quoted(std::string_view key, const std::string& value) {
  // A value that would not read back as the same text when written plain (a colon and blank, a
  // comment mark, a quote, a number, ...) is written escaped instead.
  const std::string plain = fmt::format("{}: {}\n", key, value);
  // Empty values and those with line breaks cannot stand plain on one line, so they go straight to
  // the escaped form.
  if (!value.empty() && value.find_first_of("\r\n") == std::string::npos) {
    auto doc = yaml::Document::load(plain);
    if (doc && doc->root() != nullptr) {
      const yaml::Node* v = doc->get(*doc->root(), key);
      // The line is really parsed and the value compared, instead of listing special characters.
      // Both schemas must see a string: "yes" is text under the core schema but a boolean under
      // YAML 1.1, so it gets quoted.
      if (v != nullptr && v->kind == yaml::NodeKind::Scalar && v->style == yaml::ScalarStyle::Plain && v->value == value &&
          yaml::resolve_plain(value, yaml::Schema::Core).type == yaml::Scalar::Type::String &&
          yaml::resolve_plain(value, yaml::Schema::Yaml11).type == yaml::Scalar::Type::String)
        return plain;
    }
  }
  return fmt::format("{}: {}\n", key, yaml::double_quoted_dropping_cr(value));
}

std::expected<void, std::string> write_person_book(const PersonBook& book) {
  const fsys::path dir = people_index_dir();
  std::error_code ec;
  // An existing directory is not an error here, so this can run before every write.
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create_dir_all {}: {}", dir.string(), ec.message()));
  const fsys::path path = person_book_path(book.slug);
  if (auto w = storage::meetings::atomic_write(path, render_person_frontmatter(book)); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

// The id becomes a file name, so it has to be a single path component: empty, ".", ".." or
// anything with a "/" is refused.
std::expected<void, std::string> check_person_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos || !fs::check_component(id))
    return std::unexpected(fmt::format("people_index: invalid person id {}", text::quote_debug(id)));
  return {};
}

}  // namespace

std::string person_slug(std::string_view name) { return text::person_slug(name); }

// The index lies beside the meetings root, not inside it: a root of /data/meetings gives
// /data/index/people. A root without a parent holds the index itself.
fsys::path people_index_dir() {
  const fsys::path root = storage::meetings::meeting_root();
  return (root.has_parent_path() ? root.parent_path() : root) / "index" / "people";
}

fsys::path person_book_path(std::string_view slug) { return people_index_dir() / (std::string(slug) + ".md"); }

std::expected<PersonBook, std::string> read_person_frontmatter(const fsys::path& path) {
  auto yaml = cluster_index::book_front_matter(path);
  if (!yaml) return std::unexpected(yaml.error());
  auto book = types::read_person_index_frontmatter(*yaml);
  if (!book) return std::unexpected(fmt::format("{}: yaml parse error: {}", path.string(), book.error().text()));
  // The colour is not written by render_person_frontmatter, so it is filled in with the fixed
  // value on each read.
  book->color = std::string(kPersonColor);
  return std::move(*book);
}

// `id` and `name` can hold free text and go through plain_or_quoted. The dates are always quoted,
// because YAML 1.1 readers may turn a bare 2024-01-01 into a date value.
std::string render_person_frontmatter(const PersonBook& b) {
  return "---\n" + fmt::format("kind: {}\n", b.kind) + plain_or_quoted("id", b.id) + fmt::format("slug: {}\n", b.slug) +
         plain_or_quoted("name", b.name) +
         fmt::format("created: \"{}\"\nlast_seen: \"{}\"\nmember_count: {}\n---\n# Optional notes (user-editable, free-form)\n",
                     b.created, b.last_seen, b.member_count);
}

// `name` must already be trimmed and lower-cased; only the speakers' names are normalised here, so
// a raw "Ana" would match nobody. A meeting counts once even if two of its speakers match.
std::optional<PersonEvidence> scan_person_by_name(std::string_view name) {
  return scan(
      [&](const types::MeetingMeta& m) {
        return std::any_of(m.speakers.begin(), m.speakers.end(),
                           [&](const auto& s) { return text::to_lower(text::trim(s.display_name)) == name; });
      },
      "people_index: skipping bad meta");
}

std::expected<PersonBook, std::string> get_person_index(const std::string& person_id) {
  // Comes before the file lookup, so a generic label is refused even when a book for it is already
  // on disk.
  if (::memory::consolidation::is_denied_slug_consolidation(person_id))
    return std::unexpected(fmt::format(
        "people_index: '{}' is a generic speaker label — refusing to create or serve a person book", person_id));
  if (auto ok = check_person_id(person_id); !ok) return std::unexpected(ok.error());
  const fsys::path path = person_book_path(person_id);
  std::error_code ec;
  if (fsys::is_regular_file(path, ec)) {
    auto book = read_person_frontmatter(path);
    if (!book) return book;
    // A differing count triggers the rewrite, and the dates are updated along with it. When no
    // meeting matches, the book is returned as stored; removing it is left to
    // cleanup_orphaned_person_book.
    if (auto ev = scan_person_by_name(text::to_lower(text::trim(book->name))); ev && ev->meeting_count != book->member_count) {
      book->member_count = ev->meeting_count;
      book->created = ev->created;
      book->last_seen = ev->last_seen;
      if (auto w = write_person_book(*book); !w) return std::unexpected(w.error());
      logging::info(kPeopleIndexTarget, "people_index: corrected drifted member_count", {{"slug", person_id}});
    }
    return book;
  }
  // Filled by the callback below while `scan` gathers the dates, so one pass over the meetings
  // yields both the identity and the figures.
  std::optional<PersonBook> made;
  auto ev = scan(
      [&](const types::MeetingMeta& m) {
        bool hit = false;
        for (const auto& s : m.speakers) {
          // With no file there is no stored name to go by, so speakers are compared by the slug of
          // their name. Spellings that share a slug count as one person.
          if (person_slug(s.display_name) != person_id) continue;
          hit = true;
          // The first matching speaker in listing order supplies the id and name; later matches
          // only add to the count.
          if (!made) {
            made.emplace();
            made->id = s.id;
            made->name = s.display_name;
          }
        }
        return hit;
      },
      "people_index: skipping bad meta in synthesis");
  if (!made || !ev) return std::unexpected(fmt::format("people_index: slug '{}' not found in any meeting", person_id));
  made->kind = "person";
  // The file path is built from the slug, so storing the requested id here lets the next call find
  // this book.
  made->slug = person_id;
  made->created = ev->created;
  made->last_seen = ev->last_seen;
  made->member_count = ev->meeting_count;
  made->color = std::string(kPersonColor);
  if (auto w = write_person_book(*made); !w) return std::unexpected(w.error());
  logging::info(kPeopleIndexTarget, "people_index: lazily created index file", {{"slug", person_id}});
  return std::move(*made);
}

std::expected<std::vector<PersonBook>, std::string> list_people() {
  const fsys::path dir = people_index_dir();
  std::error_code ec;
  // Before the first book is written there is no directory, which is an empty list and not an
  // error.
  if (!fsys::is_directory(dir, ec)) return std::vector<PersonBook>{};
  fsys::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(fmt::format("read_dir {}: {}", dir.string(), ec.message()));
  std::vector<PersonBook> books;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    // If reading the directory fails part way, the books gathered so far are still returned.
    if (ec) break;
    const fsys::path p = it->path();
    if (p.extension() != ".md") continue;
    const std::string stem = p.stem().string();
    // Hides books of generic labels, in line with get_person_index refusing them. The lookup is
    // made only for a valid UTF-8 stem.
    if (text::valid_utf8(stem) && ::memory::consolidation::is_denied_slug_consolidation(stem)) continue;
    auto book = read_person_frontmatter(p);
    if (!book) {
      logging::warn(kPeopleIndexTarget, "people_index: skipping unparseable file", {{"path", p.string()}, {"error", book.error()}});
      continue;
    }
    books.push_back(std::move(*book));
  }
  // Most recently seen first; equal dates keep the order in which the directory was read.
  std::stable_sort(books.begin(), books.end(), [](const auto& a, const auto& b) { return a.last_seen > b.last_seen; });
  return books;
}

// Decides whether a person's memory file may be deleted with the book. Any text in the body keeps
// it, and so does a `source_meetings` list with at least one entry.
bool is_empty_person_scaffold(std::string_view front_matter, std::string_view body) {
  if (!text::trim(body).empty()) return false;
  auto doc = yaml::Document::load(front_matter);
  // Without a mapping there can be no `source_meetings`, so the blank body alone decides.
  if (!doc || doc->root() == nullptr || doc->root()->kind != yaml::NodeKind::Mapping) return true;
  const yaml::Node* v = doc->get(*doc->root(), "source_meetings");
  return !(v != nullptr && v->kind == yaml::NodeKind::Sequence && v->count > 0);
}

// Returns true when the index file was removed, false when there was nothing to do or no proof
// that the book is orphaned, and an error only when the removal itself fails.
std::expected<bool, std::string> cleanup_orphaned_person_book(std::string_view slug) {
  if (!check_person_id(slug)) return false;
  const fsys::path path = person_book_path(slug);
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return false;
  auto book = read_person_frontmatter(path);
  // Without a readable name the meetings cannot be searched, so such a book is kept.
  if (!book) return false;
  // Only a meetings root that lists at least one meeting can prove the person has none left.
  if (storage::meetings::list_meeting_dirs().empty()) return false;
  if (scan_person_by_name(text::to_lower(text::trim(book->name)))) return false;
  // remove() returns false without an error code when the file is already gone, hence the separate
  // "not removed" text.
  if (!fsys::remove(path, ec) || ec)
    return std::unexpected(fmt::format("cleanup_orphaned_person_book: remove {}: {}", path.string(),
                                       ec ? ec.message() : std::string("not removed")));
  logging::info(kPeopleIndexTarget, "people_index: removed orphaned legacy index entry (zero live meeting evidence)",
                {{"slug", std::string(slug)}, {"name", book->name}});
  const fsys::path scaffold = ::memory::storage::memory_root() / "person" / (std::string(slug) + ".md");
  // From here on the book is gone and the answer is true whatever happens; the memory file is an
  // extra that may be absent, unreadable or worth keeping.
  if (!fsys::is_regular_file(scaffold, ec)) return true;
  auto bytes = fs::read_file(scaffold);
  if (!bytes) return true;
  auto parts = ::memory::storage::parse_frontmatter_and_body(*bytes);
  if (!parts || !is_empty_person_scaffold(parts->first, parts->second)) return true;
  if (fsys::remove(scaffold, ec); ec)
    logging::warn(kPeopleIndexTarget, "people_index: cascade remove of empty memory/person/ scaffold failed (non-fatal)",
                  {{"slug", std::string(slug)}, {"error", ec.message()}});
  else
    logging::info(kPeopleIndexTarget, "people_index: cascaded — removed empty memory/person/ scaffold for orphaned identity",
                  {{"slug", std::string(slug)}});
  return true;
}

std::uint64_t sweep_orphaned_person_books() {
  const fsys::path dir = people_index_dir();
  std::error_code ec;
  fsys::directory_iterator it(dir, ec);
  // A missing index directory ends up here as well and simply means nothing to sweep.
  if (ec) return 0;
  // The same guard cleanup_orphaned_person_book applies; testing it first avoids reading every
  // book for nothing.
  if (storage::meetings::list_meeting_dirs().empty()) return 0;
  std::uint64_t removed = 0;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // A copy, since the file behind this entry may be deleted before the loop moves on.
    const fsys::path p = it->path();
    if (p.extension() != ".md") continue;
    const std::string stem = p.stem().string();
    if (!text::valid_utf8(stem)) continue;
    auto r = cleanup_orphaned_person_book(stem);
    if (!r) {
      logging::warn(kPeopleIndexTarget, "sweep_orphaned_person_books: cleanup failed for one entry (continuing)",
                    {{"slug", stem}, {"error", r.error()}});
      continue;
    }
    // Only real removals count; books that were kept return false.
    if (*r) ++removed;
  }
  if (removed > 0)
    logging::info(kPeopleIndexTarget, "sweep_orphaned_person_books: startup sweep complete", {{"removed", std::to_string(removed)}});
  return removed;
}

}  // namespace commands::people_index
