/*
 * Finds the speaker models on disk and downloads those that are absent or damaged. The index read
 * from the app's resources gives the files of each model folder with size and digest, and a file
 * counts as present only when both match. At start-up the missing folders are worked out first,
 * then a background thread fetches them file by file into a ".part" file that is checked before it
 * takes the final name. Files already valid are skipped, so an interrupted run can simply be
 * repeated. Lookups prefer the downloaded folder and fall back to the one shipped with the app.
 */
#include "commands/models/speaker_provision.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/base/net_proxy.h"
#include "fs/fs.h"
#include "log/log.h"
#include "memory/storage.h"
#include "net/net.h"
#include "proc/proc.h"
#include "runtime/thread_set.h"
#include "text/text.h"

namespace commands::speaker_provision {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kSpeakerProvisionTarget = "quorvane::commands::speaker_provision";

// A missing path, a folder and a failed query all give nullopt, which keeps them apart from an
// empty file of size 0.
std::optional<std::uint64_t> size_of(const fsys::path& p) {
  std::error_code ec;
  if (!fsys::is_regular_file(p, ec)) return std::nullopt;
  const auto n = fsys::file_size(p, ec);
  if (ec) return std::nullopt;
  return n;
}

// The error is dropped on purpose of the signature: callers go on the same way whether or not the
// file was there.
void provision_remove_quietly(const fsys::path& p) {
  std::error_code ec;
  fsys::remove(p, ec);
}

}  // namespace

// A non-empty variable decides alone: if it names a folder without "models", the result is nullopt
// and the bundle is not tried. Otherwise ".../Contents/MacOS/app" goes up two levels to
// ".../Contents" and then to "Resources/models".
std::optional<fsys::path> resource_models_dir() {
  fsys::path resources;
  if (const char* v = std::getenv("QUORVANE_RESOURCES_DIR"); v != nullptr && *v != '\0') {
    resources = v;  // a build tree or test run, where no bundle surrounds the executable
  } else {
    const fsys::path self = proc::self_exe();
    if (self.empty()) return std::nullopt;
    // The bundle's layout: Contents/MacOS/<exe> beside Contents/Resources.
    resources = self.parent_path().parent_path() / "Resources";
  }
  const fsys::path models = resources / "models";
  std::error_code ec;
  if (!fsys::is_directory(models, ec)) return std::nullopt;
  return models;
}

fsys::path models_dir() { return ::memory::storage::app_support_dir() / "models"; }

// An empty variable counts as unset and gives the default address.
std::string download_base_url() {
  if (const char* v = std::getenv("QUORVANE_SPEAKER_MODELS_URL"); v != nullptr && *v != '\0') return v;
  return std::string(kDefaultBaseUrl);
}

std::expected<SpeakerIndex, std::string> load_speaker_index(const std::optional<fsys::path>& resource_models) {
  std::error_code ec;
  if (!resource_models || !fsys::exists(*resource_models / "speaker-models.index.json", ec))
    return std::unexpected(std::string("speaker-models.index.json not found"));
  // The limit of 4 << 20 is 4194304 bytes, or 4 MiB.
  auto text = fs::read_file_bounded(*resource_models / "speaker-models.index.json", 4 << 20);
  if (!text) return std::unexpected(fmt::format("read speaker-models.index.json: {}", text.error()));
  auto index = read_index(*text);
  if (!index) return std::unexpected(fmt::format("parse speaker-models.index.json: {}", index.error().text()));
  return *index;
}

// Checks run from cheap to costly: the path, then the size, then a hash of the whole file. A path
// that local_path refuses, or a file that cannot be read, counts as not valid.
bool speaker_file_valid(const fsys::path& dir, const SpeakerFile& file) {
  auto path = local_path(dir, file);
  if (!path) return false;
  const auto n = size_of(*path);
  if (!n || *n != file.size) return false;  // the wrong size is never read
  auto sum = commands::import::sha256_file(*path);
  return sum && file_matches(file, *n, *sum);
}

// The downloaded folder wins only when every listed file in it is valid; an empty list passes as
// valid too. The shipped folder is taken on existence alone, without hashing. If neither fits, the
// downloaded path is still returned, so the result may name a folder that is incomplete or absent.
fsys::path resolve_model_dir(const std::string& entry, const std::vector<SpeakerFile>& files, const fsys::path& models,
                             const std::optional<fsys::path>& resource_models) {
  bool all_valid = true;
  // After the first invalid file the && skips the remaining checks, which saves hashing large
  // files whose result no longer matters.
  for (const auto& f : files) all_valid = all_valid && speaker_file_valid(models, f);
  if (all_valid) return models / entry;
  std::error_code ec;
  if (resource_models && fsys::exists(*resource_models / entry, ec)) return *resource_models / entry;
  return models / entry;
}

