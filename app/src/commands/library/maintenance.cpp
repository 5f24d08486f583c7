// The launch sweeps stay in one file: they share one scan of the library and the readers of its meta.md files.
#include "commands/library/maintenance.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "commands/books/cluster_ops.h"
#include "commands/library/reprocess.h"
#include "commands/library/sidecar_run.h"
#include "fs/fs.h"
#include "json/reader.h"
#include "log/log.h"
#include "memory/frontmatter.h"
#include "memory/names.h"
#include "memory/storage.h"
#include "pipeline/pipeline_queue.h"
#include "proc/proc.h"
#include "pipeline/idle_rebuild.h"
#include "storage/library_state.h"
#include "storage/meeting_lock.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "storage/user_config.h"
#include "text/text.h"
#include "types/meeting_meta.h"
#include "yaml/node.h"
#include "yaml/quote.h"
#include "yaml/scalar.h"
#include "yaml/source.h"
#include "text/lines.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::maintenance {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kMaintenanceTarget = "quorvane::commands::maintenance";
constexpr std::string_view kInterrupted = "batch_ingest interrupted (app close or crash)";

using text::lines_of;

// Most lines are told from a fence without trimming them.
bool is_fence(std::string_view line) {
  if (line == "---") return true;
  // A line whose first byte is ASCII, neither white space nor a dash, keeps that byte when
  // trimmed, so it is no fence.
  if (line.empty()) return false;
  const unsigned char first = static_cast<unsigned char>(line[0]);
  if (first < 0x80 && first != '-' && first != ' ' && (first < '\t' || first > '\r')) return false;
  return line.find("---") != std::string_view::npos && text::trim(line) == "---";
}

// The status of a front matter: none for a missing key, a value that is not a string, a name the
// status reader does not know, or YAML that does not parse.
std::optional<types::MeetingStatus> status_of(const std::expected<yaml::Document, yaml::Error>& doc) {
  if (!doc || !doc->root() || doc->root()->kind != yaml::NodeKind::Mapping) return std::nullopt;
  const yaml::Node* n = doc->get(*doc->root(), "status");
  if (!n || n->kind != yaml::NodeKind::Scalar || yaml::resolve(*n, yaml::Schema::Core).type != yaml::Scalar::Type::String)
    return std::nullopt;
  auto s = types::parse_status(n->value);
  if (!s) return std::nullopt;
  return *s;
}

bool is_running(types::MeetingStatus s) {
  using S = types::MeetingStatus;
  switch (s) {
    case S::local: case S::waiting_model: case S::processed: case S::failed: case S::complete:
      return false;
    default:
      return true;
  }
}

bool is_finished(const std::optional<types::MeetingStatus>& s) {
  return s == types::MeetingStatus::processed || s == types::MeetingStatus::complete;
}

