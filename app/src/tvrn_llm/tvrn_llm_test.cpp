/*
 * Drives the engine's life cycle from outside: bring-up, health probes, demotion, failure
 * counting, log renewal and the reaping of orphans. The engine's state is process-wide, so the
 * fixture points its settings at a fresh temporary directory before a test and stops, resets and
 * reconfigures it afterwards. A test then changes a setting, a file or an environment variable,
 * and checks the returned state against what others can see: the URL file, the pid file, the log
 * and the captured events. The tests at the end work without the fixture, on pure functions,
 * injected process hooks or a local config.
 */
#include "tvrn_llm/tvrn_llm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fs/test_files.h"
#include "log/log.h"
#include "runtime/clock.h"
#include "storage/user_config.h"

namespace {

namespace fsys = std::filesystem;
using tvrn_llm::TvrnEngineState;

using fs::testing::slurp;

// Sets a variable for one block, so that an engine spawned inside it behaves differently. The
// destructor unsets the variable and does not bring back an earlier value.
class ScopedEnv {
 public:
  // The last argument lets setenv replace a value that is already there. The name is kept as a
  // bare pointer, so it must outlive the object; the tests pass string literals.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

// Gives each test its own directory with a chat template and a model of the current size, so a
// plain ensure_started succeeds.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorvane-tvrn-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a literal.
    dir_ = ::mkdtemp(tmpl);
    fsys::create_directories(dir_ / "Resources");
    std::ofstream(dir_ / "Resources" / "chat_template.jinja") << "{{ messages }}";
    set_model_size(tvrn_llm::kModelCurrentBytes);
    configure();
  }
  void TearDown() override {
    // The engine is stopped first, while the settings still name this directory's pid and URL
    // files. The failure count goes next, since three failures left behind would block every start
    // in the next test.
    tvrn_llm::stop();
    tvrn_llm::reset_failures();
    tvrn_llm::configure({});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    fsys::remove_all(dir_, ec);
  }
  // resize_file needs an existing file, so append mode first creates one without emptying it. The
  // inner braces close the stream before the size is changed.
  void set_model_size(std::uint64_t n) {
    { std::ofstream(dir_ / "model.gguf", std::ios::app); }
    fsys::resize_file(dir_ / "model.gguf", n);  // sparse: no disk used
  }
  tvrn_llm::Settings settings() {
    tvrn_llm::Settings s;
    // The callbacks capture a copy of the directory path and not the fixture, so they stay valid
    // for as long as the engine holds the settings.
    s.model_path = [d = dir_] { return d / "model.gguf"; };
    s.log_path = [d = dir_] { return d / "logs" / "lumaris.log"; };
    s.url_file = [d = dir_] { return d / "support" / "tvrn4b-url"; };
    s.pid_file = [d = dir_] { return d / "lumaris.pid"; };
    s.chat_template = [d = dir_]() -> std::optional<fsys::path> { return d / "Resources" / "chat_template.jinja"; };
    s.sidecar = [] { return fsys::path(LUMARIS_STANDIN); };
    s.standin_manifest = [d = dir_]() -> std::optional<fsys::path> { return d / "res" / "standin-manifest.json"; };
    return s;
  }
  // Starts from fresh settings each time, so edits do not add up: a later configure() without an
  // argument undoes an earlier edit.
  void configure(std::function<void(tvrn_llm::Settings&)> edit = {}) {
    auto s = settings();
    if (edit) edit(s);
    tvrn_llm::configure(std::move(s));
  }
  // Runs a bring-up against a fake clock, moving it on while the bring-up sleeps between probes.
  TvrnEngineState start_with_fake_clock(runtime::FakeClock& clock, std::function<void()> while_loading = {}) {
    // ensure_started blocks while it sleeps on the fake clock, so it runs on another thread and
    // leaves this one free to move the time.
    auto done = std::async(std::launch::async, [] { return tvrn_llm::ensure_started(); });
    bool checked = false;
    // The zero wait merely asks whether the bring-up has finished; the pace of the loop comes from
    // the 50 ms wait for a sleeper.
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (clock.wait_for_sleepers(1, std::chrono::milliseconds(50))) {
        // Runs once, at the first sleep and before the time moves, so the bring-up is parked in
        // the middle of loading while the callback looks at it.
        if (!checked && while_loading) {
          while_loading();
          checked = true;
        }
        clock.advance(std::chrono::seconds(5));
      }
    }
    return done.get();
  }
  fsys::path dir_;
};

