/*
 * Wraps raw Opus packets of a fixed size in an Ogg stream, and turns Ogg-Opus into MP3. opu_to_mp3
 * chains the two: raw_opus_to_ogg lays out pages through ogg_page, then ogg_opus_to_mp3 has demux
 * split them back into packets, decodes each at 48 kHz and feeds the samples to LAME. Nothing is
 * kept between calls, and a failure comes back as text naming the step. is_raw_opu tells from a
 * name or the bytes whether the input is the raw form.
 */
#include "media/opus.h"
#include "text/ascii.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <lame/lame.h>
#include <ogg/ogg.h>
#include <opus/opus.h>


namespace media::opus {
namespace {

// Ogg-Opus granule positions count samples at 48 kHz whatever the source's rate, so decoding at
// this rate keeps both in one unit.
constexpr int SAMPLE_RATE = 48000;
constexpr int MAX_FRAME = 5760;  // 120 ms at 48 kHz, the longest Opus frame
// 20 ms at 48 kHz; the granule position grows by this much for each raw packet.
constexpr std::uint64_t SAMPLES_PER_RAW_PACKET = 960;

// Entry i is the remainder left after byte i is shifted through the register from the top. For i =
// 1, seven shifts reach 0x80000000 and the eighth drops that bit, leaving 0x04C11DB7.
constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int k = 0; k < 8; ++k) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : (r << 1);
    t[i] = r;
  }
  return t;
}
constexpr auto CRC_TABLE = make_crc_table();

