#include "q9lib/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>

#include "json/reader.h"
#include "json/writer.h"

namespace {

using namespace std::chrono_literals;
using q9lib::EventsChanged;
using q9lib::NotifyFramer;
namespace ble = platform::ble;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::string> feed_all(NotifyFramer& f, std::initializer_list<std::string_view> notes) {
  std::vector<std::string> out;
  for (auto n : notes)
    for (auto& v : f.feed(bytes(n))) out.push_back(json::write(v));
  return out;
}

TEST(NotifyFramer, LinesSplitAcrossNotificationsAtEveryOffset) {
  const std::string line = "{\"evt\":\"hello\",\"n\":[1,2,3]}\n";
  for (std::size_t a = 0; a <= line.size(); ++a)
    for (std::size_t b = a; b <= line.size(); ++b) {
      NotifyFramer f;
      auto got = feed_all(f, {std::string_view(line).substr(0, a), std::string_view(line).substr(a, b - a),
                              std::string_view(line).substr(b)});
      ASSERT_EQ(got, std::vector<std::string>{R"({"evt":"hello","n":[1,2,3]})"}) << a << " " << b;
    }
}

TEST(NotifyFramer, WhatIsPublishedAndWhatIsDropped) {
  NotifyFramer f;
  EXPECT_EQ(feed_all(f, {"{\"a\":1}\n{\"b\":2}\r\n"}), (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(feed_all(f, {"\n  \t\r\n"}), std::vector<std::string>{});
  EXPECT_EQ(feed_all(f, {"hello\n{\"ok\":true}\n"}), std::vector<std::string>{R"({"ok":true})"});
  EXPECT_EQ(feed_all(f, {"{\"a\":1} tail\n\"bare\"\n42\n"}), (std::vector<std::string>{R"("bare")", "42"}));
  const std::string deep127 = std::string(127, '[') + std::string(127, ']') + "\n";
  const std::string deep128 = std::string(128, '[') + std::string(128, ']') + "\n";
  EXPECT_EQ(feed_all(f, {deep127}).size(), 1u);
  EXPECT_EQ(feed_all(f, {deep128}).size(), 0u);
  EXPECT_EQ(f.buffered(), 0u);
}

TEST(NotifyFramer, BadUtf8BecomesReplacementCharacters) {
  NotifyFramer f;
  // "é" split between two notifications: each half is decoded on its own.
  auto got = feed_all(f, {"\"caf\xc3", "\xa9\"\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "\"caf\xef\xbf\xbd\xef\xbf\xbd\"");
  EXPECT_EQ(feed_all(f, {"{\"x\":\"\xff\"}\n"}), std::vector<std::string>{"{\"x\":\"\xef\xbf\xbd\"}"});
}

TEST(NotifyFramer, RunawayLineIsDiscardedPastTheLimit) {
  NotifyFramer f;
  const std::string head = "{\"junk\":\"";
  f.feed(bytes(head + std::string(q9lib::kMaxPartialLine - head.size(), 'x')));
  EXPECT_EQ(f.buffered(), q9lib::kMaxPartialLine);  // exactly the limit stays
  f.feed(bytes("y"));
  EXPECT_EQ(f.buffered(), 0u);  // one more byte empties it
  // Only what comes after the discard point is parsed when the line feed arrives.
  EXPECT_EQ(feed_all(f, {"\"}\n{\"after\":1}\n"}), std::vector<std::string>{R"({"after":1})"});
}

TEST(EventsChangedFields, HeadAndCountRules) {
  auto from = [](std::string_view text) { return q9lib::events_changed_from(json::parse(text).value()); };
  EXPECT_EQ(from(R"({"evt":"events_changed","head":"abc","count":7})"), (EventsChanged{"abc", 7}));
  EXPECT_EQ(from(R"({"evt":"events_changed","count":18446744073709551615})"), (EventsChanged{"", 18446744073709551615u}));
  for (const char* count : {"-1", "2.5", "\"5\"", "1e2", "18446744073709551616", "null", "-0"})
    EXPECT_EQ(from(std::string(R"({"evt":"events_changed","head":7,"count":)") + count + "}"), (EventsChanged{"", 0})) << count;
  EXPECT_FALSE(from(R"({"evt":"other"})"));
  EXPECT_FALSE(from(R"({"evt":5})"));
  EXPECT_FALSE(from(R"([1])"));
}

// A notification stream the test feeds; it ends when told, or when the pump is stopped.
class ScriptedStream : public ble::NotificationStream {
 public:
  struct Script {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::vector<std::uint8_t>> queue;
    bool ended = false;
    bool released = false;  // the pump let go of the stream
    void push(std::string_view s) {
      {
        std::lock_guard lk(mu);
        queue.push_back(bytes(s));
      }
      cv.notify_all();
    }
    void end() {
      {
        std::lock_guard lk(mu);
        ended = true;
      }
      cv.notify_all();
    }
  };
  explicit ScriptedStream(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ~ScriptedStream() override {
    std::lock_guard lk(s_->mu);
    s_->released = true;
  }
  std::optional<ble::Notification> next(std::stop_token stop) override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, stop, [&] { return !s_->queue.empty() || s_->ended; });
    if (s_->queue.empty()) return std::nullopt;
    ble::Notification n{{}, std::move(s_->queue.front())};
    s_->queue.pop_front();
    return n;
  }

 private:
  std::shared_ptr<Script> s_;
};

struct Rig {
  std::shared_ptr<ScriptedStream::Script> script = std::make_shared<ScriptedStream::Script>();
  std::unique_ptr<q9lib::Q9Client> client =
      q9lib::Q9Client::start(nullptr, ble::Characteristic{}, std::make_unique<ScriptedStream>(script));
};

template <class R>
auto recv_value(R& rx, std::chrono::milliseconds limit = 10s) {
  return rx.recv(limit);
}

std::string text_of(const q9lib::EventChannel::Received& r) {
  if (auto* v = std::get_if<json::Value>(&r)) return json::write(*v);
  if (std::holds_alternative<runtime::Closed>(r)) return "<closed>";
  if (std::holds_alternative<runtime::TimedOut>(r)) return "<timed out>";
  return "<lagged " + std::to_string(std::get<runtime::Lagged>(r).missed) + ">";
}

TEST(Q9Client, PublishesEachLineOnceToEveryReceiverAndCountsBytes) {
  Rig rig;
  auto a = rig.client->subscribe_events();
  auto b = rig.client->subscribe_events();
  rig.script->push("{\"evt\":\"x\",");
  rig.script->push("\"n\":1}\n{\"evt\"");
  rig.script->push(":\"y\"}\n");
  for (auto* rx : {&a, &b}) {
    EXPECT_EQ(text_of(rx->recv(10s)), R"({"evt":"x","n":1})");
    EXPECT_EQ(text_of(rx->recv(10s)), R"({"evt":"y"})");
  }
  EXPECT_EQ(rig.client->counters()->rx_bytes.load(), 30u);
  // A late receiver sees nothing sent before it was made.
  auto late = rig.client->subscribe_events();
  rig.script->push("{\"evt\":\"z\"}\n");
  EXPECT_EQ(text_of(late.recv(10s)), R"({"evt":"z"})");
}

TEST(Q9Client, SlowReceiverIsToldHowManyItMissed) {
  Rig rig;
  auto slow = rig.client->subscribe_events();
  auto fast = rig.client->subscribe_events();
  for (int i = 0; i < 300; ++i) rig.script->push("{\"i\":" + std::to_string(i) + "}\n");
  for (int i = 0; i < 300; ++i) ASSERT_EQ(text_of(fast.recv(10s)), "{\"i\":" + std::to_string(i) + "}");
  EXPECT_EQ(text_of(slow.recv(10s)), "<lagged 44>");
  EXPECT_EQ(text_of(slow.recv(10s)), R"({"i":44})");
}

TEST(Q9Client, StreamEndLeavesTheChannelOpenWhileTheClientLives) {
  Rig rig;
  auto rx = rig.client->subscribe_events();
  rig.script->push("{\"a\":1}\n");
  EXPECT_EQ(text_of(rx.recv(10s)), R"({"a":1})");
  rig.script->end();
  for (int i = 0; i < 500; ++i) {
    std::lock_guard lk(rig.script->mu);
    if (rig.script->released) break;
    std::this_thread::sleep_for(1ms);  // waiting for another thread, not for time to pass
  }
  EXPECT_EQ(text_of(rx.recv(50ms)), "<timed out>");
}

TEST(Q9Client, DroppingTheClientAbortsThePumpAndClosesEveryChannel) {
  Rig rig;
  auto rx = rig.client->subscribe_events();
  auto changed = rig.client->subscribe_events_changed();
  rig.script->push("{\"evt\":\"events_changed\",\"head\":\"h1\",\"count\":3}\n{\"evt\":\"other\"}\n");
  EXPECT_EQ(text_of(rx.recv(10s)), R"({"evt":"events_changed","head":"h1","count":3})");
  auto first = changed.recv(10s);
  ASSERT_TRUE(std::holds_alternative<EventsChanged>(first));
  EXPECT_EQ(std::get<EventsChanged>(first), (EventsChanged{"h1", 3}));
  EXPECT_EQ(text_of(rx.recv(10s)), R"({"evt":"other"})");
  rig.client.reset();  // the stream never ended: only the abort stops the pump
  EXPECT_EQ(text_of(rx.recv(10s)), "<closed>");
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(changed.recv(10s)));
  std::lock_guard lk(rig.script->mu);
  EXPECT_TRUE(rig.script->released);
}

TEST(Q9Client, ForwarderOutlivesItsReceiverUntilTheNextNotice) {
  Rig rig;
  std::optional<q9lib::EventsChangedChannel::Receiver> changed = rig.client->subscribe_events_changed();
  changed.reset();
  // Only the client's own receiver and the forwarder's are left; a send succeeds while either
  // lives. Other messages do not end the forwarder.
  auto& events = rig.client->events();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(events.send(json::parse(R"({"evt":"other"})").value()));
  EXPECT_TRUE(events.send(json::parse(R"({"evt":"events_changed","head":"h"})").value()));
  // That notice finds no receiver of the derived channel: the forwarder ends and lets go of its
  // receiver, leaving the client's own.
  bool ended = false;
  for (int i = 0; i < 5000 && !ended; ++i) {
    ended = events.receiver_count() == 1;
    if (!ended) std::this_thread::sleep_for(1ms);  // waiting for the forwarder thread, not for time
  }
  EXPECT_TRUE(ended);
}

TEST(Q9Client, ForwarderSkipsLagAndKeepsForwarding) {
  Rig rig;
  auto changed = rig.client->subscribe_events_changed();
  std::string burst;
  for (int i = 0; i < 600; ++i) burst += "{\"evt\":\"events_changed\",\"head\":\"h" + std::to_string(i) + "\",\"count\":" + std::to_string(i) + "}\n";
  rig.script->push(burst);
  // Whatever was lost on the way, the notices come in order and the last one gets through.
  std::uint64_t last = 0;
  bool first = true;
  while (true) {
    auto got = changed.recv(10s);
    if (auto* l = std::get_if<runtime::Lagged>(&got)) {
      EXPECT_GT(l->missed, 0u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<EventsChanged>(got));
    const auto& n = std::get<EventsChanged>(got);
    if (!first) {
      EXPECT_GT(n.count, last);
    }
    first = false;
    last = n.count;
    EXPECT_EQ(n.head, "h" + std::to_string(n.count));
    if (n.count == 599) break;
  }
}

}  // namespace
