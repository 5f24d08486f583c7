/*
 * Tells the format of a recording from its size and first bytes, and places it in a folder as
 * audio.wav or audio.mp3. WAV and MPEG files are hard linked as they are; Ogg Opus and raw Opus
 * are read whole, converted to MP3 in memory and written out. The old target is removed only after
 * the format is known and any conversion has worked, so a failure before that leaves it in place.
 * The result is the extension that was used.
 */
#include "k7/recorder_audio.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "media/opus.h"
#include "text/hex.h"

namespace k7::recorder_audio {
namespace {

namespace opus = ::media::opus;

std::expected<std::vector<std::uint8_t>, std::string> read_whole_recording(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error()));
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

std::vector<std::uint8_t> read_recording_head(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> head(n);
  in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(n));
  // The buffer is cut to what was read. A file that cannot be opened gives an empty head and no
  // error, and the format tests must cope with that.
  head.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return head;
}

void remove_staged_target(const std::filesystem::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link is found and removed too. Errors
  // are dropped here; a target that is still there makes the hard link step fail with its own
  // message.
  if (std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found)
    std::filesystem::remove(p, ec);
}

// At least 90 % of the first (at most 64) 40-byte frames start with the raw table-of-contents byte.
bool looks_like_raw_opus(std::span<const std::uint8_t> head, std::uint64_t total) {
  if (total < opus::RAW_PACKET_BYTES || head.empty() || !opus::is_raw_toc(head[0])) return false;
  // The count comes from the file size, so 130 bytes make 3 frames and the 10 bytes left over are
  // ignored.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(total / opus::RAW_PACKET_BYTES, 64));
  std::size_t count = 0;
  // The second condition keeps the index inside the head. Frames missing from a short head still
  // count in n and so weigh against a match.
  for (std::size_t i = 0; i < n && (i + 1) * opus::RAW_PACKET_BYTES <= head.size(); ++i)
    if (opus::is_raw_toc(head[i * opus::RAW_PACKET_BYTES])) ++count;
  // The 90 % rule in whole numbers: of 10 frames 9 must match, and of 64 it takes 58, since 580 >=
  // 576 but 570 is not.
  return count * 10 >= n * 9;
}

bool starts_like_mpeg(std::span<const std::uint8_t> b) {
  // An MPEG audio frame starts with eleven set bits: 0xFF and the top three bits of the next byte.
  // Files with an ID3v2 tag start with the letters "ID3" instead.
  if (b.size() >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0) return true;
  return b.size() >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3';
}

}  // namespace

std::expected<std::string, std::string> stage_recorder_audio(const std::filesystem::path& folder,
                                                             const std::filesystem::path& raw_path) {
  std::error_code ec;
  // A missing or unreadable path is reported here, before the head is read, because
  // read_recording_head has no way to report it.
  const std::uint64_t total = std::filesystem::file_size(raw_path, ec);
  if (ec) return std::unexpected(fmt::format("read {}: {}", raw_path.string(), ec.message()));
  // This covers the 64 frames that looks_like_raw_opus examines, which is far more than the other
  // tests need.
  const auto head = read_recording_head(raw_path, 64 * opus::RAW_PACKET_BYTES);
  const auto starts = [&](std::string_view magic, std::size_t at = 0) {
    return head.size() >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
  };
  const auto unknown = [&] {
    // A head of fewer than 8 bytes is shown in full, so the span never reaches past it.
    const std::size_t shown = std::min<std::size_t>(head.size(), 8);
    return std::unexpected(fmt::format("unrecognised audio format: {} bytes beginning {}", total,
                                       util::hex_encode(std::span(head.data(), shown))));
  };
  std::string format;
  std::optional<std::vector<std::uint8_t>> mp3;
  if (total >= 12 && starts("RIFF")) {
    // A RIFF file of another kind is refused at once and not offered to the tests below.
    if (!starts("WAVE", 8)) return unknown();
    format = "wav";
  } else if (total < 4) {
    return unknown();
  } else if (starts("OggS")) {
    auto all = read_whole_recording(raw_path);
    if (!all) return std::unexpected(all.error());
    auto out = opus::ogg_opus_to_mp3(*all);
    if (!out) return std::unexpected(out.error());
    mp3 = std::move(*out);
    format = "mp3";
  } else if (looks_like_raw_opus(head, total)) {
    // The raw test runs before the MPEG one, so a head that would pass both is converted, not
    // linked.
    auto all = read_whole_recording(raw_path);
    if (!all) return std::unexpected(all.error());
    // Cuts an incomplete last frame, so the converter gets whole frames: 130 bytes become 120.
    all->resize(all->size() / opus::RAW_PACKET_BYTES * opus::RAW_PACKET_BYTES);
    auto out = opus::opu_to_mp3(*all);
    if (!out) return std::unexpected(out.error());
    mp3 = std::move(*out);
    format = "mp3";
  } else if (starts_like_mpeg(head)) {
    format = "mp3";
  } else {
    return unknown();
  }
  const std::filesystem::path target = folder / ("audio." + format);
  // create_hard_link fails when the target exists, so one left from an earlier run has to go
  // first. If that was itself a hard link to the recording, only the extra name disappears.
  remove_staged_target(target);
  // mp3 is set just by the two converting branches, so it decides between writing new data and
  // linking the original.
  if (mp3) {
    auto written = fs::atomic_write(target, std::string_view(reinterpret_cast<const char*>(mp3->data()), mp3->size()),
                                    fs::FileMode::keep_or_default);
    if (!written) return std::unexpected(fmt::format("write {}: {}", target.string(), written.error()));
  } else {
    // The link shares its data with the recording and costs no copy, but both paths must be on the
    // same file system. Changing the staged file in place would change the recording as well.
    std::filesystem::create_hard_link(raw_path, target, ec);
    if (ec) return std::unexpected(fmt::format("hard_link {} -> {}: {}", target.string(), raw_path.string(), ec.message()));
  }
  return format;
}

}  // namespace k7::recorder_audio
