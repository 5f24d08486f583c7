/*
 * Runs range requests against real files and checks status, headers and body together, then tests
 * the header parser by itself. The fixture makes a 1000-byte file whose contents tell the offset
 * they came from, and removes its folder after each test. The cases cover malformed headers, ends
 * past the file, missing files, and a file larger than one response may carry.
 */
#include "k7/preview.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace k7::preview;

namespace {

class RangeReads : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("k7preview-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = (dir / "audio.mp3").string();
    std::ofstream out(file, std::ios::binary);
    // The byte at offset i is i % 251, so a shifted read shows in its values. The first bytes, 0,
    // 1, 2 and 3, match no known magic, which is why the type below is "audio/mpeg".
    for (int i = 0; i < 1000; ++i) out.put(static_cast<char>(i % 251));
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // A missing header becomes an empty string, so a comparison fails cleanly where a null pointer
  // would crash.
  static std::string range_of(const Response& r) {
    const std::string* h = r.header("Content-Range");
    return h ? *h : "";
  }
  static std::string text(const Response& r) { return std::string(r.body.begin(), r.body.end()); }

  std::filesystem::path dir;
  std::string file;
};

TEST_F(RangeReads, WholeFileAndPartialRanges) {
  auto all = serve_range_request(file, "bytes=0-", 0);
  EXPECT_EQ(all.status, 206);
  EXPECT_EQ(range_of(all), "bytes 0-999/1000");
  EXPECT_EQ(all.body.size(), 1000u);
  EXPECT_EQ(*all.header("Content-Type"), "audio/mpeg");
  EXPECT_EQ(*all.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(*all.header("Content-Length"), "1000");

  auto part = serve_range_request(file, "bytes=100-199", 0);
  EXPECT_EQ(range_of(part), "bytes 100-199/1000");
  ASSERT_EQ(part.body.size(), 100u);
  // Offset 100 holds the value 100, which proves the read began at the right place and not just
  // with the right length.
  EXPECT_EQ(part.body[0], 100);

  // A reversed range, another unit, a suffix range, a list and no header at all: parse_range gives
  // none for each, and the whole file is served as if nothing had been asked.
  for (std::optional<std::string_view> h : {std::optional<std::string_view>("bytes=200-100"),
                                            std::optional<std::string_view>("items=0-10"),
                                            std::optional<std::string_view>("bytes=-500"),
                                            std::optional<std::string_view>("bytes=0-1,5-9"),
                                            std::optional<std::string_view>()}) {
    auto r = serve_range_request(file, h, 0);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(range_of(r), "bytes 0-999/1000") << h.value_or("(none)");
  }
}

TEST_F(RangeReads, EndsAreClampedAndImpossibleStartsRefused) {
  // The end is cut to the last byte, 999, leaving 100 bytes from 900 on.
  auto past = serve_range_request(file, "bytes=900-5000", 0);
  EXPECT_EQ(past.status, 206);
  EXPECT_EQ(range_of(past), "bytes 900-999/1000");
  EXPECT_EQ(past.body.size(), 100u);

  // An end at the top of the 64-bit range must not overflow the length.
  auto top = serve_range_request(file, "bytes=0-18446744073709551615", 0);
  EXPECT_EQ(range_of(top), "bytes 0-999/1000");

  // The last byte is at 999, so 1000 is the first start that cannot be served.
  auto beyond = serve_range_request(file, "bytes=1000-", 0);
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(range_of(beyond), "bytes */1000");

  // The handler knows a total larger than the file holds: only the bytes present are served.
  auto shorter = serve_range_request(file, "bytes=990-1499", 1500);
  EXPECT_EQ(shorter.status, 206);
  EXPECT_EQ(shorter.body.size(), 10u);
  EXPECT_EQ(range_of(shorter), "bytes 990-999/1500");
}

TEST_F(RangeReads, MissingFiles) {
  const std::string missing = (dir / "none.mp3").string();
  // A given total skips the stat call, so the missing file is first noticed when it is opened,
  // giving 500. Without a total, stat fails first and gives 404.
  auto with_total = serve_range_request(missing, std::nullopt, 500);
  EXPECT_EQ(with_total.status, 500);
  EXPECT_TRUE(text(with_total).starts_with("k7audio local range: open cache " + missing + ": ")) << text(with_total);
  auto no_total = serve_range_request(missing, std::nullopt, 0);
  EXPECT_EQ(no_total.status, 404);
  EXPECT_TRUE(text(no_total).starts_with("k7audio: stat " + missing + ": "));
  EXPECT_EQ(*no_total.header("Content-Type"), "text/plain");
}

TEST_F(RangeReads, LargeRangesAreAnsweredInBoundedParts) {
  // Seeking to 8 MiB and writing one byte gives a file of 8388609 bytes without writing them all.
  const std::string big = (dir / "big.wav").string();
  { std::ofstream(big, std::ios::binary).seekp(static_cast<std::streamoff>(MAX_RANGE_RESPONSE * 2)).put('x'); }
  auto r = serve_range_request(big, "bytes=0-", 0);
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body.size(), MAX_RANGE_RESPONSE);
  // The part served is 0-4194303, while the total still names the full length, so a client can see
  // that more follows.
  EXPECT_EQ(range_of(r), fmt::format("bytes 0-{}/{}", MAX_RANGE_RESPONSE - 1, MAX_RANGE_RESPONSE * 2 + 1));
}

TEST(ParseRange, Forms) {
  using R = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  // With an empty total the open end becomes 0 and lies before the start; the parser passes that
  // on for the caller to judge.
  EXPECT_EQ(parse_range("bytes=5-", 0), (R{{5, 0}}));
  EXPECT_EQ(parse_range("bytes=5-", 10), (R{{5, 9}}));
  EXPECT_EQ(parse_range("bytes=5-5", 10), (R{{5, 5}}));
  EXPECT_EQ(parse_range("bytes=+5-+7", 10), (R{{5, 7}}));
  // After the split the start is a lone "+", which has no digits.
  EXPECT_EQ(parse_range("bytes=+-7", 10), std::nullopt);
  // The end stays at 50 although the total is 10, since clamping belongs to serve_range_request.
  EXPECT_EQ(parse_range("bytes=5-50", 10), (R{{5, 50}}));
  EXPECT_EQ(parse_range("bytes= 5-6", 10), std::nullopt);
  EXPECT_EQ(parse_range("bytes=5", 10), std::nullopt);
  // Twenty nines exceed the largest 64-bit number, 18446744073709551615, so the overflow is
  // refused, not wrapped.
  EXPECT_EQ(parse_range("bytes=99999999999999999999-", 10), std::nullopt);
  EXPECT_EQ(parse_range(std::nullopt, 10), std::nullopt);
}

}  // namespace
