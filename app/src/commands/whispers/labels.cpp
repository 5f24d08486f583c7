/*
 * Keeps whisper labels in two places: a page per label, whose file name is the label id, and the
 * label lists inside the notes' own metadata. Pages pass through parse_label_index and
 * render_label_index, notes through the whisper store, and nothing is cached here, so each command
 * works from the disk. Creation writes the page before tagging notes; deletion removes the page
 * before sweeping them. Backfill and preview share haystack_of and note_matches, so both judge a
 * note by the same rule. Whisper counts are computed from the notes and are not stored on a page.
 */
#include "commands/whispers/labels.h"
#include "commands/books/cluster_index.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "storage/meetings.h"
#include "storage/whispers.h"
#include "text/text.h"
#include "yaml/node.h"
#include "yaml/quote.h"
#include "yaml/scalar.h"

namespace commands::labels {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kLabelsTarget = "quorvane::commands::labels";
constexpr std::size_t kSampleSize = 5;
constexpr std::size_t kPreviewChars = 120;


// Yields the text only of a scalar that the core schema reads as a string. A missing key, a list
// or an unquoted number such as `name: 12` all give an empty string, so callers can't tell these
// cases apart.
std::string text_value(const yaml::Document& doc, const yaml::Node& map, std::string_view key) {
  const yaml::Node* n = doc.get(map, key);
  if (!n || n->kind != yaml::NodeKind::Scalar || yaml::resolve(*n, yaml::Schema::Core).type != yaml::Scalar::Type::String)
    return {};
  return n->value;
}

// A label id from outside names a page only as one plain file-name component.
bool names_page(std::string_view id) { return fs::check_component(id).has_value(); }

// The error_code overload turns a failed lookup into false instead of an exception.
bool is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

using text::first_chars;

// Lower-cases both parts but leaves the keywords alone, so note_matches needs keywords that are
// already lower-case. The spaces between transcript and to-dos keep a keyword from matching across
// two joined texts.
std::string haystack_of(const storage::whispers::WhisperMeta& meta) {
  std::string todos;
  for (std::size_t i = 0; i < meta.todos.size(); ++i) todos += (i ? " " : "") + meta.todos[i];
  return text::to_lower(meta.transcript.value_or("")) + " " + text::to_lower(todos);
}

bool has_label(const storage::whispers::WhisperMeta& meta, std::string_view id) {
  return std::find(meta.labels.begin(), meta.labels.end(), id) != meta.labels.end();
}

std::expected<void, std::string> atomic_write(const fsys::path& path, std::string_view bytes) {
  if (auto w = storage::meetings::atomic_write(path, bytes); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

// Reads the whole note store for one count, so it suits single-label replies; list_labels_impl
// counts its labels in one pass instead. Call it after any note writes, or the count will miss
// them.
LabelSummary summary_of(const LabelIndexRecord& r) {
  return LabelSummary{r.id, r.name, r.color, r.prompt, count_whispers_per_label({r.id})[r.id]};
}

// The note whose folder name is the whisper id, with its folder.
std::expected<fsys::path, std::string> find_whisper(std::string_view whisper_id) {
  // The id is compared with listed folder names and never joined to a path, so an id like "../x"
  // simply finds nothing.
  for (const fsys::path& dir : storage::whispers::list_whisper_dirs())
    if (dir.filename().string() == whisper_id) return dir;
  return std::unexpected(fmt::format("whisper not found: {}", whisper_id));
}

}  // namespace

fsys::path label_index_dir() {
  fsys::path base;
  // A bare "meetings" or an empty value has no parent and falls through to the home folder, while
  // "/data/lib/meetings" gives "/data/lib".
  if (const char* root = std::getenv("QUORVANE_MEETING_ROOT"); root && fsys::path(root).has_parent_path()) {
    base = fsys::path(root).parent_path();
  } else {
    const fsys::path home = storage::meetings::home_dir();
    // With no home folder known, the index is placed relative to the working directory.
    base = (home.empty() ? fsys::path(".") : home) / "Quorvane";
  }
  return base / "index" / "labels";
}

// Does not check the id. One holding ".." or starting with "/" would leave the index folder, so an
// id from outside must pass names_page before the path is used on disk.
fsys::path label_index_path(std::string_view id) { return label_index_dir() / (std::string(id) + ".md"); }

// Names with the same slug share an id: "Follow-up!" and "follow up" both become "lbl_follow_up",
// which create_label_impl treats as the same label.
std::string label_id_for(std::string_view name) {
  const std::string slug = text::underscore_slug(name);
  return "lbl_" + (slug.empty() ? std::string("label") : slug);
}

// Collects the lines between the first two "---" markers and loads only those as YAML. Text before
// the first marker is ignored, and the loop stops at the second, so free-form notes below it can
// hold anything, even broken YAML. Missing text fields come back empty; only a wrong or missing
// kind is an error.
std::expected<LabelIndexRecord, std::string> parse_label_index(const fsys::path& path) {
  auto bytes = fs::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("open {}: {}", path.string(), bytes.error()));
  std::string_view text = *bytes;
  std::string yaml_text;
  bool open = false, closed = false;
  for (std::size_t start = 0; start < text.size() && !closed;) {
    const std::size_t lf = text.find('\n', start);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Trimming lets a marker carry surrounding blanks. The first one sets open, the next sets
    // closed as well, which ends the loop.
    if (text::trim(line) == "---") {
      if (open) closed = true;
      open = true;
    } else if (open) {
      yaml_text.append(line).push_back('\n');
    }
    // On a last line without a newline, end is the text size, so start passes it and the loop
    // ends.
    start = end + 1;
  }
  if (!closed) return std::unexpected(fmt::format("{}: unclosed frontmatter", path.string()));
  auto doc = yaml::Document::load(yaml_text);
  if (!doc) return std::unexpected(fmt::format("{}: yaml: {}", path.string(), doc.error().text()));
  const yaml::Node* root = doc->root();
  if (!root || root->kind != yaml::NodeKind::Mapping) return std::unexpected(std::string("not a mapping"));
  if (const std::string kind = text_value(*doc, *root, "kind"); kind != "label")
    return std::unexpected(fmt::format("{}: kind is {}, expected 'label'", path.string(), text::quote_debug(kind)));
  return LabelIndexRecord{text_value(*doc, *root, "id"), text_value(*doc, *root, "name"), text_value(*doc, *root, "color"),
                          text_value(*doc, *root, "prompt")};
}

// Name, color and prompt are quoted because they are free text: a bare "#7B9DB8" would be read as
// a YAML comment, and a line break in a prompt is written as an escape, so it can't form a "---"
// line that closes the frontmatter early. The id is written bare.
std::string render_label_index(const LabelIndexRecord& r) {
  return fmt::format("---\nkind: label\nid: {}\nname: {}\ncolor: {}\nprompt: {}\n---\n# Optional notes (user-editable, free-form)\n",
                     r.id, yaml::double_quoted_dropping_cr(r.name), yaml::double_quoted_dropping_cr(r.color),
                     yaml::double_quoted_dropping_cr(r.prompt));
}

// Counts list entries, not notes: a note that lists a label twice adds two. Requested ids start at
// zero, so an unused label still has an entry, and labels that were not asked for are ignored.
// Notes whose metadata can't be read are skipped.
std::map<std::string, std::uint64_t> count_whispers_per_label(const std::vector<std::string>& ids) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& id : ids) counts[id] = 0;
  // Avoids reading the whole store when there is nothing to count.
  if (ids.empty()) return counts;
  for (const fsys::path& dir : storage::whispers::list_whisper_dirs()) {
    auto meta = storage::whispers::read_meta(dir);
    if (!meta) continue;
    for (const auto& l : meta->labels)
      if (auto it = counts.find(l); it != counts.end()) ++it->second;
  }
  return counts;
}

