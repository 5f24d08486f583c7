// Opus to MP3 against real streams: raw packets and Ogg-Opus made by libopus and libogg, our pages
// checked by libogg's own page reader and checksum, the MP3 checked frame by frame.
#include <gtest/gtest.h>

#include <cstring>

#include <ogg/ogg.h>

#include "media/opus.h"
#include "media/test_streams.h"

namespace opu = media::opus;
namespace streams = media::test_streams;
using opu::opu_to_mp3;
using opu::ogg_opus_to_mp3;
using opu::raw_opus_to_ogg;
using opu::is_raw_opu;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Every frame follows the last exactly and nothing trails the last one.
streams::Mp3Frames mp3_frames(const Bytes& mp3) {
  auto info = streams::walk_mp3(mp3);
  // The message after << is only evaluated when the check fails, so front() is never called on an
  // empty fault list.
  EXPECT_TRUE(info.faults.empty()) << info.faults.front();
  EXPECT_EQ(info.end, mp3.size()) << "trailing bytes after the last frame";
  return info;
}

struct Page {
  std::uint8_t type;
  std::int64_t granule;
  int packets;
};
// Reads pages with libogg, which refuses any page whose checksum is wrong.
std::vector<Page> libogg_pages(const Bytes& stream) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  // The buffer belongs to the sync state. The copied bytes count as input only once ogg_sync_wrote
  // has stated their number.
  char* buf = ogg_sync_buffer(&sync, static_cast<long>(stream.size()));
  std::memcpy(buf, stream.data(), stream.size());
  ogg_sync_wrote(&sync, static_cast<long>(stream.size()));
  std::vector<Page> out;
  ::ogg_page page;
  int r;
  // The whole stream was handed over at once, so 0 (more data needed) means the end here, and a
  // negative result means bytes were skipped to find a page.
  while ((r = ogg_sync_pageout(&sync, &page)) != 0) {
    EXPECT_EQ(r, 1) << "libogg rejected a page";
    if (r != 1) break;
    // The page points into the sync state's memory, so its values are copied out before
    // ogg_sync_clear. Byte 5 of the header holds the type flags.
    out.push_back({static_cast<std::uint8_t>(page.header[5]), ogg_page_granulepos(&page), ogg_page_packets(&page)});
  }
  ogg_sync_clear(&sync);
  return out;
}

}  // namespace

TEST(Opu, PagesCarryLiboggsChecksum) {
  const Bytes data = {1, 2, 3, 4, 5};
  const std::uint8_t lacing = 5;
  // One lacing value of 5 makes a header of 27 + 1 = 28 bytes and a body of 5, which is how the
  // views below split the page.
  Bytes page = opu::ogg_page(2, 77, 3, std::span(&lacing, 1), data);
  ::ogg_page og{page.data(), 28, page.data() + 28, 5};
  Bytes copy = page;
  ::ogg_page check{copy.data(), 28, copy.data() + 28, 5};
  // libogg writes its own checksum into the copy, so the two pages are equal only if ours was
  // already the same.
  ogg_page_checksum_set(&check);
  EXPECT_EQ(page, copy);
  EXPECT_EQ(ogg_page_granulepos(&og), 77);
  EXPECT_EQ(ogg_page_pageno(&og), 3);
  EXPECT_NE(ogg_page_bos(&og), 0);
}

TEST(Opu, RawPacketsArePagedBy255) {
  const Bytes raw = streams::raw_opus(256);
  for (std::size_t i = 0; i < raw.size(); i += 40) ASSERT_EQ(raw[i] & 0xF8, 0x48);
  struct Case {
    std::size_t packets;
    std::vector<std::pair<std::int64_t, std::uint8_t>> audio_pages;  // granule, header type
  };
  // At 960 per packet, 255 packets end at 244800 and 256 at 245760. Exactly 255 must fill one page
  // that is also the last, with no empty page after it.
  for (const Case& c : {Case{255, {{244800, 4}}}, Case{256, {{244800, 0}, {245760, 4}}}, Case{1, {{960, 4}}}}) {
    auto ogg = raw_opus_to_ogg(std::span(raw.data(), c.packets * 40));
    ASSERT_TRUE(ogg) << ogg.error();
    auto pages = libogg_pages(*ogg);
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
  const Bytes raw = streams::raw_opus(500);  // 10 s
  auto mp3 = opu_to_mp3(raw);
  ASSERT_TRUE(mp3) << mp3.error();
  const auto info = mp3_frames(*mp3);
  EXPECT_TRUE(info.mono);
  EXPECT_EQ(info.sample_rate, 48000);
  // An MP3 frame at 48 kHz lasts 1152 / 48000 = 24 ms, so the tolerance leaves about four frames
  // for codec delay and padding.
  EXPECT_NEAR(info.seconds(), 10.0, 0.1);
}

TEST(Opu, OggOpusChannelsDecideStereo) {
  for (int channels : {1, 2}) {
    auto mp3 = ogg_opus_to_mp3(streams::ogg_opus(channels, 100));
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
    const std::uint8_t l = 8;
    // The page itself is well formed with a good checksum, so the error comes from the missing
    // OpusHead and not from the demuxer.
    return opu::ogg_page(2, 0, 0, std::span(&l, 1), Bytes{'v', 'o', 'r', 'b', 'i', 's', 0, 0});
  }();
  EXPECT_EQ(ogg_opus_to_mp3(vorbisish).error(), "ogg_opus_to_mp3: no OpusHead — not an Ogg-Opus stream");
  Bytes headers_only = streams::ogg_opus(1, 1);
  auto two_pages = libogg_pages(headers_only);
  ASSERT_GE(two_pages.size(), 3u);
  Bytes only_head;
  {
    auto ogg = raw_opus_to_ogg(streams::raw_opus(1));
    // Keeps the first two pages whole: 27 + 1 + 19 = 47 bytes of OpusHead and 27 + 1 + 24 = 52 of
    // OpusTags. A change in the length of either header moves this cut.
    only_head.assign(ogg->begin(), ogg->begin() + (27 + 1 + 19) + (27 + 1 + 24));
  }
  EXPECT_EQ(ogg_opus_to_mp3(only_head).error(), "ogg_opus_to_mp3: no audio packets in Ogg-Opus stream");
  Bytes broken = streams::ogg_opus(1, 10);
  broken[broken.size() - 5] ^= 0x55;  // the last page's checksum no longer matches
  EXPECT_TRUE(ogg_opus_to_mp3(broken).error().starts_with("ogg demux: ")) << ogg_opus_to_mp3(broken).error();
  // The name alone decides here, since three bytes are no whole packet. In the next check the
  // first byte fits but 41 bytes do not divide by 40.
  EXPECT_TRUE(is_raw_opu("NOTE.OPU", Bytes{1, 2, 3}));
  EXPECT_FALSE(is_raw_opu("note.hda", Bytes(41, 0x48)));
}
