// The k7audio scheme end to end: a real HTTP client (libcurl) against the loopback bridge, with
// imported meetings and preview cache files on disk and a recorder pull played by a test writer.
#include "k7audio/scheme.h"
#include "k7audio/scheme_internal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "k7audio/library.h"
#include "runtime/pool.h"
#include "shell/bridge.h"
#include "shell/dispatch.h"
#include "k7audio/test_scheme_client.h"

namespace k7audio {
namespace {

using namespace std::chrono_literals;

std::filesystem::path g_home;

// HOME (the preview cache) and the meeting root of every test in this program, set before any
// thread starts.
class HomeEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "k7audio-scheme-XXXXXX").string();
    g_home = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(g_home / "meetings");
    ::setenv("HOME", g_home.c_str(), 1);
    ::setenv("QUORVANE_MEETING_ROOT", (g_home / "meetings").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(g_home); }
};
const auto* const g_env = ::testing::AddGlobalTestEnvironment(new HomeEnvironment);

std::string pattern(std::size_t n, std::uint8_t seed = 0) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xFF);
  return s;
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

void make_meeting(const std::string& id, const std::string& audio) {
  const auto dir = g_home / "meetings" / id;
  write_file(dir / "meta.md", "---\nstatus: pending_pipeline\n---\n");
  write_file(dir / "audio.mp3", audio);
}

// A recorder pull as the sync daemon runs it: one per file, written chunk by chunk into the cache
// file, each chunk published after it is in the file.
class FakeRecorder : public RecorderPreview {
 public:
  struct File {
    std::string bytes;
    std::uint64_t registry_size = 0;       // what the device registry says
    std::optional<std::size_t> fail_at;    // fail once this many bytes are written
    bool stall = false;                    // never writes anything
  };
  std::map<std::string, File> files;
  std::size_t chunk = 64;

  ~FakeRecorder() override {
    std::lock_guard lock(mu_);
    for (auto& t : writers_) t.request_stop();
    writers_.clear();
  }

  std::uint64_t file_size(std::string_view serial, std::string_view name) override {
    auto it = files.find(key(serial, name));
    return it == files.end() ? 0 : it->second.registry_size;
  }

  std::expected<std::shared_ptr<PreviewPull>, std::string> pull(std::string_view serial, std::string_view name,
                                                                std::uint64_t total,
                                                                const std::filesystem::path& cache) override {
    std::lock_guard lock(mu_);
    auto& slot = pulls_[key(serial, name)];
    if (slot) return slot;
    slot = std::make_shared<PreviewPull>(total, cache);
    ++started;
    const File file = files[key(serial, name)];
    writers_.emplace_back([pull = slot, file, chunk = chunk](std::stop_token stop) {
      std::filesystem::create_directories(pull->cache_path().parent_path());
      std::ofstream out(pull->part_path(), std::ios::binary | std::ios::trunc);
      if (file.stall) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
        return;
      }
      std::size_t at = 0;
      while (at < file.bytes.size() && !stop.stop_requested()) {
        if (file.fail_at && at >= *file.fail_at) {
          pull->fail("k7 preview-pull: BLE client for 'SN9' vanished mid-pull");
          return;
        }
        const std::size_t n = std::min(chunk, file.bytes.size() - at);
        out.write(file.bytes.data() + at, static_cast<std::streamsize>(n));
        out.flush();
        at += n;
        pull->publish(at);
        std::this_thread::sleep_for(2ms);
      }
      out.close();
      if (stop.stop_requested()) return;  // the test is over; its folders may be gone
      std::error_code ec;
      std::filesystem::rename(pull->part_path(), pull->cache_path(), ec);
      pull->complete(at);
    });
    return slot;
  }

  std::size_t started = 0;

 private:
  static std::string key(std::string_view s, std::string_view n) { return std::string(s) + '\0' + std::string(n); }
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<PreviewPull>> pulls_;
  std::vector<std::jthread> writers_;
};

using testing::Http;

class K7AudioScheme : public ::testing::Test {
 protected:
  runtime::WorkerPool pool{2, "k7audio-test", 16};
  std::unique_ptr<shell::App> app;
  std::unique_ptr<shell::bridge::Bridge> bridge;
  std::shared_ptr<FakeRecorder> recorder;

  void SetUp() override {
    // Each test starts from an empty library and preview cache.
    std::filesystem::remove_all(g_home / "Library");
    std::filesystem::remove_all(g_home / "meetings");
    std::filesystem::create_directories(g_home / "meetings");
    auto created = shell::App::create(shell::AppOptions{{}, &pool, {}});
    ASSERT_TRUE(created) << created.error();
    app = std::move(*created);
    ASSERT_TRUE(register_scheme(app->handle()));
    EXPECT_FALSE(register_scheme(app->handle()));  // the first handler stays
    auto b = shell::bridge::Bridge::start(app->handle(), {.config_dir = g_home / "config"});
    ASSERT_TRUE(b) << b.error();
    bridge = std::move(*b);
  }
  void TearDown() override {
    bridge.reset();
    app.reset();
    pool.shutdown();
  }