// Plain substring search, not whole words: "art" hits "party". An empty keyword would hit any
// note, so the list must not contain one.
bool note_matches(const std::vector<std::string>& keywords, std::string_view haystack) {
  for (const std::string& k : keywords) {
    if (haystack.find(k) != std::string_view::npos) return true;
    // "meetings" also tries "meeting", but "bus" does not try "bu", because a stem under three
    // characters would match too much.
    if (k.ends_with('s')) {
      const std::string_view stem = std::string_view(k).substr(0, k.size() - 1);
      std::size_t chars = 0;
      // Counts characters and not bytes by skipping UTF-8 continuation bytes, so an accented
      // letter counts once.
      for (unsigned char c : stem) chars += (c & 0xC0) != 0x80;
      if (chars >= 3 && haystack.find(stem) != std::string_view::npos) return true;
    }
  }
  return false;
}

std::vector<LabelSummary> list_labels_impl() {
  const fsys::path dir = label_index_dir();
  std::error_code ec;
  if (!fsys::is_directory(dir, ec)) {
    // A folder that doesn't exist yet just means no labels, so it isn't logged; other errors are.
    if (ec && ec != std::errc::no_such_file_or_directory)
      logging::error(kLabelsTarget, "list_labels: index folder unreadable — replying an empty list", {{"dir", dir.string()}, {"error", ec.message()}});
    return {};
  }
  std::vector<fsys::path> pages;
  fsys::directory_iterator it(dir, ec), end;
  // A failed increment ends the loop through ec, and the pages gathered so far are still used.
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") pages.push_back(it->path());
  if (ec)
    logging::error(kLabelsTarget, "list_labels: index folder unreadable — replying what was listed", {{"dir", dir.string()}, {"error", ec.message()}});
  // Directory order is unspecified; sorting by path gives the reply a repeatable order.
  std::sort(pages.begin(), pages.end());
  std::vector<LabelIndexRecord> records;
  // Pages that fail to parse are left out without failing the list.
  for (const auto& p : pages)
    if (auto r = parse_label_index(p)) records.push_back(std::move(*r));
  std::vector<std::string> ids;
  for (const auto& r : records) ids.push_back(r.id);
  // One pass over the notes serves all the labels together.
  auto counts = count_whispers_per_label(ids);
  std::vector<LabelSummary> out;
  for (const auto& r : records) out.push_back(LabelSummary{r.id, r.name, r.color, r.prompt, counts[r.id]});
  return out;
}

