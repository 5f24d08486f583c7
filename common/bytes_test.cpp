/*
 * Checks the fixed-width readers against one known run of bytes, then the appenders by writing
 * edge values and reading them back. The known bytes pin the order itself, since a round trip
 * alone would still pass if a reader and its writer were both reversed.
 */
#include "bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Bytes, ByteOrderRoundTrips) {
  const std::uint8_t raw[] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};
  EXPECT_EQ(bytes::be16(raw), 0x1234u);
  EXPECT_EQ(bytes::be24(raw), 0x123456u);
  EXPECT_EQ(bytes::be32(raw), 0x12345678u);
  EXPECT_EQ(bytes::be64(raw), 0x123456789abcdef0u);
  EXPECT_EQ(bytes::le16(raw), 0x3412u);
  EXPECT_EQ(bytes::le32(raw), 0x78563412u);
  EXPECT_EQ(bytes::le64(raw), 0xf0debc9a78563412u);
  // Bytes above 0x7f read the same through a (signed) char.
  const std::string text(reinterpret_cast<const char*>(raw), sizeof raw);
  // These four bytes all have the top bit set, so sign extension of a signed char would fill the
  // higher bits with ones and change the result.
  EXPECT_EQ(bytes::le32(text.data() + 4), 0xf0debc9au);
  EXPECT_EQ(bytes::be16(text.data() + 6), 0xdef0u);

  for (std::uint64_t v : {0ull, 1ull, 0x80ull, 0xffull, 0x1234ull, 0x8000'0001ull, 0xffff'ffffull,
                          0x0123'4567'89ab'cdefull, ~0ull}) {
    std::vector<std::uint8_t> be;
    std::string le;
    bytes::put_be16(be, static_cast<std::uint16_t>(v));
    bytes::put_be32(be, static_cast<std::uint32_t>(v));
    bytes::put_le16(le, static_cast<std::uint16_t>(v));
    bytes::put_le32(le, static_cast<std::uint32_t>(v));
    bytes::put_le64(le, v);
    // The offsets below rest on these sizes: 2 + 4 bytes here, 2 + 4 + 8 in the other, so a wrong
    // size stops the test before a read past the end.
    ASSERT_EQ(be.size(), 6u);
    ASSERT_EQ(le.size(), 14u);
    EXPECT_EQ(bytes::be16(be.data()), static_cast<std::uint16_t>(v)) << v;
    EXPECT_EQ(bytes::be32(be.data() + 2), static_cast<std::uint32_t>(v)) << v;
    EXPECT_EQ(bytes::le16(le.data()), static_cast<std::uint16_t>(v)) << v;
    EXPECT_EQ(bytes::le32(le.data() + 2), static_cast<std::uint32_t>(v)) << v;
    EXPECT_EQ(bytes::le64(le.data() + 6), v) << v;
    EXPECT_EQ(static_cast<std::uint8_t>(le[0]), static_cast<std::uint8_t>(v));       // least significant first
    EXPECT_EQ(be[1], static_cast<std::uint8_t>(v));                                  // most significant first
  }
}

}  // namespace
