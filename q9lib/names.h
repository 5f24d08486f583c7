// How files, transfers and firmware frames are named and framed on the wire to the Q9.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace q9lib {

// The longest device-side name the firmware accepts, in bytes.
inline constexpr std::size_t kMaxRemoteNameBytes = 180;

// Ends (ASCII case-insensitively) in .md, .mp3, .wav, .ogg or .opus.
bool supported_file_name(std::string_view name);
// A device-side path the firmware will store: see names.cpp for the rules.
bool is_valid_remote_name(std::string_view name);
// `name` itself when valid, else a short cleaned stem, "-", the identifier as 8 hex digits and
// the original extension. The result is not checked again.
std::string remote_name_for(std::string_view name, std::uint32_t id);
// The final normal component of `path` as UTF-8 text, or "Missing file name".
std::expected<std::string, std::string> file_name(const std::filesystem::path& path);
// Advertised names of Q9 units contain "q9demo" (any ASCII case).
bool is_q9demo_name(std::string_view name);
// "<prefix>-<wall-clock milliseconds since 1970>" (0 before 1970).
std::string transfer_id(std::string_view prefix);
std::string transfer_id(std::string_view prefix, std::chrono::system_clock::time_point now);
// 32-bit FNV-1a.
std::uint32_t fnv1a(std::span<const std::uint8_t> bytes);
std::uint32_t fnv1a(std::string_view bytes);
// "Q9O", the chunk index little-endian, then the payload.
std::vector<std::uint8_t> raw_ota_frame(std::uint16_t index, std::span<const std::uint8_t> payload);

}  // namespace q9lib
