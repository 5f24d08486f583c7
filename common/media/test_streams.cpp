/*
 * Synthesises test audio and inspects the MP3 made from it. A generated tone goes through a
 * libopus encoder and comes out either as bare fixed-size packets or wrapped in Ogg pages by
 * libogg. The MP3 walker steps from header to header by computed frame length, collecting faults
 * instead of throwing. Two further functions write small WAV files whose headers may disagree with
 * their contents, plus a FIFO and a symbolic link, and return the paths with the expected refusal
 * text.
 */
#include "media/test_streams.h"

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <ogg/ogg.h>
#include <opus/opus.h>

namespace media::test_streams {
namespace {

// `start` is the index of the first frame in the whole signal, so consecutive calls join without a
// jump in phase. The seed shifts the base pitch: seed 1 gives 260 Hz, and seeds 7 apart give the
// same tone. All channels carry the same sample.
std::vector<std::int16_t> tone(int rate, int channels, std::size_t frames, std::size_t start, std::uint32_t seed) {
  std::vector<std::int16_t> pcm(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(start + i) / rate;
    const double f = 220.0 + 40.0 * (seed % 7) + 80.0 * std::sin(t * 3.0);
    const auto v = static_cast<std::int16_t>(9000.0 * std::sin(2 * M_PI * f * t));
    for (int c = 0; c < channels; ++c) pcm[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = v;
  }
  return pcm;
}

// Owns the libopus encoder for its lifetime. When creation fails the constructor throws, so the
// destructor never sees a failed handle.
struct Encoder {
  OpusEncoder* e;
  Encoder(int rate, int channels, int bitrate, bool cbr) {
    int err = 0;
    e = opus_encoder_create(rate, channels, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK) throw std::runtime_error("opus_encoder_create");
    opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate));
    // Constant bit rate is what gives raw packets one size: 16000 bit/s over 20 ms is 320 bits, or
    // 40 bytes.
    opus_encoder_ctl(e, OPUS_SET_VBR(cbr ? 0 : 1));
    opus_encoder_ctl(e, OPUS_SET_BANDWIDTH(OPUS_BANDWIDTH_WIDEBAND));
    opus_encoder_ctl(e, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  }
  ~Encoder() { opus_encoder_destroy(e); }
};

}  // namespace

std::vector<std::uint8_t> raw_opus(std::size_t packets, std::uint32_t seed) {
  Encoder enc(16000, 1, 16000, true);
  std::vector<std::uint8_t> out;
  out.reserve(packets * 40);
  std::uint8_t buf[256];
  for (std::size_t p = 0; p < packets; ++p) {
    auto pcm = tone(16000, 1, 320, p * 320, seed);
    // 320 samples at 16 kHz are 20 ms. The limit of 40 caps the packet and the check below catches
    // a shorter one, because the raw format has no length fields to tell packets apart.
    const int n = opus_encode(enc.e, pcm.data(), 320, buf, 40);
    if (n != 40) throw std::runtime_error("raw opus packet is not 40 bytes");
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<std::uint8_t> ogg_opus(int channels, std::size_t packets) {
  return ogg_opus_from_pcm(tone(48000, channels, packets * 960, 0, 3), channels);
}

std::vector<std::uint8_t> ogg_opus_from_pcm(const std::vector<std::int16_t>& pcm, int channels) {
  // Samples that do not fill a last packet are dropped: 2000 mono samples give 2 packets and leave
  // out 80.
  const std::size_t packets = pcm.size() / static_cast<std::size_t>(960 * channels);
  Encoder enc(48000, channels, 32000, false);
  ogg_stream_state os;
  ogg_stream_init(&os, 1234);
  std::vector<std::uint8_t> out;
  auto flush = [&](bool force) {
    ogg_page page;
    // A forced flush emits a page however little is queued, while pageout waits until libogg
    // thinks a page is due. The page points into the stream state, so it is copied out before the
    // next call.
    while (force ? ogg_stream_flush(&os, &page) : ogg_stream_pageout(&os, &page)) {
      out.insert(out.end(), page.header, page.header + page.header_len);
      out.insert(out.end(), page.body, page.body + page.body_len);
    }
  };
  std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, static_cast<std::uint8_t>(channels), 0x38, 1,
                           0x80, 0xBB, 0, 0, 0, 0, 0};
  std::uint8_t tags[16] = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's', 0, 0, 0, 0, 0, 0, 0, 0};
  ogg_packet op{};
  op.packet = head;
  op.bytes = sizeof head;
  op.b_o_s = 1;
  ogg_stream_packetin(&os, &op);
  // Ogg-Opus wants OpusHead alone on the first page and audio to start on a fresh page after
  // OpusTags, hence a forced flush after each header.
  flush(true);
  op = {};
  op.packet = tags;
  op.bytes = sizeof tags;
  op.packetno = 1;
  ogg_stream_packetin(&os, &op);
  flush(true);
  std::uint8_t buf[1500];
  for (std::size_t p = 0; p < packets; ++p) {
    const int n = opus_encode(enc.e, pcm.data() + p * 960 * static_cast<std::size_t>(channels), 960, buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("opus_encode");
    op = {};
    op.packet = buf;
    op.bytes = n;
    // The granule position counts samples up to the end of this packet, so the first one carries
    // 960. Packet numbers start at 2 because the two headers took 0 and 1.
    op.granulepos = static_cast<ogg_int64_t>((p + 1) * 960);
    op.packetno = static_cast<ogg_int64_t>(p + 2);
    op.e_o_s = p + 1 == packets;
    // libogg copies the packet's bytes, so `buf` can be reused in the next round.
    ogg_stream_packetin(&os, &op);
    flush(false);
  }
  flush(true);
  ogg_stream_clear(&os);
  return out;
}

Mp3Frames walk_mp3(const std::vector<std::uint8_t>& mp3) {
  // Zero entries mark the index values that give no usable rate. They must be caught before the
  // frame length is computed, which divides by the sample rate.
  static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int rates[4] = {44100, 48000, 32000, 0};
  Mp3Frames info;
  std::size_t at = 0;
  while (at + 4 <= mp3.size()) {
    if (mp3[at] != 0xFF) {
      info.faults.push_back("lost frame sync at " + std::to_string(at));
      break;
    }
    // The mask ignores the lowest bit, which only tells whether a checksum follows, so 0xFA and
    // 0xFB both pass. This fault is recorded but the walk goes on.
    if ((mp3[at + 1] & 0xFE) != 0xFA) info.faults.push_back("not MPEG-1 layer III at " + std::to_string(at));
    const int br = kbps[mp3[at + 2] >> 4];
    const int sr = rates[(mp3[at + 2] >> 2) & 3];
    const int pad = (mp3[at + 2] >> 1) & 1;
    if (br == 0 || sr == 0) {
      info.faults.push_back("no bit rate or sample rate at " + std::to_string(at));
      break;
    }
    info.sample_rate = sr;
    info.mono = (mp3[at + 3] >> 6) == 3;
    // At 128 kbit/s and 48 kHz this is 144 * 128000 / 48000 = 384 bytes. A last frame cut short
    // pushes `at` past the end of the data, so `end` then differs from the size.
    at += static_cast<std::size_t>(144 * br * 1000 / sr + pad);
    ++info.frames;
  }
  info.end = at;
  return info;
}

namespace {

// A PCM WAV header for `rate` and `channels` (16-bit) that states `claimed` bytes of data, followed
// by `present` bytes of a quiet ramp.
void write_claiming_wav(const std::filesystem::path& path, std::uint32_t rate, std::uint16_t channels,
                        std::uint32_t claimed, std::size_t present) {
  std::string out = "RIFF";
  auto u32 = [&](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size stops at the largest value instead of wrapping: 0xfffffff0 + 36 would otherwise
  // come out as 20.
  u32(claimed > 0xffffffffu - 36 ? 0xffffffffu : 36 + claimed);
  out += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(rate) * channels * 2));
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  out += "data";
  u32(claimed);
  // Odd bytes are the high halves of little-endian samples and stay 0, so the samples run from 0
  // to 63 and repeat.
  for (std::size_t i = 0; i < present; ++i) out += static_cast<char>(i % 2 ? 0 : (i / 2) % 64);
  std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

std::vector<HostileAudio> hostile_audio(const std::filesystem::path& dir) {
  std::vector<HostileAudio> out = {
      {"a 1 KiB WAV claiming 1.29 GHz", dir / "gigahertz.wav", "sample rate 1290000000 Hz is outside 4000 to 384000 Hz"},
      {"a WAV just below 4 kHz", dir / "slow.wav", "sample rate 3999 Hz is outside 4000 to 384000 Hz"},
      {"a WAV just above 384 kHz", dir / "fast.wav", "sample rate 384001 Hz is outside 4000 to 384000 Hz"},
      {"a WAV of 33 channels", dir / "channels.wav", "33 channels; at most 32 are read"},
      {"a FIFO", dir / "fifo.wav", "not a regular file"},
      {"a link to /dev/zero", dir / "zero.wav", "not a regular file"},
  };
  // The files are written by index, so these calls must keep the order of the list above.
  write_claiming_wav(out[0].path, 1290000000u, 1, 1000, 1000);
  write_claiming_wav(out[1].path, 3999, 1, 1000, 1000);
  write_claiming_wav(out[2].path, 384001, 1, 1000, 1000);
  write_claiming_wav(out[3].path, 16000, 33, 33 * 2 * 16, 33 * 2 * 16);
  std::error_code ec;
  // mkfifo and create_symlink fail on a path that exists, so leftovers of an earlier run are
  // removed first. The error code keeps a failed removal from throwing.
  std::filesystem::remove(out[4].path, ec);
  if (::mkfifo(out[4].path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
  std::filesystem::remove(out[5].path, ec);
  std::filesystem::create_symlink("/dev/zero", out[5].path);
  return out;
}

std::vector<HostileAudio> lying_but_readable_audio(const std::filesystem::path& dir) {
  std::vector<HostileAudio> out = {
      {"a 1 KiB WAV of 384 kHz and 32 channels claiming 4 GiB", dir / "claims-4gib.wav", ""},
      {"a WAV of 9 channels, which no standard layout names", dir / "nine.wav", ""},
      {"a WAV of 4 kHz", dir / "four-khz.wav", ""},
  };
  // At 32 channels of 2 bytes, the 1024 bytes present are 16 frames.
  write_claiming_wav(out[0].path, 384000, 32, 0xfffffff0u, 1024);
  write_claiming_wav(out[1].path, 16000, 9, 9 * 2 * 1600, 9 * 2 * 1600);
  write_claiming_wav(out[2].path, 4000, 1, 2 * 400, 2 * 400);
  return out;
}

}  // namespace media::test_streams
