// Unsigned integers in byte order, big-endian (the recorders' protocol words) and little-endian
// (WAV headers, stored vectors): read from any byte pointer, appended to a byte string or vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace bytes {

namespace detail {
template <class B>
concept Byte = sizeof(B) == 1 && std::is_integral_v<B>;
template <class B>
constexpr std::uint64_t at(const B* p, std::size_t i) {
  return static_cast<std::uint8_t>(p[i]);
}
}  // namespace detail

// The N-byte integer at p, most significant byte first.
template <std::size_t N, detail::Byte B>
constexpr std::uint64_t read_be(const B* p) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < N; ++i) v = v << 8 | detail::at(p, i);
  return v;
}
// The N-byte integer at p, least significant byte first.
template <std::size_t N, detail::Byte B>
constexpr std::uint64_t read_le(const B* p) {
  std::uint64_t v = 0;
  for (std::size_t i = N; i-- > 0;) v = v << 8 | detail::at(p, i);
  return v;
}

template <detail::Byte B>
constexpr std::uint16_t be16(const B* p) { return static_cast<std::uint16_t>(read_be<2>(p)); }
template <detail::Byte B>
constexpr std::uint32_t be24(const B* p) { return static_cast<std::uint32_t>(read_be<3>(p)); }
template <detail::Byte B>
constexpr std::uint32_t be32(const B* p) { return static_cast<std::uint32_t>(read_be<4>(p)); }
template <detail::Byte B>
constexpr std::uint64_t be64(const B* p) { return read_be<8>(p); }
template <detail::Byte B>
constexpr std::uint16_t le16(const B* p) { return static_cast<std::uint16_t>(read_le<2>(p)); }
template <detail::Byte B>
constexpr std::uint32_t le32(const B* p) { return static_cast<std::uint32_t>(read_le<4>(p)); }
template <detail::Byte B>
constexpr std::uint64_t le64(const B* p) { return read_le<8>(p); }

// Appends the low N bytes of v to a std::string or std::vector of bytes, most significant first.
template <std::size_t N, class Out>
constexpr void put_be(Out& out, std::uint64_t v) {
  using B = typename Out::value_type;
  for (std::size_t i = N; i-- > 0;) out.push_back(static_cast<B>(static_cast<std::uint8_t>(v >> (8 * i))));
}
// The same, least significant first.
template <std::size_t N, class Out>
constexpr void put_le(Out& out, std::uint64_t v) {
  using B = typename Out::value_type;
  for (std::size_t i = 0; i < N; ++i) out.push_back(static_cast<B>(static_cast<std::uint8_t>(v >> (8 * i))));
}

template <class Out>
constexpr void put_be16(Out& out, std::uint16_t v) { put_be<2>(out, v); }
template <class Out>
constexpr void put_be32(Out& out, std::uint32_t v) { put_be<4>(out, v); }
template <class Out>
constexpr void put_le16(Out& out, std::uint16_t v) { put_le<2>(out, v); }
template <class Out>
constexpr void put_le32(Out& out, std::uint32_t v) { put_le<4>(out, v); }
template <class Out>
constexpr void put_le64(Out& out, std::uint64_t v) { put_le<8>(out, v); }

}  // namespace bytes
