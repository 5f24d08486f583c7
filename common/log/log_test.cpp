/*
 * Exercises the logger through its public functions: which events a filter lets through, what
 * captures record, how a line is written and how file sinks behave. The filter, the captures and
 * the sinks are shared by the whole process, so tests that depend on the filter use a fixture that
 * resets it. The LogFormat tests call format_event directly on events they build, which involves
 * no filter, and so do without the fixture.
 */
#include "log/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

// Every test starts from the default filter and leaves it there.
class Logging : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(logging::set_filter(logging::default_filter)); }
  void TearDown() override {
    logging::set_filter(logging::default_filter);
    // Keeps a value set by one test from reaching a later one.
    unsetenv("QUORVANE_LOG");
  }
};

// One row: install `directives`, then ask whether an event of `level` for `target` passes.
struct FilterCase {
  std::string directives;
  std::string target;
  logging::Level level;
  bool passes;
};

TEST_F(Logging, FilterDirectivesDecideByLongestPrefixThenDefault) {
  using L = logging::Level;
  // In the first rows, "hyper::client" matches only the bare "warn", so info is rejected and warn
  // passes, while "quorvane::k7::client" takes info from its own prefix.
  const FilterCase cases[] = {
      {"quorvane=info,warn", "quorvane::k7::client", L::info, true},
      {"quorvane=info,warn", "quorvane::k7::client", L::debug, false},
      {"quorvane=info,warn", "quorvane", L::info, true},
      {"quorvane=info,warn", "hyper::client", L::info, false},
      {"quorvane=info,warn", "hyper::client", L::warn, true},
      {"debug", "anything", L::debug, true},
      {"debug", "quorvane::x", L::trace, false},
      {"quorvane=info,quorvane::k7=trace", "quorvane::k7::usb", L::trace, true},
      {"quorvane=info,quorvane::k7=trace", "quorvane::storage", L::debug, false},
      {"quorvane::k7=trace,quorvane=info", "quorvane::k7::usb", L::trace, true},  // order does not matter
      {"quorvane=off,error", "quorvane::x", L::error, false},
      {"quorvane=off,error", "other", L::error, true},
      {"quorvane=info", "other", L::error, false},         // no default: other targets are off
      {"quorvane", "quorvane::x", L::trace, true},         // a bare target means trace
      {"warn,info", "x", L::info, true},                   // a later directive replaces an earlier one
      {" quorvane = DEBUG , warn ", "quorvane::x", L::debug, true},
      {"quorvane=info,,", "quorvane::x", L::info, true},   // empty entries are skipped
  };
  for (const auto& c : cases) {
    // Fatal on purpose: after a refused filter, the check below would test the filter of the
    // previous row.
    ASSERT_TRUE(logging::set_filter(c.directives)) << c.directives;
    EXPECT_EQ(logging::enabled(c.level, c.target), c.passes)
        << c.directives << " / " << c.target << " / " << logging::level_name(c.level);
  }
}

TEST_F(Logging, InvalidDirectivesAreRefusedAndKeepTheFilter) {
  // Differs from the default, so the check in the loop notices a reset to the default as well as a
  // filter changed by the bad text.
  ASSERT_TRUE(logging::set_filter("debug"));
  // In order: two texts without a directive, an unknown level, no target, no level, a space in a
  // target, a second '=', and characters a target may not hold.
  for (const char* bad : {"", " , ", "quorvane=loud", "=info", "quorvane=", "two words", "quorvane=info=debug",
                          "a[b]=info"}) {
    EXPECT_FALSE(logging::set_filter(bad)) << bad;
    EXPECT_TRUE(logging::enabled(logging::Level::debug, "other")) << "filter changed by " << bad;
  }
}

