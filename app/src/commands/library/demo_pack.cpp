/*
 * Imports a demo pack of meetings into the library and unloads it again. An import uses a bundled
 * or cached pack if one is usable; otherwise it downloads a zip, extracts it in a staging folder
 * and stamps the cached pack with its version. Each meeting is then copied to a hidden folder and
 * renamed into place, and a manifest records what imports created, which an unload reads first.
 * Imports share one running flag and one cancel flag, polled between steps, and a semaphore keeps
 * imports and unloads from overlapping. Cancelling an import takes back what that import had
 * installed.
 */
#include "commands/library/demo_pack.h"
#include "commands/library/demo_pack_internal.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <mutex>
#include <semaphore>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/library/meetings.h"
#include "net/http1.h"
#include "json/reader.h"
#include "json/writer.h"
#include "log/log.h"
#include "net/net.h"
#include "shell/blocking_jobs.h"
#include "storage/meetings.h"
#include "storage/zip_io.h"
#include "text/text.h"

namespace commands::demo_pack {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kDemoPackTarget = "quorvane::commands::demo_pack";

// Both flags are read and written under mu. A cancel request is accepted only while running is
// true and is cleared at the start and the end of each import, so it cannot leak into the next
// one.
struct OperationState {
  std::mutex mu;
  bool running = false;
  bool cancel_requested = false;
};

// Built on first use and shared by the whole process, which lets the cancel command reach an
// import it holds no handle to.
OperationState& operation_state() {
  static OperationState s;
  return s;
}

// An import and an unload each hold the one permit for their whole work.
std::binary_semaphore& demo_gate() {
  static std::binary_semaphore gate{1};
  return gate;
}

// Blocks until the permit is free and gives it back on any way out of the scope. It cannot be
// copied, because a second release would push the semaphore past its limit of one.
struct Permit {
  Permit() { demo_gate().acquire(); }
  ~Permit() { demo_gate().release(); }
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
};

bool is_dir(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_directory(p, ec);
}

bool pack_is_regular(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// Follows links, and an entry that cannot be examined reads as absent.
bool present(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(p, ec);
}

// Used for staging, rollback and replacing an old pack. Failures are dropped; where the name had
// to be free, the rename that follows reports the problem.
void pack_remove_tree(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
}

// For "/data/meetings" this gives "/data". A bare "meetings" has no parent and is returned as it
// stands, so callers never build a path from an empty one.
fsys::path data_folder_of(const fsys::path& meetings_root) {
  const auto parent = meetings_root.parent_path();
  return parent.empty() ? meetings_root : parent;
}

// The reason phrase of an HTTP status, as the front end shows it after the code: the bridge's
// phrases, and the download's own words for a status that has none.
std::string_view reason_phrase(long status) {
  // This status is answered here before the shared table is asked. Codes outside 100 to 999 never
  // reach the table either, which also keeps the narrowing from long to int in range.
  if (status == 418) return "I'm a teapot";
  const std::string_view phrase = status < 100 || status > 999 ? std::string_view() : net::http1::reason(static_cast<int>(status));
  return phrase.empty() || phrase == "<unknown-status>" ? std::string_view("<unknown status code>") : phrase;
}

// A zip entry name that stays inside the folder it is extracted into: relative, no NUL, and no
// "." or ".." parts at all (a pack has no use for them, and a climbing one would leave it).
std::optional<fsys::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return std::nullopt;
  fsys::path rel;
  std::size_t start = 0;
  // The bound includes name.size() so that a trailing slash ends cleanly: for "a/" the second
  // round starts at 2, finds an empty part and no further slash, and stops with "a".
  while (start <= name.size()) {
    const auto slash = name.find('/', start);
    const auto part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") return std::nullopt;
    // Empty and "." parts are dropped, not refused: "a/./b//c.md" becomes a/b/c.md, while "a/../b"
    // is refused above. A name made only of dropped parts, such as "./", leaves nothing and is
    // refused below.
    if (!part.empty() && part != ".") rel /= std::string(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (rel.empty()) return std::nullopt;
  return rel;
}

// All or nothing: a missing file, broken JSON, a value that is not an array or a single element
// that is not a string gives nullopt. An empty array gives an empty list, and demo_ids_to_unload
// depends on that difference.
std::optional<std::vector<std::string>> read_manifest(const fsys::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto v = json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    ids.push_back(e.as_string());
  }
  return ids;
}

// A pack's folder name becomes a meeting id only when the library can hold it as one: a plain
// path component (no "/", no NUL, not "." or ".."), no backslash, no control character (the id
// is written on lines of manifests and logs), and not hidden (the library passes over names
// starting with ".", and the copy workspaces have such names).
std::expected<void, std::string> pack_meeting_id_ok(std::string_view id) {
  if (auto ok = storage::meetings::check_meeting_id(id); !ok) return ok;
  // Reading the first character needs a non-empty id. Callers pass the file name of a directory
  // entry, which is never empty.
  if (id.front() == '.') return std::unexpected(std::string("invalid meeting id: starts with '.'"));
  if (id.find('\\') != std::string_view::npos) return std::unexpected(std::string("invalid meeting id: contains a backslash"));
  // Works on code points, not bytes, because bytes from 0x80 to 0x9F also occur inside ordinary
  // multi-byte UTF-8 characters and would be refused by mistake.
  for (const char32_t c : text::code_points(id))
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      return std::unexpected(std::string("invalid meeting id: contains a control character"));
  return {};
}

// The meeting folders of the pack: folders (links followed) holding meta.md as a regular file.
std::expected<std::vector<fsys::path>, std::string> list_pack_meetings(const fsys::path& mdir) {
  std::error_code ec;
  fsys::directory_iterator it(mdir, ec);
  if (ec) return std::unexpected(ec.message());
  std::vector<fsys::path> out;
  // Only failing to open the folder is an error. A failure while stepping through it ends the
  // listing with what was found so far.
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_dir(it->path()) && pack_is_regular(it->path() / "meta.md")) out.push_back(it->path());
  }
  // Directory order is unspecified, so sorting gives repeated imports of one pack the same order
  // of progress and errors.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Settings registered with the app win as a whole, and the environment is then not consulted.
// Otherwise the defaults are filled in here, and an empty host variable leaves the default host in
// place.
Settings settings_of(const shell::AppHandle& app) {
  if (auto registered = app.state<Settings>()) return *registered;
  Settings s;
  s.cache_dir = storage::meetings::app_cache_dir();
  s.resource_dir = storage::meetings::app_resource_dir();
  if (const char* host = std::getenv("QUORVANE_DEMO_PACK_HOST"); host && *host) s.host = host;
  return s;
}

// ---- the one running import ----

std::expected<DemoOperationGuard, std::string> DemoOperationGuard::start() {
  // A second import is turned away at once instead of waiting. The test and the set happen under
  // one lock, so two callers cannot both see running as false.
  auto& s = operation_state();
  std::lock_guard lock(s.mu);
  if (s.running) return std::unexpected(std::string("demo data operation already running"));
  s.running = true;
  s.cancel_requested = false;
  return DemoOperationGuard();
}

DemoOperationGuard::~DemoOperationGuard() {
  // An inactive guard must not touch the shared flags, since they may belong to an import that
  // another guard still stands for.
  if (!active_) return;
  auto& s = operation_state();
  std::lock_guard lock(s.mu);
  s.running = false;
  s.cancel_requested = false;
}

// Only leaves a request; the import stops at its next check of the flag. Returns false when no
// import runs, and an unload never sets running, so it cannot be cancelled this way.
bool cancel_demo_pack() {
  auto& s = operation_state();
  std::lock_guard lock(s.mu);
  if (!s.running) return false;
  s.cancel_requested = true;
  return true;
}

bool operation_cancelled() {
  auto& s = operation_state();
  std::lock_guard lock(s.mu);
  return s.cancel_requested;
}

// ---- the pack ----

fsys::path pack_meetings_dir(const fsys::path& pack) {
  // A pack may keep its meetings in a meetings subfolder or directly at its top; everything that
  // reads a pack goes through here so both layouts work.
  return is_dir(pack / "meetings") ? pack / "meetings" : pack;
}

// Stops at the first meeting found. Any read error means no, which sends the caller on to another
// pack or to a download.
bool pack_has_meetings(const fsys::path& pack) {
  std::error_code ec;
  fsys::directory_iterator it(pack_meetings_dir(pack), ec);
  if (ec) return false;
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return false;
    if (is_dir(it->path()) && pack_is_regular(it->path() / "meta.md")) return true;
  }
  return false;
}