  void install_recorder() {
    recorder = std::make_shared<FakeRecorder>();
    ASSERT_TRUE(app->handle().manage<RecorderPreview>(recorder));
  }

  Http get(const std::string& rest, std::optional<std::string> range = std::nullopt, bool post = false) {
    return testing::scheme_request(*bridge, rest, std::move(range), post);
  }
};

void expect_206(const Http& r, const std::string& content_range, const std::string& body) {
  EXPECT_EQ(r.status, 206) << r.body;
  EXPECT_EQ(r.header("content-type"), "audio/mpeg");
  EXPECT_EQ(r.header("content-range"), content_range);
  EXPECT_EQ(r.header("content-length"), std::to_string(body.size()));
  EXPECT_EQ(r.header("accept-ranges"), "bytes");
  EXPECT_TRUE(r.body == body) << "body of " << r.body.size() << " bytes differs";
}

TEST_F(K7AudioScheme, ImportedMeetingAudioWithAndWithoutRanges) {
  const std::string audio = pattern(1000);
  make_meeting("mtg-k7-20250314-0930-a1b2c3-rec-0007", audio);
  const std::string url = "stream/SN-00A1B2C3/Rec%200007.hda";

  expect_206(get(url), "bytes 0-999/1000", audio);  // no Range: the whole file, still a 206
  expect_206(get(url, "bytes=100-199"), "bytes 100-199/1000", audio.substr(100, 100));
  expect_206(get(url, "bytes=900-"), "bytes 900-999/1000", audio.substr(900));
  expect_206(get(url, "bytes=0-"), "bytes 0-999/1000", audio);
  expect_206(get(url, "bytes=990-5000"), "bytes 990-999/1000", audio.substr(990));
  expect_206(get(url, std::nullopt, /*post=*/true), "bytes 0-999/1000", audio);  // any method, one answer
  // Forms that are no range answer as if none was sent.
  // Forms that are no range answer as if none was sent. (The bridge's HTTP server itself refuses
  // a Range it cannot parse at all, such as bytes=5-2, and trims blanks; the scheme sees the rest.)
  for (const char* none : {"bytes=-500", "bytes=0-1,4-5"}) {
    SCOPED_TRACE(none);
    expect_206(get(url, none), "bytes 0-999/1000", audio);
  }
  for (const char* none : {"bytes=-500", "bytes=5-2", "bytes=0-1,4-5", "items=0-5", " bytes=0-5"}) {
    SCOPED_TRACE(none);
    auto r = serve_request(nullptr, "k7audio://stream/SN-00A1B2C3/Rec%200007.hda", none);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(*r.header("Content-Range"), "bytes 0-999/1000");
  }

  Http beyond = get(url, "bytes=1000-1100");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.body, "k7audio: range not satisfiable");
  EXPECT_EQ(beyond.header("content-type"), "text/plain");

  // The size hint stands in for the file's length, as the front end's URLs carry it.
  expect_206(get(url + "?size=1000", "bytes=0-99"), "bytes 0-99/1000", audio.substr(0, 100));
}

TEST_F(K7AudioScheme, ImportedAudioIsServedAsItsOwnFile) {
  // A folder whose name is not UTF-8 still names its audio exactly.
  const std::string audio = pattern(10);
  make_meeting("mtg-k7-\xff-a1b2c3-lost", audio);
  expect_206(get("stream/SN-00A1B2C3/lost.hda"), "bytes 0-9/10", audio);
  // The recorder's size hint is not the imported file's length: the file's own length is the total.
  expect_206(get("stream/SN-00A1B2C3/lost.hda?size=5000", "bytes=0-"), "bytes 0-9/10", audio);

  // Content-Type follows the bytes: a WAV import is audio/wav, an Ogg one audio/ogg.
  std::string wav = "RIFF" + std::string(4, '\x24') + "WAVEfmt " + pattern(20);
  const auto dir = g_home / "meetings" / "mtg-k7-20250314-0931-a1b2c3-rec-0010";
  write_file(dir / "meta.md", "---\nstatus: pending_pipeline\n---\n");
  write_file(dir / "audio.wav", wav);
  Http w = get("stream/SN-00A1B2C3/REC-0010.WAV", "bytes=4-7");
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.header("content-type"), "audio/wav");
  EXPECT_EQ(w.body, wav.substr(4, 4));
  write_file(preview_cache_path("SN2", "talk.ogg"), "OggS" + pattern(40));
  EXPECT_EQ(get("stream/SN2/talk.ogg").header("content-type"), "audio/ogg");
}

