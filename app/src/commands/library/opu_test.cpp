// Opus to MP3 against real streams: raw packets and Ogg-Opus made by libopus and libogg, our pages
// checked by libogg's own page reader and checksum, the MP3 checked frame by frame.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <ogg/ogg.h>

#include "commands/library/opu.h"
#include "fs/fs.h"
#include "k7sim/audio.h"

namespace opu = commands::opu;
using opu::opu_to_mp3;
using opu::ogg_opus_to_mp3;
using opu::raw_opus_to_ogg;
using opu::is_raw_opu;
using opu::stage_recorder_audio;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The result of one walk. mono and sample_rate are overwritten by each frame, so they end up
// describing the last one.
struct Mp3Info {
  std::size_t frames = 0;
  bool mono = true;
  int sample_rate = 0;
  // An MPEG-1 layer III frame carries 1152 samples, so 417 frames at 48000 Hz last about 10.01 s.
  // With no frames the rate stays 0 and the result is NaN, which fails EXPECT_NEAR.
  double seconds() const { return static_cast<double>(frames) * 1152 / sample_rate; }
};

// Walks MPEG-1 layer III frames from the start; every frame must follow the last exactly.
Mp3Info mp3_frames(const Bytes& mp3) {
  static const int kbps[16] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0};
  static const int rates[4] = {44100, 48000, 32000, 0};
  Mp3Info info;
  std::size_t at = 0;
  // A frame header takes four bytes; a shorter rest ends the loop and is caught by the size check
  // after it.
  while (at + 4 <= mp3.size()) {
    EXPECT_EQ(mp3[at], 0xFF) << "lost frame sync at " << at;
    // The mask drops the lowest bit, which only tells whether a CRC follows, so both 0xFA and 0xFB
    // pass.
    EXPECT_EQ(mp3[at + 1] & 0xFE, 0xFA) << "not MPEG-1 layer III at " << at;
    // EXPECT_EQ records a failure but carries on, so the walk has to stop itself once sync is
    // lost.
    if (mp3[at] != 0xFF) break;
    const int br = kbps[mp3[at + 2] >> 4];
    const int sr = rates[(mp3[at + 2] >> 2) & 3];
    const int pad = (mp3[at + 2] >> 1) & 1;
    info.sample_rate = sr;
    info.mono = (mp3[at + 3] >> 6) == 3;
    // 144 is 1152 samples divided by 8 bits per byte. At 128 kbps and 48000 Hz a frame is 144 *
    // 128 * 1000 / 48000 = 384 bytes, plus one when padded.
    at += static_cast<std::size_t>(144 * br * 1000 / sr + pad);
    ++info.frames;
  }
  EXPECT_EQ(at, mp3.size()) << "trailing bytes after the last frame";
  return info;
}

// type holds the Ogg header flags: 2 marks the first page of a stream, 4 the last, 0 neither.
struct Page {
  std::uint8_t type;
  std::int64_t granule;
  int packets;
};
// Reads pages with libogg, which refuses any page whose checksum is wrong.
std::vector<Page> libogg_pages(const Bytes& stream) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
  std::memcpy(buf, stream.data(), stream.size());
  ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
  std::vector<Page> out;
  ::ogg_page page;
  int r;
  // ogg_sync_pageout gives 1 for a page, 0 when the data is used up and a negative value when it
  // had to skip bytes. The fields are copied out at once because the page points into the sync
  // buffer.
  while ((r = ogg_sync_pageout(&sync, &page)) != 0) {
    EXPECT_EQ(r, 1) << "libogg rejected a page";
    if (r != 1) break;
    out.push_back({static_cast<std::uint8_t>(page.header[5]), ogg_page_granulepos(&page), ogg_page_packets(&page)});
  }
  ogg_sync_clear(&sync);
  return out;
}

}  // namespace