TEST_F(EngineTest, ModelSizeRules) {
  // The lower bound is inclusive and the upper one exclusive: kModelMinBytes is present,
  // kModelMaxBytes is not. Current means the exact size kModelCurrentBytes.
  const std::pair<std::uint64_t, std::pair<bool, bool>> cases[] = {
      {tvrn_llm::kModelMinBytes - 1, {false, false}}, {tvrn_llm::kModelMinBytes, {true, false}},
      {tvrn_llm::kModelCurrentBytes, {true, true}},   {tvrn_llm::kModelMaxBytes - 1, {true, false}},
      {tvrn_llm::kModelMaxBytes, {false, false}},
  };
  for (const auto& [size, want] : cases) {
    set_model_size(size);
    EXPECT_EQ(tvrn_llm::model_present(), want.first) << size;
    EXPECT_EQ(tvrn_llm::model_current(), want.second) << size;
  }
  set_model_size(tvrn_llm::kModelMinBytes - 1);
  logging::CaptureSink sink;
  EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::model_missing);
  EXPECT_TRUE(sink.contains("tvrn4b: model not installed — engine stays down"));
  // A missing model does not count as a failed start, so it uses up none of the three tries.
  EXPECT_EQ(tvrn_llm::failure_count(), 0u);
  fsys::remove(dir_ / "model.gguf");
  EXPECT_FALSE(tvrn_llm::model_present());
}

TEST_F(EngineTest, BringUpPublishesAReadyEngineAndStopEndsIt) {
  set_model_size(tvrn_llm::kModelMinBytes + 5);  // present, not current: still starts
  logging::CaptureSink sink;
  // ASSERT and not EXPECT, because the port, the pid file and the log read below exist only after
  // a successful start.
  ASSERT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);
  const auto port = tvrn_llm::published_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(slurp(dir_ / "support" / "tvrn4b-url"), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(sink.contains("tvrn4b: engine ready (on-device)"));
  EXPECT_NE(slurp(dir_ / "logs" / "lumaris.log").find("=== tvrn4b engine start "), std::string::npos);
  EXPECT_NE(slurp(dir_ / "logs" / "lumaris.log").find("listening on 127.0.0.1:" + std::to_string(port) + " as tvrn4b"),
            std::string::npos);
  EXPECT_TRUE(tvrn_llm::probe_health(port));
  EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);  // fast path, same engine
  EXPECT_EQ(tvrn_llm::published_port(), port);
  EXPECT_EQ(tvrn_llm::ensure_healthy(), TvrnEngineState::ready);
  EXPECT_EQ(llm_server::TVRN4B_PORT.load(), port);  // what UserConfig::llm_env exports
  // False means the engine was kept: it still answers its health probe, so the blame falls on the
  // request.
  EXPECT_FALSE(tvrn_llm::note_inference_failure("bad request"));
  EXPECT_TRUE(sink.contains("treating as a request-level fault"));
  // The pid is read before stop(), which removes the file.
  const auto pid = std::stoi(slurp(dir_ / "lumaris.pid"));

  tvrn_llm::stop();
  EXPECT_EQ(tvrn_llm::published_port(), 0);
  EXPECT_FALSE(fsys::exists(dir_ / "support" / "tvrn4b-url"));
  EXPECT_FALSE(fsys::exists(dir_ / "lumaris.pid"));
  // Signal 0 delivers nothing and only tests whether the pid exists. A killed child that nobody
  // has waited for would still exist, so a failure here shows it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  EXPECT_FALSE(tvrn_llm::probe_health(port));
}

