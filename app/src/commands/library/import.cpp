#include "commands/library/import.h"
#include "commands/remote_gpu/burstcell_remote.h"
#include "commands/library/sidecar_run.h"

#include "pipeline/daemon_supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "commands/library/audio_edit.h"
#include "commands/base/error_sanitize.h"
#include "commands/base/file_digest.h"
#include "fs/fs.h"
#include "fs/umask.h"
#include "json/writer.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/library_state.h"
#include "storage/meetings.h"
#include "pipeline/sidecars.h"
#include "storage/user_config.h"
#include "text/ascii.h"
#include "text/text.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::import {

namespace fsys = std::filesystem;

namespace {

constexpr std::string_view kImportTarget = "quorvane::commands::import";
constexpr std::array<std::string_view, 5> kExtensions{"mp3", "wav", "m4a", "opus", "flac"};

std::tm local_now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string format_tm(const char* fmt, const std::tm& tm) {
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

// The existing meeting whose stub carries this digest, in directory order.
std::optional<std::string> find_by_digest(const std::string& digest) {
  std::error_code ec;
  fsys::directory_iterator it(storage::meetings::meeting_root(), ec), end;
  if (ec) return std::nullopt;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) continue;
    auto meta = fs::read_file(it->path() / "meta.md");
    if (!meta) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with('.')) continue;  // an import still being made, or one cut short
    if (audio_hash_of(*meta) == digest && text::valid_utf8(name)) return name;
  }
  return std::nullopt;
}

std::string extension_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kExtensions.size(); ++i) out += fmt::format("{}\"{}\"", i ? ", " : "", kExtensions[i]);
  return out + "]";
}

// Moves `from` to `to` unless something already has that name (a plain rename would replace an
// empty folder there).
std::expected<void, std::error_code> rename_no_replace(const fsys::path& from, const fsys::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(std::error_code(errno, std::generic_category()));
  // A file system without the flag: the check and the move are then two steps.
  std::error_code ec;
  if (fsys::exists(fsys::symlink_status(to, ec))) return std::unexpected(std::make_error_code(std::errc::file_exists));
  fsys::rename(from, to, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

bool meeting_has_jots(const std::string& id) {
  auto dir = storage::meetings::meeting_dir(id);
  if (!dir) return false;
  auto meta = storage::meetings::read_meta(*dir);
  return meta && meta->live_note && !meta->live_note->jots.empty();
}

}  // namespace

std::optional<std::string> audio_hash_of(std::string_view meta) {
  bool inside = false;
  while (!meta.empty()) {
    const std::size_t nl = meta.find('\n');
    const std::string line = text::trim(meta.substr(0, nl));
    meta = nl == std::string_view::npos ? std::string_view() : meta.substr(nl + 1);
    if (line == "---") {
      if (inside) return std::nullopt;
      inside = true;
      continue;
    }
    if (!inside || !line.starts_with("audio_hash:")) continue;
    std::string value = text::trim(std::string_view(line).substr(11));
    while (value.starts_with('"')) value.erase(0, 1);
    while (value.ends_with('"')) value.pop_back();
    return value;
  }
  return std::nullopt;
}

std::string slug(std::string_view stem) {
  std::string out;
  bool gap = false;
  for (char c : stem) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '-';
    gap = false;
    out += text::ascii_lower(c);
  }
  return out;
}

std::string title_of(std::string_view stem) {
  std::string out(stem);
  for (char& c : out)
    if (c == '_' || c == '-') c = ' ';
  return out;
}

std::string meeting_id_for(const std::tm& local, std::string_view stem) {
  std::string s = slug(stem);
  return fmt::format("mtg-imp-{}-{}", format_tm("%Y%m%d-%H%M", local), s.empty() ? "audio" : s);
}

std::expected<std::string, std::string> sha256_file(const fsys::path& path) {
  return file_digest::sha256_of(path, fmt::format("open audio for hash {}: ", path.string()),
                                fmt::format("read audio for hash {}: ", path.string()));
}

