/*
 * Finds live notes that stopped part-way, by the status and live-note block in each meta.md, and
 * finishes, deletes or repairs them. scan() turns the library into Found records and three small
 * filters pick from those, so finders and launch pass apply the same rules. resume and discard
 * take a meeting id instead and pass through live_note_folder, which turns away what is not an
 * unfinished live note. resume changes the status only after the audio and jots are written, since
 * that change ends the note's claim to being resumable.
 */
#include "livenote/recovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "bytes.h"
#include "fs/fs.h"
#include "json/writer.h"
#include "livenote/capture.h"
#include "livenote/jotlog.h"
#include "livenote/pipeline.h"
#include "livenote/session.h"
#include "livenote/storage.h"
#include "log/log.h"
#include "pipeline/pipeline_queue.h"
#include "runtime/pool.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace livenote::recovery {

namespace fsys = std::filesystem;
using types::MeetingStatus;

namespace {

constexpr std::string_view kRecoveryTarget = "quorvane::livenote::recovery";

// One meeting folder whose meta.md could be read. The id is the folder's name, not the id written
// inside meta.md.
struct Found {
  std::string id;
  fsys::path dir;
  types::MeetingMeta meta;
};

// Errors shorten the list instead of failing the call: a root that cannot be opened gives none, an
// error while stepping ends the walk, and a folder without a readable meta.md is skipped. The
// order is the directory's own, which is unspecified.
std::vector<Found> scan() {
  std::vector<Found> out;
  std::error_code ec;
  fsys::directory_iterator it(::storage::meetings::meeting_root(), ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_directory(e2)) continue;
    const std::string name = it->path().filename().string();
    // The name becomes the meeting id, which goes into log fields and JSON payloads, so it has to
    // be valid text.
    if (!text::valid_utf8(name)) continue;
    // Only a note recording, placing ink or carrying a live-note block is ever found, and the
    // record's writer puts those words in the file as they are: a meta.md without any of them is
    // not parsed (most of a large library, whose parsing was most of the start-up's wait).
    if (auto bytes = ::fs::read_file(it->path() / "meta.md");
        bytes && bytes->find("recording") == std::string::npos && bytes->find("placing_ink") == std::string::npos &&
        bytes->find("live_note") == std::string::npos)
      continue;
    auto meta = ::storage::meetings::read_meta(it->path());
    if (!meta) continue;
    out.push_back({name, it->path(), std::move(*meta)});
  }
  return out;
}

// The header values the repair and the duration estimate need. The two size fields are kept as
// stored, so they may lag behind the file's real length.
struct Canonical {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint32_t byte_rate = 0;
  std::uint32_t data_field = 0;
  std::uint32_t riff_field = 0;
};

// Our own 16-bit PCM header at the start of the file, or none.
std::optional<Canonical> read_canonical(int fd) {
  // pread leaves the file offset alone, and a file shorter than the header fails the length check
  // instead of being half read.
  unsigned char h[44];
  if (::pread(fd, h, sizeof h, 0) != static_cast<ssize_t>(sizeof h)) return std::nullopt;
  if (std::memcmp(h, "RIFF", 4) != 0 || std::memcmp(h + 8, "WAVEfmt ", 8) != 0 || bytes::le32(h + 16) != 16 ||
      bytes::le16(h + 20) != 1 || bytes::le16(h + 34) != 16 || std::memcmp(h + 36, "data", 4) != 0)
    return std::nullopt;
  Canonical c{bytes::le16(h + 22), bytes::le32(h + 24), bytes::le32(h + 28), bytes::le32(h + 40), bytes::le32(h + 4)};
  // Zero channels would make the frame size in repair_segment_header zero, and its remainder a
  // division by zero. A zero byte rate passes here; estimate_duration_ms guards against that
  // itself.
  if (c.channels == 0 || c.sample_rate == 0) return std::nullopt;
  return c;
}

// Closes the descriptor on each way out of a function. Keep it a plain local: a copy would close
// the same descriptor twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The gate in front of resume and discard: it gives the folder, or none with *error filled in
// under the command's name. The id is checked before the disk is looked at, and a meta.md that
// cannot be read is refused like one with the wrong status.
std::optional<fsys::path> live_note_folder(std::string_view command, const std::string& meeting_id, std::string* error) {
  auto dir = ::storage::meetings::meeting_dir(meeting_id);
  if (!dir) {
    *error = fmt::format("{}: {}", command, dir.error());
    return std::nullopt;
  }
  std::error_code ec;
  if (!fsys::is_directory(*dir, ec)) {
    *error = fmt::format("{}: meeting not found: {}", command, meeting_id);
    return std::nullopt;
  }
  // Only an unfinished live note: a processed meeting or an imported one is never joined over
  // or deleted through these commands.
  auto meta = ::storage::meetings::read_meta(*dir);
  if (!meta || meta->status != MeetingStatus::recording || meta->source != "live_note") {
    *error = fmt::format("{}: {} is not an interrupted live note", command, meeting_id);
    return std::nullopt;
  }
  return *dir;
}

}  // namespace