TEST_F(EngineTest, LaunchUpgradesOnlyAnOutdatedModel) {
  int calls = 0;
  // The upgrade fails on purpose, to show that the old model keeps serving. Its count is compared
  // as soon as launch_bring_up returns, so the callback must have run by then.
  tvrn_llm::set_model_upgrade([&]() -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected(std::string("no model bases configured"));
  });
  set_model_size(tvrn_llm::kModelMinBytes + 5);
  logging::CaptureSink sink;
  EXPECT_EQ(tvrn_llm::launch_bring_up(), TvrnEngineState::ready);  // the old model serves meanwhile
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sink.contains("tvrn4b: installed model is outdated — upgrading in background"));
  EXPECT_TRUE(sink.contains("tvrn4b: background model upgrade failed — the previous model keeps serving"));
  // Stopping first makes the second launch a real bring-up, this time with a current model, and
  // the count has to stay at 1.
  tvrn_llm::stop();
  set_model_size(tvrn_llm::kModelCurrentBytes);
  tvrn_llm::launch_bring_up();
  EXPECT_EQ(calls, 1);
  // The callback refers to the local counter, so it is dropped before the test returns.
  tvrn_llm::set_model_upgrade({});
}

// Without a real model the stand-in set of the app's resources serves, named by its manifest; a
// real model is preferred; a damaged manifest is no model; the stand-in is never "upgraded".
TEST_F(EngineTest, TheStandInSetServesWhenNoRealModelIsInstalled) {
  const fsys::path manifest = dir_ / "res" / "standin-manifest.json";
  fsys::create_directories(manifest.parent_path());
  // The stream is a temporary, closed at the end of the statement, so the manifest is complete on
  // disk before the next engine call.
  auto put = [&](std::string_view text) { std::ofstream(manifest, std::ios::trunc) << text; };
  put(R"({"model":"standin","standin":true,"stands_in_for":"tvrn4b","served_by":"lumaris"})");
  EXPECT_EQ(tvrn_llm::served_model_id(), std::optional<std::string>("tvrn4b"));  // the real one first
  fsys::remove(dir_ / "model.gguf");
  EXPECT_EQ(tvrn_llm::served_model_id(), std::optional<std::string>("standin"));
  EXPECT_TRUE(tvrn_llm::model_present());
  EXPECT_FALSE(tvrn_llm::model_current());

  int upgrades = 0;
  tvrn_llm::set_model_upgrade([&]() -> std::expected<void, std::string> {
    ++upgrades;
    return {};
  });
  logging::CaptureSink sink;
  ASSERT_EQ(tvrn_llm::launch_bring_up(), TvrnEngineState::ready);
  EXPECT_EQ(upgrades, 0);
  tvrn_llm::set_model_upgrade({});
  EXPECT_TRUE(sink.contains("tvrn4b: no model installed — serving the stand-in set from the app's resources"));
  EXPECT_NE(slurp(dir_ / "logs" / "lumaris.log").find("serving the stand-in model set"), std::string::npos);
  const auto status = tvrn_llm::engine_status();
  EXPECT_EQ(status.state, TvrnEngineState::ready);
  EXPECT_EQ(tvrn_llm::served_model_id(), std::optional<std::string>("standin"));
  EXPECT_TRUE(status.model_present);
  // With an engine still ready, ensure_started would take its fast path and not look at the
  // damaged manifests.
  tvrn_llm::stop();
  tvrn_llm::reset_failures();

  // Three kinds of damage: a manifest that stands in for another model, one without the standin
  // flag, and JSON that breaks off early.
  for (std::string_view damaged : {std::string_view(R"({"model":"standin","standin":true,"stands_in_for":"multilingual-e5-small","served_by":"x"})"),
                                   std::string_view(R"({"model":"tvrn4b","stands_in_for":"tvrn4b","served_by":"lumaris"})"),
                                   std::string_view("{\"model\":")}) {
    put(damaged);
    // A fresh sink for each case, so that a message from an earlier one cannot satisfy the check.
    logging::CaptureSink damage;
    EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::model_missing) << damaged;
    EXPECT_TRUE(damage.contains("tvrn4b: model not installed — engine stays down")) << damaged;
    // The message is the same as for a model that is simply absent. The reason shows only in the
    // formatted event, hence the search for "damaged" there.
    bool named = false;
    for (const auto& e : damage.events())
      if (e.message == "tvrn4b: model not installed — engine stays down")
        named = named || logging::format_event(e).find("damaged") != std::string::npos;
    EXPECT_TRUE(named) << damaged;
    EXPECT_FALSE(tvrn_llm::model_present()) << damaged;
    EXPECT_EQ(tvrn_llm::served_model_id(), std::nullopt);
    EXPECT_FALSE(tvrn_llm::engine_status().model_present);
    EXPECT_EQ(tvrn_llm::failure_count(), 0u);
  }
}

