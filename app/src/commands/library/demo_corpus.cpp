/*
 * Switches the library between the user's meetings and a demo corpus, replaces the active meetings
 * tree with demo data, and wipes local data. Both install paths find a source, count its meetings,
 * copy it into a uniquely named stage beside the destination, and only then touch what is there,
 * so a failed copy leaves the old tree intact. load_demo_data and delete_all_local must pass
 * guard_delete_target before remove_meetings_dir runs. A folder counts as a meeting when it holds
 * a regular meta.md. The active corpus is state kept by storage::meetings, and it changes only
 * after the file work of a call has succeeded.
 */
#include "commands/library/demo_corpus.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/library_state.h"
#include "storage/meetings.h"
#include "storage/user_config.h"
#include "text/text.h"

namespace commands::maintenance {

namespace fsys = std::filesystem;

namespace {

// The maintenance commands' log target, which the corpus switch has always logged under.
constexpr std::string_view kCorpusTarget = "quorvane::commands::maintenance";

// A regular file (a link followed); false when that cannot be told.
bool regular_file(const fsys::path& p) {
  // The error code overload keeps a failed lookup from throwing, so a folder whose meta.md cannot
  // be examined is simply not counted as a meeting.
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

}  // namespace

// ---- demo corpus and local reset ----

namespace {

// Resolves links so that two spellings of one folder compare equal. A path that does not exist
// cannot be made canonical and is only tidied as text, so "/a/b/../c" becomes "/a/c".
fsys::path canonical_or_same(const fsys::path& p) {
  std::error_code ec;
  auto c = fsys::canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

// The fixed home of the demo corpus. load_demo_data compares the active root with it to tell demo
// meetings from the user's own.
fsys::path demo_target() { return storage::meetings::user_data_root() / "demo-meetings"; }

// The process id keeps two running processes apart and the clock keeps two calls of one process
// apart, giving names such as prefix4242-1700000000000000000. A clock before the epoch yields 0,
// and callers still clear a stage that already exists.
std::string stage_name(std::string_view prefix) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}{}-{}", prefix, ::getpid(), ns < 0 ? 0 : ns);
}

// For cleanup on paths that already carry an error: a second failure here is dropped so that the
// first one reaches the caller.
void remove_quietly(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
}

// Looks at the entry itself, so a dangling link counts as present. A check that followed links
// would miss it, and the name would be taken when the stage is renamed into place.
bool exists_no_follow(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(fsys::symlink_status(p, ec));
}

// Copies the source into a fresh stage and checks it holds as many meetings as the source.
std::expected<std::uint64_t, std::string> stage_copy(const fsys::path& source, std::uint64_t source_count,
                                                     const fsys::path& stage) {
  // On every failure below the stage is removed here, so callers never clean up after an error
  // from this function. On success the stage belongs to the caller, who must move it or remove it.
  if (auto c = copy_dir_recursive(source, stage); !c) {
    remove_quietly(stage);
    return std::unexpected(c.error());
  }
  auto staged = count_demo_meetings(stage);
  if (!staged) {
    remove_quietly(stage);
    return std::unexpected("staged demo data validation failed: " + staged.error());
  }
  // The copy skips links, so a source meeting reached through a link is counted in the source but
  // absent from the stage. With 60 counted and 59 staged the install stops here.
  if (*staged != source_count) {
    remove_quietly(stage);
    return std::unexpected(fmt::format("staged demo meeting count mismatch: source={}, staged={}", source_count, *staged));
  }
  return *staged;
}

// The library's own entries of a meetings folder besides the meetings: work folders of demo
// installs and imports.
bool is_app_entry(std::string_view name) {
  // These prefixes must stay in step with the names that create such folders. The first is the
  // per-meeting staging name of the demo pack import, and the second covers both the install and
  // the load stages of this code.
  return name.starts_with(".demo-import-") || name.starts_with(".quorvane-demo-") ||
         name.starts_with(storage::meetings::kImportStagePrefix);
}

}  // namespace

types::ActiveCorpus get_active_corpus() { return storage::meetings::active_corpus(); }

std::expected<void, std::string> guard_delete_target(const fsys::path& path) {
  const fsys::path home_raw = storage::meetings::home_dir();
  // Without a usable home folder none of the comparisons below would mean anything, so nothing may
  // be deleted.
  if (home_raw.empty() || home_raw == ".")
    return std::unexpected(std::string("home dir unavailable; refusing to delete (sanity check requires $HOME to compare against)"));
  // Made absolute first, then resolved, so a relative path or a link leading to the home folder is
  // compared as the folder it really is.
  const fsys::path p = canonical_or_same(fsys::absolute(path));
  const fsys::path home = canonical_or_same(home_raw);
  if (p == home) return std::unexpected(fmt::format("refusing to delete bare home dir: {} (sanity check failed)", path.string()));
  for (const char* umbrella : {"Tovrin", "Quorvane"})
    if (p == canonical_or_same(home_raw / umbrella))
      return std::unexpected(
          fmt::format("refusing to delete user-data umbrella {}; expected the `meetings` subdir", path.string()));
  // The home folder's ancestors ("/" among them) hold far more than a library.
  for (fsys::path up = home; ; up = up.parent_path()) {
    // With a home of /home/u this compares against /home/u, /home and /. The root is its own
    // parent, which ends the walk.
    if (p == up) return std::unexpected(fmt::format("refusing to delete {}: it holds the home folder", path.string()));
    if (up == up.parent_path()) break;
  }
  std::error_code ec;
  const auto st = fsys::status(p, ec);
  // A path that does not exist passes: remove_meetings_dir treats a missing folder as already
  // removed.
  if (fsys::exists(st) && !fsys::is_directory(st))
    return std::unexpected(fmt::format("refusing to delete {}: not a folder", path.string()));
  return {};
}

std::expected<fsys::path, std::string> find_demo_meetings_source() {
  // The override is returned unchecked and wins over the search. A value that is not a folder is
  // reported by count_demo_meetings, which both installers call before copying.
  if (const char* env = std::getenv("QUORVANE_DEMO_MEETINGS_ROOT")) return fsys::path(env);
  std::vector<fsys::path> starts;
  std::error_code ec;
  if (auto cwd = fsys::current_path(ec); !ec) starts.push_back(cwd);
  if (auto exe = proc::self_exe(); !exe.empty()) starts.push_back(exe.parent_path());
  // Climbs from the working folder first, then from the executable's folder. Starting in
  // /work/app/build it tries /work/app/build/demodata/meetings, then /work/app/demodata/meetings,
  // and so on up to the root, and the nearest match wins.
  for (const fsys::path& start : starts)
    for (fsys::path dir = start; ; dir = dir.parent_path()) {
      const fsys::path candidate = dir / "demodata" / "meetings";
      if (fsys::is_directory(candidate, ec)) return candidate;
      if (dir == dir.parent_path() || dir.empty()) break;
    }
  return std::unexpected(std::string("could not find demo data; expected repo-local demodata/meetings or QUORVANE_DEMO_MEETINGS_ROOT"));
}

// The strict count used on a source or a stage: an unreadable folder or too few meetings is an
// error. count_meeting_dirs applies the same meeting test but reports no errors.
std::expected<std::uint64_t, std::string> count_demo_meetings(const fsys::path& folder) {
  std::error_code ec;
  if (!fsys::is_directory(folder, ec)) return std::unexpected(fmt::format("demo meetings source not found: {}", folder.string()));
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return std::unexpected(fmt::format("failed to read demo source {}: {}", folder.string(), ec.message()));
  std::uint64_t n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("failed to read demo source entry: {}", ec.message()));
    std::error_code dec;
    if (it->is_directory(dec) && regular_file(it->path() / "meta.md")) ++n;
  }
  // A failed increment leaves the iterator equal to the end, so the loop stops and this check is
  // what reports the failure. Without it a partly read folder would pass for a complete one.
  if (ec) return std::unexpected(fmt::format("failed to read demo source entry: {}", ec.message()));
  // The minimum itself is enough: 50 meetings are refused and 51 accepted.
  if (n < kDemoMinimum) return std::unexpected(fmt::format("demo source has {} meetings; expected at least {}", n, kDemoMinimum));
  return n;
}

