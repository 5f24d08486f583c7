/*
 * Sends commands to a test app by name with a JSON payload and checks the exact JSON text and
 * error class of the replies; the event bus and the state registry are also tested directly.
 * `t.state` counts command runs and holds the gate that lets a test keep a thread busy until it
 * chooses to go on. The ordering tests hand their own InvokeMessage and Responder to the app
 * handle, so replies come back through promises and vectors guarded by a mutex. Waits for held
 * calls end after 30 seconds, so a lost reply fails the test there.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>

#include "fs/hostile.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <mutex>

#include "json/reader.h"
#include "runtime/channel.h"
#include "runtime/pool.h"
#include "shell/app.h"
#include "shell/dispatch.h"
#include "shell/main_executor.h"
#include "testing/shell/test_app.h"

using namespace shell;
using namespace std::chrono_literals;

namespace {

// The wrong names differ from a real one by case, a trailing space, one letter more or one letter
// less, so trimming, case folding or prefix matching would each let one through.
TEST(Dispatcher, NameMustMatchExactly) {
  TestApp t;
  EXPECT_TRUE(t.call("get_meeting", R"({"id":"m1"})").ok);
  for (std::string name : {"Get_meeting", "get_meeting ", "get_meetings", "get_meetin", "", "plain"}) {
    Reply r = t.call(name, R"({"id":"m1"})");
    EXPECT_FALSE(r.ok) << name;
    EXPECT_EQ(r.error, ErrorClass::NotFound);
    // The error travels as a JSON string, so it is parsed back before the comparison.
    EXPECT_EQ(json::parse(r.json)->as_string(), "Command " + name + " not found");
  }
  // Only the first call reached a command; the six refused names left the counter at 1.
  EXPECT_EQ(t.state->runs.load(), 1);
}

// Each case pairs one bad payload with its whole error text, so a change of wording in the
// argument reader shows up here as well as a change of behaviour.
TEST(Dispatcher, ArgumentFailuresUseTheShellTextsAndDoNotRunTheCommand) {
  TestApp t;
  struct Case {
    std::string command, payload, text;
  };
  // The numbers sit just past what the type holds: 256 for u8 (0 to 255), 4294967296 for u32
  // (2^32, one above its maximum) and -1 for u64. A number of the wrong kind reads "invalid type",
  // one out of range "invalid value".
  const Case cases[] = {
      {"get_meeting", "{}", "invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      {"get_meeting", R"({"id":5})", "invalid args `id` for command `get_meeting`: invalid type: integer `5`, expected a string"},
      {"get_meeting", R"({"id":null})", "invalid args `id` for command `get_meeting`: invalid type: null, expected a string"},
      {"get_meeting", "[1]", "invalid args `id` for command `get_meeting`: command get_meeting missing required key id"},
      // snake_case in place of camelCase counts as missing
      {"assign", R"({"meeting_id":"m","folderId":"f"})",
       "invalid args `meetingId` for command `assign`: command assign missing required key meetingId"},
      // only the first failing argument in parameter order is told
      {"assign", R"({"meetingId":1,"folderId":2})",
       "invalid args `meetingId` for command `assign`: invalid type: integer `1`, expected a string"},
      {"counts", R"({"small":256,"mid":1,"big":1})",
       "invalid args `small` for command `counts`: invalid value: integer `256`, expected u8"},
      {"counts", R"({"small":1,"mid":1.5,"big":1})",
       "invalid args `mid` for command `counts`: invalid type: floating point `1.5`, expected u32"},
      {"counts", R"({"small":1,"mid":4294967296,"big":1})",
       "invalid args `mid` for command `counts`: invalid value: integer `4294967296`, expected u32"},
      {"counts", R"({"small":1,"mid":1,"big":-1})",
       "invalid args `big` for command `counts`: invalid value: integer `-1`, expected u64"},
      {"lists", R"({"names":"a","bytes":[]})", "invalid args `names` for command `lists`: invalid type: string \"a\", expected a sequence"},
      {"lists", R"({"names":[],"bytes":[0,300]})", "invalid args `bytes` for command `lists`: invalid value: integer `300`, expected u8"},
      {"stream", R"({"n":1,"onEvent":"chan-1"})",
       "invalid args `onEvent` for command `stream`: invalid channel value `chan-1`, expected a string in the `__CHANNEL__:ID` format"},
      {"needs_state", "{}",
       "state not managed for field `counter` on command `needs_state`. You must call `.manage()` before using this command"},
  };
  for (const Case& c : cases) {
    Reply r = t.call(c.command, c.payload);
    EXPECT_FALSE(r.ok) << c.payload;
    EXPECT_EQ(json::parse(r.json)->as_string(), c.text);
  }
  // One app serves the whole table, so zero here covers all its cases: arguments are decoded
  // before the command's body starts.
  EXPECT_EQ(t.state->runs.load(), 0);
}

// A bytes payload has no members to look up. The failure therefore comes from the first argument
// that needs a value, and a command without arguments has nothing that could fail.
TEST(Dispatcher, RawPayloadFailsValueArgumentsButNotArgumentFreeCommands) {
  TestApp t;
  Reply r = t.call_raw("get_meeting");
  EXPECT_EQ(json::parse(r.json)->as_string(),
            "invalid args `id` for command `get_meeting`: command get_meeting expected a value for key id but the IPC "
            "call used a bytes payload");
  EXPECT_TRUE(t.call_raw("no_args").ok);
}

// A member left out and one set to null give the same reply, so a command cannot tell the two
// apart.
TEST(Dispatcher, OptionalArgumentsLeftOutOrNullAreAbsentAndExtraMembersAreIgnored) {
  TestApp t;
  EXPECT_EQ(t.call("maybe", "{}").json, "null");
  EXPECT_EQ(t.call("maybe", R"({"title":null})").json, "null");
  EXPECT_EQ(t.call("maybe", R"({"title":"x","other":[1,2]})").json, R"("x")");
  EXPECT_EQ(t.call("get_meeting", R"({"id":"a","extra":true})").json, R"({"id":"a"})");
}

TEST(Dispatcher, RepliesFollowTheResultForm) {
  TestApp t;
  EXPECT_EQ(t.call("no_args", "{}").json, "null");           // success without a value
  EXPECT_EQ(t.call("empty_list", "{}").json, "[]");          // never null for an empty list
  Reply failed = t.call("fails", "{}");
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, ErrorClass::Command);
  // The command's error text holds quotes and a newline. The raw literal shows them escaped, as
  // JSON needs: a backslash and an n, not a line break.
  EXPECT_EQ(failed.json, R"("it \"broke\"\n")");
  // Bytes go out as a JSON array of numbers; 255 would come back as -1 if they passed through a
  // signed char.
  EXPECT_EQ(t.call("lists", R"({"names":["a"],"bytes":[0,127,255]})").json, "[0,127,255]");
}

TEST(Dispatcher, ManagedStateIsFoundByType) {
  TestApp t;
  // The test keeps its own reference to the object, so it can see what the command did to it: 41
  // becomes 42 both in the reply and in `counter`. Had the second manage() replaced the object,
  // `counter` would still read 41.
  auto counter = std::make_shared<Counter>();
  counter->value = 41;
  ASSERT_TRUE(t.app->handle().manage(counter));
  EXPECT_FALSE(t.app->handle().manage(std::make_shared<Counter>()));  // the first object stays
  EXPECT_EQ(t.call("needs_state", "{}").json, "42");
  EXPECT_EQ(counter->value, 42);
}

// A transport may run a call in the main thread's stead, but only while nothing runs or waits
// there: it never overtakes a call handed in before it, and what is queued meanwhile waits for it.
TEST(Dispatcher, InvokeHereRunsAsTheMainThreadAndNeverAheadOfQueuedCalls) {
  TestApp t;
  std::optional<Reply> got;
  InvokeMessage here;
  here.command = "where_sync";
  // `got` needs no lock, because the reply is sent on this thread before invoke_here returns.
  here.reply = Responder([&](Reply r) { got = std::move(r); });
  ASSERT_TRUE(t.app->handle().invoke_here(here));
  ASSERT_TRUE(got.has_value());  // answered before invoke_here returned, on this thread
  EXPECT_EQ(got->json, "true");

  // Whether this call already runs or still waits in the queue, the main thread counts as taken
  // from here until the gate opens.
  auto held = t.call_async("main_gate", "{}");
  std::vector<std::string> order;
  std::mutex mu;
  std::promise<void> done;
  InvokeMessage later;
  later.command = "get_meeting";
  later.payload = *json::parse(R"({"id":"later"})");
  later.reply = Responder([&](Reply) {
    std::lock_guard lock(mu);
    order.push_back("later");
    done.set_value();
  });
  // A refused message is still whole: its payload and Responder are handed to invoke() on the next
  // line, and the reply recorded as "later" comes from that second try.
  EXPECT_FALSE(t.app->handle().invoke_here(later));  // the main thread is taken
  t.app->handle().invoke(std::move(later));
  // The pause gives a call that overtakes the held one time to answer. Without it the list could
  // be empty merely because nothing had run yet.
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(order.empty());  // still behind the held call
  }
  // Opening the gate lets the held command finish, and only then does the main thread reach the
  // queued call.
  t.state->gate.set_value();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"later"}));

  // A job queued while one runs in the main thread's stead starts only after it.
  MainExecutor main;
  // The posted job reads this flag when it starts: true means it ran beside the job in run_here,
  // false that it waited for its end.
  std::atomic<bool> inside{false};
  std::promise<bool> seen;
  ASSERT_TRUE(main.run_here([&] {
    inside = true;
    EXPECT_TRUE(main.on_main_thread());
    // post() only queues. The sleep after it keeps `inside` true long enough for a job started too
    // early to be caught.
    main.post([&] { seen.set_value(inside.load()); });
    std::this_thread::sleep_for(50ms);
    inside = false;
  }));
  // The calling thread counts as the main thread only for the length of run_here.
  EXPECT_FALSE(main.on_main_thread());
  // get() blocks until the posted job has read the flag.
  EXPECT_FALSE(seen.get_future().get());
}

TEST(Dispatcher, SyncRepliesComeInCallOrderAndAsyncRunsBeside) {
  TestApp t;
  // The async command waits for a gate that the test opens only after a later sync reply came:
  // it cannot be holding the main thread.
  auto async_reply = t.call_async("wait_gate", "{}");
  std::vector<std::string> order;
  std::mutex mu;
  std::promise<void> both;
  // Counts the replies still to come. The one that brings it to 0 fulfils the promise, which may
  // be set only once.
  std::atomic<int> left{2};
  // The command meant to take longer goes in first, so if the two ran side by side "fast" would be
  // expected to answer before "slow".
  for (std::string id : {"slow", "fast"}) {
    InvokeMessage m;
    m.command = id == "slow" ? "sleepy" : "get_meeting";
    m.payload = *json::parse(R"({"id":")" + id + R"("})");
    // `id` is captured by copy because the loop variable is gone by the time the reply comes; the
    // other captures outlive the loop.
    m.reply = Responder([&, id](Reply) {
      std::lock_guard lock(mu);
      order.push_back(id);
      if (--left == 0) both.set_value();
    });
    t.app->handle().invoke(std::move(m));
  }
  ASSERT_EQ(both.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast"}));
  // The gate is opened after both sync replies are in. If wait_gate held the main thread, the wait
  // for `both` above would have run out.
  t.state->gate.set_value();
  ASSERT_EQ(async_reply.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(async_reply.get().json, R"("opened")");
}

// A call whose caller went away while it waited for its turn is never run: neither one queued
// for the main thread nor one waiting for a worker of the pool.
TEST(Dispatcher, AQueuedCallWhoseCallerLeftIsSkipped) {
  // One row for each place where a call can wait: the main thread needs a single holder, the pool
  // eight.
  struct Case {
    const char* name;
    const char* holder;  // what takes the command's turn until the gate opens
    int holders;
    const char* queued;
  };
  // The pool grows while every thread is busy and work waits: its holders take every thread it may
  // have (the test app's pool has at most 8), so none is free for the queued call.
  for (const Case& c : {Case{"main thread", "main_gate", 1, "get_meeting"}, Case{"pool", "wait_gate", 8, "stream"}}) {
    SCOPED_TRACE(c.name);
    TestApp t;
    std::vector<std::future<Reply>> held;
    for (int i = 0; i < c.holders; ++i) held.push_back(t.call_async(c.holder, "{}"));
    // Every holder has its thread before the call is queued (they reach the pool through the main
    // thread, which may not have handed on every one yet).
    const std::atomic<int>& entered = std::string_view(c.holder) == "main_gate" ? t.state->gate_entered : t.state->pool_gate_entered;
    // Polls until the holders have all entered their gate, and gives up with a failure after 30
    // seconds. Queuing the call earlier could let it find a free thread and run.
    for (auto until = std::chrono::steady_clock::now() + 30s; entered.load() < c.holders;) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the holders never all started";
      std::this_thread::sleep_for(1ms);
    }
    // The message gets a copy of this pointer, so the test can still cancel the call after the
    // message has been moved away.
    auto call = std::make_shared<proc::Call>();
    std::promise<Reply> answered;
    InvokeMessage m;
    m.command = c.queued;
    // One payload serves both queued commands: get_meeting reads `id`, stream reads `n` and
    // `onEvent`, and members a command does not know are ignored.
    json::Value payload = *json::parse(R"({"id":"late","n":1})");
    payload.set("onEvent", channel_ref(t.app->handle().channels().create()));
    m.payload = std::move(payload);
    m.call = call;
    m.reply = Responder([&](Reply r) { answered.set_value(std::move(r)); });
    if (std::string_view(c.queued) == "stream") {
      // Run from the test's own thread, the command hands its work to the pool before cancel()
      // below. Sent through invoke(), it could still be waiting for the main thread when the
      // cancel comes, and the check made for pool work would go untested.
      const Command* cmd = t.app->handle().dispatcher().find(c.queued);
      ASSERT_NE(cmd, nullptr);
      cmd->run(std::move(m), t.app->handle());
    } else {
      t.app->handle().invoke(std::move(m));
    }
    // The order matters: with the gate opened first, a freed thread could start the call before it
    // was cancelled.
    call->cancel();
    t.state->gate.set_value();
    for (auto& h : held) ASSERT_EQ(h.wait_for(30s), std::future_status::ready);
    auto f = answered.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    const Reply r = f.get();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.json.find("the caller went away before the command ran"), std::string::npos) << r.json;
    // The holders have finished by now as well, so zero also relies on the gate commands not
    // adding to `runs`.
    EXPECT_EQ(t.state->runs.load(), 0);
  }
}

TEST(Dispatcher, ChannelCarriesMessagesUntilTheCommandLetsGo) {
  TestApp t;
  // create() makes the channel and attach() takes its receiving end, which can be had once. The id
  // is kept to name the channel in the payload.
  auto reader = [&] {
    std::uint32_t id = t.app->handle().channels().create();
    return std::pair{id, *t.app->handle().channels().attach(id)};
  }();
  EXPECT_FALSE(t.app->handle().channels().attach(reader.first).has_value());  // one reader only
  // With n = 3 the command sends i = 0, 1 and 2. They are read only after the reply came, so the
  // channel has to keep them until then.
  Reply r = t.call("stream", R"({"n":3,"onEvent":")" + channel_ref(reader.first) + R"("})");
  ASSERT_TRUE(r.ok) << r.json;
  std::vector<std::string> got;
  // Collects strings until recv gives something else. Closed is the proper end; a timeout after 5
  // seconds leaves the loop too, but fails the expectation.
  for (;;) {
    auto m = reader.second.recv(5s);
    if (auto* s = std::get_if<std::string>(&m)) {
      got.push_back(*s);
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<runtime::Closed>(m));
    break;
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"i":0})", R"({"i":1})", R"({"i":2})"}));
}

// Sync and async commands share one set of names, so declaring the second in another form does not
// avoid the clash.
TEST(Dispatcher, DuplicateNamesAreRefused) {
  CommandTable table;
  table.add(decl::sync("same"));
  table.add(decl::async("same", decl::text("x")));
  // The clash comes back as an error value from App::create, not from add(), so no app exists with
  // an ambiguous table.
  auto app = App::create([&] { AppOptions o; o.commands = table.take(); return o; }());
  ASSERT_FALSE(app.has_value());
  EXPECT_EQ(app.error(), "command declared twice: same");
}

TEST(Events, ListenersAndStreamsSeeEveryEventInOrder) {
  EventBus bus(2);
  std::vector<std::string> heard;
  // Listeners run on the emitting thread, here the test's own, so `heard` needs no lock.
  auto id = bus.listen("k7://x", [&](const Event& e) { heard.push_back(e.payload); });
  auto stream = bus.subscribe();
  bus.emit("k7://x", "1");
  bus.emit("other", "2");
  // The third event has the listener's name but comes after unlisten, so `heard` stays at "1". The
  // stream gets it all the same.
  bus.unlisten(id);
  bus.emit("k7://x", "3");
  EXPECT_EQ(heard, (std::vector<std::string>{"1"}));
  // Capacity 2: the stream lost the first event and is told so, then goes on in order.
  auto first = stream.recv(1s);
  ASSERT_TRUE(std::holds_alternative<runtime::Lagged>(first));
  // Three events were emitted and two fit: 3 - 2 = 1 missed.
  EXPECT_EQ(std::get<runtime::Lagged>(first).missed, 1u);
  auto second = stream.recv(1s);
  ASSERT_TRUE(std::holds_alternative<EventPtr>(second));
  EXPECT_EQ(std::get<EventPtr>(second)->name, "other");
  // Ids count across all names, so "other", emitted second, has id 2 although it is the first of
  // its name.
  EXPECT_EQ(std::get<EventPtr>(second)->id, 2u);
  EXPECT_EQ(std::get<EventPtr>(stream.recv(1s))->payload, "3");
  // An empty stream that is still open times out; only after close() does it report Closed, which
  // lets a reader tell a pause from the end.
  EXPECT_TRUE(std::holds_alternative<runtime::TimedOut>(stream.recv(10ms)));
  bus.close();
  EXPECT_TRUE(std::holds_alternative<runtime::Closed>(stream.recv(1s)));
}

TEST(State, RegistrationOrderIsKept) {
  StateRegistry r;
  EXPECT_TRUE(r.emplace<Counter>());
  EXPECT_TRUE(r.emplace<std::string>("x"));
  // A second object of the same type is refused and leaves no trace in the order, so the size
  // below stays 2.
  EXPECT_FALSE(r.emplace<Counter>());
  EXPECT_EQ(r.registration_order().size(), 2u);
  EXPECT_EQ(*r.find<std::string>(), "x");
  // Looking up a type nobody registered gives a null pointer and creates nothing.
  EXPECT_EQ(r.find<int>(), nullptr);
}

// File commands and the opener get different folders here, so a path allowed to one is not thereby
// allowed to the other.
TEST(Plugins, StandInsAnswerAndKeepToTheirFolders) {
  TempDir dir;
  std::filesystem::create_directories(dir.path / "app");
  std::filesystem::create_directories(dir.path / "Quorvane");
  PluginOptions plugins;
  plugins.fs_roots = {dir.path / "app"};
  plugins.open_path_roots = {dir.path / "Quorvane"};
  plugins.opener_program = "touch";  // stands in for xdg-open and leaves a trace
  TestApp t(std::move(plugins));

  EXPECT_EQ(t.call("plugin:dialog|open", "{}").json, "null");
  EXPECT_EQ(t.call("plugin:dialog|confirm", "{}").json, "false");
  EXPECT_EQ(t.call("plugin:updater|check", "{}").json, "null");

  // Both parts of the caller count: another label is refused even with true, and the label "main"
  // is refused with false.
  Reply refused = t.call("plugin:dialog|open", "{}", Caller{"main-2", true});
  EXPECT_EQ(refused.error, ErrorClass::NotAllowed);
  EXPECT_EQ(json::parse(refused.json)->as_string(), "Command plugin:dialog|open not allowed by ACL");
  EXPECT_EQ(t.call("plugin:dialog|open", "{}", Caller{"main", false}).error, ErrorClass::NotAllowed);

  const std::string inside = (dir.path / "app" / "notes.txt").string();
  const std::string outside = (dir.path / "elsewhere.txt").string();
  // As text this path begins with the allowed folder, but its ".." leads out again, so a plain
  // prefix comparison would accept it.
  const std::string sneaky = (dir.path / "app" / ".." / "elsewhere.txt").string();
  EXPECT_TRUE(t.call("plugin:fs|write_text_file", json_args({{"path", inside}, {"data", "héllo\n"}})).ok);
  EXPECT_EQ(t.call("plugin:fs|read_text_file", json_args({{"path", inside}})).json, R"("héllo\n")");
  EXPECT_EQ(t.call("plugin:fs|exists", json_args({{"path", inside}})).json, "true");
  // Line by line: each line's bytes then 0, and [1] at the end, after which the id is gone.
  ASSERT_TRUE(t.call("plugin:fs|write_text_file", json_args({{"path", inside}, {"data", "ab\r\n\nc"}})).ok);
  Reply rid = t.call("plugin:fs|read_text_file_lines", json_args({{"path", inside}}));
  ASSERT_TRUE(rid.ok) << rid.json;
  // The reply is already JSON text, so the reader's id goes into the next payload as it stands,
  // without quotes.
  const std::string next_args = R"({"rid":)" + rid.json + "}";
  // The text "ab\r\n\nc" gives three lines: "ab" (97, 98) without its carriage return, an empty
  // line that is just the closing 0, and "c" (99), which counts although no newline follows it.
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next_args).json, "[97,98,0]");
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next_args).json, "[0]");
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next_args).json, "[99,0]");
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next_args).json, "[1]");
  EXPECT_FALSE(t.call("plugin:fs|read_text_file_lines_next", next_args).ok);
  EXPECT_FALSE(t.call("plugin:fs|read_text_file_lines", json_args({{"path", outside}})).ok);
  std::ofstream(inside, std::ios::binary | std::ios::trunc) << "h\xe9llo";  // not UTF-8: JSON cannot carry it
  // The lone byte E9 is replaced by U+FFFD, whose UTF-8 form is EF BF BD; the letters around it
  // stay.
  EXPECT_EQ(t.call("plugin:fs|read_text_file", json_args({{"path", inside}})).json, "\"h\xEF\xBF\xBDllo\"");
  // The refusal repeats the path as the caller wrote it, ".." included, not its resolved form.
  for (const std::string& p : {outside, sneaky}) {
    Reply r = t.call("plugin:fs|write_text_file", json_args({{"path", p}, {"data", "x"}}));
    EXPECT_EQ(json::parse(r.json)->as_string(), "forbidden path: " + p);
  }
  // Both refused paths name the same file, so one check covers them.
  EXPECT_FALSE(std::filesystem::exists(outside));
  // The file exists inside an allowed folder, so NotFound speaks of the command: the plugin offers
  // no remove.
  EXPECT_EQ(t.call("plugin:fs|remove", json_args({{"path", inside}})).error, ErrorClass::NotFound);

  Reply not_allowed = t.call("plugin:opener|open_path", json_args({{"path", outside}}));
  EXPECT_EQ(json::parse(not_allowed.json)->as_string(), "Not allowed to open path " + outside);
  // The name holds spaces, so a path split into words on its way to the opener would not create
  // this file.
  const auto opened = dir.path / "Quorvane" / "opened by the opener";
  EXPECT_TRUE(t.call("plugin:opener|open_path", json_args({{"path", opened.string()}})).ok);
  // The reply does not promise that the opener has finished. The loop looks up to 300 times, 20 ms
  // apart, so about 6 seconds at most.
  for (int i = 0; i < 300 && !std::filesystem::exists(opened); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(opened));
}

// Every fs and opener command against the shared hostile paths: each refused, and nothing in the
// folder outside read, written or created.
TEST(Plugins, HostilePathsNeverLeaveTheAllowedFolders) {
  TempDir dir;
  const auto root = dir.path / "app";
  const auto outside = dir.path / "outside";
  // The test itself puts nothing into `outside`; the secret.txt expected at the end comes with
  // these cases.
  const auto cases = fs::hostile::paths_out_of(root, outside);
  PluginOptions plugins;
  plugins.fs_roots = {root};
  plugins.open_path_roots = {root};
  plugins.opener_program = "touch";
  TestApp t(std::move(plugins));
  for (const auto& c : cases) {
    for (const char* cmd : {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines"}) {
      Reply r = t.call(std::string("plugin:fs|") + cmd, json_args({{"path", c.text}}));
      EXPECT_FALSE(r.ok) << cmd << " " << c.what << " " << r.json;
      // The text is the same for each command and each kind of path, so the reply does not tell
      // the caller what lies at the target.
      EXPECT_EQ(json::parse(r.json)->as_string(), "forbidden path: " + c.text) << cmd << " " << c.what;
    }
    Reply w = t.call("plugin:fs|write_text_file", json_args({{"path", c.text}, {"data", "x"}}));
    EXPECT_FALSE(w.ok) << c.what;
    EXPECT_FALSE(t.call("plugin:opener|open_path", json_args({{"path", c.text}})).ok) << c.what;
  }
  std::set<std::string> left;
  // Comparing the full set of names catches a file that was added, removed or renamed.
  for (const auto& e : std::filesystem::directory_iterator(outside)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, std::set<std::string>{"secret.txt"});
  // What the plugin writes is the app's own: private, in private folders.
  ASSERT_TRUE(t.call("plugin:fs|mkdir", json_args({{"path", (root / "a" / "b").string()}})).ok);
  ASSERT_TRUE(t.call("plugin:fs|write_text_file", json_args({{"path", (root / "a" / "b" / "f").string()}, {"data", "x"}})).ok);
  struct stat st {};
  ASSERT_EQ(::stat((root / "a" / "b").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions: 0700 for the folder,
  // 0600 for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((root / "a" / "b" / "f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Line readers hold descriptors: past the cap a new one is refused and nothing else changes; a
// reader read to its end frees its place.
TEST(Plugins, LineReadersAreCapped) {
  TempDir dir;
  PluginOptions plugins;
  plugins.fs_roots = {dir.path};
  TestApp t(std::move(plugins));
  const std::string file = (dir.path / "f.txt").string();
  ASSERT_TRUE(t.call("plugin:fs|write_text_file", json_args({{"path", file}, {"data", "one line"}})).ok);
  std::vector<std::string> ids;
  // All 64 readers are open on the same file, so the cap counts readers, not files.
  for (int i = 0; i < 64; ++i) {
    Reply r = t.call("plugin:fs|read_text_file_lines", json_args({{"path", file}}));
    ASSERT_TRUE(r.ok) << i << r.json;
    ids.push_back(r.json);
  }
  Reply over = t.call("plugin:fs|read_text_file_lines", json_args({{"path", file}}));
  ASSERT_FALSE(over.ok);
  EXPECT_EQ(json::parse(over.json)->as_string(), "too many open line readers (64): read the open ones to their end first");
  EXPECT_TRUE(t.call("plugin:fs|read_text_file", json_args({{"path", file}})).ok);  // other work goes on
  const std::string next = R"({"rid":)" + ids[0] + "}";
  // The eight characters of "one line" as byte values, then the closing 0.
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next).json, "[111,110,101,32,108,105,110,101,0]");
  // Reaching the end gives the place back: 63 readers remain, and the next open makes 64 again.
  EXPECT_EQ(t.call("plugin:fs|read_text_file_lines_next", next).json, "[1]");
  EXPECT_TRUE(t.call("plugin:fs|read_text_file_lines", json_args({{"path", file}})).ok);
}

TEST(Plugins, ProcessExitReachesTheApp) {
  std::promise<int> code;
  PluginOptions plugins;
  // The hook stands where the real exit would be, so the test process lives on and sees the code.
  // The promise is declared before the app and thus outlives the hook that refers to it.
  plugins.exit = [&](int c) { code.set_value(c); };
  TestApp t(std::move(plugins));
  EXPECT_TRUE(t.call("plugin:process|exit", R"({"code":3})").ok);
  auto f = code.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(f.get(), 3);
}

}  // namespace