// Lies beside the pack folder, not in it, so replacing the folder leaves the stamp alone until the
// importer writes it anew.
std::optional<fsys::path> cache_version_file(const Settings& settings) {
  if (!settings.cache_dir) return std::nullopt;
  return *settings.cache_dir / "demo-pack.version";
}

// The bundled pack comes first and needs no version check. A cached pack must hold a meeting and
// carry a stamp equal to kPackVersion, so a stale or unstamped one gives nullopt and leads to a
// fresh download.
std::optional<fsys::path> resolve_pack_dir(const Settings& settings) {
  if (settings.resource_dir && pack_has_meetings(*settings.resource_dir / "demo-pack")) return *settings.resource_dir / "demo-pack";
  if (!settings.cache_dir) return std::nullopt;
  const auto cached = *settings.cache_dir / "demo-pack";
  if (!pack_has_meetings(cached)) return std::nullopt;
  std::ifstream in(*cache_version_file(settings), std::ios::binary);
  if (!in) return std::nullopt;
  std::string stamp((std::istreambuf_iterator<char>(in)), {});
  // Surrounding whitespace is trimmed, so a stamp ending in a line break still matches.
  if (!text::valid_utf8(stamp) || text::trim(stamp) != kPackVersion) return std::nullopt;
  return cached;
}