namespace {

// The duration is worked out from the segment files on disk, not taken from the one in meta.md.
std::vector<InterruptedNote> interrupted_in(const std::vector<Found>& found) {
  std::vector<InterruptedNote> out;
  for (const auto& f : found)
    if (f.meta.status == MeetingStatus::recording)
      out.push_back({f.id, f.meta.title, estimate_duration_seconds(list_segments(f.dir))});
  return out;
}

std::vector<std::string> stuck_placing_ink_in(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found)
    if (f.meta.status == MeetingStatus::placing_ink) out.push_back(f.id);
  return out;
}

// Ink placement writes an anchor even for a jot it leaves loose, so jots with no anchors at all,
// in a note past that stage, mean the anchors were lost. Notes at other statuses, such as failed,
// are not listed.
std::vector<std::string> stranded_in(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const auto& f : found) {
    const auto s = f.meta.status;
    if (s != MeetingStatus::summarizing && s != MeetingStatus::pending_summary && s != MeetingStatus::processed &&
        s != MeetingStatus::complete)
      continue;
    if (f.meta.live_note && !f.meta.live_note->jots.empty() && f.meta.live_note->anchors.empty()) out.push_back(f.id);
  }
  return out;
}

}  // namespace

std::vector<InterruptedNote> find_interrupted_notes() { return interrupted_in(scan()); }
std::vector<std::string> list_stuck_placing_ink() { return stuck_placing_ink_in(scan()); }
std::vector<std::string> list_stranded_notes() { return stranded_in(scan()); }

// Matching is by name only and is case-sensitive, so an empty or damaged segment is still listed.
std::vector<fsys::path> list_segments(const fsys::path& folder) {
  std::vector<fsys::path> out;
  std::error_code ec;
  fsys::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::valid_utf8(name) || !name.starts_with("segment_") || !name.ends_with(".wav")) continue;
    out.push_back(it->path());
  }
  // Directory order is unspecified, and the join follows this list. Sorting by name gives
  // recording order as long as the numbers are zero-padded to one width: segment_009 comes before
  // segment_010.
  std::sort(out.begin(), out.end());
  return out;
}

