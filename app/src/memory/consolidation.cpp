/*
 * Runs the nightly upkeep of the memory store and holds the helpers its passes share: the
 * generic-label rule, the page and transcript readers, the day-stamp arithmetic and the log.md
 * appender. run_consolidation takes the run lock, checks that the pipeline is idle and the stamp
 * is older than today, opens brain.db, runs the six passes, commits the tree and then writes the
 * new stamp. The stamp comes after the commit, so a failed commit leaves the store due again. A
 * pass that fails is logged and put in the summary, and the passes after it still run.
 */
#include "memory/consolidation.h"
#include "memory/consolidation_internal.h"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/brain_schema.h"
#include "memory/embedder.h"
#include "memory/extract.h"
#include "memory/frontmatter.h"
#include "memory/git.h"
#include "memory/kmeans.h"
#include "memory/names.h"
#include "memory/proposals.h"
#include "memory/raptor.h"
#include "memory/raptor_clients.h"
#include "memory/sentence_index.h"
#include "memory/storage.h"
#include "pipeline/pipeline_queue.h"
#include "storage/meetings.h"
#include "text/civil_time.h"
#include "text/text.h"

namespace memory::consolidation {
namespace {

// The ranges cover CJK symbols, kana and ideographs, Hangul syllables and the CJK compatibility
// ideographs. One such character anywhere is enough for is_denied_slug_consolidation to let the
// slug through.
bool exempt(utf8proc_int32_t cp) {
  return (cp >= 0x3000 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7FF) || (cp >= 0xF900 && cp <= 0xFAFF);
}

// True for an empty string too, so a caller that needs at least one digit must check the length
// itself.
bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Looks for an exempt character first, then compares the lowercased slug with the placeholder
// patterns. "Speaker-2", "speaker7" and "host" are denied; "speaker-2b" and plain "speaker" are
// not.
bool is_denied_slug_consolidation(std::string_view slug) {
  for (std::size_t i = 0; i < slug.size();) {
    utf8proc_int32_t cp = 0;
    const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(slug.data() + i),
                                    static_cast<utf8proc_ssize_t>(slug.size() - i), &cp);
    // A byte that does not decode is stepped over alone, so the loop still moves forward on
    // malformed UTF-8.
    if (n <= 0) {
      ++i;
      continue;
    }
    if (exempt(cp)) return false;
    i += static_cast<std::size_t>(n);
  }
  const std::string s = hippocampus::unicode_lower(slug);
  const std::string_view v(s);
  // Digits are optional here: "speaker-" leaves an empty rest, which all_digits accepts, so it is
  // denied as well.
  if (v.starts_with("speaker-") && all_digits(v.substr(8))) return true;
  // The length test keeps the bare word "speaker" out, since its empty rest would otherwise pass
  // as digits.
  if (v.size() > 7 && v.starts_with("speaker") && all_digits(v.substr(7))) return true;
  // The prefix alone decides, whatever follows it: "meeting-spk" and "meeting-spk-3" are both
  // denied.
  if (v.size() >= 11 && v.starts_with("meeting-spk")) return true;
  static constexpr std::array<std::string_view, 9> deny{"host",      "guest",     "unknown",     "meeting",    "narrator",
                                                         "moderator", "presenter", "interviewer", "participant"};
  return std::find(deny.begin(), deny.end(), v) != deny.end();
}

// Takes every entry whatever its extension, and leaves out stems that are not valid UTF-8. A
// folder that cannot be opened gives an empty set, and an error on the way ends the listing with
// the stems found so far.
std::set<std::string> list_file_stems(const std::filesystem::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string stem = it->path().stem().string();
    if (text::valid_utf8(stem)) out.insert(stem);
  }
  return out;
}


namespace {

namespace fsys = std::filesystem;

// The date `days` after 1970-01-01 as YYYY-MM-DD.
std::string ymd_of_days(std::int64_t days) {
  const civil::Date date = civil::civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day);
}

