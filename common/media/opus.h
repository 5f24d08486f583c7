// Opus recordings to MP3: raw Opus (bare 40-byte packets, as some recorders write them) and
// Ogg-Opus, decoded with libopus and encoded with LAME at 128 kbit/s. Pure functions of their
// input bytes: nothing is read or written.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace media::opus {

inline constexpr std::size_t RAW_PACKET_BYTES = 40;
inline constexpr std::size_t PACKETS_PER_PAGE = 255;
inline constexpr std::uint32_t OGG_STREAM_SERIAL = 0x4b375256;  // "K7RV"

// The table-of-contents byte of a raw packet: SILK-only wide-band, 20 ms, mono.
constexpr bool is_raw_toc(std::uint8_t b) { return (b & 0xF8) == 0x48; }

// True for a name ending ".opu" (any case), or bytes that are whole 40-byte packets whose first
// byte is a SILK wide-band 20 ms mono table-of-contents byte.
bool is_raw_opu(std::string_view file_name, std::span<const std::uint8_t> bytes);

// One Ogg page (RFC 3533): header type 2 first page, 4 last page, 0 otherwise.
std::vector<std::uint8_t> ogg_page(std::uint8_t header_type, std::uint64_t granule, std::uint32_t sequence,
                                   std::span<const std::uint8_t> lacing, std::span<const std::uint8_t> data);

// The Ogg-Opus stream of raw Opus: OpusHead and OpusTags pages, then the packets in pages of at
// most 255, granule 960 per packet. Error: "opu length {} is not a multiple of 40".
std::expected<std::vector<std::uint8_t>, std::string> raw_opus_to_ogg(std::span<const std::uint8_t> raw);
// Errors: those of raw_opus_to_ogg, then those of ogg_opus_to_mp3.
std::expected<std::vector<std::uint8_t>, std::string> opu_to_mp3(std::span<const std::uint8_t> raw);
// Errors: "ogg demux: …", "ogg_opus_to_mp3: no OpusHead — not an Ogg-Opus stream", "…: no audio
// packets in Ogg-Opus stream", "opus decoder init: …", "opus decode: …", "…: decoded zero PCM
// samples", "mp3 encoder: alloc failed", "mp3 channels|sample_rate|brate|quality|build: …", "mp3
// encode (mono|interleaved): …", "mp3 flush: …", "…: produced empty mp3". Decoding and encoding go
// packet by packet, so memory holds the compressed input and the MP3 output, never the PCM.
std::expected<std::vector<std::uint8_t>, std::string> ogg_opus_to_mp3(std::span<const std::uint8_t> ogg);

}  // namespace media::opus