TEST_F(EngineTest, ADeadEngineIsDemotedAndTheNextStartReplacesIt) {
  ASSERT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);
  const auto pid = std::stoi(slurp(dir_ / "lumaris.pid"));
  ::kill(pid, SIGSTOP);  // alive but deaf: the probe times out
  // The stopped process gives no reply, so the probe ends only by its timeout; 200 ms keeps the
  // test short. Reconfiguring leaves the running engine in place.
  configure([](auto& s) { s.probe_timeout = std::chrono::milliseconds(200); });
  logging::CaptureSink sink;
  // True means the engine was demoted. The 250 characters also exercise the cut to 200 that is
  // checked below.
  EXPECT_TRUE(tvrn_llm::note_inference_failure(std::string(250, 'x')));
  EXPECT_EQ(tvrn_llm::state(), TvrnEngineState::idle);
  EXPECT_EQ(tvrn_llm::published_port(), 0);
  EXPECT_FALSE(fsys::exists(dir_ / "support" / "tvrn4b-url"));
  EXPECT_NE(::kill(pid, 0), 0);  // the old engine is gone, not orphaned
  auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().fields[0].value, std::string(200, 'x') + "…");
  EXPECT_FALSE(tvrn_llm::note_inference_failure("again"));  // nothing published now
  ASSERT_EQ(tvrn_llm::ensure_healthy(), TvrnEngineState::ready);
  EXPECT_NE(std::stoi(slurp(dir_ / "lumaris.pid")), pid);

  // A ready engine that stops answering is restarted by ensure_healthy.
  const auto second = std::stoi(slurp(dir_ / "lumaris.pid"));
  ::kill(second, SIGKILL);
  // The kill leaves the cached state at ready. ensure_healthy probes before it trusts that state,
  // so it notices the death and starts a new engine.
  EXPECT_EQ(tvrn_llm::ensure_healthy(), TvrnEngineState::ready);
  EXPECT_TRUE(sink.contains("tvrn4b: cached Ready failed its health probe — restarting"));
}

TEST_F(EngineTest, FailuresCountAndStopAfterThree) {
  // Without a template the start is refused before anything is spawned, which makes it a quick way
  // to collect failures.
  configure([](auto& s) { s.chat_template = []() -> std::optional<fsys::path> { return std::nullopt; }; });
  logging::CaptureSink sink;
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::failed);
    EXPECT_EQ(tvrn_llm::failure_count(), static_cast<std::uint32_t>(i));
  }
  EXPECT_TRUE(sink.contains("tvrn4b: chat template missing — refusing to start"));
  EXPECT_FALSE(fsys::exists(dir_ / "lumaris.pid"));  // nothing was spawned
  // The settings are good again, but configure() does not clear the count of 3, so the next start
  // is refused until reset_failures().
  configure();
  EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::failed);  // exhausted: not even tried
  EXPECT_EQ(tvrn_llm::failure_count(), 3u);
  EXPECT_FALSE(fsys::exists(dir_ / "lumaris.pid"));
  tvrn_llm::reset_failures();
  EXPECT_EQ(tvrn_llm::state(), TvrnEngineState::idle);
  EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);
  EXPECT_EQ(tvrn_llm::failure_count(), 0u);

  tvrn_llm::stop();
  tvrn_llm::reset_failures();
  configure([](auto& s) { s.sidecar = [] { return fsys::path("/nonexistent/lumaris"); }; });
  EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::failed);
  EXPECT_TRUE(sink.contains("tvrn4b: sidecar binary not found"));
  // The count is 1 and not 4, because it was reset just before.
  EXPECT_EQ(tvrn_llm::failure_count(), 1u);
}