// Accepts one leading plus sign and 1 to 18 digits. The limit keeps the value below 10^18, so the
// multiplication cannot overflow 64 bits and needs no check of its own.
std::optional<std::uint64_t> read_unsigned(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// Checks the shape only, not the calendar: "2026-99-99" passes. The fixed width and zero padding
// are what let stamps be compared as text in day order.
bool well_formed_stamp(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

std::string now_iso() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return git::unix_secs_to_iso8601(secs);
}

}  // namespace

// The result is dropped on purpose of control flow: a log.md that cannot be written does not stop
// the pass that reports to it. The newline is added here because append_log writes its text as
// given.
void log_line(const fsys::path& root, std::string_view rest) {
  (void)append_log(root, now_iso() + "  " + std::string(rest) + "\n");
}

// Returns the raw bytes, so callers check or repair the UTF-8 themselves. An empty file gives an
// empty string, not nullopt: copying no characters sets a fail bit on ss only, and the test below
// looks at in.
std::optional<std::string> read_text(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

namespace {

// Gives a path with forward slashes such as "person/ana.md", or an empty string when no relative
// path can be formed or it is not valid UTF-8.
std::string rel_path(const fsys::path& root, const fsys::path& p) {
  std::error_code ec;
  auto r = fsys::relative(p, root, ec);
  if (ec || r.empty()) return "";
  std::string s = r.generic_string();
  return text::valid_utf8(s) ? s : "";
}

}  // namespace

// Loads the person pages and then the topic pages, in directory order within each folder. A page
// that cannot be read, is not UTF-8 or has no front matter object is passed over without an error,
// so one damaged page does not hide the others.
std::vector<Engram> read_engrams(const fsys::path& root) {
  std::vector<Engram> out;
  for (const char* folder : {"person", "topic"}) {
    std::error_code ec;
    fsys::directory_iterator it(root / folder, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      const fsys::path p = it->path();
      if (p.extension() != ".md") continue;
      auto t = read_text(p);
      if (!t || !text::valid_utf8(*t)) continue;
      auto split = memory::storage::parse_frontmatter_and_body(*t);
      if (!split) continue;
      auto fm = hippocampus::parse_frontmatter_yaml(split->first);
      if (!fm || !fm->is_object()) continue;
      Engram e;
      e.file = p;
      e.rel = rel_path(root, p);
      const std::string* nm = hippocampus::string_member(*fm, "name");
      // nm points into *fm, so the name has to be copied before the front matter is moved out on
      // the next line.
      e.name = nm ? *nm : e.rel;
      e.fm = std::move(*fm);
      e.body = std::move(split->second);
      out.push_back(std::move(e));
    }
  }
  return out;
}

// A missing member, a member that is not a string and a value that is no object all give an empty
// string; callers treat these cases alike.
std::string str_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->is_string() ? m->as_string() : std::string();
}

// The id can come from a page's front matter or from a language model's reply, so it must pass
// check_component before it becomes part of a path. Invalid UTF-8 in the transcript is repaired
// rather than refused.
std::optional<std::string> read_transcript(const fsys::path& meetings_root, std::string_view id) {
  if (id.empty() || !fs::check_component(id)) return std::nullopt;
  auto t = read_text(meetings_root / std::string(id) / "transcript.md");
  if (!t) return std::nullopt;
  return text::lossy_utf8(*t);
}

namespace {

// Builds text such as "reconciliation:PASS theme_rollup:FAIL", which goes into the commit message
// and the closing log line.
std::string pass_summary(const std::vector<std::pair<std::string, std::string>>& passes) {
  std::string out;
  for (const auto& [n, st] : passes) {
    if (!out.empty()) out += ' ';
    out += n + ":" + st;
  }
  return out;
}

}  // namespace

std::string utc_today_ymd() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 counts as day 0, which gives 1970-01-01.
  return ymd_of_days(secs < 0 ? 0 : secs / 86400);
}