std::uint64_t count_meeting_dirs(const fsys::path& folder) {
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  std::uint64_t n = 0;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec) && regular_file(it->path() / "meta.md")) ++n;
  }
  return n;
}

std::expected<void, std::string> copy_dir_recursive(const fsys::path& src, const fsys::path& dst) {
  std::error_code ec;
  fsys::create_directories(dst, ec);
  if (ec) return std::unexpected(fmt::format("failed to create demo destination {}: {}", dst.string(), ec.message()));
  fsys::directory_iterator it(src, ec), end;
  if (ec) return std::unexpected(fmt::format("failed to read demo source {}: {}", src.string(), ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(fmt::format("failed to read demo source entry: {}", ec.message()));
    std::error_code tec;
    // The type is read without following links, which keeps the copy inside the source tree and
    // stops a link to a parent folder from recursing without end.
    const auto st = it->symlink_status(tec);
    if (tec) return std::unexpected(fmt::format("failed to inspect {}: {}", it->path().string(), tec.message()));
    const fsys::path to = dst / it->path().filename();
    if (fsys::is_directory(st)) {
      if (auto r = copy_dir_recursive(it->path(), to); !r) return r;
    } else if (fsys::is_regular_file(st)) {
      std::error_code cec;
      fsys::copy_file(it->path(), to, fsys::copy_options::overwrite_existing, cec);
      if (cec)
        return std::unexpected(fmt::format("failed to copy {} -> {}: {}", it->path().string(), to.string(), cec.message()));
    }
  }
  if (ec) return std::unexpected(fmt::format("failed to read demo source entry: {}", ec.message()));
  return {};
}

std::expected<void, std::string> remove_meetings_dir(const fsys::path& folder) {
  std::error_code ec;
  // Not following links means a meetings folder that is itself a link is refused as not a
  // directory instead of being emptied through the link.
  const auto st = fsys::symlink_status(folder, ec);
  if (ec || !fsys::exists(st)) return {};
  auto failed = [&](const std::error_code& e) {
    return std::unexpected(fmt::format("failed to remove meetings dir {}: {}", folder.string(), e.message()));
  };
  if (!fsys::is_directory(st)) return failed(std::make_error_code(std::errc::not_a_directory));
  fsys::directory_iterator it(folder, ec), end;
  if (ec) return failed(ec);
  // The entries are sorted into two lists before anything is deleted, so the folder does not
  // change while it is being read, and a read error returns before the first removal.
  std::vector<fsys::path> remove, keep;
  for (; it != end; it.increment(ec)) {
    if (ec) return failed(ec);
    std::error_code dec;
    const auto est = it->symlink_status(dec);
    const std::string name = it->path().filename().string();
    // A link to a meeting folder is not a directory by its own status, so it is kept unless its
    // name marks it as a work folder.
    if ((fsys::is_directory(est) && regular_file(it->path() / "meta.md")) || is_app_entry(name))
      remove.push_back(it->path());
    else
      keep.push_back(it->path());
  }
  for (const auto& p : remove) {
    fsys::remove_all(p, ec);
    if (ec) return failed(ec);
  }
  for (const auto& p : keep)
    logging::warn(kCorpusTarget, "remove_meetings_dir: not a meeting; left in place", {{"path", p.string()}});
  if (keep.empty()) {
    fsys::remove(folder, ec);
    if (ec) return failed(ec);
  }
  return {};
}

std::expected<CorpusSwitchResult, std::string> set_active_corpus(types::ActiveCorpus corpus) {
  if (corpus == types::ActiveCorpus::demo) {
    const fsys::path home = storage::meetings::home_dir();
    if (home.empty() || home == ".") return std::unexpected(std::string("home dir unavailable; cannot resolve demo-meetings path"));
    const fsys::path target = demo_target();
    std::error_code ec;
    // Anything other than a folder at the target counts as 0 meetings. At kDemoMinimum or more the
    // installed corpus is reused and no source is needed; below that it is taken as partial and
    // replaced whole.
    const std::uint64_t existing = fsys::is_directory(target, ec) ? count_meeting_dirs(target) : 0;
    if (existing >= kDemoMinimum) {
      logging::debug(kCorpusTarget, "demo corpus already installed — skipping copy", {{"target", target.string()}, {"existing_count", existing}});
    } else {
      auto source = find_demo_meetings_source();
      if (!source) return std::unexpected(source.error());
      auto count = count_demo_meetings(*source);
      if (!count) return std::unexpected(count.error());
      if (!target.has_parent_path()) return std::unexpected(fmt::format("demo-meetings root has no parent: {}", target.string()));
      const fsys::path parent = target.parent_path();
      fsys::create_directories(parent, ec);
      if (ec) return std::unexpected(fmt::format("failed to create demo-meetings parent {}: {}", parent.string(), ec.message()));
      // The stage sits in the target's own parent so that the final rename stays a plain move
      // within one folder, and the target never shows a half-copied corpus.
      const fsys::path stage = parent / stage_name(".quorvane-demo-install-");
      if (exists_no_follow(stage)) {
        fsys::remove_all(stage, ec);
        if (ec) return std::unexpected(fmt::format("failed to remove stale install stage {}: {}", stage.string(), ec.message()));
      }
      if (auto staged = stage_copy(*source, *count, stage); !staged) return std::unexpected(staged.error());
      // The partial target goes only once the stage has been copied and counted. The rename needs
      // the name free, since it cannot replace a folder that still has entries.
      if (exists_no_follow(target)) {
        fsys::remove_all(target, ec);
        if (ec) {
          remove_quietly(stage);
          return std::unexpected(fmt::format("failed to remove partial demo target {}: {}", target.string(), ec.message()));
        }
      }
      fsys::rename(stage, target, ec);
      if (ec) {
        remove_quietly(stage);
        return std::unexpected(fmt::format("failed to install demo corpus {} -> {}: {}", stage.string(), target.string(), ec.message()));
      }
      logging::info(kCorpusTarget, "demo corpus installed", {{"target", target.string()}, {"source", source->string()}, {"meeting_count", *count}});
    }
  }
  // Held by this process: user.json's loading resets a stored choice to "real", so a stored one
  // would never be seen.
  storage::meetings::set_active_corpus(corpus);
  // Asked for after the switch, so the count and path in the reply describe the corpus just
  // chosen.
  const fsys::path root = storage::meetings::meeting_root();
  return CorpusSwitchResult{corpus, count_meeting_dirs(root), text::lossy_utf8(root.string())};
}

std::expected<DemoLoadResult, std::string> load_demo_data() {
  const fsys::path root = storage::meetings::meeting_root();
  auto source = find_demo_meetings_source();
  if (!source) return std::unexpected(source.error());
  // The guard comes before any counting or copying, so a refused root costs nothing and leaves no
  // stage behind.
  if (auto g = guard_delete_target(root); !g) return std::unexpected(g.error());
  // The user's own meetings are never replaced by demo data.
  if (canonical_or_same(fsys::absolute(root)) != canonical_or_same(demo_target()))
    if (const std::uint64_t held = count_meeting_dirs(root); held > 0)
      return std::unexpected(fmt::format(
          "refusing to replace {}: it holds {} meeting(s) of yours; switch to the demo corpus or empty it first", root.string(), held));
  auto count = count_demo_meetings(*source);
  if (!count) return std::unexpected(count.error());
  if (!root.has_parent_path()) return std::unexpected(fmt::format("meeting root has no parent: {}", root.string()));
  const fsys::path parent = root.parent_path();
  std::error_code ec;
  fsys::create_directories(parent, ec);
  if (ec) return std::unexpected(fmt::format("failed to create meeting-root parent {}: {}", parent.string(), ec.message()));
  const fsys::path stage = parent / stage_name(".quorvane-demo-load-");
  if (exists_no_follow(stage)) {
    fsys::remove_all(stage, ec);
    if (ec) return std::unexpected(fmt::format("failed to remove stale demo stage {}: {}", stage.string(), ec.message()));
  }
  if (auto staged = stage_copy(*source, *count, stage); !staged) return std::unexpected(staged.error());
  logging::warn(kCorpusTarget, "DEBUG — load_demo_data invoked: replacing active meetings tree",
                {{"root", root.string()}, {"source", source->string()}, {"meeting_count", *count}});
  // From here the old tree is being taken away. All that could be checked beforehand, the source,
  // its count and the staged copy, already has been.
  if (auto r = remove_meetings_dir(root); !r) {
    remove_quietly(stage);
    return std::unexpected(r.error());
  }
  // The root is gone when nothing but meetings and work folders was in it, and then the whole
  // stage becomes the root in one rename.
  if (!exists_no_follow(root)) {
    fsys::rename(stage, root, ec);
  } else {
    // Entries that are not meetings stayed: the demo meetings move in beside them.
    fsys::directory_iterator it(stage, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // What stayed keeps its place; the stage's copy of it goes with the stage.
      if (exists_no_follow(root / it->path().filename())) continue;
      std::error_code rec;
      fsys::rename(it->path(), root / it->path().filename(), rec);
      // The entry's error is carried into ec so that the shared check below cleans up the stage
      // and reports it. Entries already moved stay in the root.
      if (rec) {
        ec = rec;
        break;
      }
    }
    if (!ec) remove_quietly(stage);
  }
  if (ec) {
    remove_quietly(stage);
    return std::unexpected(fmt::format("failed to install demo data {} -> {}: {}", stage.string(), root.string(), ec.message()));
  }
  return DemoLoadResult{*count, text::lossy_utf8(root.string())};
}

// The steps run from the files to the settings: a failed wipe leaves user.json alone, and a failed
// save leaves the active corpus as it was. Only the root active at the time of the call is
// emptied.
std::expected<void, std::string> delete_all_local() {
  const fsys::path root = storage::meetings::meeting_root();
  if (auto g = guard_delete_target(root); !g) return std::unexpected(g.error());
  logging::warn(kCorpusTarget, "DANGER ZONE — delete_all_local invoked: wiping meetings tree + resetting user.json", {{"root", root.string()}});
  if (auto r = remove_meetings_dir(root); !r) return std::unexpected(r.error());
  if (auto s = storage::user_config::save(types::UserConfig{}); !s) return std::unexpected("failed to reset user.json: " + s.error());
  // Every setting is back to its default, the corpus among them.
  storage::meetings::set_active_corpus(types::ActiveCorpus::real);
  return {};
}

}  // namespace commands::maintenance