bool is_regular(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// `folder / name` as text, for a name without a slash.
std::string in_folder(const fsys::path& folder, std::string_view name) {
  std::string out;
  out.reserve(folder.native().size() + 1 + name.size());
  out = folder.native();
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Whether an entry of the root's listing is a folder to look into: not "." or "..", a folder or
// a link to one (a walk of the root sees a link as the folder), and no dot folder. `utf8` tells
// whether its name is valid UTF-8 (a dot folder is only skipped when it is).
bool meeting_folder(int root, const dirent* e, bool& utf8) {
  const std::string_view raw = e->d_name;
  if (raw == "." || raw == "..") return false;
  struct stat st {};
  const bool dir = e->d_type == DT_DIR || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
                                           ::fstatat(root, e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode));
  if (!dir) return false;
  utf8 = text::valid_utf8(raw);
  return !(utf8 && raw.starts_with('.'));
}

// The folders of the root holding a regular meta.md, in listing order, with nothing read yet;
// dot folders skipped.
LaunchScan list_meetings() {
  LaunchScan scan;
  scan.root = storage::meetings::meeting_root();
  // Listed through one descriptor of the root, each meta.md checked by a path relative to it.
  proc::Fd root(::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = root ? ::fdopendir(::dup(root.get())) : nullptr;
  if (!listing) {
    scan.list_error = std::error_code(errno, std::generic_category()).message();
    return scan;
  }
  struct stat st {};
  std::string rel;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view raw = e->d_name;
    bool utf8 = false;
    if (!meeting_folder(root.get(), e, utf8)) continue;
    rel.assign(raw).append("/meta.md");
    if (::fstatat(root.get(), rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    MetaRead m;
    m.dir = in_folder(scan.root, raw);
    m.name = utf8 ? std::string(raw) : text::lossy_utf8(raw);
    m.utf8_name = utf8;
    scan.meetings.push_back(std::move(m));
  }
  ::closedir(listing);
  return scan;
}

// False (logged under the sweep's name) when the root could not be listed.
bool listed(const LaunchScan& scan, std::string_view sweep) {
  if (!scan.list_error) return true;
  // A fresh home has no meetings folder until the first meeting arrives: nothing to sweep, and
  // nothing wrong.
  if (std::error_code ec; !fsys::exists(fsys::symlink_status(scan.root, ec))) {
    logging::debug(kMaintenanceTarget, fmt::format("{}: no meetings folder yet", sweep), {{"root", scan.root.string()}});
    return false;
  }
  logging::warn(kMaintenanceTarget, fmt::format("{}: read_dir failed", sweep), {{"root", scan.root.string()}, {"error", *scan.list_error}});
  return false;
}

// `pages / "<date>-<slug of title>.md"` as text: a name that begins with a slash (a date written
// so) stands alone, as the path operator makes it.
std::string page_path(const fsys::path& pages, std::string_view date, std::string_view title) {
  std::string name = ::memory::hippocampus::engram_filename_for_meeting(date, title);
  if (name.starts_with('/')) return name;
  return in_folder(pages, name);
}

// Whether converting `n` to a value stays within `budget` nodes (aliases followed each time), as
// yaml::to_value_limited counts them.
bool within_budget(const yaml::Document& doc, const yaml::Node& n, std::size_t& budget) {
  if (budget == 0) return false;
  --budget;
  for (const yaml::Link& l : doc.children(n))
    if (!within_budget(doc, doc.node(l.node), budget)) return false;
  return true;
}

// The place of a meeting's page from its front matter's title and date as
// memory::hippocampus::meeting_engram_path finds it after frontmatter_value (the last entry of
// each key wins; a value counts as text under the core schema), without converting the rest of
// the front matter. `pages` is the memory's meeting-page folder, looked up once per scan.
std::optional<std::string> engram_of(const yaml::Document& doc, const std::optional<fsys::path>& pages) {
  const yaml::Node* root = doc.root();
  if (!pages || !root || root->kind != yaml::NodeKind::Mapping) return std::nullopt;
  std::size_t budget = yaml::kAliasFactor * (doc.event_count() ? doc.event_count() : 1);
  if (!within_budget(doc, *root, budget)) return std::nullopt;
  const yaml::Node *title = nullptr, *date = nullptr;
  const auto links = doc.children(*root);
  for (std::size_t i = 0; i + 1 < links.size(); i += 2) {
    const yaml::Node& k = doc.node(links[i].node);
    if (k.kind != yaml::NodeKind::Scalar || (k.value != "title" && k.value != "date")) continue;
    const yaml::Node& v = doc.node(links[i + 1].node);
    const bool text = v.kind == yaml::NodeKind::Scalar && yaml::resolve(v, yaml::Schema::Core).type == yaml::Scalar::Type::String;
    (k.value == "title" ? title : date) = text ? &v : nullptr;
  }
  if (!title || !date) return std::nullopt;
  return page_path(*pages, date->value, title->value);
}

// The memory's meeting-page folder, as meeting_engram_path places pages.
std::optional<fsys::path> meeting_pages_folder() {
  auto root = ::memory::storage::checked_memory_root();
  if (!root) return std::nullopt;
  return *root / "meeting";
}

// The front matter of a meta.md text as extract_frontmatter gives it: a slice of the text itself
// where no line inside ends in a carriage return (what our writer makes), else the lines rebuilt
// into `built`. False without an opening or a closing fence.
bool frontmatter_view(std::string_view meta_text, std::string_view& fm, std::string& built) {
  const std::string_view whole = meta_text;
  // The lines as text::lines_of cuts them, taken one at a time: the body is never split.
  bool cr = false;
  auto next = [&meta_text, &cr](std::string_view& line) {
    if (meta_text.empty()) return false;
    const std::size_t lf = meta_text.find('\n');
    line = meta_text.substr(0, lf);
    cr = line.ends_with('\r');
    if (cr) line.remove_suffix(1);
    meta_text.remove_prefix(lf == std::string_view::npos ? meta_text.size() : lf + 1);
    return true;
  };
  std::string_view line;
  bool more = next(line);
  while (more && text::trim(line).empty()) more = next(line);
  if (!more || !is_fence(line)) return false;
  const std::size_t begin = whole.size() - meta_text.size();
  bool any_cr = false;
  while (next(line)) {
    if (is_fence(line)) {
      const std::size_t end = static_cast<std::size_t>(line.data() - whole.data());
      if (!any_cr) {
        fm = whole.substr(begin, end - begin);
        return true;
      }
      // Rebuilt as the lines without their carriage returns, each followed by a line feed.
      built.clear();
      built.reserve(end - begin);
      std::string_view rest = whole.substr(begin, end - begin);
      while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        std::string_view l = rest.substr(0, lf);
        if (l.ends_with('\r')) l.remove_suffix(1);
        built.append(l).push_back('\n');
        rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
      }
      fm = built;
      return true;
    }
    any_cr = any_cr || cr;
  }
  return false;
}

// What the sweeps take from a meta.md text: its front matter and status, parsed once, and for a
// finished meeting the path of its meeting page (when `pages`, the folder of the meeting pages,
// is given).
void take_text(MetaRead& m, std::string text, const std::optional<fsys::path>& pages) {
  m.read_error.reset();
  m.status.reset();
  m.engram.reset();
  m.text.clear();
  m.frontmatter.clear();
  std::string built;
  std::string_view fm;
  m.has_frontmatter = frontmatter_view(text, fm, built);
  if (!m.has_frontmatter) return;
  // The three entries wanted, read from the quick reader's walk where it takes the front matter
  // (the status as Document::get finds it, the first entry; title and date the last), else from
  // the whole tree.
  static constexpr std::string_view kWanted[] = {"status", "title", "date"};
  const auto top = yaml::Document::top_level_quick(fm, kWanted);
  std::optional<yaml::Document> doc;
  auto text_of = [](const std::optional<yaml::Node>& n) -> const std::string* {
    if (!n || n->kind != yaml::NodeKind::Scalar || yaml::resolve(*n, yaml::Schema::Core).type != yaml::Scalar::Type::String)
      return nullptr;
    return &n->value;
  };
  if (top) {
    if (const std::string* s = text_of((*top)[0].first))
      if (auto st = types::parse_status(*s)) m.status = *st;
  } else {
    auto loaded = yaml::Document::load(fm);
    m.status = status_of(loaded);
    if (loaded) doc = std::move(*loaded);
  }
  if (m.status && is_running(*m.status)) {
    m.frontmatter.assign(fm);
    m.text = std::move(text);
  }
  // The meeting page's name needs a folder name that is a meeting id.
  if (!pages || !is_finished(m.status) || !m.utf8_name || !storage::meetings::check_meeting_id(m.name)) return;
  if (top) {
    const std::string* title = text_of((*top)[1].last);
    const std::string* date = text_of((*top)[2].last);
    if (title && date) m.engram = page_path(*pages, *date, *title);
  } else if (doc) {
    m.engram = engram_of(*doc, pages);
  }
}

void read_meta_md(MetaRead& m, const std::optional<fsys::path>& pages) {
  auto text = storage::meetings::read_text_file(m.folder() / "meta.md");
  if (!text) {
    m.read_error = text.error();
    return;
  }
  take_text(m, std::move(*text), pages);
}

// False (logged under the sweep's name and counted) when the meta.md could not be read or has no
// front matter.
bool usable(const MetaRead& m, std::string_view sweep, std::uint64_t& errors) {
  if (m.read_error) {
    ++errors;
    logging::warn(kMaintenanceTarget, fmt::format("{}: read meta.md failed", sweep), {{"meeting_id", m.name}, {"error", *m.read_error}});
    return false;
  }
  if (!m.has_frontmatter) {
    ++errors;
    logging::warn(kMaintenanceTarget, fmt::format("{}: meta.md has no frontmatter", sweep), {{"meeting_id", m.name}});
    return false;
  }
  return true;
}

std::string utc_now_stamp() {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return storage::meetings::iso8601_from_unix(secs);  // a clock before 1970 gives 1970-01-01
}

}  // namespace

std::optional<std::string> extract_frontmatter(std::string_view meta_text) {
  std::string built;
  std::string_view fm;
  if (!frontmatter_view(meta_text, fm, built)) return std::nullopt;
  return std::string(fm);
}

std::string mark_meta_failed_at(std::string_view meta_text, std::string_view frontmatter, std::string_view stamp) {
  std::string out;
  text::walk_frontmatter(lines_of(meta_text), [&](text::FrontPlace at, std::string_view line) {
    if (at == text::FrontPlace::closing) {
      if (frontmatter.find("summary_status:") == std::string_view::npos) out += "summary_status: failed\n";
      if (frontmatter.find("summary_error:") == std::string_view::npos) out += fmt::format("summary_error: \"{}\"\n", kInterrupted);
      if (frontmatter.find("summary_failed_at:") == std::string_view::npos) out += fmt::format("summary_failed_at: {}\n", stamp);
    }
    if (at == text::FrontPlace::inside && line.starts_with("status:"))
      out += "status: failed";
    else
      out.append(line);
    out += '\n';
    return true;
  });
  return out;
}

std::string mark_meta_failed(std::string_view meta_text, std::string_view frontmatter) {
  return mark_meta_failed_at(meta_text, frontmatter, utc_now_stamp());
}

std::string mark_meta_complete(std::string_view meta_text, std::string_view frontmatter) {
  bool has_progress = false;
  for (std::string_view line : lines_of(frontmatter)) has_progress = has_progress || line.starts_with("progress:");
  std::string out;
  text::walk_frontmatter(lines_of(meta_text), [&](text::FrontPlace at, std::string_view line) {
    if (at == text::FrontPlace::closing && !has_progress) out += "progress: 100\n";
    if (at == text::FrontPlace::inside && line.starts_with("status:"))
      out += "status: complete";
    else if (at == text::FrontPlace::inside && line.starts_with("progress:"))
      out += "progress: 100";
    else
      out.append(line);
    out += '\n';
    return true;
  });
  return out;
}

namespace {

enum class MetaFile { none, unreadable, read };

// <folder>/meta.md of a folder of the root `root`, read into `text` by a path relative to the root:
// none when it is not a regular file (or not there), unreadable when it is one that could not be
// opened or read (its reader by path words the error). `rel` is scratch.
MetaFile read_meta_at(int root, std::string_view folder, std::string& rel, std::string& text) {
  rel.assign(folder).append("/meta.md");
  struct stat st {};
  // Opened first and checked by its descriptor: one look-up of the path. Without blocking on a
  // FIFO, and never taking a terminal as the controlling one.
  proc::Fd f(::openat(root, rel.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!f) {
    // Not there, or there but not to be opened: only a regular file counts.
    if (::fstatat(root, rel.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return MetaFile::none;
    return MetaFile::unreadable;
  }
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return MetaFile::none;
  // Read straight into the text, asking for a byte more than fstat gave: a short read that
  // brings the file to that size is its end, so a file that did not change takes one read.
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  text.assign(size + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(f.get(), text.data() + used, text.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return MetaFile::unreadable;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == size && size + 1 == text.size()) break;
  }
  text.resize(used);
  return MetaFile::read;
}

// The scan of every meeting's meta.md; `pages` (the memory's meeting-page folder) when the
// meeting pages' places are wanted.
LaunchScan scan_library(const std::optional<fsys::path>& pages) {
  LaunchScan scan;
  scan.root = storage::meetings::meeting_root();
  // The library is read through one descriptor of the root: each meta.md is found, checked and
  // read by a path relative to it, one lookup of two names instead of three of the whole path.
  proc::Fd root(::open(scan.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = root ? ::fdopendir(::dup(root.get())) : nullptr;
  if (!listing) {
    scan = list_meetings();
    for (MetaRead& m : scan.meetings) read_meta_md(m, pages);
    return scan;
  }
  std::string rel;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view raw = e->d_name;
    bool utf8 = false;
    if (!meeting_folder(root.get(), e, utf8)) continue;
    std::string text;
    const MetaFile got = read_meta_at(root.get(), raw, rel, text);
    if (got == MetaFile::none) continue;
    MetaRead m;
    m.dir = in_folder(scan.root, raw);
    m.name = utf8 ? std::string(raw) : text::lossy_utf8(raw);
    m.utf8_name = utf8;
    if (got == MetaFile::unreadable) {
      // The whole-path read words the error as every reader of meta.md does.
      read_meta_md(m, pages);
    } else if (!text::valid_utf8(text)) {
      m.read_error = fmt::format("read {}: stream did not contain valid UTF-8", (m.folder() / "meta.md").string());
    } else {
      take_text(m, std::move(text), pages);
    }
    scan.meetings.push_back(std::move(m));
  }
  ::closedir(listing);
  return scan;
}

}  // namespace

LaunchScan scan_meetings() { return scan_library(meeting_pages_folder()); }

void sweep_zombie_meetings() {
  LaunchScan scan = scan_meetings();
  sweep_zombie_meetings(scan);
}

void sweep_zombie_meetings(LaunchScan& scan) {
  if (!listed(scan, "sweep_zombie_meetings")) return;
  std::uint64_t swept = 0, reconciled = 0, errors = 0;
  for (MetaRead& c : scan.meetings) {
    auto fail = [&](const std::string& error) {
      ++errors;
      logging::warn(kMaintenanceTarget, "sweep_zombie_meetings: failed to rewrite meta.md",
                    {{"path", (c.folder() / "meta.md").string()}, {"error", error}});
    };
    if (c.read_error) {
      fail("read: " + *c.read_error);
      continue;
    }
    if (!c.has_frontmatter) {
      fail("no frontmatter found");
      continue;
    }
    const auto status = c.status;
    if (!status) {
      fail("could not parse status field");
      continue;
    }
    if (!is_running(*status)) {
      // A settled meeting's run is over: a record that no one saw go (a one-shot call stopped
      // while it waited for the run) goes now.
      sidecar_run::forget_if_ended(c.folder());
      continue;
    }
    // Live notes still at "recording" are live-note recovery's to settle.
    if (*status == types::MeetingStatus::recording) continue;
    const fsys::path meta = c.folder() / "meta.md";
    // A sidecar still at work (one a one-shot call of this home waits for; an earlier app's jobs
    // were ended before this sweep) is no zombie: this launch watches it to its end, as it watches
    // the runs it starts, and encodes its meeting when it completes.
    if (sidecar_run::alive(c.folder())) {
      logging::info(kMaintenanceTarget, "sweep_zombie_meetings: sidecar still running; watching it", {{"path", meta.string()}});
      if (c.utf8_name) pipeline_queue::adopt(c.name, sidecar_run::earlier_run(c.folder()));
      continue;
    }
    // A meeting's processing that ended with the app that ran it (killed, or stopped meanwhile)
    // is taken up again from its audio, as a reprocess would.
    const auto interrupted = sidecar_run::recorded_kind(c.folder());
    sidecar_run::forget_if_ended(c.folder());  // what it says is over; the meeting is settled below
    if (interrupted == sidecar_run::Kind::pipeline && c.utf8_name) {
      if (auto again = commands::reprocess::reprocess_audio(c.name); again) {
        logging::info(kMaintenanceTarget, "sweep_zombie_meetings: processing cut short with its app; queued again",
                      {{"path", meta.string()}});
        continue;
      } else {
        logging::warn(kMaintenanceTarget, "sweep_zombie_meetings: processing cut short with its app could not be queued again",
                      {{"path", meta.string()}, {"error", again.error()}});
      }
    }
    // Never started: the queue of this launch picks it up again.
    if (*status == types::MeetingStatus::pending_pipeline && c.utf8_name) {
      pipeline_queue::enqueue(c.name);
      logging::info(kMaintenanceTarget, "sweep_zombie_meetings: pending meeting queued again", {{"path", meta.string()}});
      continue;
    }
    if (storage::meetings::summary_is_complete(c.folder())) {
      std::string done = mark_meta_complete(c.text, c.frontmatter);
      if (auto w = storage::meetings::atomic_write(meta, done); !w) {
        fail("atomic_write (reconcile): " + w.error());
        continue;
      }
      take_text(c, std::move(done), meeting_pages_folder());
      ++reconciled;
      logging::warn(kMaintenanceTarget,
                    "zombie meeting recovered: summary was already complete on disk — reconciled to `complete` instead "
                    "of `failed` (no restart needed)",
                    {{"path", meta.string()}});
      continue;
    }
    std::string failed = mark_meta_failed(c.text, c.frontmatter);
    if (auto w = storage::meetings::atomic_write(meta, failed); !w) {
      fail("atomic_write: " + w.error());
      continue;
    }
    take_text(c, std::move(failed), meeting_pages_folder());
    ++swept;
    logging::warn(kMaintenanceTarget, "zombie meeting recovered: marked as failed", {{"path", meta.string()}});
  }
  if (swept || reconciled || errors)
    logging::warn(kMaintenanceTarget, "startup zombie sweep complete", {{"swept", swept}, {"reconciled", reconciled}, {"errors", errors}});
  else
    logging::info(kMaintenanceTarget, "sweep_zombie_meetings: no zombies found at startup");
}

void sweep_orphan_burstcell_markers() {
  const fsys::path dir = storage::user_config::config_dir();
  std::error_code ec;
  fsys::directory_iterator it(dir, ec), end;
  if (ec) {
    logging::warn(kMaintenanceTarget, "sweep_orphan_burstcell_markers: read_dir failed", {{"dir", dir.string()}, {"error", ec.message()}});
    return;
  }
  std::uint64_t count = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !name.starts_with("burstcell_active_") || !name.ends_with(".json") ||
        name.size() < std::string_view("burstcell_active_.json").size())
      continue;
    std::error_code rec;
    if (fsys::remove(it->path(), rec) && !rec) {
      ++count;
      logging::info(kMaintenanceTarget, "sweep_orphan_burstcell_markers: removed orphan marker", {{"path", it->path().string()}});
    } else {
      logging::warn(kMaintenanceTarget, "sweep_orphan_burstcell_markers: failed to remove marker (continuing)",
                    {{"path", it->path().string()}, {"error", rec ? rec.message() : std::string("not removed")}});
    }
  }
  if (count)
    logging::warn(kMaintenanceTarget, fmt::format("swept {} orphan Burstcell marker files at startup", count), {{"count", count}});
  else
    logging::info(kMaintenanceTarget, "sweep_orphan_burstcell_markers: no orphan markers at startup", {{"count", count}});
}

void reconcile_pending_encodes() { reconcile_pending_encodes(scan_meetings()); }

namespace {

// Which meeting pages exist, from one listing of each folder they stand in rather than a look-up
// per meeting; an entry the listing cannot type (a link) is looked up itself.
class PageFolders {
 public:
  bool regular(const std::string& page) {
    // Split as text: the folder and the name after its last slash.
    const std::size_t slash = page.rfind('/');
    if (slash == std::string::npos || slash + 1 == page.size()) return is_regular(page);
    const std::string_view folder(page.data(), slash), name(page.data() + slash + 1, page.size() - slash - 1);
    auto it = folders_.find(folder);
    if (it == folders_.end()) it = folders_.emplace(std::string(folder), list(std::string(folder))).first;
    if (!it->second) return is_regular(page);
    if (it->second->files.count(name)) return true;
    return it->second->unsure.count(name) && is_regular(page);
  }

 private:
  // The names of one folder, held in one block of text that the sets look into.
  struct Listing {
    std::string names;
    std::unordered_set<std::string_view> files, unsure;
  };
  // Held by pointer: the sets look into `names`, which must not move.
  static std::unique_ptr<Listing> list(const std::string& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return nullptr;
    auto held = std::make_unique<Listing>();
    Listing& l = *held;
    // Each name is kept with the kind the listing gave it; the sets are filled once the block
    // of text no longer grows.
    std::vector<std::pair<std::size_t, bool>> at;  // offset, regular (else unsure)
    while (const dirent* e = ::readdir(d)) {
      const bool file = e->d_type == DT_REG;
      if (!file && e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) continue;
      at.emplace_back(l.names.size(), file);
      l.names.append(e->d_name).push_back('\0');
    }
    ::closedir(d);
    l.files.reserve(at.size());
    for (const auto& [offset, file] : at) {
      const std::string_view name(l.names.c_str() + offset);
      (file ? l.files : l.unsure).insert(name);
    }
    return held;
  }
  std::map<std::string, std::unique_ptr<Listing>, std::less<>> folders_;
};

// Whether a meeting folder holds a regular file of this name, looked up from the listed root's
// descriptor (two names, not the whole path) where the root opens.
class FolderFiles {
 public:
  explicit FolderFiles(const fsys::path& root) : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  bool regular(const MetaRead& m, std::string_view file) {
    if (!root_) return is_regular(m.folder() / std::string(file));
    rel_.assign(m.dir, m.dir.rfind('/') + 1).push_back('/');
    rel_.append(file);
    struct stat st {};
    return ::fstatat(root_.get(), rel_.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
  }

 private:
  proc::Fd root_;
  std::string rel_;
};

}  // namespace

namespace {

// The finished meetings the memory has not taken in as they are now: without a meeting page, or
// with a re-encode mark (names changed since, or marked by a process without the memory).
struct PendingEncodes {
  std::vector<std::string> ids;
  std::uint64_t already_encoded = 0, not_complete = 0, errors = 0;
};
PendingEncodes pending_encodes(const LaunchScan& scan, std::string_view sweep) {
  PendingEncodes out;
  PageFolders pages;
  FolderFiles folders(scan.root);
  for (const MetaRead& c : scan.meetings) {
    if (!c.utf8_name) continue;
    if (!usable(c, sweep, out.errors)) continue;
    if (!is_finished(c.status)) {
      ++out.not_complete;
      continue;
    }
    if (c.engram && pages.regular(*c.engram) && !folders.regular(c, pipeline_queue::REENCODE_MARK)) {
      ++out.already_encoded;
      continue;
    }
    out.ids.push_back(c.name);
  }
  return out;
}

}  // namespace

std::vector<std::string> meetings_to_encode() {
  const LaunchScan scan = scan_meetings();
  if (!listed(scan, "meetings_to_encode")) return {};
  return pending_encodes(scan, "meetings_to_encode").ids;
}

void reconcile_pending_encodes(const LaunchScan& scan) {
  constexpr std::string_view sweep = "reconcile_pending_encodes";
  if (!listed(scan, sweep)) return;
  const PendingEncodes pending = pending_encodes(scan, sweep);
  for (const std::string& id : pending.ids) {
    pipeline_queue::fire_encode_trigger(id);
    logging::info(kMaintenanceTarget, "reconcile_pending_encodes: fired encode for orphan-complete meeting", {{"meeting_id", id}});
  }
  const std::uint64_t fired = pending.ids.size();
  if (fired || pending.errors)
    logging::warn(kMaintenanceTarget, "reconcile_pending_encodes: complete",
                  {{"fired", fired}, {"already_encoded", pending.already_encoded}, {"not_complete", pending.not_complete},
                   {"errors", pending.errors}});
  else
    logging::info(kMaintenanceTarget, "reconcile_pending_encodes: no orphan-complete meetings",
                  {{"already_encoded", pending.already_encoded}, {"not_complete", pending.not_complete}});
}

void reconcile_pending_indexes(std::chrono::milliseconds limit) {
  constexpr std::string_view sweep = "reconcile_pending_indexes";
  // Its own listing and reads: this sweep runs on a thread of its own, after the others, when
  // the meetings those started may have moved on.
  LaunchScan scan = scan_library(std::nullopt);
  if (!listed(scan, sweep)) return;
  FolderFiles folders(scan.root);
  std::uint64_t rebuilt = 0, failed = 0, already_indexed = 0, not_eligible = 0, errors = 0;
  std::vector<std::string> orphans;
  for (MetaRead& c : scan.meetings) {
    if (!c.utf8_name) continue;
    if (!usable(c, sweep, errors)) continue;
    const bool finished = is_finished(c.status);
    const bool index = folders.regular(c, "index.md");
    const bool transcript = folders.regular(c, "transcript.md");
    const bool summary = folders.regular(c, "summary.md");
    if (!finished) ++not_eligible;
    else if (index) ++already_indexed;
    else if (transcript && summary) orphans.push_back(c.name);
    else ++not_eligible;
  }
  if (orphans.empty()) {
    logging::info(kMaintenanceTarget, "reconcile_pending_indexes: no orphan-complete meetings",
                  {{"already_indexed", already_indexed}, {"not_eligible", not_eligible}});
    return;
  }
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) {
    logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: mordane binary not found — skipping heal", {{"orphans", orphans.size()}});
    return;
  }
  std::string ids;
  for (const auto& id : orphans) ids += (ids.empty() ? "" : ",") + id;
  logging::info(kMaintenanceTarget, "reconcile_pending_indexes: rebuilding index.md for orphan-complete meetings", {{"orphans", ids}});
  std::vector<std::string> args{"index", "--meetings-root=" + storage::meetings::meeting_root().string()};
  args.insert(args.end(), orphans.begin(), orphans.end());
  storage::sidecars::MordaneRun request{.args = std::move(args), .program = *mordane};
  request.unset_env.push_back("QUORVANE_TEST_STUB");
  const auto config = storage::user_config::load();
  // An on-device summary engine is brought up before the child needs it; what it says decides nothing.
  (void)tvrn_llm::preflight(config);
  for (auto& kv : config.llm_env()) request.env.push_back(std::move(kv));
  // Both pipes are drained together; a run past the limit is killed with its group and reaped.
  request.limit = limit;
  request.max_output = 16 << 20;
  auto run = storage::sidecars::run_mordane(request);
  if (!run) {
    logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: spawn mordane index failed", {{"error", run.error().text}});
    return;
  }
  const std::string out = text::lossy_utf8(run->out);
  for (std::string_view line : lines_of(out)) {
    auto v = json::parse(line);
    if (!v) continue;
    auto member = [&](std::string_view key, std::string fallback) {
      const json::Value* m = v->is_object() ? v->find(key) : nullptr;
      return m && m->is_string() ? m->as_string() : fallback;
    };
    const std::string id = member("meeting_id", "?");
    const std::string status = member("status", "?");
    if (status == "failed") {
      ++failed;
      logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: index rebuild failed (will retry next start)",
                    {{"meeting_id", id}, {"error", member("error", "")}});
    } else {
      ++rebuilt;
      logging::info(kMaintenanceTarget, "reconcile_pending_indexes: rebuilt index for orphan-complete meeting", {{"meeting_id", id}, {"status", status}});
    }
  }
  if (run->ok() || rebuilt || failed) {
    logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: complete",
                  {{"fired", orphans.size()}, {"rebuilt", rebuilt}, {"failed", failed}, {"already_indexed", already_indexed},
                   {"not_eligible", not_eligible}, {"errors", errors}});
    if (rebuilt)
      if (auto f = storage::idle_rebuild::schedule_rebuild_flag(); !f)
        logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: schedule aggregate rebuild failed", {{"error", f.error()}});
    return;
  }
  logging::warn(kMaintenanceTarget, "reconcile_pending_indexes: mordane index produced no results",
                {{"exit", run->signal || run->timed_out ? std::string() : std::to_string(run->exit_code)},
                 {"stderr", text::trim(text::lossy_utf8(run->err))}});
}

// ---- cluster colours ----

std::string normalize_cluster_color(std::string_view meta_text, std::string_view cluster_id, std::string_view color) {
  bool target = false, recoloured = false;
  std::string out;
  text::walk_frontmatter(lines_of(meta_text), [&](text::FrontPlace at, std::string_view line) {
    if (at == text::FrontPlace::inside) {
      if (auto id = cluster_ops::item_id(line)) {
        target = *id == cluster_id;
        recoloured = false;
      } else if (target && !recoloured && text::trim_start(line).starts_with("color:")) {
        const std::string rest = text::trim_start(line);
        out.append(line.substr(0, line.size() - rest.size())).append("color: ").append(yaml::double_quoted(color));
        out.push_back('\n');
        recoloured = true;
        return true;
      }
    }
    out.append(line).push_back('\n');
    return true;
  });
  return out;
}

void sweep_cluster_color_normalization() {
  constexpr std::string_view sweep = "sweep_cluster_color_normalization";
  std::error_code ec;
  if (!fsys::exists(storage::meetings::meeting_root(), ec)) return;
  struct Seen {
    std::string date, color;
    fsys::path meta;
    std::string meeting;
  };
  std::vector<std::string> order;
  std::map<std::string, std::vector<Seen>> seen;
  auto take = [&](const fsys::path& folder, std::expected<types::MeetingClusters, std::string> meta) {
    if (!meta) {
      logging::warn(kMaintenanceTarget, "sweep_cluster_color_normalization: skipping unreadable meta",
                    {{"path", (folder / "meta.md").string()}, {"error", meta.error()}});
      return;
    }
    for (auto& cl : meta->clusters) {
      if (cl.id.empty() || cl.color.empty()) continue;
      auto [it, fresh] = seen.try_emplace(cl.id);
      if (fresh) order.push_back(cl.id);
      it->second.push_back({meta->date, std::move(cl.color), folder / "meta.md", folder.filename().string()});
    }
  };
  // Each meta.md is read by a path relative to one descriptor of the root, and only its date and
  // clusters are decoded: the sweep of every meeting at each start costs little more than reading
  // the files.
  const fsys::path root_path = storage::meetings::meeting_root();
  proc::Fd root(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* listing = root ? ::fdopendir(::dup(root.get())) : nullptr;
  if (!listing) {
    const LaunchScan folders = list_meetings();
    if (!listed(folders, sweep)) return;
    for (const auto& c : folders.meetings) take(c.folder(), storage::meetings::read_meta_clusters(c.folder()));
  } else {
    std::string rel, text;
    while (const dirent* e = ::readdir(listing)) {
      bool utf8 = false;
      if (!meeting_folder(root.get(), e, utf8)) continue;
      const MetaFile got = read_meta_at(root.get(), e->d_name, rel, text);
      if (got == MetaFile::none) continue;
      const fsys::path folder = in_folder(root_path, e->d_name);
      take(folder, got == MetaFile::read ? storage::meetings::meta_clusters_of_text(text, folder)
                                         : storage::meetings::read_meta_clusters(folder));
    }
    ::closedir(listing);
  }
  std::uint64_t total = 0, touched = 0;
  for (const auto& id : order) {
    const auto& obs = seen[id];
    const Seen* best = &obs.front();
    for (const auto& o : obs)
      if (o.date > best->date || (o.date == best->date && o.color <= best->color)) best = &o;
    const std::string canonical = best->color;
    std::uint64_t rewritten = 0;
    for (const auto& o : obs) {
      if (o.color == canonical) continue;
      auto held = storage::meetings::lock_meeting(o.meeting);
      auto step = cluster_ops::rewrite_text(o.meta, [&](std::string_view text) { return normalize_cluster_color(text, id, canonical); });
      if (!step) {
        logging::warn(kMaintenanceTarget, "sweep_cluster_color_normalization: failed to rewrite (continuing)",
                      {{"cluster_id", id}, {"path", o.meta.string()}, {"error", step.error()}});
        continue;
      }
      if (!*step) continue;  // nothing to change in this file's text (already written this run)
      ++rewritten;
      logging::info(kMaintenanceTarget, "sweep_cluster_color_normalization: normalized color",
                    {{"cluster_id", id}, {"canonical_color", canonical}, {"path", o.meta.string()}});
    }
    if (rewritten > 0) {
      total += rewritten;
      ++touched;
      logging::info(kMaintenanceTarget, "sweep_cluster_color_normalization: cluster normalized",
                    {{"cluster_id", id}, {"canonical_color", canonical}, {"files_rewritten", std::to_string(rewritten)}});
    }
  }
  logging::info(kMaintenanceTarget, "sweep_cluster_color_normalization: complete",
                {{"files_rewritten", std::to_string(total)}, {"clusters_touched", std::to_string(touched)}});
}

}  // namespace commands::maintenance