fsys::path demo_manifest_path() { return data_folder_of(storage::meetings::meeting_root()) / ".demo-manifest.json"; }

DemoImportProgress progress(std::string_view stage, std::uint64_t bytes_done, std::optional<std::uint64_t> bytes_total,
                            std::uint64_t items_done, std::optional<std::uint64_t> items_total) {
  return DemoImportProgress{std::string(stage), bytes_done, bytes_total, items_done, items_total};
}

// Streams the pack to a fixed file name in the cache folder and returns its path; the caller
// removes the file afterwards. Once the transfer has begun, each failure goes through fail, which
// deletes the partial file.
std::expected<fsys::path, std::string> download_demo_zip(const Settings& settings, const OnProgress& on_progress,
                                                         const IsCancelled& is_cancelled) {
  if (!settings.cache_dir) return std::unexpected(std::string("no app cache dir"));
  const fsys::path cache = *settings.cache_dir;
  std::error_code ec;
  fsys::create_directories(cache, ec);
  if (ec) return std::unexpected("mkdir cache: " + ec.message());
  const fsys::path zip = cache / ".demo-pack-download.zip";
  fsys::remove(zip, ec);

  const std::string url = settings.host + "/demo/demo-pack.zip";
  if (auto refused = net::refuse_url(url)) return std::unexpected("http client: " + *refused);

  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> file;
  // Returning false from a callback ends the transfer with a general curl code, so the real cause
  // is kept here and looked at before that code.
  std::optional<std::string> own_error;  // an error of ours that ended the transfer
  std::optional<std::uint64_t> total;
  std::uint64_t done = 0;
  bool head_seen = false;
  // Runs when the head arrives, or after the transfer if the head callback never fired. It reports
  // the first progress with the expected length and creates the file the data callback writes to.
  auto open_zip = [&](std::optional<std::uint64_t> length) {
    head_seen = true;
    total = length;
    on_progress(progress("downloading", 0, total, 0, std::nullopt));
    file.reset(std::fopen(zip.c_str(), "wb"));
    if (!file) own_error = fmt::format("create {}: {}", zip.string(), std::strerror(errno));
    return file != nullptr;
  };

  net::HttpRequest req;
  req.url = url;
  req.connect_timeout = settings.connect_timeout;
  // No byte for the stall time ends the transfer as a time-out; the whole transfer has no limit.
  req.speed_limit = 1;
  // Rounded up to whole seconds and never below one, because a speed time of 0 would switch curl's
  // stall check off. A timeout of 1500 ms gives 2 s, and 400 ms gives 1 s.
  req.speed_time = std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(settings.stall_timeout));
  req.stop = is_cancelled;
  req.on_head = [&](long, std::optional<std::uint64_t> length) { return open_zip(length); };
  req.on_data = [&](std::string_view chunk) {
    // A limit of 0 means no limit. The check comes before the write, so the file never grows past
    // the limit: with a limit of 100 and 90 done, 10 more bytes are taken and 11 are refused.
    if (settings.max_download_bytes && done + chunk.size() > settings.max_download_bytes) {
      own_error = fmt::format("demo pack download failed: the pack is larger than {} bytes", settings.max_download_bytes);
      return false;
    }
    if (std::fwrite(chunk.data(), 1, chunk.size(), file.get()) != chunk.size()) {
      own_error = fmt::format("write download: {}", std::strerror(errno));
      return false;
    }
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // The counter stops at the largest value instead of wrapping, so reported progress never jumps
    // back to a small number.
    done = chunk.size() > max - done ? max : done + chunk.size();
    on_progress(progress("downloading", done, total, 0, std::nullopt));
    return true;
  };
  // The file is closed before it is removed. The removal's own error is dropped so the text passed
  // in is what the caller sees.
  auto fail = [&](std::string text) -> std::expected<fsys::path, std::string> {
    file.reset();
    std::error_code rm;
    fsys::remove(zip, rm);
    return std::unexpected(std::move(text));
  };

  const auto resp = net::http(req);
  if (own_error) return fail(*own_error);
  const int code = resp.outcome.curl_code;
  // 42 is curl's code for a transfer aborted by a callback. Any other failure while a cancel is
  // pending is reported as the cancel too, since the user asked for the end. The order matters:
  // this must precede the time-out and HTTP checks.
  if (code == 42 || (code != 0 && is_cancelled())) return fail(std::string(kCancelled));
  if (net::is_timeout(code)) return fail(std::string(kStalled));
  // 22 is curl's code for an HTTP error status. The range check further down catches a status
  // outside 200 to 299 that ended without a curl error.
  if (code == 22) return fail(fmt::format("demo pack download: HTTP {} {}", resp.outcome.reply_code, reason_phrase(resp.outcome.reply_code)));
  if (code != 0) return fail("demo pack download failed: " + resp.outcome.message);
  if (resp.outcome.reply_code < 200 || resp.outcome.reply_code > 299)
    return fail(fmt::format("demo pack download: HTTP {} {}", resp.outcome.reply_code, reason_phrase(resp.outcome.reply_code)));
  if (!head_seen) {  // an empty body: the head still counts
    std::optional<std::uint64_t> length;
    if (auto h = resp.header("content-length")) {
      std::uint64_t n = 0;
      // A length that does not parse is left unknown, and the progress then simply has no total.
      if (auto [p, e] = std::from_chars(h->data(), h->data() + h->size(), n); e == std::errc()) length = n;
    }
    if (!open_zip(length)) return fail(*own_error);
  }
  // The deleter drops the result of fclose, so a write that only fails when buffered data reaches
  // the disk has to be caught by this flush.
  if (std::fflush(file.get()) != 0) return fail(fmt::format("write download: {}", std::strerror(errno)));
  file.reset();
  return zip;
}