TEST_F(Logging, InitFromEnvReadsQuorvaneLogAndFallsBackToTheDefault) {
  setenv("QUORVANE_LOG", "debug", 1);
  logging::init_from_env();
  EXPECT_TRUE(logging::enabled(logging::Level::debug, "hyper"));

  // The first is refused for its spaces, the second for being empty. The filter still in force is
  // "debug", or the default after the first round.
  for (const char* fallback : {"not a filter", ""}) {
    setenv("QUORVANE_LOG", fallback, 1);
    logging::init_from_env();
    // These four checks together pin down "quorvane=info,warn": info and no more for quorvane,
    // warn and no more for the rest.
    EXPECT_TRUE(logging::enabled(logging::Level::info, "quorvane::app")) << fallback;
    EXPECT_FALSE(logging::enabled(logging::Level::debug, "quorvane::app")) << fallback;
    EXPECT_FALSE(logging::enabled(logging::Level::info, "hyper")) << fallback;
    EXPECT_TRUE(logging::enabled(logging::Level::warn, "hyper")) << fallback;
  }

  // Opens everything first, so the check below fails if init_from_env leaves the filter alone when
  // the variable is unset.
  logging::set_filter("trace");
  unsetenv("QUORVANE_LOG");
  logging::init_from_env();
  EXPECT_FALSE(logging::enabled(logging::Level::debug, "quorvane::app"));
}

TEST_F(Logging, CaptureSinkSeesOnlyEventsThatPassWithTheirFields) {
  logging::CaptureSink capture;
  // The fields cover each way a Field is built: text, integers, a floating-point number and a
  // bool. The uint8_t matters most, as it must come out as "7" and not as the character with code
  // 7.
  logging::info("quorvane::pipeline", "pipeline_queue: enqueued",
                {{"meeting_id", "m-1"}, {"depth", 3}, {"ratio", 0.5}, {"busy", true},
                 {"small", std::uint8_t{7}}, {"neg", std::int64_t{-4}}});
  logging::debug("quorvane::pipeline", "pipeline_queue: hidden at info");
  logging::info("hyper", "hyper: hidden below warn");
  logging::error("hyper", "hyper: shown");

  auto events = capture.events();
  // Of the four events, the debug one exceeds info for quorvane and the "hyper" info one exceeds
  // the default warn.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, logging::Level::info);
  EXPECT_EQ(events[0].target, "quorvane::pipeline");
  EXPECT_EQ(events[0].message, "pipeline_queue: enqueued");
  // Field has no equality operator, so the fields are copied into pairs to be compared at once.
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& f : events[0].fields) fields.emplace_back(f.key, f.value);
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"meeting_id", "m-1"}, {"depth", "3"}, {"ratio", "0.5"}, {"busy", "true"},
                        {"small", "7"}, {"neg", "-4"}}));
  EXPECT_TRUE(capture.contains("enqueued"));
  // Both rejected messages contain "hidden", so one search covers them.
  EXPECT_FALSE(capture.contains("hidden"));
  EXPECT_EQ(events[1].level, logging::Level::error);
}