TEST_F(EngineTest, EnginesThatNeverAnswerOrDieEndFailed) {
  runtime::FakeClock clock;
  // The settings hold a pointer to this local clock; the plain configure() further down replaces
  // them before the clock goes away.
  configure([&](auto& s) { s.clock = &clock; });
  logging::CaptureSink sink;
  {
    ScopedEnv never("LUMARIS_STANDIN_NEVER_READY", "1");
    auto s = start_with_fake_clock(clock, [] {
      // While the engine loads, no port is published, so callers cannot reach one that has not yet
      // answered its probe.
      EXPECT_EQ(tvrn_llm::state(), TvrnEngineState::loading);
      EXPECT_EQ(tvrn_llm::published_port(), 0);
    });
    EXPECT_EQ(s, TvrnEngineState::failed);
    EXPECT_TRUE(sink.contains("tvrn4b: engine did not become ready within budget"));
    EXPECT_FALSE(fsys::exists(dir_ / "lumaris.pid"));
  }
  {
    ScopedEnv garbage("LUMARIS_STANDIN_GARBAGE", "1");  // 200, but no health reply
    EXPECT_EQ(start_with_fake_clock(clock), TvrnEngineState::failed);
  }
  // One failure from the engine that stays silent and one from the garbage reply. The exit at
  // start below is the third, the last try allowed.
  EXPECT_EQ(tvrn_llm::failure_count(), 2u);
  {
    // On the real clock: a dead engine ends the wait at once, not after the budget.
    configure();
    ScopedEnv dies("LUMARIS_STANDIN_EXIT_AT_START", "3");
    EXPECT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::failed);
    EXPECT_TRUE(sink.contains("tvrn4b: engine exited during start-up"));
  }
  EXPECT_EQ(tvrn_llm::failure_count(), 3u);
}

TEST_F(EngineTest, TheLogIsStartedAfreshPastEightMiB) {
  fsys::create_directories(dir_ / "logs");
  const auto log = dir_ / "logs" / "lumaris.log";
  { std::ofstream(log) << "x"; }
  // Exactly at the limit the log is kept, and the new lines make it larger than the limit. One
  // byte more, as set further down, and the start deletes it first.
  fsys::resize_file(log, tvrn_llm::kLogMaxBytes);
  ASSERT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);
  EXPECT_GT(fsys::file_size(log), tvrn_llm::kLogMaxBytes);  // appended to
  tvrn_llm::stop();
  tvrn_llm::set_state(TvrnEngineState::idle);
  fsys::resize_file(log, tvrn_llm::kLogMaxBytes + 1);
  ASSERT_EQ(tvrn_llm::ensure_started(), TvrnEngineState::ready);
  EXPECT_LT(fsys::file_size(log), 4096u);  // deleted first
}

TEST(EngineDetail, TruncationAndStates) {
  EXPECT_EQ(tvrn_llm::truncate_detail(std::string(200, 'a')), std::string(200, 'a'));
  EXPECT_EQ(tvrn_llm::truncate_detail(std::string(201, 'a')), std::string(200, 'a') + "…");
  // 200 letters of two bytes each make 400 bytes and still pass uncut, so the limit counts
  // characters and not bytes.
  std::string e200;
  for (int i = 0; i < 200; ++i) e200 += "\xc3\xa9";
  EXPECT_EQ(tvrn_llm::truncate_detail(e200), e200);
  EXPECT_EQ(tvrn_llm::serialize_engine_state(TvrnEngineState::model_missing), "model_missing");
  // A number outside the enumeration is written as "failed".
  EXPECT_EQ(tvrn_llm::serialize_engine_state(static_cast<TvrnEngineState>(9)), "failed");
}