TEST(Opu, PagesCarryLiboggsChecksum) {
  const Bytes data = {1, 2, 3, 4, 5};
  const std::uint8_t lacing = 5;
  Bytes page = opu::ogg_page(2, 77, 3, std::span(&lacing, 1), data);
  ::ogg_page og{page.data(), 28, page.data() + 28, 5};
  // libogg recomputes the checksum inside a copy; if the copy still equals the page, both sides
  // agree on it. The header is 28 bytes here: 27 fixed ones and a single lacing value.
  Bytes copy = page;
  ::ogg_page check{copy.data(), 28, copy.data() + 28, 5};
  ogg_page_checksum_set(&check);
  EXPECT_EQ(page, copy);
  EXPECT_EQ(ogg_page_granulepos(&og), 77);
  EXPECT_EQ(ogg_page_pageno(&og), 3);
  EXPECT_NE(ogg_page_bos(&og), 0);
}

TEST(Opu, RawPacketsArePagedBy255) {
  const Bytes raw = k7sim::raw_opus(256);
  // The top five bits of a packet's first byte are the Opus configuration; 0x48 is number 9, a 20
  // ms frame, which makes 960 samples at 48 kHz.
  for (std::size_t i = 0; i < raw.size(); i += 40) ASSERT_EQ(raw[i] & 0xF8, 0x48);
  struct Case {
    std::size_t packets;
    std::vector<std::pair<std::int64_t, std::uint8_t>> audio_pages;  // granule, header type
  };
  // A page has room for 255 lacing values and a 40-byte packet uses one. So 255 packets fill one
  // page ending at 255 * 960 = 244800, and the 256th opens a second ending at 245760. Only the
  // last page has type 4.
  for (const Case& c : {Case{255, {{244800, 4}}}, Case{256, {{244800, 0}, {245760, 4}}}, Case{1, {{960, 4}}}}) {
    auto ogg = raw_opus_to_ogg(std::span(raw.data(), c.packets * 40));
    ASSERT_TRUE(ogg) << ogg.error();
    auto pages = libogg_pages(*ogg);
    // The two extra pages are the stream's headers, OpusHead and OpusTags, which come before the
    // audio.
    ASSERT_EQ(pages.size(), 2 + c.audio_pages.size());
    EXPECT_EQ(pages[0].type, 2);
    EXPECT_EQ(pages[1].type, 0);
    for (std::size_t i = 0; i < c.audio_pages.size(); ++i) {
      EXPECT_EQ(pages[2 + i].granule, c.audio_pages[i].first);
      EXPECT_EQ(pages[2 + i].type, c.audio_pages[i].second);
    }
  }
}

TEST(Opu, RawOpusBecomesMp3OfItsLength) {
  const Bytes raw = k7sim::raw_opus(500);  // 10 s
  auto mp3 = opu_to_mp3(raw);
  ASSERT_TRUE(mp3) << mp3.error();
  const auto info = mp3_frames(*mp3);
  EXPECT_TRUE(info.mono);
  EXPECT_EQ(info.sample_rate, 48000);
  EXPECT_NEAR(info.seconds(), 10.0, 0.1);
}

TEST(Opu, OggOpusChannelsDecideStereo) {
  for (int channels : {1, 2}) {
    // 100 packets of 20 ms are the 2.0 s expected below, whatever the channel count.
    auto mp3 = ogg_opus_to_mp3(k7sim::ogg_opus(channels, 100));
    ASSERT_TRUE(mp3) << mp3.error();
    const auto info = mp3_frames(*mp3);
    EXPECT_EQ(info.mono, channels == 1);
    EXPECT_NEAR(info.seconds(), 2.0, 0.1);
  }
}