// Unpacks into a staging folder under cache_dir and replaces pack_dir only after every entry has
// been handled. Any error or cancel before that leaves the previous pack where it was.
std::expected<void, std::string> extract_demo_zip_with_control(const fsys::path& zip, const fsys::path& cache_dir,
                                                               const fsys::path& pack_dir, const OnProgress& on_progress,
                                                               const IsCancelled& is_cancelled,
                                                               std::uint64_t max_extracted_bytes) {
  std::error_code ec;
  fsys::create_directories(cache_dir, ec);
  if (ec) return std::unexpected("mkdir cache: " + ec.message());
  const fsys::path staging = cache_dir / ".demo-pack-staging";
  pack_remove_tree(staging);
  fsys::create_directories(staging, ec);
  if (ec) return std::unexpected("mkdir staging: " + ec.message());
  // Clears the staging folder on every return. After a successful install it removes what is left
  // beside a nested pack folder, or finds nothing if the staging folder itself was moved.
  struct StagingSweep {
    fsys::path path;
    ~StagingSweep() { pack_remove_tree(path); }
  } sweep{staging};

  // Only feeds the progress reports, so an unreadable size becomes 0 and does not stop the
  // extraction.
  const std::uint64_t size = [&] {
    std::error_code e;
    const auto n = fsys::file_size(zip, e);
    return e ? std::uint64_t{0} : static_cast<std::uint64_t>(n);
  }();
  {
    // Opening the file once by plain means yields the system's reason when it cannot be read,
    // ahead of the zip library's own errors.
    std::ifstream probe(zip, std::ios::binary);
    if (!probe) return std::unexpected(fmt::format("open demo zip: {}", std::strerror(errno)));
  }
  auto archive = storage::zip_io::open_read(zip, "read demo zip");
  if (!archive) {
    const auto& e = archive.error();
    // An error that already starts with the label passed to open_read is handed on as it is, so
    // the message is not prefixed twice.
    return std::unexpected(e.starts_with("read demo zip") ? e : "open demo zip: " + e);
  }
  const zip_int64_t count = zip_get_num_entries(archive->get(), 0);
  const std::uint64_t n = count < 0 ? 0 : static_cast<std::uint64_t>(count);
  on_progress(progress("extracting", size, size, 0, n));

  std::uint64_t extracted = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    if (is_cancelled()) return std::unexpected(std::string(kCancelled));
    auto name = storage::zip_io::entry_name(archive->get(), i);
    if (!name) return std::unexpected(fmt::format("zip entry {}: {}", i, name.error()));
    auto rel = safe_entry_path(*name);
    // Links and names that would leave the staging folder are passed over.
    if (!rel || storage::zip_io::is_link(archive->get(), i)) {
      logging::warn(kDemoPackTarget, "demo pack: zip entry passed over", {{"entry", storage::zip_io::lossy_utf8(*name)}});
      continue;
    }
    const fsys::path out = staging / *rel;
    // A trailing slash is how a zip marks a folder entry. Files create their parent folders
    // themselves, since an archive need not list folders before their contents.
    if (name->back() == '/') {
      fsys::create_directories(out, ec);
      if (ec) return std::unexpected(fmt::format("mkdir {}: {}", out.string(), ec.message()));
    } else {
      fsys::create_directories(out.parent_path(), ec);
      if (ec) return std::unexpected(fmt::format("mkdir {}: {}", out.parent_path().string(), ec.message()));
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(out.c_str(), "wb"), &std::fclose);
      if (!f) return std::unexpected(fmt::format("create {}: {}", out.string(), std::strerror(errno)));
      std::optional<std::string> write_error;
      auto copied = storage::zip_io::read_entry(archive->get(), i, [&](std::string_view chunk) {
        // Counts the bytes really unpacked, summed over all entries, and does not rely on sizes
        // declared in the archive. With a cap of 100 and 60 already written, a chunk of 50 would
        // reach 110 and is refused.
        if (extracted + chunk.size() > max_extracted_bytes) {
          write_error = fmt::format("the pack's extracted size passes {} bytes", max_extracted_bytes);
          return false;
        }
        if (std::fwrite(chunk.data(), 1, chunk.size(), f.get()) != chunk.size()) {
          write_error = std::strerror(errno);
          return false;
        }
        extracted += chunk.size();
        return true;
      });
      // Looked at before the reader's own result, because stopping from the callback says nothing
      // there about a full disk or a passed limit.
      if (write_error) return std::unexpected(fmt::format("write {}: {}", out.string(), *write_error));
      if (!copied) return std::unexpected(fmt::format("write {}: {}", out.string(), copied.error()));
      if (std::fflush(f.get()) != 0) return std::unexpected(fmt::format("write {}: {}", out.string(), std::strerror(errno)));
    }
    // Passed-over entries send no report of their own. The count comes from the index, so the next
    // report includes them: after entries 0 and 2 with 1 passed over, it goes from 1 to 3.
    on_progress(progress("extracting", size, size, i + 1, n));
  }
  // The last chance to cancel while the old pack still exists; after this the old one is removed
  // and the new one moved in.
  if (is_cancelled()) return std::unexpected(std::string(kCancelled));
  // The archive may wrap its content in a demo-pack folder or hold it at the top, and the folder
  // that becomes the pack is chosen accordingly.
  const fsys::path root = is_dir(staging / "demo-pack") ? staging / "demo-pack" : staging;
  pack_remove_tree(pack_dir);
  fsys::rename(root, pack_dir, ec);
  if (ec) return std::unexpected("install pack: " + ec.message());
  return {};
}