TEST(EngineReaper, LineRule) {
  // A line holds pid, parent pid and command. It matches when the parent is 1 and the command's
  // last path part is lumaris; leading blanks and a trailing carriage return do no harm. "12x" is
  // not a whole number, 99999999999 does not fit pid_t, and "+17" reads as 17.
  const std::pair<std::string, std::optional<pid_t>> cases[] = {
      {"  4242     1 lumaris", 4242},           {"4242 1 /opt/app/lumaris -m x\r", 4242},
      {"4242 77 lumaris", std::nullopt},        {"12x 1 lumaris", std::nullopt},
      {"99999999999 1 lumaris", std::nullopt},  {"4242 1 rastik", std::nullopt},
      {"4242", std::nullopt},                   {"+17 1 lumaris", 17},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(tvrn_llm::orphan_pid_of_line(line), want) << line;
}

TEST(EngineReaper, KillsOnlyTheEngineThisAppStarted) {
  char tmpl[] = "/tmp/quorvane-reap-XXXXXX";
  fsys::path dir = ::mkdtemp(tmpl);
  std::ofstream(dir / "lumaris.pid") << "300\n";
  std::vector<pid_t> killed;
  tvrn_llm::Settings s;
  s.pid_file = [dir] { return dir / "lumaris.pid"; };
  s.sidecar = [] { return fsys::path(LUMARIS_STANDIN); };
  // 300 and 301 both look like orphans by name and parent, 302 has a living parent, and the last
  // line has no number for a pid.
  s.list_processes = []() -> std::expected<std::string, std::string> {
    return "  1 0 init\n300 1 lumaris\n301 1 lumaris\n302 9 lumaris\nabc 1 lumaris\n";
  };
  // Only 300 runs the configured sidecar; the others share the name but have another path.
  s.exe_of = [](pid_t pid) -> std::optional<fsys::path> {
    return pid == 300 ? std::optional(fsys::path(LUMARIS_STANDIN)) : std::optional(fsys::path("/usr/bin/lumaris"));
  };
  // Records the pid and sends no signal, so no real process is touched.
  s.kill_pid = [&](pid_t pid) { killed.push_back(pid); };
  tvrn_llm::configure(s);
  logging::CaptureSink sink;
  EXPECT_EQ(tvrn_llm::reap_orphaned_sidecars(), 1u);
  EXPECT_EQ(killed, std::vector<pid_t>{300});
  EXPECT_TRUE(sink.contains("tvrn4b: reaped orphaned sidecar"));
  EXPECT_TRUE(sink.contains("tvrn4b: cleared orphaned sidecars from a previous run"));
  EXPECT_FALSE(fsys::exists(dir / "lumaris.pid"));
  // Without a record of ours nothing is killed, whatever ps lists.
  EXPECT_EQ(tvrn_llm::reap_orphaned_sidecars(), 0u);
  // A recorded pid now running something else is left alone.
  std::ofstream(dir / "lumaris.pid") << "301\n";
  // 301 passes the line rule and is on record, but its executable is not the configured sidecar.
  EXPECT_EQ(tvrn_llm::reap_orphaned_sidecars(), 0u);
  s.list_processes = []() -> std::expected<std::string, std::string> { return std::unexpected("no ps"); };
  tvrn_llm::configure(s);
  EXPECT_EQ(tvrn_llm::reap_orphaned_sidecars(), 0u);
  EXPECT_TRUE(sink.contains("tvrn4b: could not list processes to reap orphans"));
  // Of the four reaping calls only the first killed anything.
  EXPECT_EQ(killed.size(), 1u);
  // kill_pid refers to the local vector, so the settings are dropped before it goes out of scope.
  tvrn_llm::configure({});
  fsys::remove_all(dir);
}

TEST(EnginePreflight, OnlyForTheOnDeviceBackend) {
  types::UserConfig c;
  c.burstcell_backend = types::BurstcellBackend::self_hosted;
  EXPECT_FALSE(tvrn_llm::preflight(c));
  c.burstcell_backend = types::BurstcellBackend::tvrn4b;
  // The on-device backend is chosen here, yet this flag alone turns the preflight off.
  c.debug_byok_enabled = true;
  EXPECT_FALSE(tvrn_llm::preflight(c));
}

}  // namespace
