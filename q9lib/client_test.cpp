#include "q9lib/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <thread>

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
  // In step with the fast reader, so only the slow one falls behind, however busy the machine.
  for (int i = 0; i < 300; ++i) {
    rig.script->push("{\"i\":" + std::to_string(i) + "}\n");
    ASSERT_EQ(text_of(fast.recv(10s)), "{\"i\":" + std::to_string(i) + "}");
  }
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

// ---- the request exchange, against a device behind the in-memory BLE link ----

namespace {

ble::Uuid uuid(std::string_view s) { return ble::Uuid::parse(s).value(); }

// A device that records every line written to it and answers commands from a script.
class Device : public ble::memory::PeripheralPeer {
 public:
  void on_write(ble::memory::Peripheral& p, const ble::Uuid&, std::span<const std::uint8_t> bytes) override {
    std::string line(bytes.begin(), bytes.end());
    std::string reply;
    {
      std::lock_guard lk(mu);
      lines.push_back(line);
      auto v = json::parse(line);
      if (!v) return;
      const json::Value* cmd = v->find("cmd");
      if (cmd == nullptr || !cmd->is_string()) return;
      auto it = replies.find(cmd->as_string());
      if (it == replies.end()) return;
      reply = it->second;
    }
    // Answer in two notifications, split mid-line, as a small link MTU would.
    const auto half = reply.size() / 2;
    p.notify(uuid(q9lib::kUartTx), bytes_of(reply.substr(0, half)));
    p.notify(uuid(q9lib::kUartTx), bytes_of(reply.substr(half)));
  }
  static std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
  std::vector<std::string> written() {
    std::lock_guard lk(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
  std::map<std::string, std::string> replies;
};

struct Linked {
  runtime::FakeClock clock;
  std::shared_ptr<Device> device = std::make_shared<Device>();
  std::shared_ptr<ble::memory::Peripheral> peripheral;
  std::unique_ptr<q9lib::Q9Client> client;

  Linked() {
    const ble::Characteristic rx{uuid(q9lib::kUartRx), uuid(q9lib::kUartService), ble::props::WRITE_WITHOUT_RESPONSE, {}};
    const ble::Characteristic tx{uuid(q9lib::kUartTx), uuid(q9lib::kUartService), ble::props::NOTIFY, {}};
    peripheral = std::make_shared<ble::memory::Peripheral>(clock, "q9-1", ble::Properties{"Q9DEMO-01", -50, {}},
                                                           std::vector<ble::Service>{{uuid(q9lib::kUartService), true, {rx, tx}}});
    peripheral->set_peer(device);
    EXPECT_TRUE(peripheral->connect({}));
    EXPECT_TRUE(peripheral->discover_services({}));
    EXPECT_TRUE(peripheral->subscribe(tx, {}));
    client = q9lib::Q9Client::start(peripheral, rx, std::move(peripheral->notifications({}).value()), clock);
  }
  void notify(std::string_view line) { peripheral->notify(uuid(q9lib::kUartTx), Device::bytes_of(line)); }
};

TEST(Q9Exchange, RequestWritesHelloThenTheCommandAndReturnsItsAck) {
  Linked l;
  l.device->replies["ref_get"] = "{\"ack\":\"ref_get\",\"ok\":true,\"head\":\"abc\"}\n";
  auto ack = l.client->request(json::Object{{"cmd", "ref_get"}, {"name", "main"}}, "ref_get", 4s);
  ASSERT_TRUE(ack) << ack.error();
  EXPECT_EQ(ack->find("head")->as_string(), "abc");
  ASSERT_TRUE(l.client->request(json::Object{{"cmd", "ref_get"}}, "ref_get", 4s));
  EXPECT_EQ(l.device->written(), (std::vector<std::string>{"{\"cmd\":\"hello\",\"app\":\"q9lib\",\"ver\":1}\n",
                                                           "{\"cmd\":\"ref_get\",\"name\":\"main\"}\n",
                                                           "{\"cmd\":\"hello\",\"app\":\"q9lib\",\"ver\":1}\n",
                                                           "{\"cmd\":\"ref_get\"}\n"}));
  std::uint64_t written = 0;
  for (const auto& line : l.device->written()) written += line.size();
  EXPECT_EQ(l.client->counters()->tx_bytes.load(), written);
}

TEST(Q9Exchange, AcknowledgementOutcomes) {
  Linked l;
  const struct {
    std::string reply;
    std::string error;  // empty: success
  } cases[] = {
      {R"({"ack":"x"})", ""},
      {R"({"ack":"x","ok":"no"})", ""},
      {R"({"ack":"x","ok":false})", "x failed: rejected"},
      {R"({"ack":"x","ok":false,"error":7})", "x failed: rejected"},
      {R"({"ack":"x","ok":false,"error":"disk full"})", "x failed: disk full"},
  };
  for (const auto& c : cases) {
    // Other acknowledgements, events and non-objects before it are skipped.
    l.device->replies["x"] = "{\"ack\":\"y\",\"ok\":false}\n{\"evt\":\"x\"}\n[1]\n5\n" + c.reply + "\n";
    auto r = l.client->request(json::Object{{"cmd", "x"}}, "x", 4s);
    EXPECT_EQ(r.has_value(), c.error.empty()) << c.reply;
    if (!r) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(Q9Exchange, TimeOutsClosedChannelAndStaleAcks) {
  Linked l;
  // A zero timeout ends at once, without reading.
  l.notify("{\"ack\":\"ref_get\"}\n");
  EXPECT_EQ(l.client->wait_ack("ref_get", 0s).error(), "Timed out waiting for ref_get ack");
  // A device that never answers: the wait ends only once the (fake) clock has passed its full 30 s.
  std::expected<json::Value, std::string> r;
  std::atomic<bool> done = false;
  std::jthread waiter([&] {
    r = l.client->request(json::Object{{"cmd", "diag"}}, "diag", 30s);
    done = true;
  });
  int advanced = 0;
  while (!done && advanced < 1000) {
    l.clock.advance(1s);
    ++advanced;
    std::this_thread::sleep_for(2ms);  // lets the waiter look at the clock
  }
  waiter.join();
  EXPECT_EQ(r.error(), "Timed out waiting for diag ack");
  EXPECT_GE(advanced, 30);
  // The late answer to that exchange must not answer the next one. It is published to every
  // receiver at once, so once a receiver of our own has it, the client's has it too.
  auto seen = l.client->subscribe_events();
  l.notify("{\"ack\":\"diag\",\"ok\":false,\"error\":\"stale\"}\n");
  bool published = false;
  for (int i = 0; i < 600 && !published; ++i) {
    auto got = seen.recv(100ms);
    const auto* m = std::get_if<json::Value>(&got);
    published = m != nullptr && m->find("error") != nullptr;
  }
  ASSERT_TRUE(published) << "the pump never published the late answer";
  l.device->replies["diag"] = "{\"ack\":\"diag\",\"ok\":true,\"fresh\":1}\n";
  auto fresh = l.client->request(json::Object{{"cmd", "diag"}}, "diag", 30s);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->find("fresh"));
  // A failed write is reported and leaves the client usable.
  ble::memory::Behaviour busy;
  busy.write_error = "link busy";
  l.peripheral->set_behaviour(busy);
  EXPECT_EQ(l.client->request(json::Object{{"cmd", "diag"}}, "diag", 1s).error(), "write: link busy");
  l.peripheral->set_behaviour({});
  EXPECT_TRUE(l.client->request(json::Object{{"cmd", "diag"}}, "diag", 4s));
  // Once the client is gone, a waiter on another receiver hears the channel close.
  auto other = l.client->subscribe_events();
  l.client.reset();
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(other.recv(10s)));
}

TEST(Q9Exchange, DeviceStateMessage) {
  Linked l;
  l.device->replies["vessik_state"] = "{\"ack\":\"vessik_state\",\"ok\":true}\n";
  ASSERT_TRUE(l.client->set_vessik_state({}));
  ASSERT_TRUE(l.client->set_vessik_state(json::Object{{"mode", "sync"}, {"sync_pct", 0}}));
  ASSERT_TRUE(l.client->set_vessik_state(json::Object{{"cmd", "x"}, {"mode", "idle"}}));
  const auto w = l.device->written();
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[1], "{\"cmd\":\"vessik_state\"}\n");
  EXPECT_EQ(w[3], "{\"mode\":\"sync\",\"sync_pct\":0,\"cmd\":\"vessik_state\"}\n");
  EXPECT_EQ(w[5], "{\"cmd\":\"vessik_state\",\"mode\":\"idle\"}\n");
  l.device->replies["vessik_state"] = "{\"ack\":\"vessik_state\",\"ok\":false,\"error\":\"busy\"}\n";
  EXPECT_EQ(l.client->set_vessik_state({}).error(), "vessik_state failed: busy");
}

TEST(Q9Exchange, DrainDropsWhatIsQueued) {
  Linked l;
  // Runs `f` on a thread while the fake clock moves on, until it returns.
  auto with_time_passing = [&](auto f) {
    std::atomic<bool> done = false;
    std::jthread t([&] {
      f();
      done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) {
      std::this_thread::sleep_for(5ms);
      l.clock.advance(500ms);
    }
  };
  l.notify("{\"ack\":\"ref_get\"}\n");
  with_time_passing([&] { l.client->drain(1s); });
  std::expected<json::Value, std::string> after;
  with_time_passing([&] { after = l.client->wait_ack("ref_get", 1s); });
  EXPECT_EQ(after.error(), "Timed out waiting for ref_get ack");
  // Without a drain, the queued acknowledgement does answer a bare wait.
  l.notify("{\"ack\":\"ref_get\",\"n\":2}\n");
  std::expected<json::Value, std::string> queued;
  with_time_passing([&] { queued = l.client->wait_ack("ref_get", 4s); });
  ASSERT_TRUE(queued) << queued.error();
}

TEST(Q9Exchange, FirstAdapter) {
  ble::memory::Manager central;
  EXPECT_EQ(q9lib::first_adapter(central).error(), "Bluetooth adapter unavailable");
  central.set_error("no bus");
  EXPECT_EQ(q9lib::first_adapter(central).error(), "Bluetooth adapters: no bus");
  central.set_error(std::nullopt);
  auto a = std::make_shared<ble::memory::Adapter>();
  central.add(a);
  central.add(std::make_shared<ble::memory::Adapter>());
  EXPECT_EQ(q9lib::first_adapter(central).value(), a);
}

}  // namespace