std::expected<LabelSummary, std::string> create_label_impl(std::string name, std::string prompt, std::string color,
                                                           bool apply_to_all) {
  name = text::trim(name);
  if (name.empty()) return std::unexpected(std::string("label name must not be empty"));
  if (color.empty()) color = kDefaultColor;
  const std::string id = label_id_for(name);
  const fsys::path path = label_index_path(id);
  // Creating an existing label returns what is stored and ignores the new prompt, color and
  // apply_to_all. A page that doesn't parse does not count as existing and is written anew.
  if (is_file(path))
    if (auto existing = parse_label_index(path)) return summary_of(*existing);
  const fsys::path dir = label_index_dir();
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create label index dir {}: {}", dir.string(), ec.message()));
  const LabelIndexRecord record{id, name, color, prompt};
  // Written before any note is tagged, so a failure here leaves no note pointing to a label
  // without a page.
  if (auto w = atomic_write(path, render_label_index(record)); !w) return std::unexpected(w.error());
  logging::info(kLabelsTarget, "create_label: wrote index file", {{"label_id", id}});

  std::uint64_t backfilled = 0;
  if (apply_to_all && !prompt.empty()) {
    const auto keywords = text::prompt_keywords(prompt);
    if (!keywords.empty()) {
      for (const fsys::path& note : storage::whispers::list_whisper_dirs()) {
        auto meta = storage::whispers::read_meta(note);
        // The has_label test keeps a note from getting the same id twice.
        if (!meta || has_label(*meta, id) || !note_matches(keywords, haystack_of(*meta))) continue;
        meta->labels.push_back(id);
        if (auto w = storage::whispers::write_meta(note, *meta); w) {
          ++backfilled;
        } else {
          // A note that can't be written is logged and passed over; the label itself is already
          // created, so the call still succeeds.
          logging::warn(kLabelsTarget, "backfill_label: write failed",
                        {{"label_id", id}, {"whisper_id", note.filename().string()}, {"error", w.error()}});
        }
      }
    }
  }
  logging::info(kLabelsTarget, "create_label: complete", {{"label_id", id}, {"backfilled", backfilled}});
  return summary_of(record);
}

// Changes only the displayed name. The id and file name stay, so notes need no edit: "lbl_a"
// renamed to "Alpha" is still "lbl_a", and creating "A" again would find it.
std::expected<LabelSummary, std::string> rename_label(std::string label_id, std::string name) {
  if (text::trim(label_id).empty()) return std::unexpected(std::string("label_id must not be empty"));
  name = text::trim(name);
  if (name.empty()) return std::unexpected(std::string("label name must not be empty"));
  const fsys::path path = label_index_path(label_id);
  // names_page comes first, so an id that isn't a plain file name is never looked up on disk.
  if (!names_page(label_id) || !is_file(path)) return std::unexpected(fmt::format("label not found: {}", label_id));
  auto record = parse_label_index(path);
  if (!record) return std::unexpected(record.error());
  // Otherwise the rewrite and the count would be for the id inside the page, not the one the
  // caller named.
  if (record->id != label_id) return std::unexpected(std::string("label identity does not match its index path"));
  record->name = name;
  if (auto w = atomic_write(path, render_label_index(*record)); !w) return std::unexpected(w.error());
  LabelSummary s = summary_of(*record);
  logging::info(kLabelsTarget, "rename_label: done", {{"label_id", label_id}});
  return s;
}

// An empty prompt is accepted. Notes are not matched again, so existing tags stay as they are.
std::expected<void, std::string> update_label_prompt(std::string label_id, std::string prompt) {
  if (text::trim(label_id).empty()) return std::unexpected(std::string("label_id must not be empty"));
  const fsys::path path = label_index_path(label_id);
  if (!names_page(label_id) || !is_file(path)) return std::unexpected(fmt::format("label not found: {}", label_id));
  auto record = parse_label_index(path);
  if (!record) return std::unexpected(record.error());
  record->prompt = std::move(prompt);
  if (auto w = atomic_write(path, render_label_index(*record)); !w) return std::unexpected(w.error());
  logging::info(kLabelsTarget, "update_label_prompt: done", {{"label_id", label_id}});
  return {};
}

