// The front end's whisper commands: list, open, delete, combine into a meeting, and moving
// misrouted recordings (whisper recordings filed as meeting folders) into the whispers folder.
#include <lame/lame.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "commands/library/meetings.h"
#include "commands/whispers/whispers.h"
#include "fs/fs.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "media/audio_input.h"
#include "media/ffmpeg_ptr.h"
#include "pipeline/pipeline_queue.h"
#include "shell/app.h"
#include "storage/meetings.h"
#include "storage/whispers.h"
#include "text/ascii.h"
#include "text/text.h"

namespace commands::whispers {

namespace {

namespace fsys = std::filesystem;
using storage::whispers::WhisperMeta;
constexpr std::string_view kWhispersCommandsTarget = "quorvane::commands::whispers";

std::string id_payload(std::string_view id) {
  json::Value v = json::Value::object();
  v.set("whisper_id", std::string(id));
  return json::write(v);
}

// A string literal's form of a text, as the refusal shows it.
std::string quoted(std::string_view s) { return json::write(json::Value(std::string(s))); }

// Errors count as "not a file", so a missing or unreadable path gives false instead of throwing.
// Symlinks are followed.
bool whispers_is_file(const fsys::path& p) {
  std::error_code ec;
  return fsys::is_regular_file(p, ec);
}

// Clean-up after a failed step. Its own errors are dropped so that the caller can report the
// failure that led here.
void remove_tree(const fsys::path& p) {
  std::error_code ec;
  fsys::remove_all(p, ec);
}

// The first dash-separated piece starting "wip" of a lower-cased "mtg-k7-" name.
std::optional<std::string> misrouted_token(std::string_view lower) {
  if (!lower.starts_with("mtg-k7-")) return std::nullopt;
  std::string_view rest = lower;
  // "mtg-k7-0412-wip07" is read as "mtg", "k7", "0412", "wip07" and gives "wip07". The piece is
  // tested before the check for a last dash, so a token at the very end of the name is still
  // found.
  for (;;) {
    const auto dash = rest.find('-');
    const std::string_view piece = rest.substr(0, dash);
    if (piece.starts_with("wip")) return std::string(piece);
    if (dash == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(dash + 1);
  }
}

std::string av_error(int code) { return media::audio_input::error_text(code); }

constexpr int kCombinedRate = 16000;  // speech memos: mono 16 kHz

// Decodes every audio frame of `file` into mono 16-bit PCM at kCombinedRate, appended to `pcm`.
std::expected<void, std::string> decode_to_pcm(const fsys::path& file, std::vector<std::int16_t>& pcm) {
  auto in = media::audio_input::open(file);
  if (!in) return std::unexpected(in.error().message);
  std::unique_ptr<AVFormatContext, media::FormatCloser> format = std::move(in->format);
  std::unique_ptr<AVCodecContext, media::CodecFreer> decoder = std::move(in->decoder);
  const int stream = in->stream;

  SwrContext* swr_raw = nullptr;
  AVChannelLayout mono{};
  av_channel_layout_default(&mono, 1);
  if (int rc = swr_alloc_set_opts2(&swr_raw, &mono, AV_SAMPLE_FMT_S16, kCombinedRate, &decoder->ch_layout, decoder->sample_fmt,
                                   decoder->sample_rate, 0, nullptr);
      rc < 0)
    return std::unexpected("resampler: " + av_error(rc));
  std::unique_ptr<SwrContext, media::SwrFreer> swr(swr_raw);
  // The resampler's settings have to be in place before swr_init, so the mix to mono is chosen
  // between allocation and init.
  if (int rc = media::audio_input::set_mean_mix_to_mono(swr.get(), decoder->ch_layout); rc < 0)
    return std::unexpected("resampler: " + av_error(rc));
  if (int rc = swr_init(swr.get()); rc < 0) return std::unexpected("resampler init: " + av_error(rc));

  std::unique_ptr<AVPacket, media::PacketFreer> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, media::FrameFreer> frame(av_frame_alloc());
  // The vector already holds the earlier files' samples, so "decoded no audio" is judged against
  // this length and not against zero.
  const std::size_t before = pcm.size();
  // Takes every frame the decoder has ready. EAGAIN (it wants more input) and EOF (it is fully
  // flushed) are both normal ends; other negative codes are failures.
  const auto drain = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const int rc = avcodec_receive_frame(decoder.get(), frame.get());
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return std::unexpected("decode: " + av_error(rc));
      // This is an upper bound that counts samples the resampler has buffered, so the vector grows
      // to it first and shrinks to the real count afterwards. A 1152-sample frame at 48 kHz comes
      // out as about 384 samples at 16 kHz.
      const int room = swr_get_out_samples(swr.get(), frame->nb_samples);
      const std::size_t at = pcm.size();
      pcm.resize(at + static_cast<std::size_t>(std::max(room, 0)));
      // Taken after the resize, which may have moved the vector's storage.
      auto* out = reinterpret_cast<std::uint8_t*>(pcm.data() + at);
      const int got = swr_convert(swr.get(), &out, room, const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      if (got < 0) return std::unexpected("resample: " + av_error(got));
      pcm.resize(at + static_cast<std::size_t>(got));
      av_frame_unref(frame.get());
    }
  };
  // Draining after each packet keeps the decoder's output from piling up, so it can accept the
  // next one. Packets of other streams, such as cover art, are only released.
  while (av_read_frame(format.get(), packet.get()) >= 0) {
    if (packet->stream_index == stream) {
      const int rc = avcodec_send_packet(decoder.get(), packet.get());
      // Released before the result is looked at, so the error return leaves no packet data behind.
      av_packet_unref(packet.get());
      if (rc < 0 && rc != AVERROR(EAGAIN)) return std::unexpected("decode: " + av_error(rc));
      if (auto d = drain(); !d) return d;
    } else {
      av_packet_unref(packet.get());
    }
  }
  // A null packet tells the decoder that the input has ended; the drain after it collects the
  // frames it was holding back.
  avcodec_send_packet(decoder.get(), nullptr);
  if (auto d = drain(); !d) return d;
  // What the resampler still holds.
  for (;;) {
    const std::size_t at = pcm.size();
    // Each round offers room for 4096 samples and cuts the vector back to what arrived. The round
    // that yields nothing restores the former length and ends the loop.
    pcm.resize(at + 4096);
    auto* out = reinterpret_cast<std::uint8_t*>(pcm.data() + at);
    const int got = swr_convert(swr.get(), &out, 4096, nullptr, 0);
    pcm.resize(at + static_cast<std::size_t>(std::max(got, 0)));
    if (got <= 0) break;
  }
  // A file without a single sample is an error, so a combined recording can't silently lack one of
  // its parts.
  if (pcm.size() == before) return std::unexpected(std::string("decoded no audio"));
  return {};
}

// Lets a unique_ptr own the encoder, so each early return in concat_audio_to_mp3 closes it.
struct LameClose {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

}  // namespace

// All files are decoded into one buffer before encoding starts, so their audio joins with no gap
// and memory grows with the total length: 16000 samples of 2 bytes make 32,000 bytes a second, or
// about 115 MB an hour. If the second of three files fails, the error carries index 1.
std::expected<std::vector<std::uint8_t>, AudioError> concat_audio_to_mp3(const std::vector<fsys::path>& files) {
  std::vector<std::int16_t> pcm;
  for (std::size_t i = 0; i < files.size(); ++i)
    if (auto d = decode_to_pcm(files[i], pcm); !d) return std::unexpected(AudioError{i, d.error()});
  // files.size() is an index that no file has, which is how combine_whispers tells an encoder
  // failure from a bad recording.
  const auto fail = [&](std::string text) { return std::unexpected(AudioError{files.size(), std::move(text)}); };
  std::unique_ptr<lame_global_flags, LameClose> lame(lame_init());
  if (!lame) return fail("mp3 encoder: alloc failed");
  lame_set_num_channels(lame.get(), 1);
  lame_set_mode(lame.get(), MONO);
  // Must be the rate decode_to_pcm resamples to; a different input rate would change the speed and
  // pitch of the speech.
  lame_set_in_samplerate(lame.get(), kCombinedRate);
  lame_set_out_samplerate(lame.get(), kCombinedRate);
  lame_set_brate(lame.get(), 64);
  lame_set_quality(lame.get(), 5);
  // The settings above take effect here, so they have to come before this call, and encoding after
  // it.
  if (int rc = lame_init_params(lame.get()); rc < 0) return fail(fmt::format("mp3 build: {}", rc));
  std::vector<std::uint8_t> mp3;
  constexpr std::size_t kChunk = 8192;
  // LAME's worst case for one call is 1.25 times the samples plus 7200 bytes: 8192 + 2048 + 7200 =
  // 17440. A larger kChunk enlarges the block with it.
  std::vector<std::uint8_t> block(kChunk + kChunk / 4 + 7200);
  // The last chunk may be short: 20000 samples go in as 8192, 8192 and 3616.
  for (std::size_t at = 0; at < pcm.size(); at += kChunk) {
    const int n = static_cast<int>(std::min(kChunk, pcm.size() - at));
    // With one channel there is no right-hand buffer to give.
    const int written = lame_encode_buffer(lame.get(), pcm.data() + at, nullptr, n, block.data(), static_cast<int>(block.size()));
    if (written < 0) return fail(fmt::format("mp3 encode: {}", written));
    mp3.insert(mp3.end(), block.begin(), block.begin() + written);
  }
  // The encoder holds back samples until it can fill a frame; without the flush the end of the
  // last recording would be missing.
  const int tail = lame_encode_flush(lame.get(), block.data(), static_cast<int>(block.size()));
  if (tail < 0) return fail(fmt::format("mp3 flush: {}", tail));
  mp3.insert(mp3.end(), block.begin(), block.begin() + tail);
  return mp3;
}

// ---- list and open ----

std::vector<storage::whispers::WhisperSummary> list_whispers_impl() {
  // Each summary is paired with a sort key such as "2025-03-09T14:05". With zero-padded dates and
  // times, comparing the keys as text is comparing them by time.
  std::vector<std::pair<std::string, storage::whispers::WhisperSummary>> rows;
  for (const fsys::path& dir : storage::whispers::list_whisper_dirs()) {
    auto meta = storage::whispers::read_meta(dir);
    if (!meta) {
      // One unreadable meta.md costs only its own row, not the whole list.
      logging::warn(kWhispersCommandsTarget, "list_whispers: skipping bad meta", {{"dir", dir.string()}, {"error", meta.error()}});
      continue;
    }
    rows.emplace_back(meta->date + "T" + meta->start_time, storage::whispers::meta_to_summary(*meta));
  }
  // Greater keys go first, which puts the newest on top. Notes with equal keys keep the order in
  // which their folders were listed.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<storage::whispers::WhisperSummary> out;
  out.reserve(rows.size());
  for (auto& [key, row] : rows) out.push_back(std::move(row));
  return out;
}

std::optional<storage::whispers::WhisperRecord> get_whisper(std::string_view id) {
  for (const fsys::path& dir : storage::whispers::list_whisper_dirs()) {
    // The id is compared with folder names and never joined into a path, so an id with slashes or
    // dots simply matches nothing. The folder's name counts here, not the whisper_id inside
    // meta.md.
    if (dir.filename().string() != id) continue;
    auto meta = storage::whispers::read_meta(dir);
    if (!meta) {
      // The caller gets the same empty answer as for an unknown id; only this warning tells the
      // two apart.
      logging::warn(kWhispersCommandsTarget, "get_whisper: meta read failed", {{"id", id}, {"error", meta.error()}});
      return std::nullopt;
    }
    return storage::whispers::meta_to_whisper(std::move(*meta), dir);
  }
  return std::nullopt;
}

// ---- delete ----

std::expected<void, std::string> delete_whisper(const shell::AppHandle& app, std::string_view id) {
  // An empty id or "." would mean the whispers root itself, ".." its parent, and a separator could
  // lead to some other folder, so these are refused before a path is built.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos ||
      !fs::check_component(id))
    return std::unexpected("invalid whisper id: " + quoted(id));
  const fsys::path root = storage::whispers::whisper_root();
  const fsys::path folder = root / std::string(id);
  std::error_code ec;
  const auto status = fsys::status(folder, ec);
  if (ec || !fsys::exists(status)) return std::unexpected("whisper not found: " + std::string(id));
  if (!fsys::is_directory(status)) return std::unexpected("not a directory: " + folder.string());
  // Both paths are resolved through symlinks before they are compared. A link inside the root that
  // points elsewhere shows its real target, and a root that is itself reached through a link still
  // matches.
  const fsys::path canonical = fsys::canonical(folder, ec);
  if (ec) return std::unexpected(commands::meetings::canonicalize_target_error(folder, ec));
  const fsys::path canonical_root = fsys::canonical(root, ec);
  if (ec) return std::unexpected(commands::meetings::canonicalize_root_error(root, ec));
  // For a root /w, the folder /w/wsp-1 gives "wsp-1" and passes; /x gives "../x" and is refused,
  // and "." is the root itself.
  const auto rel = canonical.lexically_relative(canonical_root);
  if (rel.empty() || rel == "." || *rel.begin() == "..")
    return std::unexpected(fmt::format("refusing to delete {}: outside whispers root", canonical.string()));
  // A folder counts as a whisper only if it holds a meta.md; other folders under the root are left
  // alone.
  if (!whispers_is_file(canonical / "meta.md")) return std::unexpected(fmt::format("refusing to delete {}: no meta.md", canonical.string()));
  // Logged before the removal, so there is a trace even if it stops halfway.
  logging::warn(kWhispersCommandsTarget, "delete_whisper: removing", {{"id", id}, {"dir", canonical.string()}});
  fsys::remove_all(canonical, ec);
  if (ec) return std::unexpected(fmt::format("remove_dir_all {}: {}", canonical.string(), ec.message()));
  // Sent only after the folder is gone; a failed removal returns above without the event.
  app.emit_json("w://deleted", id_payload(id));
  return {};
}

// ---- combine ----

std::string whisper_source_lines(const std::vector<std::pair<fsys::path, WhisperMeta>>& whispers) {
  std::string out;
  for (const auto& [folder, meta] : whispers) out += fmt::format("- `{}` ({} {})\n", meta.whisper_id, meta.date, meta.start_time);
  return out;
}

std::expected<records::CombineResult, std::string> combine_whispers(std::vector<std::string> ids) {
  // Neighbouring repeats collapse before the count, so "wsp-1", "wsp-1" is one whisper and is
  // refused.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.size() < 2) return std::unexpected(std::string("select at least two whispers to combine"));
  const fsys::path root = storage::whispers::whisper_root();
  std::vector<std::pair<fsys::path, WhisperMeta>> whispers;
  // Each whisper is checked and its meta read before the meeting folder is created, so a refusal
  // in this loop leaves nothing to undo.
  for (const auto& id : ids) {
    if (id.empty() || id.find('/') != std::string::npos || id.find("..") != std::string::npos || !fs::check_component(id))
      return std::unexpected("invalid whisper id: " + id);
    const fsys::path folder = root / id;
    if (!whispers_is_file(folder / "meta.md")) return std::unexpected("whisper not found: " + id);
    auto meta = storage::whispers::read_meta(folder);
    if (!meta) return std::unexpected(meta.error());
    // A whisper belongs to at most one combined note; the stamp written near the end of this
    // function is what this test reads.
    if (meta->combined_into) return std::unexpected(fmt::format("{} is already part of note {}", id, *meta->combined_into));
    if (!whispers_is_file(folder / "audio.mp3")) return std::unexpected(id + " has no audio yet");
    // The folder's own name is the id the bullet and the provenance stamp name.
    meta->whisper_id = id;
    whispers.emplace_back(folder, std::move(*meta));
  }
  // Oldest first, with the id settling ties. The audio and the source lines both follow this
  // order, whatever order the user selected.
  std::stable_sort(whispers.begin(), whispers.end(), [](const auto& a, const auto& b) {
    return std::tie(a.second.date, a.second.start_time, a.second.whisper_id) < std::tie(b.second.date, b.second.start_time, b.second.whisper_id);
  });

  // One reading of the clock serves the id, the date and the start time, so they can't disagree
  // across a minute or midnight. The id looks like mtg-wsp-20250309-140507-combined.
  const std::tm now = local_now();
  const std::string meeting_id = fmt::format("mtg-wsp-{:%Y%m%d-%H%M%S}-combined", now);
  const fsys::path meeting = storage::meetings::meeting_root() / meeting_id;
  std::error_code ec;
  // The id is exact only to the second, so a second combine within that second is refused instead
  // of writing into the first one's folder.
  if (fsys::exists(meeting, ec)) return std::unexpected("meeting dir already exists: " + meeting.string());
  fsys::create_directories(meeting, ec);
  if (ec) return std::unexpected(fmt::format("create {}: {}", meeting.string(), ec.message()));

  std::vector<fsys::path> audio;
  std::uint64_t total = 0;
  // The paths go in at the same positions as the whispers, so a file index in an AudioError also
  // finds the whisper to name.
  for (const auto& [folder, meta] : whispers) {
    audio.push_back(folder / "audio.mp3");
    total += meta.duration_seconds;
  }
  // Summed in 64 bits and capped at 4294967295, so a huge total stays at the maximum instead of
  // wrapping round to a small one.
  const auto sum = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, std::numeric_limits<std::uint32_t>::max()));
  auto mp3 = concat_audio_to_mp3(audio);
  if (!mp3) {
    // A meeting folder without its meta.md would sit in the library as a broken meeting.
    remove_tree(meeting);
    if (mp3.error().file < whispers.size())
      return std::unexpected(fmt::format("read {} audio: {}", whispers[mp3.error().file].second.whisper_id, mp3.error().text));
    return std::unexpected("write combined audio: " + mp3.error().text);
  }
  // The audio is written before meta.md, so once the meeting has its meta.md the recording is
  // already beside it.
  if (auto w = fs::atomic_write(meeting / "audio.mp3", std::string_view(reinterpret_cast<const char*>(mp3->data()), mp3->size()),
                                fs::FileMode::keep_or_default);
      !w) {
    remove_tree(meeting);
    return std::unexpected("write combined audio: " + w.error());
  }
  const std::size_t n = whispers.size();
  // The placeholders are filled by position: the id, the count, now for the date and again for the
  // time, the seconds, and the count twice more. Adding a field means adding its argument at the
  // same place.
  std::string meta_md = fmt::format(
      "---\nmeeting_id: {}\ntitle: \"Combined whispers ({})\"\ndate: {:%Y-%m-%d}\nstart_time: \"{:%H:%M}\"\nduration_seconds: {}\n"
      "duration_human: \"pending\"\naudio_hash: \"\"\nspeakers: []\nclusters:\n  - id: cl_unsorted\n    name: unsorted\n"
      "    color: \"#94918B\"\nstatus: pending_pipeline\nsource: whispers\nprogress: 0\n---\n\n# Combined whispers ({})\n\n"
      "_Combined from {} whispers:_\n\n",
      meeting_id, n, now, now, sum, n, n);
  meta_md += whisper_source_lines(whispers);
  meta_md += "\n";
  if (auto w = fs::atomic_write(meeting / "meta.md", meta_md, fs::FileMode::keep_or_default); !w) {
    remove_tree(meeting);
    return std::unexpected("write stub meta.md: " + w.error());
  }
  for (auto& [folder, meta] : whispers) {
    // Encoding can take a while, so meta.md is read again to keep changes made to it meanwhile;
    // the copy read at the start serves only if that fails.
    auto fresh = storage::whispers::read_meta(folder);
    WhisperMeta stamped = fresh ? std::move(*fresh) : meta;
    stamped.combined_into = meeting_id;
    // By now the meeting is complete on disk, so a failed stamp is logged and the remaining
    // whispers are still stamped.
    if (auto w = storage::whispers::write_meta(folder, stamped); !w)
      logging::warn(kWhispersCommandsTarget, "combine_whispers: provenance stamp failed (note still generated)",
                    {{"whisper_id", meta.whisper_id}, {"error", w.error()}});
  }
  logging::info(kWhispersCommandsTarget, "combine_whispers: staged", {{"meeting_id", meeting_id}, {"n", n}, {"total_secs", sum}});
  // With the variable set to any value the meeting stays staged on disk and is not queued.
  if (std::getenv("QUORVANE_IMPORT_NO_SPAWN") == nullptr) pipeline_queue::enqueue(meeting_id);
  return records::CombineResult{meeting_id};
}