// Lengths come from the file sizes, because the headers' own size fields can lag. A 48 kHz stereo
// segment of 384,044 bytes gives 384,000 * 1000 / 192,000 = 2000 ms.
std::uint64_t estimate_duration_ms(const std::vector<fsys::path>& segments) {
  std::uint64_t ms = 0;
  for (const auto& p : segments) {
    std::error_code ec;
    const auto size = fsys::file_size(p, ec);
    if (ec || size < 44) continue;
    // Used when the header cannot be read or has no byte rate: 16,000 mono samples of two bytes
    // each per second.
    std::uint32_t byte_rate = 32000;
    Fd f{::open(p.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd >= 0)
      if (auto c = read_canonical(f.fd); c && c->byte_rate > 0) byte_rate = c->byte_rate;
    // The product is formed in 128 bits so that multiplying by 1000 cannot overflow, whatever the
    // file size.
    ms += static_cast<std::uint64_t>((static_cast<unsigned __int128>(size - 44) * 1000) / byte_rate);
  }
  return ms;
}

std::uint64_t estimate_duration_seconds(const std::vector<fsys::path>& segments) { return estimate_duration_ms(segments) / 1000; }

// False means nothing needed doing or the file is not one of ours, and neither stops a resume;
// only a failed system call or header write is an error. For mono, a file of 44 + 16,001 bytes is
// cut to 44 + 16,000, and its fields become 16,000 and 16,036.
std::expected<bool, std::string> repair_segment_header(const fsys::path& segment) {
  Fd f{::open(segment.c_str(), O_RDWR | O_CLOEXEC)};
  if (f.fd < 0) return std::unexpected(fmt::format("open {}: {}", segment.string(), std::strerror(errno)));
  auto c = read_canonical(f.fd);
  if (!c) return false;
  const off_t end = ::lseek(f.fd, 0, SEEK_END);
  if (end < 44) return false;
  const std::uint64_t frame = static_cast<std::uint64_t>(c->channels) * 2;
  std::uint64_t data = static_cast<std::uint64_t>(end) - 44;
  data -= data % frame;  // a torn last frame
  // The cap is 36 below the largest 32-bit value, so the RIFF size, which is 36 more than the data
  // size, still fits its field.
  const std::uint64_t field = std::min<std::uint64_t>(data, 0xFFFFFFDBull);
  if (c->data_field == field && c->riff_field == field + 36 && static_cast<std::uint64_t>(end) == 44 + data) return false;
  // A crash between the cut and the header rewrite does no lasting harm: the fields are compared
  // with the real length again on the next run.
  if (static_cast<std::uint64_t>(end) != 44 + data && ::ftruncate(f.fd, static_cast<off_t>(44 + data)) != 0)
    return std::unexpected(fmt::format("truncate {}: {}", segment.string(), std::strerror(errno)));
  if (auto w = capture::write_wav_header(f.fd, c->channels, c->sample_rate, data); !w)
    return std::unexpected(fmt::format("rewrite header {}: {}", segment.string(), w.error()));
  if (::fsync(f.fd) != 0) return std::unexpected(fmt::format("fsync {}: {}", segment.string(), std::strerror(errno)));
  return true;
}

// Headers are repaired before the join, so the joined audio is not limited to what stale size
// fields claim. The first error ends the call with the status still at recording, so the note can
// be resumed again.
std::expected<void, std::string> resume(const std::string& meeting_id, const std::function<void(std::string_view)>& enqueue) {
  std::string error;
  auto dir = live_note_folder("livenote_resume_recovery", meeting_id, &error);
  if (!dir) return std::unexpected(error);
  const auto segments = list_segments(*dir);
  for (const auto& s : segments)
    if (auto r = repair_segment_header(s); !r) return std::unexpected(r.error());
  const std::uint64_t ms = estimate_duration_ms(segments);
  // A note without segments skips the join and goes on with its jots and a length of 0 ms.
  if (!segments.empty())
    if (auto r = livenote::storage::concat_segments(segments, *dir / "audio.wav", livenote::storage::resolve_ffmpeg_path()); !r)
      return r;
  auto replay = livenote::jotlog::replay(*dir / "live_note_jots.jsonl");
  if (!replay) return std::unexpected(replay.error());
  types::LiveNoteMeta block;
  // Adds the saved draft to the jots from the log. A draft that only repeats the last logged jot
  // adds nothing.
  block.jots = livenote::storage::fold_draft_into_jots(*dir, std::move(replay->jots));
  block.ink_visible = true;
  if (auto w = livenote::storage::write_live_note(*dir, block); !w) return w;
  // From here on live_note_folder refuses the note, so this must come after the writes above and
  // before the queue sees the id.
  if (auto w = session::update_stub_meta_status(*dir, "pending_pipeline", ms); !w) return w;
  if (enqueue) enqueue(meeting_id);
  else pipeline_queue::enqueue(meeting_id);
  return {};
}

// Removes the whole folder, audio included, and cannot be undone. If removal fails part-way, some
// files may already be gone.
std::expected<void, std::string> discard(const std::string& meeting_id) {
  std::string error;
  auto dir = live_note_folder("livenote_discard_recovery", meeting_id, &error);
  if (!dir) return std::unexpected(error);
  std::error_code ec;
  fsys::remove_all(*dir, ec);
  if (ec) return std::unexpected(fmt::format("remove {}: {}", dir->string(), ec.message()));
  return {};
}

// Interrupted notes are only announced, as finishing or discarding them is left to a later
// command. The other two kinds are repaired on pool tasks, so this returns without waiting for
// them.
void run_launch_pass(const std::function<void(std::string_view, std::string)>& emit) {
  // The three finders share one scan of the library.
  const std::vector<Found> found = scan();
  for (const auto& n : interrupted_in(found)) {
    logging::warn(kRecoveryTarget, "livenote: orphaned session found on startup (crash/quit mid-recording)",
                  {{"meeting_id", n.meeting_id}, {"title", n.title}, {"duration_seconds", n.duration_seconds}});
    json::Writer w;
    w.begin_object();
    w.key("meetingId");
    w.string(n.meeting_id);
    w.key("title");
    w.string(n.title);
    w.key("durationSeconds");
    w.uint(n.duration_seconds);
    w.end_object();
    if (emit) emit("livenote:recovery-found", w.take());
  }
  for (const auto& id : stuck_placing_ink_in(found)) {
    logging::warn(kRecoveryTarget, "livenote: note stuck at placing_ink on startup — retrying", {{"meeting_id", id}});
    // The id is captured by value because the task can outlive this call and its scan results.
    runtime::async_pool().spawn([id] {
      if (auto r = livenote::pipeline::run_placing_ink(id); !r)
        logging::error(kRecoveryTarget, "livenote: startup placing_ink retry failed again — will retry on next launch",
                       {{"meeting_id", id}, {"error", r.error()}});
    });
  }
  for (const auto& id : stranded_in(found)) {
    logging::warn(kRecoveryTarget,
                  "livenote: stranded note found on startup (jots present, anchors missing, past placing_ink) — repairing "
                  "anchors retroactively",
                  {{"meeting_id", id}});
    runtime::async_pool().spawn([id] {
      const fsys::path dir = ::storage::meetings::meeting_root() / id;
      // The block is read again inside the task, since it may have changed between the scan and
      // now.
      auto note = livenote::storage::read_live_note(dir);
      if (note && !note->jots.empty()) livenote::pipeline::persist_anchors_fail_forward(dir, id, *note);
    });
  }
}

}  // namespace livenote::recovery