std::tm recorded_local_time(std::optional<std::uint64_t> listed, const fsys::path& file,
                            std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // 1990-01-01T00:00:00Z: no recording of ours is older; an older stamp is a clock that was never set.
  constexpr std::int64_t kEarliest = 631152000;
  const std::int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  auto plausible = [&](std::int64_t s) { return s >= kEarliest && s <= now_s; };
  std::int64_t chosen = now_s;
  std::error_code ec;
  if (listed && *listed <= static_cast<std::uint64_t>(now_s) && plausible(static_cast<std::int64_t>(*listed))) {
    chosen = static_cast<std::int64_t>(*listed);
  } else if (const auto modified = fsys::last_write_time(file, ec); !ec) {
    const std::int64_t s = duration_cast<seconds>(file_clock::to_sys(modified).time_since_epoch()).count();
    if (plausible(s)) chosen = s;
    else
      logging::info(kImportTarget, "import_audio: the file's modification time is not plausible; dated by the import",
                    {{"path", text::lossy_utf8(file.string())}, {"mtime", s}});
  }
  const std::time_t t = static_cast<std::time_t>(chosen);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::string render_stub(std::string_view id, std::string_view title, const std::tm& local, std::string_view digest,
                        std::string_view picked, std::optional<std::string_view> source_filename) {
  json::Writer w(false);
  w.string(title);
  std::string out;
  out += "---\n";
  out += fmt::format("meeting_id: {}\n", id);
  out += fmt::format("title: {}\n", w.str());
  out += fmt::format("date: {}\n", format_tm("%Y-%m-%d", local));
  out += fmt::format("start_time: \"{}\"\n", format_tm("%H:%M", local));
  out += "duration_seconds: 0\n";
  out += "duration_human: \"pending\"\n";
  out += fmt::format("audio_hash: \"{}\"\n", digest);
  out += "speakers: []\n";
  out += "clusters:\n";
  out += "  - id: cl_unsorted\n";
  out += "    name: unsorted\n";
  out += "    color: \"#94918B\"\n";
  out += "status: pending_pipeline\n";
  out += "source: imported\n";
  out += "progress: 0\n";
  if (source_filename) {
    json::Writer name(false);
    name.string(*source_filename);
    out += fmt::format("source_filename: {}\n", name.str());
  }
  out += "---\n";
  out += "\n";
  out += fmt::format("# {}\n", title);
  out += "\n";
  out += fmt::format(
      "_Pipeline pending. Imported from `{}` \u2014 mordane will process in the background and rewrite this file when "
      "complete._\n",
      picked);
  return out;
}

namespace {

std::expected<fsys::path, std::string> canonical_of(const fsys::path& picked, const std::string& path) {
  std::error_code cec;
  fsys::path c = fsys::canonical(picked, cec);
  if (cec) return std::unexpected(fmt::format("cannot canonicalize {}: {}", path, cec.message()));
  return c;
}

// What a picked file that may become a meeting gives it: the audio's extension (lower case,
// without the dot) and the stem the meeting is named by.
struct PickedAudio {
  std::string ext;
  std::string stem;
};

// A regular file whose canonical target has a supported extension, and a name to give the meeting.
std::expected<PickedAudio, std::string> check_picked(const fsys::path& picked, const std::string& path) {
  std::error_code ec;
  // Metadata only: a FIFO or a device is refused here, never opened.
  const fsys::file_status st = fsys::status(picked, ec);
  if (ec || !fsys::exists(st)) return std::unexpected("file does not exist: " + path);
  if (!fsys::is_regular_file(st)) return std::unexpected("not a regular file: " + path);
  auto target = canonical_of(picked, path);
  if (!target) return std::unexpected(target.error());
  const std::string ext_raw = target->extension().string();
  if (ext_raw.size() < 2 || !text::valid_utf8(ext_raw))
    return std::unexpected("no file extension on canonical target " + target->string());
  const std::string ext = text::ascii_lower(ext_raw.substr(1));
  if (std::find(kExtensions.begin(), kExtensions.end(), ext) == kExtensions.end())
    return std::unexpected(fmt::format("unsupported audio extension '{}' on canonical target {}; expected one of {}", ext,
                                       target->string(), extension_list()));
  const std::string stem = picked.stem().string();
  if (stem.empty() || !text::valid_utf8(stem)) return std::unexpected("path has no filename: " + path);
  return PickedAudio{ext, stem};
}

// The recording put into the stage as `audio`: a link to the pick, a hard link, or a copy. The
// errors name the file's place in the meeting folder.
std::expected<void, std::string> place_audio(const fsys::path& picked, const fsys::path& source, const fsys::path& audio,
                                             AudioPlacement placement, const fsys::path& folder, const std::string& path) {
  std::error_code ec;
  if (placement == AudioPlacement::link_to_source) {
    // Absolute against the current folder, not resolved: a relative pick must not dangle from
    // inside the meeting folder, and an absolute pick is kept exactly.
    const fsys::path link_target = picked.is_absolute() ? picked : fsys::absolute(picked, ec);
    if (!ec) fsys::create_symlink(link_target, audio, ec);
    if (ec) return std::unexpected(fmt::format("symlink {} -> {}: {}", (folder / audio.filename()).string(), path, ec.message()));
    return {};
  }
  if (placement == AudioPlacement::hard_link_or_copy) fsys::create_hard_link(source, audio, ec);
  if (placement == AudioPlacement::copy || ec) {
    ec.clear();
    fsys::copy_file(source, audio, ec);
    // A copy is a new file of the meeting folder; a hard link is the user's own file, untouched.
    if (!ec) fsys::permissions(audio, static_cast<fsys::perms>(0666 & ~fs::user_umask()), fsys::perm_options::replace, ec);
  }
  if (ec) return std::unexpected(fmt::format("copy {} -> {}: {}", path, (folder / audio.filename()).string(), ec.message()));
  return {};
}

// What the new meeting folder is made of.
struct NewMeeting {
  std::string id;
  const fsys::path& picked;
  const std::string& path;  // the pick as given
  const fsys::path& source;  // its canonical target
  const PickedAudio& audio;
  const std::string& digest;
  AudioPlacement placement;
  std::optional<std::uint64_t> listed_mtime;
};

// The meeting folder, built aside (the audio and the stub meta.md) and moved in whole: a kill
// before the move leaves only the stage, which listings skip and the next launch removes.
std::expected<void, std::string> make_meeting_folder(const NewMeeting& m) {
  std::error_code ec;
  const fsys::path root = storage::meetings::meeting_root();
  const fsys::path folder = root / m.id;
  if (fsys::exists(fsys::symlink_status(folder, ec)))
    return std::unexpected("meeting directory already exists (rename your file or wait a minute): " + folder.string());
  fsys::create_directories(root, ec);
  if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", folder.string(), ec.message()));
  const fsys::path stage = storage::meetings::import_stage_path(root, m.id);
  fsys::create_directory(stage, ec);
  if (ec) return std::unexpected(fmt::format("create meeting dir {}: {}", stage.string(), ec.message()));
  auto undo = [&] {
    std::error_code rec;
    fsys::remove_all(stage, rec);
  };

  if (auto placed = place_audio(m.picked, m.source, stage / ("audio." + m.audio.ext), m.placement, folder, m.path); !placed) {
    undo();
    return placed;
  }
  // The meeting is dated when it was recorded; its id keeps the import's time.
  const std::tm stamp = recorded_local_time(m.listed_mtime, m.source, std::chrono::system_clock::now());
  // A copy or hard link no longer names the recording it came from; the stub does, so the
  // recorder's listing can still find the meeting its recording became.
  std::optional<std::string> copied_from;
  if (m.placement != AudioPlacement::link_to_source) copied_from = text::lossy_utf8(m.picked.filename().string());
  if (auto w = storage::meetings::atomic_write(stage / "meta.md",
                                               render_stub(m.id, title_of(m.audio.stem), stamp, m.digest, m.path, copied_from));
      !w) {
    undo();
    return std::unexpected("write stub meta.md: " + w.error());
  }
  if (auto moved = rename_no_replace(stage, folder); !moved) {
    undo();
    if (moved.error() == std::errc::file_exists || moved.error() == std::errc::directory_not_empty)
      return std::unexpected("meeting directory already exists (rename your file or wait a minute): " + folder.string());
    return std::unexpected(fmt::format("create meeting dir {}: {}", folder.string(), moved.error().message()));
  }
  return {};
}

// The new meeting handed to processing (and its waveform drawn ahead), unless the import is told
// to spawn nothing.
void hand_to_processing(const std::string& id) {
  if (std::getenv("QUORVANE_IMPORT_NO_SPAWN") != nullptr) return;
  if (auto warm = commands::audio_edit::prewarm_waveform_peaks(id); !warm)
    logging::debug(kImportTarget, "REQ-378 waveform pre-warm skipped", {{"meeting_id", id}, {"error", warm.error()}});
  pipeline_queue::enqueue(id);
  burstcell::spawn_prewarm("import");  // its summary may go to the remote GPU: wake it now
}

}  // namespace

std::expected<ImportResult, std::string> import_audio_raw(const std::string& path, AudioPlacement placement,
                                                          std::optional<std::uint64_t> listed_mtime) {
  const fsys::path picked(path);
  auto checked = check_picked(picked, path);
  if (!checked) return std::unexpected(checked.error());
  auto again = canonical_of(picked, path);
  if (!again) return std::unexpected(again.error());
  auto digest = sha256_file(*again);
  if (!digest) return std::unexpected(digest.error());

  if (auto existing = find_by_digest(*digest)) {
    logging::info(kImportTarget, "import_audio: dedup hit; returning existing meeting",
                  {{"existing_meeting_id", *existing}, {"audio_hash", *digest}});
    return ImportResult{*existing, true};
  }

  const std::string id = meeting_id_for(local_now(), checked->stem);
  if (auto made = make_meeting_folder({id, picked, path, *again, *checked, *digest, placement, listed_mtime}); !made)
    return std::unexpected(made.error());
  hand_to_processing(id);
  return ImportResult{id, false};
}

std::expected<ImportResult, std::string> import_audio(const std::string& path, AudioPlacement placement,
                                                      std::optional<std::uint64_t> listed_mtime) {
  auto r = import_audio_raw(path, placement, listed_mtime);
  if (!r) return std::unexpected(error_sanitize::sanitize_log(r.error(), "import_audio"));
  return r;
}

namespace {

// A run whose record in its meeting folder goes when the run is seen to end (or is ended with the
// job), unless the app's stop ended it: the record is for a run that may still be at work, or one
// the next launch takes up again.
class RecordedRun final : public pipeline_queue::Job {
 public:
  RecordedRun(pipeline_queue::JobPtr job, fsys::path folder, pid_t pid)
      : job_(std::move(job)), folder_(std::move(folder)), pid_(pid) {}
  ~RecordedRun() override {
    job_.reset();  // a run still going is ended and reaped here
    if (!released_) sidecar_run::release(folder_, pid_);
  }
  bool finished() override {
    const bool done = job_->finished();
    if (done && !released_) {
      sidecar_run::release(folder_, pid_);
      released_ = true;
    }
    return done;
  }

 private:
  pipeline_queue::JobPtr job_;
  fsys::path folder_;
  pid_t pid_;
  bool released_ = false;
};

}  // namespace

std::expected<pipeline_queue::JobPtr, std::string> spawn_meeting_pipeline(const std::string& meeting_id) {
  using R = std::expected<pipeline_queue::JobPtr, std::string>;
  // The id becomes a path here and in the sidecar: one plain folder name only.
  if (auto ok = storage::meetings::check_meeting_id(meeting_id); !ok) return R(std::unexpect, ok.error());
  const fsys::path home = storage::meetings::home_dir();
  if (home.empty() || home == ".") return R(std::unexpect, "home dir not resolvable");
  auto mordane = ::storage::sidecars::find_mordane();
  if (!mordane) return R(std::unexpect, "mordane binary not found (checked bundled sidecar and dev build)");

  // The log holds transcript text: its folder is ours alone, and the file is created 0600.
  const fsys::path log_dir = home / "Library" / "Logs" / "quorvane";
  std::error_code ec;
  fsys::create_directories(log_dir, ec);
  if (!ec) fsys::permissions(log_dir, fsys::perms::owner_all, fsys::perm_options::replace, ec);
  if (ec) return R(std::unexpect, fmt::format("create log dir {}: {}", log_dir.string(), ec.message()));
  const fsys::path log = log_dir / fmt::format("import-{}.log", meeting_id);

  storage::sidecars::MordaneRun run{.args = {"--meeting-id", meeting_id}, .program = *mordane};
  // In a session of its own, so that what it starts ends with it; it ends with the app too
  // (its parent-death signal), and the next launch takes the meeting up again.
  run.own_session = true;
  run.output_file = log;
  if (meeting_has_jots(meeting_id)) run.env.emplace_back("QUORVANE_LIVENOTE_STOP_BEFORE_INK", "1");
  run.env.push_back(storage::sidecars::meeting_root_env());
  const char* path_env = std::getenv("PATH");
  run.env.emplace_back("PATH", path_env ? fmt::format("/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:{}", path_env)
                                        : std::string("/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin"));
  const auto config = storage::user_config::load();
  // An on-device summary engine is brought up before the child needs it; what it says decides nothing.
  (void)tvrn_llm::preflight(config);
  for (auto& kv : config.llm_env()) run.env.push_back(std::move(kv));
  if (storage::user_config::load().asr_vad_chunking) run.env.emplace_back("QUORVANE_ASR_VAD", "1");

  // The warm daemons' pipes, for this child alone until it ends.
  auto lease = ::daemon_supervisor::get_daemon_fd_env_vars();
  for (auto& kv : lease.env()) run.env.push_back(std::move(kv));
  run.keep_fds = lease.fds();
  auto child = storage::sidecars::start_mordane(run);
  if (!child) {
    // A log that would not open is told as it is; a refusal to start in the system's words.
    if (child.error().kind == storage::sidecars::MordaneStartError::Kind::OutputFile)
      return R(std::unexpect, child.error().text);
    return R(std::unexpect, "spawn mordane: " + storage::sidecars::start_reason(child.error()));
  }
  child->close_stdin();
  // A later launch tells by this whether the run still goes on (no zombie to settle then), or
  // was cut short with its app (the meeting is then processed again).
  const pid_t pid = child->pid();
  const fsys::path folder = storage::meetings::meeting_root() / meeting_id;
  sidecar_run::record(folder, pid, sidecar_run::Kind::pipeline);
  logging::info(kImportTarget, "import_audio: pipeline spawned (detached)",
                {{"meeting_id", meeting_id}, {"pid", static_cast<std::int64_t>(pid)}, {"log", log.string()}});
  return std::make_unique<RecordedRun>(pipeline_queue::child_job(std::move(*child), std::move(lease)), folder, pid);
}

}  // namespace commands::import