// Cancelling is checked before each entry, so a file being copied is finished first. On an error
// or a cancel the partial destination stays, and the caller must remove it.
std::expected<void, std::string> copy_dir_with_control(const fsys::path& src, const fsys::path& dst,
                                                       const IsCancelled& is_cancelled) {
  if (is_cancelled()) return std::unexpected(std::string(kCancelled));
  std::error_code ec;
  fsys::create_directories(dst, ec);
  if (ec) return std::unexpected(ec.message());
  fsys::directory_iterator it(src, ec);
  if (ec) return std::unexpected(ec.message());
  for (; it != fsys::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec.message());
    if (is_cancelled()) return std::unexpected(std::string(kCancelled));
    const fsys::path to = dst / it->path().filename();
    // The entry itself, never what a link points at.
    const auto st = it->symlink_status(ec);
    if (ec) return std::unexpected(ec.message());
    if (fsys::is_directory(st)) {
      if (auto r = copy_dir_with_control(it->path(), to, is_cancelled); !r) return r;
    } else if (fsys::is_regular_file(st)) {
      fsys::copy_file(it->path(), to, fsys::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec.message());
    } else {
      logging::warn(kDemoPackTarget, "demo pack: entry that is no file or folder not copied", {{"path", it->path().string()}});
    }
  }
  return {};
}