// Returns how many files were newly installed, 0 when all were valid already. The first failure
// ends the call, but files installed before it stay and are skipped next time.
std::expected<std::size_t, std::string> download_speaker_models(const std::vector<SpeakerFile>& files,
                                                                const DownloadOptions& o) {
  std::size_t installed = 0;
  for (const auto& f : files) {
    if (speaker_file_valid(o.models, f)) continue;
    auto dest = local_path(o.models, f);
    if (!dest) return std::unexpected(dest.error());
    std::error_code ec;
    fsys::create_directories(dest->parent_path(), ec);
    if (ec) return std::unexpected(fmt::format("create speaker-model dir: {}", ec.message()));
    fsys::path part = *dest;
    // The extension is replaced, not appended: "weights.bin" downloads to "weights.part". It sits
    // in the same folder as the target, which lets the final rename work within one file system.
    part.replace_extension("part");
    if (const auto have = size_of(part); have && *have > f.size) provision_remove_quietly(part);  // cannot be a prefix

    const std::string url = o.base_url + "/" + f.path;
    // The URL is checked before any request is made, and a refusal carries its reason into the
    // error.
    if (auto refused = net::refuse_url(url)) return std::unexpected(fmt::format("download {}: {}", url, *refused));
    net::HttpRequest req;
    req.url = url;
    req.fail = true;
    req.follow = true;
    req.retries = o.retries;
    req.retry_delay = o.retry_delay;
    req.speed_limit = o.speed_limit;
    req.speed_time = o.speed_time;
    req.proxy = net_proxy::proxy_from_args(net_proxy::download_proxy_args(url));
    req.output = part;
    // Continues from the bytes an earlier run left in the ".part" file, which is why oversized and
    // rejected leftovers are removed.
    req.resume = true;
    req.max_bytes = f.size + 1;  // a server sending more than the file holds is not followed
    req.cancel = o.cancel;
    const net::HttpResponse res = net::http(req);
    // Of curl's exit codes, 22 is an HTTP error reply and 33 a range request the server could not
    // serve; for any other code the partial file stays.
    if (!res.outcome.ok()) {
      // A refusal by the server leaves nothing worth resuming; a cut or stalled transfer keeps
      // its bytes for the next launch.
      if (res.outcome.curl_code == 22 || res.outcome.curl_code == 33) provision_remove_quietly(part);
      return std::unexpected(fmt::format("download {}: curl exited {} — {}", url, res.outcome.curl_code, text::trim(res.outcome.message)));
    }
    const auto got = size_of(part).value_or(0);
    // The import's hash: its errors read "open audio for hash", and the failure texts keep them as they were.
    auto sum = commands::import::sha256_file(part);
    if (!sum) return std::unexpected(fmt::format("read {}: {}", part.string(), sum.error()));
    if (!file_matches(f, got, *sum)) {
      // Left in place, the wrong bytes would be the start of the next resumed download, which
      // would then fail the same check.
      provision_remove_quietly(part);
      return std::unexpected(fmt::format("verification failed for {}: got {} bytes / {}, manifest says {} / {}", f.path, got, *sum,
                                         f.size, f.sha256));
    }
    // The target name appears only after size and digest have matched, so a reader does not find a
    // half-written file under it.
    fsys::rename(part, *dest, ec);
    if (ec) return std::unexpected(fmt::format("install {}: {}", f.path, ec.message()));
    ++installed;
  }
  return installed;
}

// A file is covered when it is valid in either folder, and one uncovered file puts the whole entry
// on the list. With three files of which one is absent, all three are passed on, and the download
// then skips those already valid in `models`. A null `resource_models` leaves only the downloaded
// folder to count.
MissingEntries missing_entries(const SpeakerIndex& index, const fsys::path& models,
                               const std::optional<fsys::path>& resource_models) {
  MissingEntries out;
  for (const auto& [name, files] : index.dirs) {
    bool missing = false;
    for (const auto& f : files)
      missing = missing || (!speaker_file_valid(models, f) && !(resource_models && speaker_file_valid(*resource_models, f)));
    if (missing) out.emplace_back(name, files);
  }
  return out;
}

// A failed entry is logged and the loop moves on, so one bad model does not hold back the rest.
// Cancelling is looked at between entries here and is also handed to each transfer through the
// options.
void provision_task(const MissingEntries& missing, const DownloadOptions& options, const std::function<void()>& diarizer_arrived) {
  for (const auto& [name, files] : missing) {
    if (options.cancel && options.cancel->load()) return;
    auto r = download_speaker_models(files, options);
    if (!r) {
      logging::warn(kSpeakerProvisionTarget, "speaker model provision failed — retrying next launch", {{"dir", name}, {"error", r.error()}});
      continue;
    }
    // Nothing new was installed, so there is nothing to announce and the callback is not run.
    if (*r == 0) continue;
    logging::info(kSpeakerProvisionTarget, "speaker models provisioned", {{"dir", name}, {"files", static_cast<std::int64_t>(*r)}});
    // Runs on the thread doing the downloads, after the last file of this folder is in place; an
    // empty callback is allowed.
    if (name == "benquil-coreml" && diarizer_arrived) diarizer_arrived();
  }
}

// True means that a background download was started, not that it succeeded. False covers an
// unreadable index, nothing missing and a thread that did not start. The search for missing files
// hashes on the caller's thread before this returns.
bool provision_at_startup(const std::expected<SpeakerIndex, std::string>& index, const fsys::path& models,
                          const std::optional<fsys::path>& resource_models, const std::string& base_url,
                          std::function<void()> diarizer_arrived) {
  if (!index) {
    logging::warn(kSpeakerProvisionTarget, "speaker models: no manifest — skipping provision", {{"error", index.error()}});
    return false;
  }
  MissingEntries missing = missing_entries(*index, models, resource_models);
  if (missing.empty()) return false;
  // The lambda owns copies of all it uses, because this function returns while the download is
  // still running.
  auto started = runtime::background_threads().start(
      [missing = std::move(missing), models, base_url, diarizer_arrived = std::move(diarizer_arrived)](const std::atomic<bool>& cancel) {
        DownloadOptions o;
        o.base_url = base_url;
        o.models = models;
        // The flag belongs to the thread set and is passed by address, so a stop request reaches a
        // transfer already under way.
        o.cancel = &cancel;
        provision_task(missing, o, diarizer_arrived);
      });
  if (!started) {
    logging::warn(kSpeakerProvisionTarget, "speaker models: download not started", {{"error", started.error()}});
    return false;
  }
  return true;
}

}  // namespace commands::speaker_provision
