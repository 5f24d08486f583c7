/*
 * Turns a meeting folder into objects on the connected device and then points the meeting's ref at
 * a record that names them by hash. The data goes one way: files are read from disk, uploaded,
 * listed in a JSON record, put in canonical form and uploaded as well, and the ref moves last. The
 * bulk run takes an id from each entry of the library and sends it down the same path, sorting the
 * results into pushed, skipped and failed. Both share the client slot in the state, locked step by
 * step, so the device can disconnect between steps and each step checks for a client again.
 */
#include "commands/vessik/vessik_commit.h"

#include <algorithm>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/writer.h"
#include "log/log.h"
#include "memory/fsutil.h"
#include "q9lib/srcoftruth-canonical/canonical.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace commands::vessik {
namespace {

namespace fsys = std::filesystem;
constexpr std::string_view kVessikCommitTarget = "quorvane::commands::vessik";

// The result files in upload order, with the record key of each.
constexpr std::pair<std::string_view, std::string_view> kResultFiles[] = {
    {"transcript.md", "transcript_sha"}, {"segments.rttm", "rttm_sha"}, {"todos.md", "todos_sha"},
    {"index.md", "index_md_sha"},        {"summary.md", "summary_sha"}};
// The order the record lists them in.
constexpr std::string_view kRecordOrder[] = {"summary_sha", "transcript_sha", "rttm_sha", "todos_sha", "index_md_sha"};

// A missing file and an unreadable one both come back as none, which leaves the key out of the
// record. An empty file is still a result and yields an empty vector.
std::optional<std::vector<std::uint8_t>> read_result_file(const fsys::path& path) {
  std::error_code ec;
  if (!fsys::is_regular_file(path, ec)) return std::nullopt;
  auto text = fs::read_file(path);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// A view, not a copy: the string must outlive the call that uses it.
std::span<const std::uint8_t> commit_bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The check for none comes before the lock, so an absent file succeeds even without a client. The
// slot stays locked for the whole upload and is freed on return.
std::expected<std::optional<std::string>, std::string> put_optional_object(const std::optional<std::vector<std::uint8_t>>& bytes,
                                                                           VessikState& state) {
  if (!bytes) return std::optional<std::string>();
  auto slot = state.client.lock();
  if (!slot->client) return std::unexpected(std::string("not connected"));
  auto sha = slot->client->obj_put(*bytes);
  if (!sha) return std::unexpected(sha.error());
  return std::optional<std::string>(std::move(*sha));
}

json::Object meeting_commit_record(std::string_view meeting_id, const std::vector<std::pair<std::string, std::string>>& shas,
                                   std::uint32_t duration_s, std::chrono::system_clock::time_point now) {
  json::Object record{{"type", "meeting"}, {"meeting_id", std::string(meeting_id)}};
  // The record's order drives the outer loop, whatever order the pairs arrive in: transcript_sha
  // followed by summary_sha comes out as summary_sha, transcript_sha. Keys without a pair are left
  // out.
  for (std::string_view key : kRecordOrder)
    for (const auto& [k, sha] : shas)
      if (k == key) record.emplace_back(k, sha);
  // A clock before 1970 gives negative seconds, which would wrap to a huge unsigned number; they
  // count as 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  record.emplace_back("duration_s", duration_s);
  record.emplace_back("completed_at", format_civil_utc(civil_utc_from_unix_secs(secs < 0 ? 0 : static_cast<std::uint64_t>(secs))));
  record.emplace_back("spec", "2");
  return record;
}

// The ref is touched last, so a failure at any earlier step leaves it where it was, though objects
// already uploaded are not removed here.
std::expected<std::string, CommitError> push_meeting_to_srcoftruth(const std::string& meeting_id, const fsys::path& folder,
                                                                   VessikState& state) {
  // These failures are never stale; only the swap at the end can set that flag.
  const auto fail = [](std::string text) { return std::unexpected(CommitError{false, std::move(text)}); };
  std::vector<std::optional<std::vector<std::uint8_t>>> files;
  // Absent files keep their place as none, because the upload loop finds each file's key by its
  // index.
  for (const auto& [file, key] : kResultFiles) files.push_back(read_result_file(folder / file));
  std::uint32_t duration = 0;
  // Without a readable meta.md or a duration in it, the record says 0 and the push goes on.
  if (auto meta = fs::read_file(folder / "meta.md")) duration = parse_duration_seconds(*meta).value_or(0);

  std::vector<std::pair<std::string, std::string>> shas;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto sha = put_optional_object(files[i], state);
    if (!sha) return fail(sha.error());
    if (*sha) shas.emplace_back(std::string(kResultFiles[i].second), **sha);
  }
  const std::string record = json::write(json::Value(meeting_commit_record(meeting_id, shas, duration, std::chrono::system_clock::now())));
  auto canonical = srcoftruth_canonical::canonicalize(record);
  if (!canonical) return fail("canonicalize: " + canonical.error().text());

  std::string commit_sha;
  {
    // The inner block frees the slot before it is locked again for the ref. The record is stored
    // first, so the ref is never moved to a hash that was not uploaded.
    auto slot = state.client.lock();
    if (!slot->client) return fail("not connected");
    auto sha = slot->client->obj_put(commit_bytes_of(*canonical));
    if (!sha) return fail(sha.error());
    commit_sha = std::move(*sha);
  }
  const std::string ref = ref_name_for_meeting(meeting_id);
  // Read and swap under one hold of the slot, so no other command of the app moves the ref
  // between them; the swap itself guards against anything else.
  auto slot = state.client.lock();
  if (!slot->client) return fail("not connected");
  // A failed read counts as an empty value, and that is then what the swap expects to find.
  const std::string current = slot->client->ref_get(ref).value_or("");
  if (current == commit_sha) return commit_sha;
  // The stale flag is passed on because the bulk run counts such a meeting as skipped, not failed.
  if (auto r = slot->client->ref_cas(ref, current, commit_sha); !r) return std::unexpected(CommitError{r.error().stale, r.error().text});
  return commit_sha;
}

// The prefix is 11 characters long, so `meeting_id: "m-1"` with a trailing carriage return loses
// that, then the prefix, the space and the quotes, and gives m-1. An empty value falls back to the
// folder's name.
std::string backfill_meeting_id(std::string_view meta, const fsys::path& folder) {
  while (!meta.empty()) {
    const std::size_t nl = meta.find('\n');
    std::string_view line = meta.substr(0, nl);
    meta = nl == std::string_view::npos ? std::string_view() : meta.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("meeting_id:")) continue;
    std::string value = text::trim(line.substr(11));
    while (value.starts_with('"')) value.erase(0, 1);
    while (value.ends_with('"')) value.pop_back();
    if (!value.empty()) return value;
    break;  // only the first such line counts
  }
  return text::lossy_utf8(folder.filename().string());
}

