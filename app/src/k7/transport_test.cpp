// The BLE frame pump's reassembly (the connected carrier is tested against the simulated recorder).
#include "k7/transport.h"

#include <gtest/gtest.h>

#include "log/log.h"

using namespace k7::transport;
using k7::contract::K7WireMessage;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Collects the delivered frames across several feed() calls on one reassembler, and counts log
// messages by substring, since junk and overflow show only in the log and not in a return value.
class Reassembly : public ::testing::Test {
 protected:
  void feed(const Bytes& b) {
    r.feed(b, [&](K7WireMessage m) { frames.push_back(std::move(m)); });
  }
  std::size_t count(std::string_view msg) const {
    std::size_t n = 0;
    for (const auto& e : sink.events())
      if (e.message.find(msg) != std::string::npos) ++n;
    return n;
  }
  logging::CaptureSink sink;
  FrameReassembler r;
  std::vector<K7WireMessage> frames;
};

TEST_F(Reassembly, WholeSplitAndBackToBackFrames) {
  auto a = K7WireMessage{0x0006, 1, {0, 0, 0, 3}}.to_bytes();
  auto b = K7WireMessage{0x0001, 2, {9}}.to_bytes();
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  feed(both);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].seq, 1u);
  EXPECT_EQ(frames[1].seq, 2u);

  frames.clear();
  auto c = K7WireMessage{0x0015, 3, Bytes(30, 7)}.to_bytes();
  // The encoded frame is 12 + 30 = 42 bytes. The first cut falls inside the header and the second
  // 8 bytes into the payload, so both kinds of waiting are covered.
  feed(Bytes(c.begin(), c.begin() + 5));
  feed(Bytes(c.begin() + 5, c.begin() + 20));
  EXPECT_TRUE(frames.empty());
  feed(Bytes(c.begin() + 20, c.end()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, Bytes(30, 7));
  EXPECT_EQ(r.buffered(), 0u);
}

TEST_F(Reassembly, JunkCostsOneBytePerWarning) {
  // The pairs examined are 0x0012, 0x1299 and 0x9912, hence three warnings. The second begins like
  // the magic, which shows that both bytes are compared.
  Bytes junk{0x00, 0x12, 0x99};
  auto f = K7WireMessage{0x0002, 5, {1}}.to_bytes();
  junk.insert(junk.end(), f.begin(), f.end());
  feed(junk);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(count("K7 pump: bad magic"), 3u);
  EXPECT_TRUE(sink.contains("K7 pump: bad magic 0x0012, discarding byte"));
}

TEST_F(Reassembly, OversizedPartialFrameIsDiscardedPastTheLimit) {
  Bytes head{0x12, 0x34, 0x00, 0x15, 0, 0, 0, 1, 0x00, 0x03, 0x0D, 0x40};  // announces 200000 bytes
  feed(head);
  // Together with the 12 header bytes this makes exactly 131072 buffered, still short of the
  // 200012 needed.
  feed(Bytes(PUMP_BUFFER_LIMIT - head.size(), 0x11));
  EXPECT_EQ(r.buffered(), PUMP_BUFFER_LIMIT);  // exactly the limit still waits
  EXPECT_EQ(count("K7 pump: buffer overflow"), 0u);
  feed(Bytes(1, 0x11));
  EXPECT_EQ(r.buffered(), 0u);
  EXPECT_EQ(count("K7 pump: buffer overflow (128 KB), resetting"), 1u);
  EXPECT_TRUE(frames.empty());

  // A frame larger than the limit still arrives when its rest comes in the crossing notification.
  auto big = K7WireMessage{0x0015, 2, Bytes(150000, 3)}.to_bytes();
  // The frame takes 150012 bytes. The second call completes it before the limit is looked at, so
  // it is delivered rather than discarded.
  feed(Bytes(big.begin(), big.begin() + 1000));
  feed(Bytes(big.begin() + 1000, big.end()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload.size(), 150000u);
}

TEST_F(Reassembly, ShortPayloadWaitsForMore) {
  // The header announces 8 payload bytes and only 3 follow, so 15 of the 20 bytes needed are held
  // without a warning or a frame.
  Bytes partial{0x12, 0x34, 0, 1, 0, 0, 0, 1, 0, 0, 0, 8, 1, 2, 3};
  feed(partial);
  EXPECT_TRUE(frames.empty());
  EXPECT_EQ(r.buffered(), partial.size());
}

}  // namespace