TEST(Opu, Errors) {
  EXPECT_EQ(opu_to_mp3({}).error(), "opu length 0 is not a multiple of 40");
  EXPECT_EQ(opu_to_mp3(Bytes(41, 0x48)).error(), "opu length 41 is not a multiple of 40");
  // An Ogg stream without OpusHead, one with only headers, and one with a broken page.
  const Bytes vorbisish = [] {
    // The page itself is well formed, so the refusal comes from its first packet, which does not
    // start with OpusHead.
    const std::uint8_t l = 8;
    return opu::ogg_page(2, 0, 0, std::span(&l, 1), Bytes{'v', 'o', 'r', 'b', 'i', 's', 0, 0});
  }();
  EXPECT_EQ(ogg_opus_to_mp3(vorbisish).error(), "ogg_opus_to_mp3: no OpusHead — not an Ogg-Opus stream");
  Bytes headers_only = k7sim::ogg_opus(1, 1);
  auto two_pages = libogg_pages(headers_only);
  ASSERT_GE(two_pages.size(), 3u);
  Bytes only_head;
  {
    auto ogg = raw_opus_to_ogg(k7sim::raw_opus(1));
    // Keeps 47 + 52 = 99 bytes, the OpusHead page and the OpusTags page, and cuts the stream right
    // before its first audio page.
    only_head.assign(ogg->begin(), ogg->begin() + (27 + 1 + 19) + (27 + 1 + 24));
  }
  EXPECT_EQ(ogg_opus_to_mp3(only_head).error(), "ogg_opus_to_mp3: no audio packets in Ogg-Opus stream");
  Bytes broken = k7sim::ogg_opus(1, 10);
  broken[broken.size() - 5] ^= 0x55;  // the last page's checksum no longer matches
  EXPECT_TRUE(ogg_opus_to_mp3(broken).error().starts_with("ogg demux: ")) << ogg_opus_to_mp3(broken).error();
  // An .OPU name is enough even with three bytes of other data, whereas under .hda these 41 bytes
  // are not taken as raw Opus.
  EXPECT_TRUE(is_raw_opu("NOTE.OPU", Bytes{1, 2, 3}));
  EXPECT_FALSE(is_raw_opu("note.hda", Bytes(41, 0x48)));
}

TEST(Opu, FormatStagingByContent) {
  const auto dir = std::filesystem::temp_directory_path() / ("opu-stage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Two paths with the same inode are the same file, which tells a linked recording from a newly
  // written one.
  auto ino = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_ino;
  };
  Bytes wav = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 1, 2, 3, 4};
  // Starts with RIFF like a wave file but has another form type at bytes 8 to 11, so checking the
  // first four bytes alone would wrongly accept it.
  Bytes riff_other = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' ', 1, 2, 3, 4};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string format;  // empty: an error
    bool linked;
  };
  // Each case is stored under the same name, REC.hda, so the bytes alone decide the format. The
  // raw case has one stray byte after its 50 packets and must still be transcoded.
  const std::vector<Case> cases = {
      {"wave", wav, "wav", true},
      {"mpeg", k7sim::mpeg_like(5000), "mp3", true},
      {"id3", Bytes{'I', 'D', '3', 4, 0, 0, 0, 0}, "mp3", true},
      {"ogg", k7sim::ogg_opus(1, 50), "mp3", false},
      {"raw", [] { auto r = k7sim::raw_opus(50); r.push_back(9); return r; }(), "mp3", false},
      {"riff-other", riff_other, "", false},
      {"tiny", Bytes{0xFF, 0xFB}, "", false},
      {"zeros", Bytes(100, 0), "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir / c.name;
    std::filesystem::create_directories(folder);
    const auto raw = folder / "REC.hda";
    ASSERT_TRUE(fs::atomic_write(raw, std::string(c.bytes.begin(), c.bytes.end())));
    auto got = stage_recorder_audio(folder, raw);
    if (c.format.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().starts_with("unrecognised audio format: ")) << got.error();
      // A refused recording must not leave an output behind.
      EXPECT_FALSE(std::filesystem::exists(folder / "audio.mp3"));
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.format);
    const auto out = folder / ("audio." + c.format);
    EXPECT_EQ(ino(out) == ino(raw), c.linked);
    // Only transcoded output is walked frame by frame; a linked file is the input itself.
    if (!c.linked) mp3_frames([&] { auto s = fs::read_file(out); return Bytes(s->begin(), s->end()); }());
  }
  std::filesystem::remove_all(dir);
}