std::expected<BackfillReport, std::string> srcoftruth_bulk_backfill(VessikState& state, const shell::AppHandle& app) {
  // The exchange tests and sets in one step. A refused second call returns before the guard below
  // exists, so it cannot clear the flag of the run in progress.
  if (state.backfill_running.exchange(true)) return std::unexpected(std::string("srcoftruth_bulk_backfill: a backfill is already running"));
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{state.backfill_running};

  // The library's own root, wherever the user or the environment put it.
  const fsys::path root = storage::meetings::meeting_root();
  std::error_code ec;
  if (!fsys::is_directory(root, ec)) return std::unexpected("meetings dir not found: " + root.string());
  auto listing = ::memory::fsutil::read_dir(root);
  if (!listing) return std::unexpected("read_dir: " + listing.error());
  std::vector<fsys::path> folders = ::memory::fsutil::collect_dir_entry_paths(*listing);
  // Sorted so that progress follows the paths' order, not that of the directory listing.
  std::sort(folders.begin(), folders.end());

  BackfillReport report;
  report.total = folders.size();
  std::vector<BackfillError> errors;
  logging::info(kVessikCommitTarget, "srcoftruth_bulk_backfill: starting", {{"total", report.total}});
  for (std::size_t done = 0; done < folders.size(); ++done) {
    const auto meta = fs::read_file(folders[done] / "meta.md");
    const std::string id = backfill_meeting_id(meta ? std::string_view(*meta) : std::string_view(), folders[done]);
    // Sent before the work on each entry: with three entries `done` reads 0, 1, 2, and the end is
    // told by the separate complete event.
    app.emit_json("srcoftruth://backfill-progress",
                  json::write(json::Value(json::Object{
                      {"done", done}, {"total", report.total}, {"current_id", id}, {"errors_so_far", report.errors}})));
    // An id read from a file names a meeting: one plain path component, before anything of the
    // meeting is read under it.
    std::expected<std::string, CommitError> commit = std::unexpected(CommitError{});
    if (auto plain = fs::check_component(id); !plain) commit = std::unexpected(CommitError{false, "invalid meeting id: " + plain.error()});
    else commit = push_meeting_to_srcoftruth(id, folders[done], state);
    if (commit) {
      ++report.pushed;
      logging::info(kVessikCommitTarget, "backfill: meeting committed", {{"meeting_id", id}, {"commit_sha", *commit}});
    } else if (commit.error().stale_ref) {
      ++report.skipped;
    } else {
      // A failure is recorded and the loop moves on, so at the end pushed, skipped and errors add
      // up to the total.
      ++report.errors;
      errors.push_back(BackfillError{id, commit.error().text});
      logging::warn(kVessikCommitTarget, "backfill: per-meeting failure", {{"meeting_id", id}, {"err", commit.error().text}});
    }
  }
  json::Value complete = json::to_value(report);
  // Only the event carries the messages; the caller gets the counts alone.
  complete.set("error_list", json::to_value(errors));
  app.emit_json("srcoftruth://backfill-complete", json::write(complete));
  logging::info(kVessikCommitTarget, "srcoftruth_bulk_backfill: complete",
                {{"total", report.total}, {"pushed", report.pushed}, {"skipped", report.skipped}, {"errors", report.errors}});
  return report;
}

}  // namespace commands::vessik
