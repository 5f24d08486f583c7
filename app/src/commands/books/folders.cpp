/*
 * Keeps folders as two kinds of record: one page per folder in the index folder, and an entry in
 * the front matter of each meeting filed there. Counts and latest dates are not stored but worked
 * out from the meetings whenever a summary is built. Creating a folder writes its page and, if
 * asked, starts a detached thread that marks the page as filing, lets an external program assign
 * the meetings, stores the outcome and emits an event. Adding and removing entries edits meta.md
 * line by line, so that the rest of the text is carried over.
 */
#include "commands/books/folders.h"

#include <algorithm>
#include <map>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "commands/books/cluster_index.h"
#include "commands/base/error_sanitize.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "runtime/thread_set.h"
#include "memory/hippocampus.h"
#include "memory/storage.h"
#include "pipeline/pipeline_queue.h"
#include "proc/proc.h"
#include "pipeline/sidecars.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/civil_time.h"
#include "text/text.h"
#include "text/lines.h"
#include "tvrn_llm/tvrn_llm.h"
#include "yaml/quote.h"

namespace commands::folders {

namespace fsys = std::filesystem;
using cluster_index::cluster_index_path;

namespace {

constexpr std::string_view kFoldersTarget = "quorvane::commands::folders";
constexpr std::string_view kDefaultColor = "#7B9DB8";
// Highest number tried when the ids made from a name are already taken.
constexpr int kIdCandidates = 1000;
constexpr std::size_t kFolderSampleSize = 5;
// The sidecar files at most a few hundred meetings; a run past this is killed with its group.
constexpr std::chrono::minutes kFilingRunLimit{30};

// True when the id is acceptable as a single path component. Ids passed in by callers go through
// this before they are turned into a page path.
bool folders_names_page(std::string_view id) { return fs::check_component(id).has_value(); }

// Memory hits at or above these scores make a meeting a filing candidate or a preview match.
constexpr float kCandidateScore = 0.35f;
// Stricter than the filing score: a hit of 0.5 makes a meeting a candidate for filing but doesn't
// count in the preview.
constexpr float kPreviewScore = 0.65f;

// The meetings the memory query finds for the prompt with a score of at least `min_score`, each
// once with its best score, best first (ties by id). Empty without brain.db or when the query
// fails (logged): the callers then fall back to the keywords.
std::vector<std::string> memory_ranked_meetings(const std::string& prompt, float min_score) {
  // The error_code overload doesn't throw; a path that can't be examined counts as no database.
  std::error_code ec;
  if (!fsys::exists(::memory::storage::brain_db_path(), ec)) return {};
  auto hits = ::memory::hippocampus::HippocampusFs{}.query_impl(prompt, ::memory::types::QueryScope{});
  if (!hits) {
    logging::warn(kFoldersTarget, "folder match: brain.db query failed", {{"error", hits.error().message}});
    return {};
  }
  // Several hits can belong to one meeting. Scores of 0.4 and 0.7 for the same id leave one entry
  // with 0.7.
  std::map<std::string, float> best;
  for (const auto& hit : *hits) {
    if (!hit.meeting_id || hit.score < min_score) continue;
    auto [it, fresh] = best.emplace(*hit.meeting_id, hit.score);
    if (!fresh) it->second = std::max(it->second, hit.score);
  }
  std::vector<std::pair<std::string, float>> ranked(best.begin(), best.end());
  // The map hands over its entries in id order, and the stable sort keeps that order among equal
  // scores.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> ids;
  for (auto& [id, score] : ranked) ids.push_back(std::move(id));
  return ids;
}

// A path that can't be examined counts as not a file, without an exception.
bool folders_is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

using text::lines_of;

std::string ltrim(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return std::string(s.substr(i));
}

// An empty line gives false, so the callers test for empty lines separately.
bool starts_blank(std::string_view s) { return !s.empty() && (s[0] == ' ' || s[0] == '\t'); }

// Loads a page and insists that its kind is "folder", so that pages of other kinds are not edited
// as folders. with_kind only decides whether the error text names the kind found. The id must have
// been checked before, as it goes straight into a path.
std::expected<types::ClusterIndexFrontmatter, std::string> read_folder(const std::string& id, bool with_kind) {
  auto page = cluster_index::read_cluster_frontmatter(cluster_index_path(id));
  if (!page) return std::unexpected(page.error());
  if (page->kind != "folder") {
    if (with_kind) return std::unexpected(fmt::format("{} is not a folder (kind: {})", id, page->kind));
    return std::unexpected(fmt::format("{} is not a folder", id));
  }
  return page;
}

// The target path comes from page.id and not from where the page was read, so callers leave the id
// alone when they change other fields.
std::expected<void, std::string> write_page(const types::ClusterIndexFrontmatter& page) {
  const fsys::path path = cluster_index_path(page.id);
  if (auto w = storage::meetings::atomic_write(path, cluster_index::render_cluster_frontmatter(page)); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

FolderSummary folder_summary_of(const types::ClusterIndexFrontmatter& p, const std::map<std::string, FolderStats>& stats,
                         const std::string& today) {
  // Count, date and staleness start as placeholders. A folder without meetings has no entry in
  // stats and keeps 0 and an empty date, which is_stale below treats as not stale.
  FolderSummary s{p.id, p.name, p.color, p.prompt, 0, {}, false, p.backfill_status, p.backfill_error};
  if (auto it = stats.find(p.id); it != stats.end()) {
    s.meeting_count = it->second.count;
    s.last_active_date = it->second.last_date;
  }
  s.is_stale = is_stale(s.last_active_date, today);
  return s;
}

// The meeting folder named exactly `id` among the listed ones.
std::optional<storage::meetings::MeetingDir> find_meeting(std::string_view id) {
  // The id is compared with listed folder names and never joined into a path, so an id holding
  // separators simply finds nothing.
  for (auto& d : storage::meetings::list_meeting_dirs())
    if (d.id == id) return d;
  return std::nullopt;
}

// True when one keyword occurs anywhere in the text, even inside a longer word. A keyword ending
// in "s" is also tried without it: "plans" finds "plan", while "gas" is not cut, because "ga" has
// fewer than three characters.
bool keyword_hits(const std::vector<std::string>& keywords, std::string_view hay) {
  for (const auto& k : keywords) {
    if (hay.find(k) != std::string_view::npos) return true;
    if (k.ends_with('s')) {
      const std::string_view stem = std::string_view(k).substr(0, k.size() - 1);
      std::size_t chars = 0;
      // Counts UTF-8 characters by skipping continuation bytes, so an accented letter of two bytes
      // counts once towards the minimum of three.
      for (unsigned char c : stem) chars += (c & 0xC0) != 0x80;
      if (chars >= 3 && hay.find(stem) != std::string_view::npos) return true;
    }
  }
  return false;
}

}  // namespace

std::string today_ymd() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The first ten characters of the ISO text are the year-month-day part, the form in which the
  // meeting dates are compared.
  return storage::meetings::iso8601_from_unix(secs).substr(0, 10);
}

// Parses three signed whole numbers separated by "-" and turns them into a day count. "2024-03-05"
// gives 2024, 3 and 5. Two pieces, an empty piece, a stray character or a month or day out of
// range give none.
std::optional<std::int64_t> days_from_ymd(std::string_view date) {
  std::int64_t parts[3];
  int n = 0;
  while (n < 3) {
    // The search skips a leading sign, so the minus of a negative year isn't taken for the
    // separator. The third piece takes all that is left, and a further dash in it then fails the
    // digit check.
    const std::size_t dash = n < 2 ? date.find('-', date.starts_with('-') || date.starts_with('+') ? 1 : 0) : std::string_view::npos;
    std::string_view piece = date.substr(0, dash);
    bool negative = false;
    if (!piece.empty() && (piece[0] == '+' || piece[0] == '-')) {
      negative = piece[0] == '-';
      piece.remove_prefix(1);
    }
    if (piece.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return std::nullopt;
      // Tested before the multiplication, because signed overflow is undefined behaviour.
      if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
      v = v * 10 + (c - '0');
    }
    parts[n++] = negative ? -v : v;
    if (dash == std::string_view::npos) {
      date = {};
      break;
    }
    date.remove_prefix(dash + 1);
  }
  if (n != 3 || !date.empty()) return std::nullopt;
  const std::int64_t m = parts[1], d = parts[2];
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  const std::int64_t y = parts[0];
  // Bounds the year before the calendar arithmetic, which multiplies it and could otherwise
  // overflow.
  if (y > 1'000'000'000 || y < -1'000'000'000) return std::nullopt;
  return civil::days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
}

// More than 90 days must lie between the dates: from 2024-01-01, 2024-03-31 is day 90 and not
// stale, 2024-04-01 is. An empty or unreadable date is never stale, so a folder without meetings
// isn't flagged.
bool is_stale(std::string_view last, std::string_view today) {
  if (last.empty()) return false;
  auto a = days_from_ymd(last), b = days_from_ymd(today);
  return a && b && *b - *a > 90;
}

// One pass over the meetings serves all requested ids. An id that no readable meeting names gets
// no entry, so callers must handle a missing key.
std::map<std::string, FolderStats> folder_stats(const std::set<std::string>& ids) {
  std::map<std::string, FolderStats> out;
  for (const auto& d : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(d.path);
    if (!meta) continue;
    for (const auto& c : meta->clusters) {
      if (!ids.contains(c.id)) continue;
      FolderStats& s = out[c.id];
      ++s.count;
      // Dates compare as text, which is right for zero-padded year-month-day; the empty starting
      // value is below every date.
      if (meta->date > s.last_date) s.last_date = meta->date;
    }
  }
  return out;
}

std::vector<std::string> keyword_match_meetings(std::string_view prompt) {
  const auto keywords = text::prompt_keywords(prompt);
  std::vector<std::string> out;
  // Without keywords nothing can match, so no meeting is opened.
  if (keywords.empty()) return out;
  for (const auto& d : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(d.path);
    if (!meta || !text::valid_utf8(d.id)) continue;
    auto summary = storage::meetings::read_text_file(d.path / "summary.md");
    // A missing or unreadable summary leaves just the title to search.
    const std::string hay = text::to_lower(meta->title) + " " + (summary ? *summary : std::string());
    if (keyword_hits(keywords, hay)) out.push_back(d.id);
  }
  // Ordered by id, not by relevance, so a caller that cuts the list keeps the lowest ids.
  std::sort(out.begin(), out.end());
  return out;
}

// None means that no listed meeting has this id. When the meeting exists but its meta can't be
// read, the id stands in for the title.
std::optional<FolderMeetingRef> meeting_ref_for_id(std::string_view meeting_id) {
  auto d = find_meeting(meeting_id);
  if (!d) return std::nullopt;
  auto meta = storage::meetings::read_meta(d->path);
  return FolderMeetingRef{std::string(meeting_id), meta ? meta->title : std::string(meeting_id)};
}

std::vector<FolderSummary> list_folders_impl() {
  const fsys::path dir = cluster_index::clusters_index_dir();
  std::error_code ec;
  if (!fsys::is_directory(dir, ec)) {
    // A folder that doesn't exist yet is the normal state before the first create and isn't
    // logged; other errors are.
    if (ec && ec != std::errc::no_such_file_or_directory)
      logging::error(kFoldersTarget, "list_folders: index folder unreadable — replying an empty list", {{"dir", dir.string()}, {"error", ec.message()}});
    return {};
  }
  const std::string today = today_ymd();
  std::vector<fsys::path> pages;
  fsys::directory_iterator it(dir, ec), end;
  // increment(ec) reports a failure through ec instead of throwing, which ends the loop and keeps
  // the pages found so far.
  for (; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".md") pages.push_back(it->path());
  if (ec)
    logging::error(kFoldersTarget, "list_folders: index folder unreadable — replying what was listed", {{"dir", dir.string()}, {"error", ec.message()}});
  // Directory order is unspecified. Sorting the paths gives folders with equal date and name a
  // repeatable order in the stable sort further down.
  std::sort(pages.begin(), pages.end());
  std::vector<types::ClusterIndexFrontmatter> folders;
  std::set<std::string> ids;
  for (const auto& p : pages)
    if (auto page = cluster_index::read_cluster_frontmatter(p); page && page->kind == "folder") {
      ids.insert(page->id);
      folders.push_back(std::move(*page));
    }
  // The ids are gathered first so that the meetings are read once for all folders and not once per
  // folder.
  const auto stats = folder_stats(ids);
  std::vector<FolderSummary> out;
  for (const auto& f : folders) out.push_back(folder_summary_of(f, stats, today));
  std::stable_sort(out.begin(), out.end(), [](const FolderSummary& a, const FolderSummary& b) {
    // Latest activity first. An empty date is the smallest text, so folders without meetings come
    // last.
    if (a.last_active_date != b.last_active_date) return a.last_active_date > b.last_active_date;
    return a.name < b.name;
  });
  return out;
}

// Writes the page of a new folder, or returns the existing one when a folder of the same name is
// met while looking for a free id. It only records that filing is wanted; create_folder starts the
// work.
std::expected<FolderSummary, std::string> create_folder_impl(std::string name, std::string prompt, std::string color,
                                                             bool apply_to_all) {
  name = text::trim(name);
  if (name.empty()) return std::unexpected(std::string("folder name must not be empty"));
  if (color.empty()) color = kDefaultColor;
  const std::string slug = text::underscore_slug(name);
  // A name that yields no slug still gets a usable base, "cl_folder".
  const std::string base = "cl_" + (slug.empty() ? std::string("folder") : slug);
  std::optional<std::string> id;
  for (int i = 1; i <= kIdCandidates && !id; ++i) {
    // For the base "cl_folder" the tries are "cl_folder", "cl_folder_2" and so on up to
    // "cl_folder_1000".
    const std::string candidate = i == 1 ? base : fmt::format("{}_{}", base, i);
    const fsys::path path = cluster_index_path(candidate);
    if (!folders_is_file(path)) {
      id = candidate;
      break;
    }
    // Creating the same folder twice returns the first one with its stored prompt and colour, and
    // the ones passed in are dropped. A taken page that is unreadable, of another kind or
    // differently named just moves the search on.
    if (auto page = cluster_index::read_cluster_frontmatter(path); page && page->kind == "folder" && text::trim(page->name) == name)
      return folder_summary_of(*page, folder_stats({page->id}), today_ymd());
  }
  if (!id)
    return std::unexpected(fmt::format(
        "create_folder: could not allocate an id for '{}' after {} attempts (too many colliding entries at slug '{}')", name,
        kIdCandidates, base));
  // The same condition decides in create_folder whether the thread starts, so the two must change
  // together; otherwise a page could stay "pending" with no work behind it.
  const bool will_backfill = apply_to_all && !text::trim(prompt).empty();
  const std::string today = today_ymd();
  types::ClusterIndexFrontmatter page;
  page.kind = "folder";
  page.id = *id;
  page.name = name;
  page.color = color;
  page.created = today;
  page.last_seen = today;
  page.prompt = prompt;
  page.backfill_status = will_backfill ? "pending" : "";
  const fsys::path dir = cluster_index::clusters_index_dir();
  std::error_code ec;
  fsys::create_directories(dir, ec);
  if (ec) return std::unexpected(fmt::format("create index dir {}: {}", dir.string(), ec.message()));
  if (auto w = write_page(page); !w) return std::unexpected(w.error());
  logging::info(kFoldersTarget, "create_folder: wrote index file", {{"folder_id", *id}, {"name", name}, {"will_backfill", will_backfill}});
  return folder_summary_of(page, folder_stats({*id}), today);
}

// Reads the page again and replaces just the two filing fields, so a prompt changed while filing
// runs isn't overwritten with the old one.
std::expected<void, std::string> rewrite_folder_backfill_status(const std::string& folder_id, const std::string& status,
                                                                const std::string& error) {
  if (!folders_names_page(folder_id)) return std::unexpected(fmt::format("folder not found: {}", folder_id));
  auto page = read_folder(folder_id, true);
  if (!page) return std::unexpected(page.error());
  page->backfill_status = status;
  page->backfill_error = error;
  return write_page(*page);
}

// Chooses the meetings to offer, runs the external program on them and returns how many it reports
// as assigned. It blocks until that program ends or the limit is reached, so it belongs on a
// background thread. Having nothing to offer is a success with 0.
std::expected<std::uint64_t, std::string> assign_folder_notes_sync(const std::string& folder_id, const std::string& prompt) {
  const auto listed = storage::meetings::list_meeting_dirs();
  std::vector<std::string> candidates;
  // A small library is offered whole, without asking the memory or the keywords.
  if (listed.size() <= kFilingCandidateLimit) {
    for (const auto& d : listed) candidates.push_back(d.id);
  } else {
    // Narrowed by the memory's ranking first, by the prompt's keywords when it has nothing.
    candidates = memory_ranked_meetings(prompt, kCandidateScore);
    if (candidates.empty()) candidates = keyword_match_meetings(prompt);
    // The memory's list is best first, so the cut drops the weakest hits; the keyword list is in
    // id order and loses its last ids.
    if (candidates.size() > kFilingCandidateLimit) candidates.resize(kFilingCandidateLimit);
  }
  if (candidates.empty()) return 0;
  std::string joined;
  for (const auto& id : candidates) {
    // Ids are joined by ","; one holding a comma would split into others.
    if (id.find(',') != std::string::npos) continue;
    joined += (joined.empty() ? "" : ",") + id;
  }
  // Reached when every candidate id held a comma; the program isn't started with an empty list.
  if (joined.empty()) return 0;
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return std::unexpected(std::string("mordane binary not found (bundled sidecar + dev build both missing)"));
  storage::sidecars::MordaneRun request{.args = {"assign-folder-notes", "--folder-id", folder_id, "--meetings", joined},
                                        .program = *mordane};
  request.env.push_back(storage::sidecars::meeting_root_env());
  const char* path_env = std::getenv("PATH");
  // The fixed folders go before the inherited PATH, so tools installed there are found even when
  // the app was started with a short PATH.
  request.env.emplace_back("PATH", std::string("/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:") +
                                 (path_env && text::valid_utf8(path_env) ? path_env : ""));
  const auto config = storage::user_config::load();
  // An on-device summary engine is brought up before the child needs it; what it says decides nothing.
  (void)tvrn_llm::preflight(config);
  for (auto& kv : config.llm_env()) request.env.push_back(std::move(kv));
  request.limit = kFilingRunLimit;
  request.max_output = 16 << 20;
  auto run = storage::sidecars::run_mordane(request);
  if (!run) return std::unexpected(fmt::format("spawn assign-folder-notes: {}", run.error().text));
  // The first cause that applies is named: the time limit, then a signal, then the exit code. The
  // program's error output follows, made valid UTF-8.
  if (!run->ok())
    return std::unexpected(fmt::format("assign-folder-notes exited {}: {}", run->timed_out ? std::string("(timed out)") :
                                       run->signal ? fmt::format("signal {}", run->signal) : std::to_string(run->exit_code),
                                       text::trim(text::lossy_utf8(run->err))));
  const std::string out = text::lossy_utf8(run->out);
  const auto lines = lines_of(out);
  // Searches from the end, because the result may be preceded by other output; the last line that
  // fits wins.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string line = text::trim(*it);
    // A cheap test before parsing. A line that passes but isn't an object with an "assigned" array
    // is skipped as well.
    if (!line.starts_with('{') || line.find("assigned") == std::string::npos) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;
    const json::Value* a = v->find("assigned");
    if (!a || !a->is_array()) continue;
    std::uint64_t n = 0;
    // Only strings count: {"assigned": ["a", "b", 3]} gives 2.
    for (const auto& e : a->as_array()) n += e.is_string();
    return n;
  }
  // A run that succeeded without a result line counts as 0 assigned, not as a failure.
  return 0;
}

// Body of the filing thread. The page goes from "filing" to "complete" or "failed", and the event
// is emitted in both cases, so a listener learns of a failure too.
void run_filing(const shell::AppHandle& app, const std::string& folder_id, const std::string& prompt) {
  // The status is just a display of progress, so failing to write it doesn't stop the filing.
  if (auto r = rewrite_folder_backfill_status(folder_id, "filing", ""); !r)
    logging::warn(kFoldersTarget, "create_folder: failed to mark backfill_status=filing (continuing anyway)", {{"folder_id", folder_id}, {"error", r.error()}});
  std::uint64_t assigned = 0;
  std::string status = "complete", error;
  if (auto n = assign_folder_notes_sync(folder_id, prompt); n) {
    assigned = *n;
  } else {
    // This cleaned text is what the page stores and the event carries.
    error = error_sanitize::sanitize_log(n.error(), "create_folder::assign_folder_notes_sync");
    logging::warn(kFoldersTarget, "create_folder: background note filing failed (folder still created; retryable state persisted)",
                  {{"folder_id", folder_id}, {"error", n.error()}});
    status = "failed";
  }
  if (auto r = rewrite_folder_backfill_status(folder_id, status, error); !r)
    logging::warn(kFoldersTarget, "create_folder: failed to persist final backfill_status", {{"folder_id", folder_id}, {"status", status}, {"error", r.error()}});
  logging::info(kFoldersTarget, "create_folder: background filing complete (REQ-471 / I-005)",
                {{"folder_id", folder_id}, {"assigned", assigned}, {"status", status}});
  // Emitted after the final status is written, so a listener that reloads the list on this event
  // can read the outcome from the page.
  app.emit("folder_notes_filed", FolderNotesFiled{folder_id, assigned, status, error});
}

// Returns as soon as the page exists; the filing goes on in the background. An exception while
// creating becomes an error result.
std::expected<FolderSummary, std::string> create_folder(const shell::AppHandle& app, std::string name, std::string prompt,
                                                        std::string color, bool apply_to_all) {
  std::expected<FolderSummary, std::string> made;
  try {
    made = create_folder_impl(name, prompt, color, apply_to_all);
  } catch (const std::exception& e) {
    return std::unexpected(fmt::format("task join: {}", e.what()));
  }
  if (!made) return made;
  // Also true when create_folder_impl returned an existing folder, so creating it again with this
  // option repeats the filing.
  if (apply_to_all && !text::trim(prompt).empty()) {
    try {
      runtime::WorkGuard work(fmt::format("filing the meetings into folder {}", made->id));
      // The thread outlives this call, so it holds copies of all it uses. The guard moves into the
      // lambda and lives until the thread's work is over.
      std::thread([app, id = made->id, prompt, work = std::move(work)] { run_filing(app, id, prompt); }).detach();
    } catch (const std::system_error& e) {
      // The folder is already on disk, so a thread that can't start is logged and the call still
      // succeeds.
      logging::warn(kFoldersTarget, "create_folder: filing thread not started", {{"folder_id", made->id}, {"error", e.what()}});
    }
  }
  return made;
}

// Removes the page first and the entries in the meetings after it. A missing page is no error, so
// a call that failed halfway can be repeated to clear the entries that are left.
std::expected<void, std::string> delete_folder_impl(std::string folder_id) {
  if (text::trim(folder_id).empty()) return std::unexpected(std::string("folder_id must not be empty"));
  if (folders_names_page(folder_id)) {
    const fsys::path path = cluster_index_path(folder_id);
    if (folders_is_file(path)) {
      auto page = cluster_index::read_cluster_frontmatter(path);
      if (!page) return std::unexpected(page.error());
      // Refused before anything has changed, so the page and entries of another kind of cluster
      // stay as they were.
      if (page->kind != "folder") return std::unexpected(fmt::format("{} is not a folder (kind: {})", folder_id, page->kind));
      std::error_code ec;
      fsys::remove(path, ec);
      if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
      logging::info(kFoldersTarget, "delete_folder: removed index file", {{"folder_id", folder_id}});
    }
  }
  std::vector<std::string> failures;
  for (const auto& d : storage::meetings::list_meeting_dirs()) {
    auto meta = storage::meetings::read_meta(d.path);
    if (!meta) continue;
    // Meetings that don't name the folder are left out, so their files are neither read as text
    // nor rewritten.
    if (std::none_of(meta->clusters.begin(), meta->clusters.end(), [&](const auto& c) { return c.id == folder_id; })) continue;
    if (auto r = remove_folder_entry(d.path / "meta.md", folder_id); !r) {
      logging::warn(kFoldersTarget, "delete_folder: meta.md update failed",
                    {{"folder_id", folder_id}, {"path", (d.path / "meta.md").string()}, {"error", r.error()}});
      // One failing meeting doesn't stop the rest; the failures are counted and the first is
      // reported at the end.
      failures.push_back(r.error());
    }
  }
  if (!failures.empty())
    return std::unexpected(fmt::format("delete_folder: {} meta.md update(s) failed; first: {}", failures.size(), failures.front()));
  logging::info(kFoldersTarget, "delete_folder: complete", {{"folder_id", folder_id}});
  return {};
}

// Replaces the stored prompt and leaves the filing status as it is. It starts no filing, so the
// meetings already in the folder stay there.
std::expected<void, std::string> update_folder_prompt(std::string folder_id, std::string prompt) {
  if (text::trim(folder_id).empty()) return std::unexpected(std::string("folder_id must not be empty"));
  if (!folders_names_page(folder_id) || !folders_is_file(cluster_index_path(folder_id)))
    return std::unexpected(fmt::format("folder not found: {}", folder_id));
  auto page = read_folder(folder_id, true);
  if (!page) return std::unexpected(page.error());
  page->prompt = std::move(prompt);
  if (auto w = write_page(*page); !w) return w;
  logging::info(kFoldersTarget, "update_folder_prompt: done", {{"folder_id", folder_id}});
  return {};
}

// Adds the folder to the meeting's "clusters:" list by editing the text, with the name and colour
// copied from the page. The folder is checked before the meeting, so an unknown folder is reported
// first when both are wrong.
std::expected<void, std::string> assign_note_to_folder(std::string meeting_id, std::string folder_id) {
  if (text::trim(meeting_id).empty()) return std::unexpected(std::string("meeting_id must not be empty"));
  if (text::trim(folder_id).empty()) return std::unexpected(std::string("folder_id must not be empty"));
  if (!folders_names_page(folder_id) || !folders_is_file(cluster_index_path(folder_id)))
    return std::unexpected(fmt::format("folder not found: {}", folder_id));
  auto page = read_folder(folder_id, false);
  if (!page) return std::unexpected(page.error());
  auto meeting = find_meeting(meeting_id);
  if (!meeting) return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  const fsys::path path = meeting->path / "meta.md";
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  const auto lines = lines_of(*text);
  for (std::string_view line : lines) {
    const std::string t = text::trim(line);
    // The id may stand plain or in double quotes. If it is already listed the call succeeds
    // without writing, so assigning twice leaves one entry.
    if (t == "- id: " + folder_id || t == "- id: \"" + folder_id + "\"") return {};
  }
  const std::string entry = fmt::format("  - id: {}\n    name: {}\n    color: {}\n", folder_id,
                                        yaml::double_quoted_dropping_cr(page->name), yaml::double_quoted_dropping_cr(page->color));
  // Tracks the place relative to the two "---" fences. Only the text between them is front matter,
  // so a "clusters:" line in the body is ignored.
  enum class At { before, inside, after } at = At::before;
  bool in_list = false, inserted = false;
  std::string out;
  for (std::string_view line : lines) {
    const bool fence = text::trim(line) == "---";
    if (at == At::before) {
      if (fence) at = At::inside;
    } else if (at == At::inside) {
      if (fence) {
        // The list was the last key of the front matter, so the entry goes in just before the
        // closing fence.
        if (in_list && !inserted) out += entry, inserted = true;
        in_list = false;
        at = At::after;
      } else if (in_list) {
        // Blank and indented lines still belong to the list. The first other line is the next key,
        // and the entry goes in before it: with "clusters:", "  - id: a" and "date: x", it lands
        // between the last two.
        if (!(text::trim(line).empty() || starts_blank(line))) {
          if (!inserted) out += entry, inserted = true;
          in_list = false;
        }
      }
      // Comes after the checks above, so the "clusters:" line, which isn't indented itself,
      // doesn't end the list it opens.
      if (at == At::inside && !in_list && ltrim(line) == "clusters:" && !inserted) in_list = true;
    }
    out.append(line).push_back('\n');
  }
  if (auto w = storage::meetings::atomic_write(path, out); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

// Drops every entry with this id from the "clusters:" list in the front matter and copies the
// other lines. It walks the fences as assign_note_to_folder does, so a layout change there has to
// be made here too.
std::expected<void, std::string> remove_folder_entry(const fsys::path& path, std::string_view folder_id) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  enum class At { before, inside, after } at = At::before;
  // dropping lasts for a whole entry, from its "- id:" line to the next item or the end of the
  // list, while drop below decides about one line.
  bool in_list = false, dropping = false;
  std::string out;
  for (std::string_view line : lines_of(*text)) {
    const bool fence = text::trim(line) == "---";
    bool drop = false;
    if (at == At::before) {
      if (fence) at = At::inside;
    } else if (at == At::inside) {
      if (fence) {
        at = At::after;
        in_list = dropping = false;
      } else if (in_list) {
        const std::string rest = ltrim(line);
        if (!text::trim(line).empty() && !starts_blank(line)) {
          in_list = dropping = false;
        } else if (rest.starts_with("- id:")) {
          // Skips the five characters of "- id:". For "- id: \"cl_a\"" the trimmed rest is the
          // quoted id, and the next line takes the quotes off so that both spellings match.
          std::string value = text::trim(std::string_view(rest).substr(5));
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
          // Set anew at each "- id:" line, so an entry that follows the dropped one is kept unless
          // it has the same id.
          dropping = value == folder_id;
          drop = dropping;
        } else if (dropping) {
          // Another list item ends the entry even when it doesn't begin with "id"; it is kept. The
          // name, colour and blank lines of the dropped entry go with it.
          if (rest.starts_with("-")) dropping = false;
          else drop = true;
        }
      }
      if (at == At::inside && !in_list && ltrim(line) == "clusters:") in_list = true;
    }
    if (!drop) out.append(line).push_back('\n');
  }
  // Nothing was dropped and the text is the same, so the file isn't written. Removing an entry
  // that isn't there is a success.
  if (out == *text) return {};
  if (auto w = storage::meetings::atomic_write(path, out); !w)
    return std::unexpected(fmt::format("atomic_write {}: {}", path.string(), w.error()));
  return {};
}

// Doesn't look for the folder's page, so an entry can still be removed after the page is gone.
std::expected<void, std::string> unassign_note_from_folder(std::string meeting_id, std::string folder_id) {
  if (text::trim(meeting_id).empty()) return std::unexpected(std::string("meeting_id must not be empty"));
  if (text::trim(folder_id).empty()) return std::unexpected(std::string("folder_id must not be empty"));
  auto meeting = find_meeting(meeting_id);
  if (!meeting) return std::unexpected(fmt::format("meeting not found: {}", meeting_id));
  return remove_folder_entry(meeting->path / "meta.md", folder_id);
}

// Estimates what a prompt would match without changing anything. The count covers all matches,
// while the sample names at most five: 12 matches give a count of 12 and five titles.
FolderMatchPreview preview_folder_matches_impl(std::string prompt) {
  FolderMatchPreview out;
  out.total = storage::meetings::list_meeting_dirs().size();
  // A confident memory hit decides; without one the keywords of the prompt do.
  auto matches = memory_ranked_meetings(prompt, kPreviewScore);
  // Puts the memory's matches in id order, as the keyword matches already are, so the sample is
  // picked the same way from both.
  std::sort(matches.begin(), matches.end());
  if (matches.empty()) matches = keyword_match_meetings(prompt);
  out.count = matches.size();
  // An id with no listed meeting is passed over, so the sample can be shorter than the count
  // suggests.
  for (std::size_t i = 0; i < matches.size() && i < kFolderSampleSize; ++i)
    if (auto ref = meeting_ref_for_id(matches[i])) out.sample.push_back(std::move(*ref));
  return out;
}

}  // namespace commands::folders
