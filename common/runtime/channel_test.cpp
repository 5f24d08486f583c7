#include "runtime/channel.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Channel = runtime::Broadcast<int>;

std::string got(const Channel::Received& r) {
  if (auto* v = std::get_if<int>(&r)) return std::to_string(*v);
  if (auto* l = std::get_if<runtime::Lagged>(&r)) return "lag " + std::to_string(l->missed);
  return std::holds_alternative<runtime::Closed>(r) ? "closed" : "timeout";
}

TEST(Broadcast, EveryReceiverSeesWhatCameAfterIt) {
  Channel ch(4);
  EXPECT_FALSE(ch.send(0));  // nobody listens: discarded
  auto a = ch.subscribe();
  EXPECT_TRUE(ch.send(1));
  auto b = a;  // a copy continues from the same place
  EXPECT_TRUE(ch.send(2));
  EXPECT_EQ(got(a.recv(0s)), "1");
  EXPECT_EQ(got(a.recv(0s)), "2");
  EXPECT_EQ(got(b.recv(0s)), "1");
  EXPECT_EQ(got(a.recv(0s)), "timeout");
  EXPECT_EQ(ch.receiver_count(), 2u);
}

TEST(Broadcast, LagThenTheOldestKept) {
  Channel ch(3);
  auto rx = ch.subscribe();
  for (int i = 0; i < 5; ++i) ch.send(i);
  EXPECT_EQ(got(rx.recv(0s)), "lag 2");
  EXPECT_EQ(got(rx.recv(0s)), "2");
}

TEST(Broadcast, ClosesWhenTheLastSenderIsGone) {
  std::optional<Channel> ch(std::in_place, 8);
  auto rx = ch->subscribe();
  auto tx = ch->sender();
  ch.reset();  // one sender left
  EXPECT_TRUE(tx.send(7));
  {
    auto copy = tx;
    EXPECT_TRUE(copy.send(8));
  }  // the copy goes; tx still holds the channel open
  EXPECT_EQ(got(rx.recv(0s)), "7");
  EXPECT_EQ(got(rx.recv(0s)), "8");
  EXPECT_EQ(got(rx.recv(0s)), "timeout");
  { auto last = std::move(tx); }
  EXPECT_EQ(got(rx.recv(10s)), "closed");
}

TEST(Broadcast, SendFailsOnceEveryReceiverIsGone) {
  Channel ch(2);
  auto tx = ch.sender();
  {
    auto rx = ch.subscribe();
    EXPECT_TRUE(tx.send(1));
  }
  EXPECT_EQ(ch.receiver_count(), 0u);
  EXPECT_FALSE(tx.send(2));
}

}  // namespace

namespace {

TEST(Broadcast, BatchesReachEveryReceiverWhole) {
  runtime::Broadcast<std::string> ch(8);
  auto only = ch.subscribe();
  std::vector<std::string> batch{std::string(100, 'a'), std::string(100, 'b')};
  EXPECT_TRUE(ch.send_all(batch));
  // The one receiver is handed the values; a second one that arrives later sees only later ones.
  EXPECT_EQ(std::get<std::string>(only.recv(0s)), std::string(100, 'a'));
  auto second = ch.subscribe();
  EXPECT_TRUE(ch.send_all(std::vector<std::string>{std::string(50, 'c')}));
  // With two alive, each gets its own copy.
  EXPECT_EQ(std::get<std::string>(only.recv(0s)), std::string(100, 'b'));
  EXPECT_EQ(std::get<std::string>(only.recv(0s)), std::string(50, 'c'));
  EXPECT_EQ(std::get<std::string>(second.recv(0s)), std::string(50, 'c'));
  EXPECT_TRUE(std::holds_alternative<runtime::TimedOut>(second.recv(0s)));
  // A batch past the capacity leaves a lag, as single sends would.
  std::vector<std::string> many(12, "x");
  EXPECT_TRUE(ch.send_all(many));
  EXPECT_EQ(std::get<runtime::Lagged>(second.recv(0s)).missed, 4u);
}

}  // namespace