std::expected<void, std::string> delete_label_impl(std::string label_id) {
  if (text::trim(label_id).empty()) return std::unexpected(std::string("label_id must not be empty"));
  // An id that can't name a page skips the removal but still goes on to the notes, which lets a
  // stray label be cleaned out of them.
  if (names_page(label_id)) {
    const fsys::path path = label_index_path(label_id);
    if (is_file(path)) {
      std::error_code ec;
      fsys::remove(path, ec);
      if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
      logging::info(kLabelsTarget, "delete_label: removed index file", {{"label_id", label_id}});
    }
  }
  std::vector<std::string> failures;
  // One failed note doesn't stop the sweep. The failures are reported together at the end, and
  // since a missing page is no error, calling again retries the notes that still carry the label.
  for (const fsys::path& note : storage::whispers::list_whisper_dirs()) {
    auto meta = storage::whispers::read_meta(note);
    if (!meta || !has_label(*meta, label_id)) continue;
    // Removes duplicates of the id as well.
    std::erase(meta->labels, label_id);
    if (auto w = storage::whispers::write_meta(note, *meta); !w) {
      logging::warn(kLabelsTarget, "delete_label: meta update failed",
                    {{"label_id", label_id}, {"whisper_id", note.filename().string()}, {"error", w.error()}});
      failures.push_back(w.error());
    }
  }
  if (!failures.empty())
    return std::unexpected(fmt::format("delete_label: {} whisper meta update(s) failed; first: {}", failures.size(), failures.front()));
  logging::info(kLabelsTarget, "delete_label: complete", {{"label_id", label_id}});
  return {};
}

namespace {

// Shared by assign and unassign; the callers check the ids beforehand.
std::expected<void, std::string> edit_note_labels(const std::string& whisper_id, const std::string& label_id, bool attach) {
  auto dir = find_whisper(whisper_id);
  if (!dir) return std::unexpected(dir.error());
  auto meta = storage::whispers::read_meta(*dir);
  if (!meta) return std::unexpected(fmt::format("read meta for {}: {}", whisper_id, meta.error()));
  // Already in the wanted state: succeed without rewriting the note.
  if (has_label(*meta, label_id) == attach) return {};
  if (attach)
    meta->labels.push_back(label_id);
  else
    std::erase(meta->labels, label_id);
  if (auto w = storage::whispers::write_meta(*dir, *meta); !w)
    return std::unexpected(fmt::format("write meta for {}: {}", whisper_id, w.error()));
  return {};
}

}  // namespace

std::expected<void, std::string> assign_whisper_label(std::string whisper_id, std::string label_id) {
  if (text::trim(whisper_id).empty()) return std::unexpected(std::string("whisper_id must not be empty"));
  if (text::trim(label_id).empty()) return std::unexpected(std::string("label_id must not be empty"));
  // Attaching needs an existing page. Detaching has no such check, so a label whose page is gone
  // can still be taken off a note.
  if (!names_page(label_id) || !is_file(label_index_path(label_id)))
    return std::unexpected(fmt::format("label not found: {}", label_id));
  return edit_note_labels(whisper_id, label_id, true);
}

std::expected<void, std::string> unassign_whisper_label(std::string whisper_id, std::string label_id) {
  if (text::trim(whisper_id).empty()) return std::unexpected(std::string("whisper_id must not be empty"));
  if (text::trim(label_id).empty()) return std::unexpected(std::string("label_id must not be empty"));
  return edit_note_labels(whisper_id, label_id, false);
}

LabelMatchPreview preview_label_matches_impl(std::string prompt) {
  LabelMatchPreview out;
  const auto notes = storage::whispers::list_whisper_dirs();
  // Counts all note folders, including those whose metadata later fails to read, and is set before
  // the early return, so a prompt without keywords still reports the total.
  out.total = notes.size();
  const auto keywords = text::prompt_keywords(prompt);
  if (keywords.empty()) return out;
  for (const fsys::path& note : notes) {
    auto meta = storage::whispers::read_meta(note);
    if (!meta || !note_matches(keywords, haystack_of(*meta))) continue;
    ++out.count;
    // The count goes on past the sample limit: twelve matches give count 12 and five samples. A
    // preview is the start of the transcript, which need not contain the match.
    if (out.sample.size() < kSampleSize)
      out.sample.push_back({meta->whisper_id, first_chars(meta->transcript.value_or(""), kPreviewChars)});
  }
  return out;
}

}  // namespace commands::labels