// Undoes a cancelled import: the folders it created and, if it placed one, the contacts file.
// Meetings that were there before are never in the list.
void remove_installed(const std::vector<fsys::path>& folders, const std::optional<fsys::path>& file) {
  for (const auto& f : folders) pack_remove_tree(f);
  if (file) {
    std::error_code ec;
    fsys::remove(*file, ec);
  }
}

// A meeting that cannot be copied is noted in the result's errors and the import goes on with the
// next. Only a cancel, or a failure before the first meeting, makes the whole call fail.
std::expected<DemoImportResult, std::string> import_pack_at_with_control(const fsys::path& pack, const fsys::path& meetings_root,
                                                                         const fsys::path& manifest_path,
                                                                         const OnProgress& on_progress,
                                                                         const IsCancelled& is_cancelled) {
  if (!is_dir(pack)) return std::unexpected("demo pack folder not found: " + pack.string());
  const fsys::path mdir = pack_meetings_dir(pack);
  auto meetings = list_pack_meetings(mdir);
  if (!meetings) return std::unexpected(fmt::format("cannot read {}: {}", mdir.string(), meetings.error()));
  if (meetings->empty())
    return std::unexpected(fmt::format("no meetings found in {} (expected folders containing meta.md)", mdir.string()));
  std::error_code ec;
  fsys::create_directories(meetings_root, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", meetings_root.string(), ec.message()));

  const std::uint64_t n = meetings->size();
  DemoImportResult result;
  std::vector<fsys::path> installed;
  std::vector<std::string> created;
  auto cancelled = [&](const std::optional<fsys::path>& file) -> std::expected<DemoImportResult, std::string> {
    remove_installed(installed, file);
    return std::unexpected(std::string(kCancelled));
  };
  on_progress(progress("importing", 0, std::nullopt, 0, n));
  std::uint64_t k = 0;
  for (const auto& folder : *meetings) {
    // Counted up front, so refused, skipped and failed folders move the progress on as well. With
    // 3 folders of which 1 is refused, the last report is still 3 of 3.
    ++k;
    if (is_cancelled()) return cancelled(std::nullopt);
    const std::string id = folder.filename().string();
    if (!text::valid_utf8(id)) continue;
    if (auto ok = pack_meeting_id_ok(id); !ok) {
      // Installed, it could not be listed, opened or unloaded as a meeting.
      logging::warn(kDemoPackTarget, "demo pack: folder refused", {{"id", text::quote_debug(id)}, {"error", ok.error()}});
      result.errors.push_back(fmt::format("{}: {}", text::quote_debug(id), ok.error()));
      on_progress(progress("importing", 0, std::nullopt, k, n));
      continue;
    }
    const fsys::path target = meetings_root / id;
    // An existing id is left untouched, whoever made it. It is not added to created, so this
    // import does not claim it in the manifest.
    if (present(target)) {
      ++result.skipped;
    } else {
      // Placed in the meetings root itself so that the rename stays on one file system and the
      // meeting appears complete in one step. A leftover from an interrupted run is cleared first,
      // since copying over it would mix old files in.
      const fsys::path staging = meetings_root / (".demo-import-" + id);
      pack_remove_tree(staging);
      auto copied = copy_dir_with_control(folder, staging, is_cancelled);
      if (copied) {
        fsys::rename(staging, target, ec);
        if (ec) copied = std::unexpected(ec.message());
      }
      if (copied) {
        ++result.imported;
        installed.push_back(target);
        created.push_back(id);
      } else {
        pack_remove_tree(staging);
        // The failed meeting's staging is already gone at this point, and cancelled then removes
        // the meetings installed before it.
        if (copied.error() == kCancelled) return cancelled(std::nullopt);
        result.errors.push_back(id + ": " + copied.error());
      }
    }
    on_progress(progress("importing", 0, std::nullopt, k, n));
  }
  if (is_cancelled()) return cancelled(std::nullopt);

  std::optional<fsys::path> contacts_placed;
  const fsys::path pack_contacts = pack / "contacts" / "contacts.md";
  if (pack_is_regular(pack_contacts)) {
    const fsys::path dest_dir = data_folder_of(meetings_root) / "contacts";
    const fsys::path dest = dest_dir / "contacts.md";
    // Contacts the user already has are never overwritten. A failure here becomes one entry in the
    // errors and does not undo the meetings.
    if (!present(dest)) {
      fsys::create_directories(dest_dir, ec);
      if (!ec) fsys::copy_file(pack_contacts, dest, ec);
      if (ec) {
        result.errors.push_back("contacts.md: " + ec.message());
      } else {
        result.contacts_installed = true;
        contacts_placed = dest;
      }
    }
  }
  // Past this point a cancel has no effect, so the manifest is written only by an import that runs
  // to its end, and no rollback can leave it naming removed folders.
  if (is_cancelled()) return cancelled(contacts_placed);

  // The manifest names only meetings an import created (this one's and those of earlier imports
  // that are still there), so an unload never takes a folder of the user's that shares an id.
  std::set<std::string> ours(created.begin(), created.end());
  if (auto earlier = read_manifest(manifest_path))
    for (const auto& id : *earlier)
      if (storage::meetings::check_meeting_id(id) && present(meetings_root / id)) ours.insert(id);
  // The set makes the list sorted and free of duplicates: with b and c created now and a and b
  // still present from before, the manifest holds a, b, c.
  json::Value list = json::Value::array();
  for (const auto& id : ours) list.as_array().push_back(json::Value(id));
  if (auto w = storage::meetings::atomic_write(manifest_path, json::write(list)); !w)
    logging::warn(kDemoPackTarget, "demo pack: manifest not written", {{"error", w.error()}});
  return result;
}

std::vector<std::string> demo_ids_to_unload(const Settings& settings) {
  // A manifest that reads is the record of what imports created, an empty one included.
  if (auto ids = read_manifest(demo_manifest_path())) return *ids;
  // Without a readable manifest the ids are taken from the usable pack, under the same id check as
  // on import. With no such pack there is nothing to unload.
  auto pack = resolve_pack_dir(settings);
  if (!pack) return {};
  auto meetings = list_pack_meetings(pack_meetings_dir(*pack));
  if (!meetings) return {};
  std::vector<std::string> ids;
  for (const auto& m : *meetings)
    if (auto id = m.filename().string(); text::valid_utf8(id) && pack_meeting_id_ok(id)) ids.push_back(id);
  return ids;
}

// Ids may come from a file on disk, so each is checked before it is joined to the root. One that
// is already gone counts neither as removed nor as an error, and a failed delete does not stop the
// rest.
DemoUnloadResult unload_impl(const std::vector<std::string>& ids, const fsys::path& meetings_root) {
  DemoUnloadResult result;
  for (const auto& id : ids) {
    if (auto ok = storage::meetings::check_meeting_id(id); !ok) {
      result.errors.push_back(ok.error());
      continue;
    }
    if (!present(meetings_root / id)) continue;
    if (auto r = commands::meetings::delete_meeting_dir(meetings_root, id); r)
      ++result.removed;
    else
      result.errors.push_back(r.error());
  }
  return result;
}

// ---- the commands ----

using shell::blocking_jobs::on_blocking_pool;

// The guard turns away a second import at once, while the permit may wait for an unload to finish.
// A cancel sent during that wait is kept and takes effect at the first check afterwards.
std::expected<DemoImportResult, std::string> import_demo_pack(const shell::AppHandle& app, const shell::Channel& channel) {
  auto guard = DemoOperationGuard::start();
  if (!guard) return std::unexpected(guard.error());
  Permit permit;  // released before the guard is dropped
  // The channel is held by copy, and the result of sending is dropped, so a front end that has
  // stopped listening does not end the import.
  const OnProgress on_progress = [channel](const DemoImportProgress& p) { (void)channel.send(p); };
  const IsCancelled is_cancelled = &operation_cancelled;
  on_progress(progress("preparing", 0, std::nullopt, 0, std::nullopt));

  const Settings settings = settings_of(app);
  auto pack = resolve_pack_dir(settings);
  if (!pack) {
    auto zip = download_demo_zip(settings, on_progress, is_cancelled);
    if (!zip) return std::unexpected(zip.error());
    const fsys::path cache = *settings.cache_dir;
    // The job uses this function's locals by reference, which holds because its result is awaited
    // here before any of them goes away.
    auto extracted = on_blocking_pool("demo extract task failed: ", [&]() -> std::expected<void, std::string> {
      return extract_demo_zip_with_control(*zip, cache, cache / "demo-pack", on_progress, is_cancelled,
                                           settings.max_extracted_bytes);
    });
    std::error_code ec;
    // The zip is removed whether or not the extraction worked, so the next attempt starts from a
    // fresh download.
    fsys::remove(*zip, ec);
    if (!extracted) return std::unexpected(extracted.error());
    if (!pack_has_meetings(cache / "demo-pack"))
      return std::unexpected(std::string("demo pack downloaded but no meetings found after extract"));
    // Stamped last, once the pack is known to hold meetings. If the stamp cannot be written this
    // import still goes on, and a later one downloads again unless a matching stamp is found.
    if (auto stamp = cache_version_file(settings)) (void)storage::meetings::atomic_write(*stamp, kPackVersion);
    pack = cache / "demo-pack";
  }
  const fsys::path root = storage::meetings::meeting_root();
  const fsys::path manifest = demo_manifest_path();
  return on_blocking_pool("import task failed: ", [&] {
    return import_pack_at_with_control(*pack, root, manifest, on_progress, is_cancelled);
  });
}

std::expected<DemoUnloadResult, std::string> unload_demo_pack(const shell::AppHandle& app) {
  Permit permit;
  // The ids are read only once the permit is held, so an import that was still running has written
  // its manifest by then. The manifest is not rewritten here; the next import drops ids whose
  // folders are gone.
  const auto ids = demo_ids_to_unload(settings_of(app));
  if (ids.empty()) return DemoUnloadResult{};
  const fsys::path root = storage::meetings::meeting_root();
  return on_blocking_pool("unload task failed: ", [&]() -> std::expected<DemoUnloadResult, std::string> {
    return unload_impl(ids, root);
  });
}

}  // namespace commands::demo_pack