// Ogg's checksum takes the high bit first, starts at zero and has no final inversion, so the
// common zlib CRC-32 gives other values and cannot stand in.
std::uint32_t ogg_crc(std::span<const std::uint8_t> bytes) {
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ CRC_TABLE[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

// Writes the low byte first: 16000 (0x3E80) in four bytes becomes 80 3E 00 00.
void put_le(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Kept apart from encode_error_name because LAME reuses -1: a generic error in setup, a buffer
// that is too small in encoding.
std::string setup_error_name(int code) {
  switch (code) {
    case -1: return "Generic";
    case -10: return "NoMem";
    case -11: return "BadBRate";
    case -12: return "BadSampleFreq";
    case -13: return "InternalError";
    default: return fmt::format("Other({})", code);
  }
}
std::string encode_error_name(int code) {
  switch (code) {
    case -1: return "BufferTooSmall";
    case -2: return "NoMem";
    case -3: return "InvalidState";
    case -4: return "PsychoAcoustic";
    default: return fmt::format("Other({})", code);
  }
}

struct Demuxed {
  int channels = 1;
  std::int64_t last_granule = 0;  // samples at 48 kHz up to the last page, as the stream says
  std::vector<std::vector<std::uint8_t>> audio;
};

// Reads the Ogg stream packet by packet and sorts the packets as an Opus stream needs them.
std::expected<Demuxed, std::string> demux(std::span<const std::uint8_t> ogg) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  ogg_stream_state stream;
  // Guards the cleanup: stream stays uninitialised until the first page supplies its serial
  // number.
  bool have_stream = false;
  auto cleanup = [&] {
    if (have_stream) ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
  };
  Demuxed out;
  bool have_head = false, tags_skipped = false;
  std::size_t fed = 0;
  constexpr std::size_t FEED = 64 * 1024;
  for (;;) {
    ::ogg_page page;
    const int r = ogg_sync_pageout(&sync, &page);
    // Zero means libogg needs more bytes for a whole page. Input goes in by pieces of at most 64
    // KiB, and the loop ends once all of it is in and no page is left.
    if (r == 0) {
      if (fed == ogg.size()) break;
      const std::size_t n = std::min(FEED, ogg.size() - fed);
      char* buf = ogg_sync_buffer(&sync, static_cast<long>(n));
      std::memcpy(buf, ogg.data() + fed, n);
      ogg_sync_wrote(&sync, static_cast<long>(n));
      fed += n;
      continue;
    }
    // libogg could resume at the next page, but skipped bytes are treated as a failure. The offset
    // reported is how much was fed, so the damage lies somewhere before it.
    if (r < 0) {
      cleanup();
      return std::unexpected(fmt::format("ogg demux: lost page sync (bad capture pattern or checksum) before byte {}", fed));
    }
    if (!have_stream) {
      ogg_stream_init(&stream, ogg_page_serialno(&page));
      have_stream = true;
    }
    // A page on which no packet ends carries -1; taking the maximum from a start of 0 keeps that
    // out.
    out.last_granule = std::max<std::int64_t>(out.last_granule, ogg_page_granulepos(&page));
    // The stream is bound to the first page's serial number, so a file with several logical
    // streams is refused.
    if (ogg_stream_pagein(&stream, &page) != 0) {
      cleanup();
      return std::unexpected(std::string("ogg demux: page of another logical stream"));
    }
    ogg_packet packet;
    int p;
    while ((p = ogg_stream_packetout(&stream, &packet)) != 0) {
      if (p < 0) {
        cleanup();
        return std::unexpected(std::string("ogg demux: missing page in the stream"));
      }
      const std::span<const std::uint8_t> bytes(packet.packet, static_cast<std::size_t>(packet.bytes));
      if (bytes.empty()) continue;
      // Packets ahead of the header are dropped. Byte 9, after the magic and the version, is the
      // channel count, reduced to the 1 or 2 that the decoder is created with.
      if (!have_head) {
        if (bytes.size() >= 10 && std::memcmp(bytes.data(), "OpusHead", 8) == 0) {
          have_head = true;
          out.channels = bytes[9] > 1 ? 2 : 1;
        }
        continue;
      }
      // One tags packet at most is dropped, and only if it bears the magic, so a stream without
      // tags loses no audio.
      if (!tags_skipped && bytes.size() >= 8 && std::memcmp(bytes.data(), "OpusTags", 8) == 0) {
        tags_skipped = true;
        continue;
      }
      // Copied because the packet points into libogg's memory, which later pages reuse.
      out.audio.emplace_back(bytes.begin(), bytes.end());
    }
  }
  // Bytes fed but never returned as a page mean a cut-off end. This must be read before cleanup,
  // which resets sync.
  const bool partial = sync.fill > sync.returned;
  cleanup();
  if (partial) return std::unexpected(std::string("ogg demux: stream ends inside a page"));
  if (!have_head) return std::unexpected(std::string("ogg_opus_to_mp3: no OpusHead — not an Ogg-Opus stream"));
  if (out.audio.empty()) return std::unexpected(std::string("ogg_opus_to_mp3: no audio packets in Ogg-Opus stream"));
  return out;
}

struct DecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
struct EncoderFree {
  void operator()(lame_global_flags* g) const { lame_close(g); }
};

}  // namespace

bool is_raw_opu(std::string_view file_name, std::span<const std::uint8_t> bytes) {
  if (file_name.size() >= 4) {
    if (text::ascii_iends_with(file_name, ".opu")) return true;
  }
  // Without the extension, the size must be a whole number of packets and the first byte must pass
  // is_raw_toc. The empty test comes first because 0 also divides evenly and bytes[0] would not
  // exist.
  return !bytes.empty() && bytes.size() % RAW_PACKET_BYTES == 0 && is_raw_toc(bytes[0]);
}

// The fixed header is 27 bytes, then one lacing value per segment, then the data. The segment
// count is a single byte, so lacing may hold at most 255 values, and their sum must equal the
// data's size.
std::vector<std::uint8_t> ogg_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t sequence,
                                   std::span<const std::uint8_t> lacing, std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> page{'O', 'g', 'g', 'S', 0, header_type};
  page.reserve(27 + lacing.size() + data.size());
  put_le(page, granule, 8);
  put_le(page, OGG_STREAM_SERIAL, 4);
  put_le(page, sequence, 4);
  // The checksum is computed over the whole page with its own field at zero, then written in at
  // offset 22 (6 + 8 + 4 + 4).
  put_le(page, 0, 4);
  page.push_back(static_cast<std::uint8_t>(lacing.size()));
  page.insert(page.end(), lacing.begin(), lacing.end());
  page.insert(page.end(), data.begin(), data.end());
  const std::uint32_t crc = ogg_crc(page);
  for (int i = 0; i < 4; ++i) page[22 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
  return page;
}

std::expected<std::vector<std::uint8_t>, std::string> opu_to_mp3(std::span<const std::uint8_t> raw) {
  auto ogg = raw_opus_to_ogg(raw);
  if (!ogg) return std::unexpected(ogg.error());
  return ogg_opus_to_mp3(*ogg);
}

std::expected<std::vector<std::uint8_t>, std::string> raw_opus_to_ogg(std::span<const std::uint8_t> raw) {
  if (raw.empty() || raw.size() % RAW_PACKET_BYTES != 0)
    return std::unexpected(fmt::format("opu length {} is not a multiple of {}", raw.size(), RAW_PACKET_BYTES));
  // The identification header: version 1, one channel, no pre-skip, input rate, no gain, mapping
  // family 0. That is 8 + 1 + 1 + 2 + 4 + 2 + 1 = 19 bytes, the lacing value used for its page.
  std::vector<std::uint8_t> head{'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 1};
  put_le(head, 0, 2);
  put_le(head, 16000, 4);
  put_le(head, 0, 2);
  head.push_back(0);
  // The tags: magic, vendor length, vendor string and a count of zero comments, 8 + 4 + 8 + 4 = 24
  // bytes. Changing the vendor string means changing both the length 8 and l24.
  std::vector<std::uint8_t> tags{'O', 'p', 'u', 's', 'T', 'a', 'g', 's'};
  put_le(tags, 8, 4);
  for (char c : std::string_view("quorvane")) tags.push_back(static_cast<std::uint8_t>(c));
  put_le(tags, 0, 4);

  std::vector<std::uint8_t> stream;
  const std::size_t packets = raw.size() / RAW_PACKET_BYTES;
  // An estimate from above: 27 + 255 is the largest page header, and the 3 covers the two header
  // pages and a last page that is not full.
  stream.reserve(raw.size() + (packets / PACKETS_PER_PAGE + 3) * (27 + 255) + head.size() + tags.size());
  auto append = [&](std::vector<std::uint8_t> page) { stream.insert(stream.end(), page.begin(), page.end()); };
  const std::uint8_t l19 = 19, l24 = 24;
  // Flag 2 marks the beginning of the stream. Ogg-Opus wants each of the two headers on a page of
  // its own with granule 0.
  append(ogg_page(2, 0, 0, std::span(&l19, 1), head));
  append(ogg_page(0, 0, 1, std::span(&l24, 1), tags));
  // One value per packet works only below 255 bytes, since 255 says that the packet goes on in the
  // next segment.
  const std::vector<std::uint8_t> lacing(PACKETS_PER_PAGE, static_cast<std::uint8_t>(RAW_PACKET_BYTES));
  std::uint32_t seq = 2;
  for (std::size_t done = 0; done < packets;) {
    const std::size_t n = std::min(PACKETS_PER_PAGE, packets - done);
    // Advanced before the page is built because a granule states the position at the page's end.
    // With 50 packets to a page, 120 packets would give granules 48000, 96000 and 115200, and only
    // the last page carries flag 4, the end of the stream.
    done += n;
    const std::uint8_t type = done == packets ? 4 : 0;
    append(ogg_page(type, done * SAMPLES_PER_RAW_PACKET, seq++, std::span(lacing.data(), n),
                    raw.subspan((done - n) * RAW_PACKET_BYTES, n * RAW_PACKET_BYTES)));
  }
  return stream;
}

std::expected<std::vector<std::uint8_t>, std::string> ogg_opus_to_mp3(std::span<const std::uint8_t> ogg) {
  auto demuxed = demux(ogg);
  if (!demuxed) return std::unexpected(demuxed.error());
  const int channels = demuxed->channels;

  int err = 0;
  std::unique_ptr<OpusDecoder, DecoderFree> decoder(opus_decoder_create(SAMPLE_RATE, channels, &err));
  if (!decoder || err != OPUS_OK) return std::unexpected(fmt::format("opus decoder init: {}", opus_strerror(err)));

  std::unique_ptr<lame_global_flags, EncoderFree> lame(lame_init());
  if (!lame) return std::unexpected(std::string("mp3 encoder: alloc failed"));
  // LAME reads these settings in lame_init_params, so they must all come before it.
  if (int rc = lame_set_num_channels(lame.get(), channels); rc < 0)
    return std::unexpected("mp3 channels: " + setup_error_name(rc));
  if (int rc = lame_set_in_samplerate(lame.get(), SAMPLE_RATE); rc < 0)
    return std::unexpected("mp3 sample_rate: " + setup_error_name(rc));
  if (int rc = lame_set_brate(lame.get(), 128); rc < 0) return std::unexpected("mp3 brate: " + setup_error_name(rc));
  if (int rc = lame_set_quality(lame.get(), 5); rc < 0) return std::unexpected("mp3 quality: " + setup_error_name(rc));
  if (int rc = lame_init_params(lame.get()); rc < 0) return std::unexpected("mp3 build: " + setup_error_name(rc));

  std::vector<std::int16_t> pcm(static_cast<std::size_t>(MAX_FRAME * channels));
  // LAME's stated worst case, 1.25 times the samples plus 7200: 5760 + 1440 + 7200 = 14400 bytes.
  // It is enough for the flush as well.
  std::vector<std::uint8_t> block(MAX_FRAME + MAX_FRAME / 4 + 7200);
  std::vector<std::uint8_t> mp3;
  // At 128 kbit/s a 1152-sample frame is at most 418 bytes: reserving for the stated length
  // keeps the output from being copied as it grows (a lying granule only costs a regrowth).
  const auto stated_frames = static_cast<std::uint64_t>(std::clamp<std::int64_t>(demuxed->last_granule, 0, std::int64_t{1} << 36)) / 1152 + 4;
  // One second, granule 48000, gives 41 + 4 = 45 frames and 18810 bytes. The cap stops a huge
  // granule from reserving more than 1 GiB.
  mp3.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(stated_frames * 418, std::uint64_t{1} << 30)));
  std::uint64_t samples = 0;
  for (const auto& packet : demuxed->audio) {
    // MAX_FRAME and n count samples per channel, which is also how both LAME calls take n.
    const int n = opus_decode(decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                              MAX_FRAME, 0);
    if (n < 0) return std::unexpected(fmt::format("opus decode: {}", opus_strerror(n)));
    if (n == 0) continue;
    samples += static_cast<std::uint64_t>(n);
    const int written =
        channels == 1
            ? lame_encode_buffer(lame.get(), pcm.data(), nullptr, n, block.data(), static_cast<int>(block.size()))
            : lame_encode_buffer_interleaved(lame.get(), pcm.data(), n, block.data(), static_cast<int>(block.size()));
    if (written < 0)
      return std::unexpected(fmt::format("mp3 encode ({}): {}", channels == 1 ? "mono" : "interleaved",
                                         encode_error_name(written)));
    // LAME holds samples back until it has a frame, so written may be 0 without anything being
    // wrong.
    mp3.insert(mp3.end(), block.begin(), block.begin() + written);
  }
  if (samples == 0) return std::unexpected(std::string("ogg_opus_to_mp3: decoded zero PCM samples"));
  // Brings out what LAME still holds, which must follow the last block.
  const int tail = lame_encode_flush_nogap(lame.get(), block.data(), static_cast<int>(block.size()));
  if (tail < 0) return std::unexpected("mp3 flush: " + encode_error_name(tail));
  mp3.insert(mp3.end(), block.begin(), block.begin() + tail);
  if (mp3.empty()) return std::unexpected(std::string("ogg_opus_to_mp3: produced empty mp3"));
  return mp3;
}

}  // namespace media::opus