// ---- migration ----

namespace {

// Moves a folder out of the way: a rename, or across file systems a copy that is checked before
// the original goes.
std::expected<void, std::string> move_folder(const fsys::path& from, const fsys::path& to) {
  std::error_code ec;
  fsys::create_directories(to.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  // Within one file system the rename is the whole move. Errors other than crossing file systems
  // are returned with the source still in place.
  fsys::rename(from, to, ec);
  if (!ec) return {};
  if (ec != std::errc::cross_device_link) return std::unexpected(ec.message());
  ec.clear();
  // Symlinks are copied as links, so the copy doesn't pull in what they point to.
  fsys::copy(from, to, fsys::copy_options::recursive | fsys::copy_options::copy_symlinks, ec);
  if (ec) {
    remove_tree(to);
    return std::unexpected(ec.message());
  }
  for (const auto& entry : fsys::recursive_directory_iterator(from, ec)) {
    if (!entry.is_regular_file()) continue;
    std::error_code e2;
    const auto copy = to / entry.path().lexically_relative(from);
    // The check compares the sizes of regular files, not their contents. A file missing from the
    // copy sets e2 and fails it too; the copy is then removed and the original kept.
    if (fsys::file_size(copy, e2) != entry.file_size() || e2) {
      remove_tree(to);
      return std::unexpected("copy of " + entry.path().string() + " differs");
    }
  }
  fsys::remove_all(from, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

}  // namespace

// Only a failure to create the whispers root or to read the meetings folder fails the whole call.
// After that each folder stands alone: its trouble goes into the report's skipped or errors list
// and the loop moves on.
std::expected<records::WhisperMigrationResult, std::string> migrate_misrouted_whispers_impl(const shell::AppHandle& app) {
  const fsys::path root = storage::whispers::whisper_root();
  std::error_code ec;
  fsys::create_directories(root, ec);
  if (ec) return std::unexpected("create whispers root: " + ec.message());
  const fsys::path meetings = storage::meetings::meeting_root();
  fsys::directory_iterator it(meetings, ec);
  if (ec) return std::unexpected(fmt::format("read meetings dir {}: {}", meetings.string(), ec.message()));
  const fsys::path migrated_root = root / ".migrated";

  records::WhisperMigrationResult report;
  // The paths are collected first because the loop moves folders out of the very directory being
  // listed.
  std::vector<fsys::path> entries;
  for (const auto& entry : it) entries.push_back(entry.path());
  for (const fsys::path& dir : entries) {
    std::error_code e;
    if (!fsys::is_directory(dir, e)) continue;
    const std::string name = dir.filename().string();
    if (!text::valid_utf8(name)) continue;
    const auto token = misrouted_token(text::ascii_lower(name));
    if (!token) continue;
    // Counts the folders whose name carries a token, including those that are then skipped or
    // fail.
    ++report.scanned;
    // Already migrated means this very folder was moved aside before; a token alone proves
    // nothing (recorders reuse their counters).
    if (fsys::exists(migrated_root / name, e)) {
      report.skipped.push_back(name + ": already_migrated");
      continue;
    }
    // audio.hda is tried only when there is no audio.mp3; with neither, the folder is skipped and
    // stays where it is.
    fsys::path source = dir / "audio.mp3";
    if (!whispers_is_file(source)) source = dir / "audio.hda";
    if (!whispers_is_file(source)) {
      report.skipped.push_back(name + ": no_audio");
      continue;
    }
    auto bytes = fs::read_file(source);
    if (!bytes) {
      report.errors.push_back(name + ": read audio: " + bytes.error());
      continue;
    }
    const std::tm now = local_now();
    // The date and time are those of the migration, not of the recording. Token wip07 at 14:05 on
    // 2025-03-09 gives wsp-20250309-1405-wip07, and if that is taken, the same with -2 at the end.
    std::string id = fmt::format("wsp-{:%Y%m%d-%H%M}-{}", now, *token);
    // Two recordings with one token in the same minute get distinct whispers.
    for (int n = 2; fsys::exists(root / id, e); ++n) id = fmt::format("wsp-{:%Y%m%d-%H%M}-{}-{}", now, *token, n);
    const fsys::path folder = root / id;
    fsys::create_directories(folder, e);
    if (e) {
      report.errors.push_back(name + ": create dir: " + e.message());
      continue;
    }
    // From here until processing starts, each failure removes the new whisper folder while the
    // meeting folder is still untouched, so no half-made whisper remains.
    if (auto w = fs::atomic_write(folder / "audio.mp3", *bytes, fs::FileMode::keep_or_default); !w) {
      report.errors.push_back(name + ": write audio: " + w.error());
      remove_tree(folder);
      continue;
    }
    WhisperMeta meta;
    meta.whisper_id = id;
    meta.date = fmt::format("{:%Y-%m-%d}", now);
    meta.start_time = fmt::format("{:%H:%M}", now);
    if (auto w = storage::whispers::write_meta(folder, meta); !w) {
      report.errors.push_back(name + ": write meta: " + w.error());
      remove_tree(folder);
      continue;
    }
    // Both files are looked for on disk before anything depends on them: processing starts and the
    // meeting folder moves only after this.
    if (!whispers_is_file(folder / "audio.mp3") || !whispers_is_file(folder / "meta.md")) {
      report.errors.push_back(name + ": whisper dir incomplete after write");
      remove_tree(folder);
      continue;
    }
    // Processing is given the new whisper's id, and that folder has its own copy of the audio, so
    // moving the meeting folder aside doesn't take the recording away from it.
    spawn_process_whisper(app, id);
    app.emit_json("w://importing-started", id_payload(id));
    // The user's folder is kept, moved aside, never deleted.
    if (auto m = move_folder(dir, migrated_root / name); !m) {
      logging::warn(kWhispersCommandsTarget, "migration: failed to remove meeting dir (whisper created OK)", {{"dir", dir.string()}, {"error", m.error()}});
      // The whisper stays valid when the move fails, so its id still joins the migrated list
      // below; one folder can therefore appear under both errors and migrated.
      report.errors.push_back(fmt::format("{}: remove meeting dir failed (whisper {} created OK): {}", name, id, m.error()));
    }
    logging::info(kWhispersCommandsTarget, "migration: whisper created from misrouted meeting dir", {{"whisper_id", id}, {"source", name}});
    report.migrated.push_back(id);
  }
  return report;
}

}  // namespace commands::whispers
