// Test support: an app with a few commands of every parameter kind, and small helpers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/dispatch.h"

namespace shell {

struct Counter {
  int value = 0;
};

// What the test commands share with the test.
struct TestState {
  std::atomic<int> runs{0};
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> gate_entered{0};  // main_gate calls that have begun
  std::atomic<int> pool_gate_entered{0};  // wait_gate calls that have begun
  std::atomic<int> leave_waits{0};   // until_caller_leaves calls that have begun
  std::atomic<int> callers_gone{0};  // until_caller_leaves calls that saw their call cancelled
};

struct Failure {
  std::string text;
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-shell-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

inline std::string json_args(std::initializer_list<std::pair<std::string, std::string>> members) {
  json::Value v = json::Value::object();
  for (const auto& [k, s] : members) v.set(k, s);
  return json::write(v);
}

inline std::vector<std::unique_ptr<Command>> test_commands(std::shared_ptr<TestState> st) {
  using namespace decl;
  CommandTable t;
  t.add(sync("get_meeting", text("id")).with([st](std::string id) {
    ++st->runs;
    json::Value v = json::Value::object();
    v.set("id", id);
    return v;
  }));
  t.add(sync("assign", text("meetingId"), text("folderId")).with([st](std::string, std::string) { ++st->runs; }));
  t.add(sync("counts", u8("small"), u32("mid"), u64("big")).with([st](std::uint8_t, std::uint32_t, std::uint64_t) {
    ++st->runs;
  }));
  t.add(sync("lists", text_list("names"), byte_list("bytes")).with([st](std::vector<std::string>, std::vector<std::uint8_t> b) {
    ++st->runs;
    return b;
  }));
  t.add(sync("maybe", opt(text("title"))).with([](std::optional<std::string> t) { return t; }));
  t.add(sync("no_args").with([] {}));
  t.add(sync("empty_list").with([] { return std::vector<std::string>{}; }));
  t.add(sync("fails").with([]() -> std::expected<int, std::string> { return std::unexpected("it \"broke\"\n"); }));
  t.add(sync("needs_state", state<Counter>("counter")).with([st](State<Counter> c) {
    ++st->runs;
    return ++c->value;
  }));
  t.add(sync("sleepy", text("id")).with([](std::string) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }));
  // Where a command runs: a non-blocking one where the transport is, any other on the main thread.
  t.add(sync_nonblocking("where_nonblocking", app("app")).with([](AppHandle a) { return a.on_main_thread(); }));
  t.add(sync("where_sync", app("app")).with([](AppHandle a) { return a.on_main_thread(); }));
  t.add(sync("main_gate").with([st] {
    ++st->gate_entered;
    st->opened.wait();  // holds the main thread until the test opens the gate
    return std::string("opened");
  }));
  // Holds the main thread until its caller has gone (its call cancelled) or the gate opens.
  t.add(sync("until_caller_leaves").with([st] {
    ++st->leave_waits;
    const proc::Call* call = proc::CallScope::current();
    while (st->opened.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready)
      if (call != nullptr && call->cancelled()) {
        ++st->callers_gone;
        return std::string("cancelled");
      }
    return std::string("opened");
  }));
  t.add(async("async_echo", text("id")).with([](std::string id) { return id; }));
  t.add(async("wait_gate").with([st] {
    ++st->pool_gate_entered;
    st->opened.wait();
    return std::string("opened");
  }));
  t.add(async("stream", u32("n"), channel("onEvent")).with([st](std::uint32_t n, Channel ch) {
    ++st->runs;
    for (std::uint32_t i = 0; i < n; ++i) {
      json::Value m = json::Value::object();
      m.set("i", i);
      ch.send(m);
    }
  }));
  t.add(sync("emit", text("name"), app("app")).with([](std::string name, AppHandle app) {
    json::Value payload = json::Value::object();
    payload.set("from", "test");
    app.emit(name, payload);
  }));
  return t.take();
}

// Invokes a command as the front end does and hands back the future of its reply. The promise is
// shared so a reply that comes after the caller gave up waiting has somewhere to go.
inline std::future<Reply> invoke_payload(const AppHandle& app, std::string name, Payload payload, Caller caller = {},
                                         std::string text = {}) {
  auto promise = std::make_shared<std::promise<Reply>>();
  auto f = promise->get_future();
  InvokeMessage m;
  m.command = std::move(name);
  m.payload = std::move(payload);
  m.text = std::move(text);
  m.caller = std::move(caller);
  m.reply = Responder([promise](Reply r) { promise->set_value(std::move(r)); });
  app.invoke(std::move(m));
  return f;
}
inline std::future<Reply> invoke_async(const AppHandle& app, std::string name, std::string_view payload_json = "{}",
                                       Caller caller = {}) {
  auto parsed = json::parse(payload_json);
  if (!parsed) {
    // A test's own payload that is not JSON is the test's fault: say so instead of reading a bad value.
    std::promise<Reply> p;
    p.set_value(Reply{false, json::write(json::Value("test payload is not JSON: " + std::string(payload_json)))});
    return p.get_future();
  }
  return invoke_payload(app, std::move(name), Payload(std::move(*parsed)), std::move(caller), std::string(payload_json));
}
// The reply, or a "timed out" failure after a minute so a stuck command fails its test instead of
// hanging the suite.
inline Reply invoke(const AppHandle& app, std::string name, std::string_view payload_json = "{}", Caller caller = {}) {
  auto f = invoke_async(app, std::move(name), payload_json, std::move(caller));
  if (f.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return Reply{false, "\"timed out\""};
  return f.get();
}

// An event a rig's listener recorded: its name and its payload.
struct SeenEvent {
  std::string name;
  json::Value payload;
};

// The events of one name among those a rig recorded under its lock, in the order they came.
inline std::vector<SeenEvent> seen_named(std::mutex& mu, const std::vector<SeenEvent>& events, std::string_view name) {
  std::lock_guard l(mu);
  std::vector<SeenEvent> out;
  for (const auto& e : events)
    if (e.name == name) out.push_back(e);
  return out;
}

struct TestApp {
  std::shared_ptr<TestState> state = std::make_shared<TestState>();
  runtime::WorkerPool pool{2, "test-async", 8};
  std::unique_ptr<App> app;

  explicit TestApp(PluginOptions plugins = {}) {
    auto created = App::create(AppOptions{test_commands(state), &pool, std::move(plugins)});
    if (!created) std::abort();
    app = std::move(*created);
  }
  ~TestApp() {
    app.reset();
    pool.shutdown();
  }

  std::future<Reply> call_payload(std::string name, Payload payload, Caller caller = {}) {
    return invoke_payload(app->handle(), std::move(name), std::move(payload), std::move(caller));
  }
  std::future<Reply> call_async(std::string name, std::string_view payload_json, Caller caller = {}) {
    return invoke_async(app->handle(), std::move(name), payload_json, std::move(caller));
  }
  Reply call(std::string name, std::string_view payload_json, Caller caller = {}) {
    return invoke(app->handle(), std::move(name), payload_json, std::move(caller));
  }
  Reply call_raw(std::string name) {
    auto f = call_payload(std::move(name), Payload(RawBytes{{1, 2, 3}}));
    return f.get();
  }
};

}  // namespace shell