// Turns the stamp into a day count, subtracts n and formats the result: "2026-03-05" minus 7 gives
// "2026-02-26". Text without exactly three parts gives 1970-01-01, and so does a result before
// that day. An unreadable month or day counts as 1.
std::string ymd_minus_days(std::string_view ymd, std::uint64_t n) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto d = ymd.find('-', start);
    parts.push_back(ymd.substr(start, d == std::string_view::npos ? std::string_view::npos : d - start));
    if (d == std::string_view::npos) break;
    start = d + 1;
  }
  if (parts.size() != 3) return "1970-01-01";
  const std::int64_t year = static_cast<std::int64_t>(read_unsigned(parts[0]).value_or(2026));
  // The remainders keep month and day small enough for the casts to unsigned further down.
  const std::int64_t month = static_cast<std::int64_t>(read_unsigned(parts[1]).value_or(1) % 1000000);
  const std::int64_t day = static_cast<std::int64_t>(read_unsigned(parts[2]).value_or(1) % 1000000000);
  if (year > 100000000) return "1970-01-01";
  // A month past 14 first carries whole years (as the stamp has always been read); days past the
  // month's end run on.
  const std::int64_t carry = month > 14 ? (14 - month) / 12 : 0;
  // carry is zero or negative, so subtracting it moves the year forward. Month 26 gives (14 - 26)
  // / 12 = -1, so the next year and month 14 are passed on.
  std::int64_t days =
      civil::days_from_civil(year - carry, static_cast<unsigned>(month + 12 * carry), static_cast<unsigned>(day));
  if (days < 0) days = 0;
  // Tested before the subtraction, so n is known to fit the signed type and the day count cannot
  // go below zero.
  if (static_cast<std::uint64_t>(days) < n) return "1970-01-01";
  return ymd_of_days(days - static_cast<std::int64_t>(n));
}

// The text is trimmed before the check, so a stamp file that ends in a newline is still accepted.
std::optional<std::string> read_consolidation_stamp(const fsys::path& root) {
  auto t = read_text(root / ".consolidation_due");
  if (!t) return std::nullopt;
  std::string s = text::trim(*t);
  if (!well_formed_stamp(s)) return std::nullopt;
  return s;
}

std::expected<void, std::string> write_consolidation_stamp(const fsys::path& root, std::string_view stamp) {
  if (auto r = memory::storage::atomic_write(root / ".consolidation_due", stamp); !r)
    return std::unexpected("consolidation: write stamp: " + r.error());
  return {};
}

