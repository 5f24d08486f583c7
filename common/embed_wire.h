// The embedder's vectors in their compact reply form, described once for the sidecar that writes
// it and the app that reads it. A request asks for it by naming the form under the key "reply"
// ({"texts":[…],"mode":"passage","reply":"f32le-1"}); a sidecar that does not know the form
// answers with the JSON reply, which every reader takes, so either side may be the older one.
//
// The form: the 4 bytes 00 'Q' 'V' 'E', then three 32-bit little-endian unsigned integers (the
// form's version, 1; the number of vectors; their width), then every vector's floats in order,
// each as its 4 IEEE bytes, little-endian, and at most one line feed after them. A reply that
// begins with those 4 bytes is read in this form only: another version, a width or length that
// does not add up, is an error that says so, never a vector. The floats are the sidecar's own,
// bit for bit (no decimal text between them).
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.h"

namespace embed_wire {

inline constexpr std::string_view kRequestKey = "reply";
inline constexpr std::string_view kFormName = "f32le-1";
inline constexpr std::string_view kMagic{"\0QVE", 4};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::size_t kHeaderBytes = 16;

// Whether a reply is in this form (of whatever version).
inline bool is_binary(std::string_view reply) { return reply.starts_with(kMagic); }

inline void append_header(std::string& out, std::uint32_t rows, std::uint32_t width) {
  out.append(kMagic);
  bytes::put_le<4>(out, kVersion);
  bytes::put_le<4>(out, rows);
  bytes::put_le<4>(out, width);
}

inline void append_row(std::string& out, std::span<const float> v) {
  if constexpr (std::endian::native == std::endian::little) {
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  } else {
    for (float x : v) bytes::put_le<4>(out, std::bit_cast<std::uint32_t>(x));
  }
}

// The vectors of a reply in this form. `width` is the width the reader expects: another width,
// or a value that is not a finite number (which the JSON form cannot carry either), is answered
// with the JSON reader's own words, "expected {width}-dim vector, got {n} dims".
inline std::expected<std::vector<std::vector<float>>, std::string> decode(std::string_view reply, std::size_t width) {
  if (!is_binary(reply)) return std::unexpected(std::string("not a binary embedding reply"));
  if (reply.size() < kHeaderBytes)
    return std::unexpected("binary embedding reply cut short: " + std::to_string(reply.size()) + " bytes, no whole header");
  const auto* p = reinterpret_cast<const unsigned char*>(reply.data());
  const std::uint32_t version = bytes::le32(p + 4), rows = bytes::le32(p + 8), got_width = bytes::le32(p + 12);
  if (version != kVersion)
    return std::unexpected("binary embedding reply of form version " + std::to_string(version) +
                           "; this reader knows version " + std::to_string(kVersion));
  const std::uint64_t body = static_cast<std::uint64_t>(rows) * got_width * sizeof(float);
  std::string_view rest = reply.substr(kHeaderBytes);
  if (rest.size() == body + 1 && rest.back() == '\n') rest.remove_suffix(1);
  if (rest.size() != body)
    return std::unexpected("binary embedding reply of " + std::to_string(reply.size()) + " bytes for " +
                           std::to_string(rows) + " vectors of " + std::to_string(got_width) + " floats, which take " +
                           std::to_string(kHeaderBytes + body));
  std::vector<std::vector<float>> out;
  if (rows > 0 && got_width != width)
    return std::unexpected("expected " + std::to_string(width) + "-dim vector, got " + std::to_string(got_width) + " dims");
  out.reserve(rows);
  const auto* f = p + kHeaderBytes;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<float> v(width);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(v.data(), f, width * sizeof(float));
    } else {
      for (std::size_t i = 0; i < width; ++i) v[i] = std::bit_cast<float>(bytes::le32(f + 4 * i));
    }
    f += width * sizeof(float);
    std::size_t finite = 0;
    for (float x : v) finite += std::isfinite(x) ? 1 : 0;
    if (finite != width)
      return std::unexpected("expected " + std::to_string(width) + "-dim vector, got " + std::to_string(finite) + " dims");
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace embed_wire