TEST_F(Logging, CaptureSinksNestAndStopCapturingWhenGone) {
  logging::CaptureSink outer;
  {
    logging::CaptureSink inner;
    logging::warn("quorvane::a", "a: one");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  // Logged after `inner` is gone: its destructor must have taken it off the list, or this delivery
  // would write to a dead object.
  logging::warn("quorvane::a", "a: two");
  EXPECT_EQ(outer.events().size(), 2u);
}

// Four threads log 250 info events each, so exactly 1000 must be captured; the debug events
// between them are filtered out.
TEST_F(Logging, ConcurrentLoggingLosesNothing) {
  logging::CaptureSink capture;
  constexpr int threads = 4, per_thread = 250;
  std::vector<std::jthread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        logging::debug("quorvane::load", "load: filtered out");
        logging::info("quorvane::load", "load: tick", {{"thread", t}, {"i", i}});
      }
    });
  // Filter changes and new captures while others log must be safe too.
  std::jthread churn([] {
    for (int i = 0; i < 100; ++i) {
      // Both filters hold "quorvane::load" at info, so each tick passes whichever is in force. The
      // one with trace raises the highest rank to 5, which sends the debug events past the quick
      // reject to the locked lookup.
      logging::set_filter(i % 2 ? "quorvane=info,warn" : "quorvane=info,quorvane::other=trace,warn");
      // Lives for one round, so the list of captures grows and shrinks while the workers deliver
      // to it.
      logging::CaptureSink passing;
    }
  });
  // Destroying a jthread joins it, so the count below is read after the last tick.
  workers.clear();
  churn.join();
  EXPECT_EQ(capture.events().size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(LogFormat, LineHasLevelTargetMessageAndQuotedFieldsWhenNeeded) {
  // One field for each quoting rule: "AB12" stays bare, while a space, an empty value and an '='
  // each bring quotes.
  logging::Event e{logging::Level::warn, "quorvane::k7", "k7 auto-connect: retrying in 5 s",
                   {{"serial", "AB12"}, {"error", "no such device"}, {"empty", ""}, {"eq", "a=b"}}};
  EXPECT_EQ(logging::format_event(e),
            "WARN quorvane::k7: k7 auto-connect: retrying in 5 s serial=AB12 error=\"no such device\" "
            "empty=\"\" eq=\"a=b\"");
}

TEST(LogFormat, ControlCharactersCannotSplitALine) {
  // The line feed sits once in the message and once in a field, as the two are escaped by
  // different functions. The second field adds quotes and a final backslash, which must not
  // swallow the closing quote.
  logging::Event e{logging::Level::info, "quorvane::x", "x: line\nforged",
                   {{"name", "evil\n2024-01-01 ERROR fake"}, {"q", "say \"hi\"\\"}}};
  auto line = logging::format_event(e);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line, "INFO quorvane::x: x: line\\nforged name=\"evil\\n2024-01-01 ERROR fake\" q=\"say \\\"hi\\\"\\\\\"");
}

TEST_F(Logging, FileSinkAppendsFormattedLinesUntilRemoved) {
  // The process id keeps test runs at the same time apart; remove_all clears what an earlier run
  // with the same id left.
  auto dir = std::filesystem::path(::testing::TempDir()) / ("log_test_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  auto file = dir / "nested" / "daemon.log";
  // With this mask new files would normally get 0644 and folders 0755, so the modes checked below
  // must come from the logger and not from the caller's environment.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(logging::add_file_sink(file).has_value());
  ::umask(old_mask);
  // Logs name meetings and people: the file and the folders made for it are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(logging::add_file_sink(file).has_value());  // a second add does not double the lines
  logging::info("quorvane::daemon", "daemon: started", {{"pid", 42}});
  logging::debug("quorvane::daemon", "daemon: filtered");
  logging::remove_file_sink(file);
  logging::info("quorvane::daemon", "daemon: after removal");

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  ASSERT_FALSE(content.empty());
  // Of the three events, one is filtered and one comes after the removal, so a single line
  // remains; a doubled sink would give two.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1) << content;
  // "2024-05-01T10:00:00.123456Z INFO quorvane::daemon: daemon: started pid=42"
  EXPECT_EQ(content[4], '-');
  // A date such as "2024-05-01" fills positions 0 to 9, so the 'T' stands at 10.
  EXPECT_EQ(content[10], 'T');
  // The leading "Z " ties the end of the UTC time stamp to the start of our own line.
  EXPECT_NE(content.find("Z INFO quorvane::daemon: daemon: started pid=42\n"), std::string::npos) << content;
  std::filesystem::remove_all(dir);
}

TEST_F(Logging, FileSinkThatCannotBeOpenedIsAnError) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("log_test_bad_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto blocker = dir / "file";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // next one.
  std::ofstream(blocker) << "x";
  auto result = logging::add_file_sink(blocker / "daemon.log");  // a file stands where the folder should be
  ASSERT_FALSE(result.has_value());
  // Checks the prefix that add_file_sink adds itself; the text after it comes from spdlog and the
  // system.
  EXPECT_NE(result.error().find("open log file"), std::string::npos) << result.error();
  std::filesystem::remove_all(dir);
}

}  // namespace