// Appends the text as given and creates log.md when it is missing, but not its folder. The caller
// supplies the newline.
std::expected<void, std::string> append_log(const fsys::path& root, std::string_view line) {
  const fsys::path p = root / "log.md";
  const git::TreeWrite writing;  // a commit never reads log.md while it grows
  const int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("consolidation: append_log open: " + std::string(std::strerror(errno)));
  std::size_t off = 0;
  while (off < line.size()) {
    // write may take only part of the text, so off advances by what was accepted and the loop
    // sends the rest.
    const ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      // A signal that interrupts the call is no failure; the same bytes are tried again.
      if (errno == EINTR) continue;
      // The message is copied before close, which can overwrite errno.
      const std::string e = std::strerror(errno);
      ::close(fd);
      return std::unexpected("consolidation: append_log: " + e);
    }
    off += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

// A readable stamp decides alone: "2026-03-04" is due on "2026-03-05", while a stamp of the same
// or a later day is not. Without one, the store is due as soon as one of the three folders has an
// entry, so an empty store is left alone.
bool consolidation_is_due(const fsys::path& root, std::string_view today) {
  if (auto stamp = read_consolidation_stamp(root)) return *stamp < today;
  for (const char* folder : {"person", "topic", "meeting"}) {
    std::error_code ec;
    fsys::directory_iterator it(root / folder, ec);
    if (!ec && it != fsys::directory_iterator()) return true;
  }
  return false;
}

bool consolidation_is_due(const std::string& today) { return consolidation_is_due(memory::storage::memory_root(), today); }

namespace {

// Allocated once and not destroyed, so a run still going while the process tears down its statics
// can still release it.
std::mutex& consolidation_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

// Reports a missing file before any attempt to open it. WAL is set before the schema because
// SQLite cannot change into WAL mode inside a transaction, and apply_schema runs one. On failure
// the reason is left in error.
std::optional<sqlite::Db> open_index(const fsys::path& path, std::string& error) {
  std::error_code ec;
  if (!fsys::exists(path, ec)) {
    error = "brain.db not found at " + path.string();
    return std::nullopt;
  }
  auto db = memory::storage::open_brain_db(path);
  if (!db) {
    error = "open brain.db: " + db.error().text();
    return std::nullopt;
  }
  if (auto r = hippocampus::enable_wal(*db); !r) {
    error = "brain.db WAL: " + r.error().text();
    return std::nullopt;
  }
  if (auto r = hippocampus::apply_schema(*db); !r) {
    error = "brain.db schema: " + r.error().text();
    return std::nullopt;
  }
  return std::move(*db);
}

}  // namespace

// A skipped run returns success just like a finished one; only the log tells them apart. The
// checks run in order of lock, pipeline and stamp, so the stamp is read while no other run in this
// process can be writing it.
MemoryResult<void> run_consolidation(const RunOptions& o, const std::string& today_ymd) {
  // Tries the lock without waiting, so a second caller leaves at once. The lock is held until the
  // function returns.
  std::unique_lock run_lock(consolidation_mutex(), std::try_to_lock);
  if (!run_lock.owns_lock()) {
    logging::info(kConsolidationTarget, "consolidation: skipped (already running)");
    return {};
  }
  // Asked once, before the passes begin; an empty function means there is no pipeline to wait for.
  if (o.pipeline_busy && o.pipeline_busy()) {
    logging::info(kConsolidationTarget, "consolidation: skipped (pipeline active)");
    return {};
  }
  const fsys::path& root = o.memory_root;
  if (!consolidation_is_due(root, today_ymd)) {
    logging::debug(kConsolidationTarget, "consolidation: stamp is current — no-op", {{"today_ymd", today_ymd}});
    return {};
  }
  logging::info(kConsolidationTarget, "consolidation: starting", {{"today_ymd", today_ymd}});
  std::string db_error;
  std::optional<sqlite::Db> db = open_index(o.brain_db.empty() ? root / "brain.db" : o.brain_db, db_error);
  if (!db) logging::warn(kConsolidationTarget, "consolidation: brain.db unavailable; proposal passes will be skipped", {{"error", db_error}});

  std::vector<std::pair<std::string, std::string>> passes;
  // Records a success in three places: the summary list, log.md and the application log. For 3
  // proposals log.md gets "CONSOLIDATE reconciliation PASS  3 proposals queued".
  auto counted = [&](const char* name, const char* letter, const char* field, std::size_t n, const std::string& tail) {
    passes.emplace_back(name, "PASS");
    log_line(root, fmt::format("CONSOLIDATE {} PASS  {} {}", name, n, tail));
    logging::info(kConsolidationTarget, fmt::format("consolidation: pass {} ({}) PASS", letter, name), {{field, std::to_string(n)}});
  };
  // Hands a success to counted. A failure is recorded in the same three places and the run goes
  // on.
  auto result = [&](const char* name, const char* letter, const char* field, const std::expected<std::size_t, std::string>& r,
                    const std::string& tail) {
    if (r) return counted(name, letter, field, *r, tail);
    passes.emplace_back(name, "FAIL");
    log_line(root, fmt::format("CONSOLIDATE {} FAIL  {}", name, r.error()));
    logging::warn(kConsolidationTarget, fmt::format("consolidation: pass {} ({}) FAIL", letter, name), {{"error", r.error()}});
  };

  // Without a database the passes that need one are not called and are recorded as PASS with a
  // count of 0.
  counted("reconciliation", "a", "proposals", db ? reconciliation_pass(root, o.meetings_root, *db, today_ymd) : 0, "proposals queued");
  counted("age_banding", "b", "proposals", age_banding_pass(root, db ? &*db : nullptr, today_ymd), "proposals queued");
  result("theme_rollup", "c", "raptor_nodes", db ? theme_rollup_pass(*db) : std::expected<std::size_t, std::string>(0), "raptor_nodes rebuilt");
  // Follows the roll-up so that the pairs are weighed among the nodes it leaves behind.
  result("theme_dedup", "d", "merges", db ? theme_dedup_pass(*db) : std::expected<std::size_t, std::string>(0), "duplicates merged");
  // Runs before the cleanup: it looks for generic pages in person/, so a page already moved away
  // would get no retire proposal.
  counted("lint", "e", "proposals", db ? lint_pass(root, *db) : 0, "proposals queued");
  // Filled with each page's old path and its new place, which is what the commit's failure branch
  // needs to undo the moves.
  std::vector<std::pair<fsys::path, fsys::path>> moved;
  result("person_scaffold_cleanup", "f", "retired", cleanup_generic_empty_person_scaffolds(root, &moved), "retired");

  const std::string summary = pass_summary(passes);
  const std::string message = "consolidate: " + today_ymd + " — " + summary;
  std::optional<std::string> oid;
  {
    // Held over the commit and, when that fails, over the undo as well. That is why the failure
    // branch calls commit_log_lines_locked, while the closing commit after this scope calls
    // commit_log_lines.
    std::lock_guard repo_lock(git::GIT_MUTEX);
    auto repo = git::init_if_absent(root);
    if (!repo) return memory_error(MemoryFailure::StoreWriteFailed, repo.error());
    auto c = git::commit_with_message(*repo, message);
    if (!c) {
      // Only this run's own moves are undone: files other writers added while the passes ran
      // must survive the failed commit.
      std::error_code ec;
      // Undone last move first. A hard link cannot replace an existing file, so if a new page has
      // taken the old name, that page stays and the retired copy is kept too.
      for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        fsys::create_hard_link(it->second, it->first, ec);
        if (!ec) fsys::remove(it->second, ec);
      }
      log_line(root, "CONSOLIDATE git_commit FAIL  " + c.error());
      (void)hippocampus::commit_log_lines_locked(root, "consolidate: " + today_ymd + " — git commit failed");
      // Returns before the stamp is written, so the next call finds the run still due.
      return memory_error(MemoryFailure::StoreWriteFailed, "consolidation git commit failed (own moves undone): " + c.error());
    }
    oid = *c;
    logging::info(kConsolidationTarget, "consolidation: git commit OK", {{"oid", oid.value_or("None")}, {"today_ymd", today_ymd}});
  }
  // From here on the day counts as done. If the stamp cannot be written, the run fails although
  // its commit exists, and a later call repeats the passes.
  if (auto w = write_consolidation_stamp(root, today_ymd); !w) return memory_error(MemoryFailure::StoreWriteFailed, w.error());
  log_line(root, fmt::format("CONSOLIDATE done  {}  commit={}  {}", today_ymd, oid ? "Some(\"" + *oid + "\")" : "None", summary));
  // The closing line is history too: the tree stays clean after the pass.
  if (auto l = hippocampus::commit_log_lines(root, "consolidate: " + today_ymd + " — done"); !l)
    logging::warn(kConsolidationTarget, "consolidation: log.md not committed", {{"error", l.error()}});
  logging::info(kConsolidationTarget, "consolidation: complete", {{"today_ymd", today_ymd}});
  return {};
}

MemoryResult<void> run_consolidation(const std::string& today_ymd) {
  RunOptions o;
  o.memory_root = memory::storage::memory_root();
  o.meetings_root = ::storage::meetings::meeting_root();
  o.brain_db = memory::storage::brain_db_path();
  o.pipeline_busy = [] { return pipeline_queue::is_busy(); };
  return run_consolidation(o, today_ymd);
}

}  // namespace memory::consolidation