TEST_F(K7AudioScheme, CompletePreviewCacheFilesAreServedWithoutARecorder) {
  const std::string bytes = pattern(500, 3);
  write_file(preview_cache_path("SN2", "REC002.HDA"), bytes);
  write_file(preview_cache_path("SN2", "sub/REC003.HDA"), bytes.substr(0, 50));

  expect_206(get("stream/SN2/REC002.HDA?size=500", "bytes=10-19"), "bytes 10-19/500", bytes.substr(10, 10));
  expect_206(get("stream/SN2/REC002.HDA"), "bytes 0-499/500", bytes);
  expect_206(get("stream/SN2/sub/REC003.HDA"), "bytes 0-49/50", bytes.substr(0, 50));

  // Shorter than the size the URL names: not complete, so it needs a pull, and no recorder sync
  // runs here. That is an error, never a short success.
  Http partial = get("stream/SN2/REC002.HDA?size=800");
  EXPECT_EQ(partial.status, 500);
  EXPECT_EQ(partial.body, "k7audio: pull error: " + no_recorder_sync_error("SN2"));
  EXPECT_EQ(partial.header("content-type"), "text/plain");
}

TEST_F(K7AudioScheme, MalformedAndEscapingPathsAre400) {
  struct Case {
    std::string rest, body;
  } cases[] = {
      {"stream", "k7audio: missing serial in URL"},
      {"stream/", "k7audio: missing serial in URL"},
      {"stream///", "k7audio: missing serial in URL"},
      {"stream/SN1", "k7audio: missing fileName in URL"},
      {"stream//SN1", "k7audio: missing fileName in URL"},
      {"stream/SN1/", "k7audio: missing fileName in URL"},
      {"stream/../x.hda", "k7audio: invalid serial in URL"},
      {"stream/SN1/../../../etc/passwd", "k7audio: invalid fileName in URL"},
      {"stream/SN1/..%2F..%2F..%2Fetc%2Fpasswd", "k7audio: invalid fileName in URL"},
      {"stream/SN1/%2Fetc%2Fpasswd", "k7audio: invalid fileName in URL"},
      {"stream/SN1/x%00.hda", "k7audio: invalid fileName in URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    Http r = get(c.rest);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(K7AudioScheme, PulledBytesAreServedAsTheyArrive) {
  install_recorder();
  const std::string bytes = pattern(1000, 9);
  recorder->files[std::string("SN1") + '\0' + "rec one.hda"] = {bytes, 0, {}, false};

  expect_206(get("stream/SN1/rec%20one.hda?size=1000", "bytes=0-99"), "bytes 0-99/1000", bytes.substr(0, 100));
  expect_206(get("stream/SN1/rec%20one.hda?size=1000", "bytes=100-"), "bytes 100-999/1000", bytes.substr(100));
  EXPECT_EQ(recorder->started, 1u);  // both requests waited on one pull

  // Without a size hint or a registry size the total is what the pull wrote.
  recorder->files[std::string("SN1") + '\0' + "short.hda"] = {bytes.substr(0, 800), 0, {}, false};
  expect_206(get("stream/SN1/short.hda", "bytes=0-999"), "bytes 0-799/800", bytes.substr(0, 800));
  // Open-ended with no total known: from the start on, not "up to byte 0".
  expect_206(get("stream/SN1/short.hda", "bytes=100-"), "bytes 100-799/800", bytes.substr(100, 700));
  Http past = get("stream/SN1/short.hda", "bytes=800-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(past.body, "k7audio: range not satisfiable");

  // The registry's size fills in for a missing hint; no Range asks for the first window only.
  const std::string big = pattern(300'000, 1);
  recorder->files[std::string("SN1") + '\0' + "big.hda"] = {big, big.size(), {}, false};
  recorder->chunk = 16384;
  expect_206(get("stream/SN1/big.hda"), "bytes 0-262143/300000", big.substr(0, 262144));
}

TEST_F(K7AudioScheme, AFailedPullIsA500WithItsText) {
  install_recorder();
  recorder->files[std::string("SN9") + '\0' + "x.hda"] = {pattern(1000), 0, 200, false};
  Http r = get("stream/SN9/x.hda?size=1000", "bytes=500-599");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "k7audio: pull error: k7 preview-pull: BLE client for 'SN9' vanished mid-pull");
}

TEST(K7AudioServe, ARequestThatOutwaitsItsLimitGetsTheTimeoutText) {
  char tmpl[] = "/tmp/k7audio-timeout-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  struct Stalled : RecorderPreview {
    std::shared_ptr<PreviewPull> the_pull;
    std::uint64_t file_size(std::string_view, std::string_view) override { return 0; }
    std::expected<std::shared_ptr<PreviewPull>, std::string> pull(std::string_view, std::string_view, std::uint64_t total,
                                                                  const std::filesystem::path& cache) override {
      if (!the_pull) the_pull = std::make_shared<PreviewPull>(total, cache);
      return the_pull;
    }
  } stalled;
  // A pull that has 40 bytes of the 100 asked for and then stops.
  (*stalled.pull("", "", 1000, dir / "c.mp3"))->publish(40);
  auto r = serve_request(&stalled, "k7audio://stream/SN7/c.mp3?size=1000", "bytes=50-99", {.wait = 50ms});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(std::string(r.body.begin(), r.body.end()), "k7audio: pull error: timeout waiting for bytes 0-99: only 40 available");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace k7audio
