/*
 * Keeps a meeting's live-note data on disk: the live_note block in its meta file, the draft of the
 * jot being typed, and the joined WAV recording. Block edits go through edit_block, which reads,
 * changes and splices back under a per-folder mutex from lock_meta. For audio, walk_wav finds the
 * format and sample bytes of a file, concat_segments brings segments to one format through ffmpeg
 * where needed, and concat_wav_files_raw_pcm copies their samples behind a fresh header into a
 * temporary file that is renamed over the destination.
 */
#include "livenote/storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "bytes.h"
#include "fs/fs.h"
#include "fs/umask.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/meetings.h"
#include "text/text.h"

namespace livenote::storage {
namespace fsys = std::filesystem;
namespace meetings = ::storage::meetings;

namespace {

constexpr std::string_view kDraft = "live_note_draft.json";

std::string os_error(int e) { return std::strerror(e); }

}  // namespace

// ---- meta.md ----

std::unique_lock<std::mutex> lock_meta(const fsys::path& folder) {
  static std::mutex map_mu;
  static std::map<std::string, std::mutex> locks;  // nodes never move: the mutexes stay put
  std::error_code ec;
  // The key is the resolved path, so two spellings of one folder, such as through a symlink or
  // "..", share a mutex. If resolving fails, the absolute path with its dots folded away is used.
  fsys::path key = fsys::weakly_canonical(folder, ec);
  if (ec) key = fsys::absolute(folder, ec).lexically_normal();
  std::mutex* m;
  {
    // The map's lock is released before the folder's mutex is taken. A thread waiting on one
    // meeting therefore does not hold up callers for other meetings.
    std::lock_guard g(map_mu);
    m = &locks[key.string()];
  }
  // The mutex is not recursive: a thread that holds this lock must not call write_live_note or
  // edit_block for the same folder, or it deadlocks.
  return std::unique_lock(*m);
}

std::optional<types::LiveNoteMeta> read_live_note(const fsys::path& folder) {
  auto meta = meetings::read_meta(folder);
  // An unsuccessful read of the meta and a meta without the block both come back as nullopt. No
  // lock is taken here; a caller that will write back must hold lock_meta across both steps, as
  // edit_block does.
  if (!meta) return std::nullopt;
  return meta->live_note;
}

std::expected<void, std::string> write_live_note(const fsys::path& folder, const types::LiveNoteMeta& meta) {
  auto lock = lock_meta(folder);
  return meetings::splice_meta_block(folder, "live_note", yaml::live_note_meta_to_string(meta));
}

namespace {

// Reads, changes and writes back one meeting's block, all under the meeting's lock.
template <class Change>
std::expected<void, std::string> edit_block(std::string_view command, std::string_view meeting_id, Change change) {
  auto dir = meetings::meeting_dir(meeting_id);
  if (!dir) return std::unexpected(fmt::format("{}: {}", command, dir.error()));
  auto lock = lock_meta(*dir);
  auto block = read_live_note(*dir);
  if (!block) return std::unexpected(fmt::format("{}: no live_note block for {}", command, meeting_id));
  // An error from the change returns before the splice, so the file stays as it was.
  if (auto c = change(*block); !c) return c;
  // Splices directly instead of calling write_live_note, which would try to take the lock already
  // held here.
  return meetings::splice_meta_block(*dir, "live_note", yaml::live_note_meta_to_string(*block));
}

}  // namespace

std::expected<void, std::string> edit_anchor_label(std::string_view meeting_id, std::uint64_t jot_idx,
                                                   std::string_view label) {
  return edit_block("livenote_edit_anchor", meeting_id, [&](types::LiveNoteMeta& b) -> std::expected<void, std::string> {
    // The match is on the stored jot_idx, not on the position in the list, and the first match
    // alone is relabelled.
    auto it = std::find_if(b.anchors.begin(), b.anchors.end(), [&](const auto& a) { return a.jot_idx == jot_idx; });
    if (it == b.anchors.end()) return std::unexpected(fmt::format("livenote_edit_anchor: no anchor entry for jot_idx {}", jot_idx));
    it->label_override = std::string(label);
    return {};
  });
}

std::expected<void, std::string> delete_anchor(std::string_view meeting_id, std::uint64_t jot_idx) {
  return edit_block("livenote_delete_anchor", meeting_id, [&](types::LiveNoteMeta& b) -> std::expected<void, std::string> {
    // Removes every anchor with this jot_idx. Removing none is reported as an error, which also
    // keeps edit_block from rewriting the file.
    auto n = std::erase_if(b.anchors, [&](const auto& a) { return a.jot_idx == jot_idx; });
    if (n == 0) return std::unexpected(fmt::format("livenote_delete_anchor: no anchor entry for jot_idx {}", jot_idx));
    return {};
  });
}

std::expected<void, std::string> set_ink_visible(std::string_view meeting_id, bool visible) {
  return edit_block("livenote_set_ink_visible", meeting_id, [&](types::LiveNoteMeta& b) -> std::expected<void, std::string> {
    b.ink_visible = visible;
    return {};
  });
}

// ---- draft ----

std::expected<void, std::string> save_draft(const fsys::path& folder, std::uint64_t t_ms, std::string_view text) {
  // Emptied text removes the draft file, so a later fold does not bring back an empty jot or the
  // text typed before.
  if (text.empty()) return clear_draft(folder);
  const std::string body = types::write_live_note_jot({t_ms, std::string(text)});
  const fsys::path path = folder / kDraft;
  if (auto w = meetings::atomic_write(path, body); !w)
    return std::unexpected(fmt::format("atomic_write draft {}: {}", path.string(), w.error()));
  return {};
}

std::expected<void, std::string> clear_draft(const fsys::path& folder) {
  const fsys::path path = folder / kDraft;
  // A draft that is already gone counts as cleared, so repeated calls succeed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected(fmt::format("remove draft {}: {}", path.string(), os_error(errno)));
  return {};
}

std::vector<types::LiveNoteJot> fold_draft_into_jots(const fsys::path& folder, std::vector<types::LiveNoteJot> jots) {
  if (auto bytes = fs::read_file_bounded(folder / kDraft, 16 << 20)) {
    if (auto jot = types::read_live_note_jot(*bytes)) {
      // A draft equal to the last jot is not added again, as when the jot was stored but its draft
      // was still on disk. A draft that differs goes to the end of the list, whatever its time.
      if (jots.empty() || !(jots.back() == *jot)) jots.push_back(std::move(*jot));
    }
  }
  (void)clear_draft(folder);
  return jots;
}

// ---- WAV ----

namespace {

// The chunk walk over a source of `len` bytes read through `at(offset, n, out)` (false on a
// short or failed read). Every offset is checked against `len` before it is read.
template <class ReadAt>
std::expected<WavInfo, std::string> walk_wav(std::uint64_t len, ReadAt at) {
  unsigned char head[12];
  if (len < 12 || !at(0, 12, head) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return std::unexpected(std::string("not a recognized RIFF/WAVE file"));
  // A 12-byte RIFF header plus one 8-byte chunk header is the least that could name a chunk.
  if (len < 20) return std::unexpected(std::string("no fmt chunk found"));
  std::optional<WavFormat> fmt_found;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> data;
  std::uint64_t off = 12;
  // In a plain 44-byte header the fmt chunk sits at 12 with size 16, so its body is at 20 and the
  // next chunk at 36. That one is data, with its samples starting at 44. The walk goes on past
  // data, so a fmt chunk that follows it is found too.
  while (off + 8 <= len) {
    unsigned char ch[8];
    if (!at(off, 8, ch)) break;
    const std::uint64_t size = bytes::le32(ch + 4);
    const std::uint64_t body = off + 8;
    if (std::memcmp(ch, "data", 4) == 0) {
      // The declared size is cut to what the file holds: a chunk claiming 5000 bytes with its body
      // at 44 in a 1044-byte file gives 1000.
      data = {body, body > len ? 0 : std::min(size, len - body)};
    } else {
      if (std::memcmp(ch, "fmt ", 4) == 0 && off + 16 <= len) {
        unsigned char f[6];
        // channels at offset + 10, sample rate at offset + 12: both inside the file when
        // offset + 16 <= len.
        if (at(off + 10, 6, f)) fmt_found = WavFormat{bytes::le16(f), bytes::le32(f + 2)};
      }
      if (size == 0) break;
    }
    // RIFF chunks are padded to an even length and the pad byte is not in the size: a body at 44
    // with size 5 puts the next chunk at 50. The sums are 64-bit, so a 32-bit size cannot wrap the
    // offset.
    off = body + size + (size % 2);
  }
  if (fmt_found && data) return WavInfo{data->first, data->second, fmt_found->sample_rate, fmt_found->channels};
  // With both chunks missing, the fmt message is the one given.
  if (fmt_found) return std::unexpected(std::string("no data chunk found"));
  return std::unexpected(std::string("no fmt chunk found"));
}

// An owned descriptor that moves (the parts of a join live in a vector).
struct FileFd {
  proc::Fd owned;
  int fd;
  explicit FileFd(int f) : owned(f), fd(f) {}
  // The plain fd copy is set to -1 in the moved-from object, so it no longer refers to a
  // descriptor that the new object owns.
  FileFd(FileFd&& o) noexcept : owned(std::move(o.owned)), fd(std::exchange(o.fd, -1)) {}
  void close() {
    owned.reset();
    fd = -1;
  }
};

// Fills the whole buffer or returns false. Short reads continue where they stopped, a signal's
// interruption is retried, and end of file before n bytes is a failure.
bool pread_all(int fd, std::uint64_t off, std::size_t n, unsigned char* out) {
  while (n > 0) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    out += r;
    off += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

// A write may take only part of the buffer, so the loop goes on with the rest.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::string wav_header(std::uint16_t channels, std::uint32_t sample_rate, std::uint32_t data_len) {
  std::string h;
  h.reserve(44);
  h += "RIFF";
  // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36, plus the data. The sum is
  // 32-bit, so data_len must be at most 4294967259; the join checks this before calling.
  bytes::put_le32(h, 36 + data_len);
  h += "WAVEfmt ";
  bytes::put_le32(h, 16);
  bytes::put_le16(h, 1);  // PCM
  bytes::put_le16(h, channels);
  bytes::put_le32(h, sample_rate);
  // Bytes per second and then bytes per frame, at two bytes a sample: 16000 Hz mono gives 32000
  // and 2, 48000 Hz stereo gives 192000 and 4.
  bytes::put_le32(h, sample_rate * channels * 2);
  bytes::put_le16(h, static_cast<std::uint16_t>(channels * 2));
  bytes::put_le16(h, 16);
  h += "data";
  bytes::put_le32(h, data_len);
  return h;
}

std::expected<WavInfo, std::string> parse_wav(std::string_view bytes) {
  return walk_wav(bytes.size(), [&](std::uint64_t off, std::size_t n, unsigned char* out) {
    if (off + n > bytes.size()) return false;
    std::memcpy(out, bytes.data() + off, n);
    return true;
  });
}

namespace {
// An I/O failure gives its system text; a parse failure its own text.
struct FileWav {
  std::expected<WavInfo, std::string> info;
  bool io_error = false;
};
FileWav parse_wav_file_impl(const fsys::path& path) {
  FileFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // io_error marks a failed open or seek, which lets the join word its message as a read failure
  // and not as a parse failure.
  if (f.fd < 0) return {std::unexpected(os_error(errno)), true};
  const off_t end = ::lseek(f.fd, 0, SEEK_END);
  if (end < 0) return {std::unexpected(os_error(errno)), true};
  return {walk_wav(static_cast<std::uint64_t>(end),
                   [&](std::uint64_t off, std::size_t n, unsigned char* out) { return pread_all(f.fd, off, n, out); }),
          false};
}
}  // namespace

std::expected<WavInfo, std::string> parse_wav_file(const fsys::path& path) { return parse_wav_file_impl(path).info; }

std::expected<WavFormat, std::string> read_wav_format(const fsys::path& path) {
  auto w = parse_wav_file(path);
  if (!w) return std::unexpected(w.error());
  return WavFormat{w->channels, w->sample_rate};
}

std::vector<std::optional<WavFormat>> collect_segment_formats(const std::vector<fsys::path>& segments) {
  std::vector<std::optional<WavFormat>> out;
  out.reserve(segments.size());
  for (const auto& s : segments) {
    auto f = read_wav_format(s);
    // A file whose format cannot be read keeps its place as nullopt, so the result lines up index
    // by index with segments.
    out.push_back(f ? std::optional(*f) : std::nullopt);
  }
  return out;
}

fsys::path resolve_ffmpeg_path() {
  // A non-empty FFMPEG_PATH is taken as it is, without checking that the file exists. Next come
  // the running program's own folder and the two fixed folders, and last the bare name, which
  // leaves the lookup to whoever runs it.
  if (const char* v = std::getenv("FFMPEG_PATH"); v && *v) return v;
  std::error_code ec;
  const fsys::path exe = proc::self_exe();
  if (!exe.empty() && fsys::is_regular_file(exe.parent_path() / "ffmpeg", ec)) return exe.parent_path() / "ffmpeg";
  for (const char* dir : {"/opt/homebrew/bin", "/usr/local/bin"})
    if (fsys::is_regular_file(fsys::path(dir) / "ffmpeg", ec)) return fsys::path(dir) / "ffmpeg";
  return "ffmpeg";
}

std::vector<std::string> reencode_argv(const fsys::path& input, const fsys::path& output, std::uint16_t channels,
                                       std::uint32_t sample_rate) {
  // Arguments only; the program path is passed to proc::run separately. The output is 16-bit
  // little-endian PCM, the sample layout wav_header declares, and -y lets ffmpeg replace a file
  // left at the output path.
  return {"-hide_banner", "-loglevel", "warning", "-i", text::lossy_utf8(input.string()), "-ar",
          std::to_string(sample_rate), "-ac", std::to_string(channels), "-c:a", "pcm_s16le", "-y",
          text::lossy_utf8(output.string())};
}

std::expected<void, std::string> concat_wav_files_raw_pcm(const std::vector<fsys::path>& inputs, std::uint16_t channels,
                                                          std::uint32_t sample_rate, const fsys::path& dest) {
  struct Part {
    FileFd f;
    std::uint64_t off, len;
  };
  std::vector<Part> parts;
  parts.reserve(inputs.size());
  std::uint64_t total = 0;
  // All inputs are parsed and opened before any output exists, so a bad segment fails the join
  // early. The formats found are not compared with channels and sample_rate: the caller must pass
  // inputs that already match.
  for (const auto& in : inputs) {
    auto w = parse_wav_file_impl(in);
    if (!w.info) {
      if (w.io_error) return std::unexpected(fmt::format("read segment {}: {}", in.string(), w.info.error()));
      return std::unexpected(fmt::format("parse segment {} as WAV: {}", in.string(), w.info.error()));
    }
    Part p{FileFd(::open(in.c_str(), O_RDONLY | O_CLOEXEC)), w.info->data_offset, w.info->data_len};
    if (p.f.fd < 0) return std::unexpected(fmt::format("read segment {}: {}", in.string(), os_error(errno)));
    total += p.len;
    parts.push_back(std::move(p));
  }
  // The RIFF sizes are 32-bit: more would write a header that lies about the data.
  if (total > 0xFFFFFFFFull - 36)
    return std::unexpected(fmt::format("atomic_write {}: joined audio exceeds the 4 GiB WAV limit", dest.string()));

  const fsys::path tmp = fs::temp_path_for(dest);
  auto fail = [&](std::string why) -> std::expected<void, std::string> {
    ::unlink(tmp.c_str());
    // Callers build the text from errno before fail runs, so the unlink above cannot change the
    // reported cause.
    return std::unexpected(fmt::format("atomic_write {}: {}", dest.string(), why));
  };
  // O_EXCL and O_NOFOLLOW refuse a path that already exists, a symlink included. The file stays
  // private to the owner until the fchmod below widens it.
  FileFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return std::unexpected(fmt::format("atomic_write {}: {}", dest.string(), os_error(errno)));
  // The recording is the user's, as the meeting's other files: 0666 less the user's umask.
  if (::fchmod(out.fd, 0666 & ~fs::user_umask()) != 0) return fail(os_error(errno));
  const std::string header = wav_header(channels, sample_rate, static_cast<std::uint32_t>(total));
  if (!write_all(out.fd, header.data(), header.size())) return fail(os_error(errno));
  std::vector<char> buf(1 << 20);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint64_t off = parts[i].off, left = parts[i].len;
    while (left > 0) {
      // Reading stops at the end of the data chunk, so the segment's other chunks do not end up
      // among the samples.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
      ssize_t r = ::pread(parts[i].f.fd, buf.data(), want, static_cast<off_t>(off));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(fmt::format("read segment {}: {}", inputs[i].string(), os_error(errno)));
      // The header already written promises the full total, so a segment that ends early has to
      // fail the join.
      if (r == 0) return std::unexpected(fmt::format("read segment {}: file shrank while it was joined", inputs[i].string()));
      if (!write_all(out.fd, buf.data(), static_cast<std::size_t>(r))) return fail(os_error(errno));
      off += static_cast<std::uint64_t>(r);
      left -= static_cast<std::uint64_t>(r);
    }
  }
  // The contents are flushed before the rename; otherwise a crash could leave dest naming a file
  // whose data never reached the disk.
  if (::fsync(out.fd) != 0) return fail(os_error(errno));
  out.close();
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return fail(os_error(errno));
  const fsys::path dir = dest.has_parent_path() ? dest.parent_path() : fsys::path(".");
  // Syncing the folder makes the rename itself last through a crash. This is best effort: dest is
  // already complete, so a failure here is ignored.
  if (FileFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.fd >= 0) ::fsync(d.fd);
  return {};
}

std::expected<void, std::string> concat_segments(const std::vector<fsys::path>& segments, const fsys::path& dest,
                                                 const fsys::path& ffmpeg, std::chrono::milliseconds ffmpeg_limit) {
  if (segments.empty()) return std::unexpected(std::string("finalize_segments: no segments to finalize"));
  // A lone segment is moved, not copied: it is gone from its old path afterwards, and neither its
  // format nor its header is looked at.
  if (segments.size() == 1) {
    std::error_code ec;
    fsys::rename(segments[0], dest, ec);
    if (ec) return std::unexpected(fmt::format("rename single segment {} -> {}: {}", segments[0].string(), dest.string(), ec.message()));
    return {};
  }
  const auto formats = collect_segment_formats(segments);
  // The first segment sets the format for all, with 16000 Hz mono as the fallback when it cannot
  // be read. Given mono 16000, stereo 48000 and an unreadable file, the second and third are
  // re-encoded to mono 16000.
  const WavFormat target = formats[0].value_or(WavFormat{1, 16000});
  const bool mismatch = std::any_of(formats.begin(), formats.end(), [&](const auto& f) { return !f || *f != target; });
  if (mismatch)
    logging::warn("quorvane::livenote::capture",
                  "livenote::capture: segment format mismatch across the session — re-encoding mismatched segments "
                  "individually before joining (REQ-635-p6: no ffmpeg concat mechanism is present in the bundled sidecar)",
                  {{"segments", std::to_string(segments.size())},
                   {"channels", std::to_string(target.channels)},
                   {"sample_rate", std::to_string(target.sample_rate)}});
  std::vector<fsys::path> join, temps;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (formats[i] && *formats[i] == target) {
      join.push_back(segments[i]);
      continue;
    }
    fsys::path tmp = segments[i];
    // "part1.wav" becomes "part1.reencode-tmp.wav" beside the segment. The name still ends in
    // .wav, from which ffmpeg picks the output container.
    tmp.replace_extension("reencode-tmp.wav");
    proc::Options opts;
    opts.timeout = ffmpeg_limit;
    opts.max_output = 1 << 20;
    auto r = proc::run(ffmpeg, reencode_argv(segments[i], tmp, target.channels, target.sample_rate), opts);
    if (!r) return std::unexpected(fmt::format("spawn ffmpeg reencode ({}): {}", ffmpeg.string(), r.error().text));
    if (!r->ok()) {
      // A code is shown only for a process that exited by itself; one ended by a signal or the
      // time limit reads "None".
      const std::string code = r->exit_code >= 0 && r->signal == 0 && !r->timed_out ? fmt::format("Some({})", r->exit_code) : "None";
      std::string err = text::trim(text::lossy_utf8(r->err));
      if (r->timed_out) err = text::trim(fmt::format("timed out after {} ms; {}", ffmpeg_limit.count(), err));
      return std::unexpected(fmt::format("ffmpeg reencode {} exited {}: {}", segments[i].string(), code, err));
    }
    // Pushed in the loop's order, so the re-encoded copy takes its segment's place in time.
    join.push_back(tmp);
    temps.push_back(tmp);
  }
  auto result = concat_wav_files_raw_pcm(join, target.channels, target.sample_rate, dest);
  // Runs whether or not the join succeeded, and removes the re-encoded copies only; the segments
  // themselves stay on disk.
  for (const auto& t : temps) ::unlink(t.c_str());
  return result;
}

}  // namespace livenote::storage
