// The on-device language model's multipart download against a loopback object store: verified
// parts kept, resume, poisoned and stalled parts, the whole-file digest, hostile manifests, stale
// staging folders and the two commands.
#include "commands/models/tvrn4b_provision.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "commands/models/model_download.h"
#include "testing/commands/test_model_fixture.h"
#include "json/reader.h"
#include "tvrn_llm/tvrn_llm.h"

namespace commands::tvrn4b_provision {
namespace {

using commands::testing::digest_of;
using commands::testing::Fault;
using commands::testing::pattern_bytes;
namespace md = model_download;

// The fixture behind these tests: it serves three parts and a manifest from the loopback server,
// and each test then bends one piece (a part, the manifest, the files on disk) before it calls the
// provisioning code.
class Tvrn4b : public commands::testing::ModelLibrary {
 protected:
  // The parts hold 153600, 102400 and 81920 bytes, 337920 together. The second is large enough to
  // be cut after 70 KiB with bytes still to come.
  std::vector<std::string> parts = {pattern_bytes(150 * 1024, 1), pattern_bytes(100 * 1024, 2), pattern_bytes(80 * 1024, 3)};
  std::string whole;
  std::atomic<int> restarts{0};
  const std::string base = "/store/models/tvrn4b/v2";

  // The order matters: the base class is set up before its server is asked for an address, and
  // `whole` must be complete before publish(), which reads its size and digest.
  void SetUp() override {
    ModelLibrary::SetUp();
    md::Settings s = quick_settings();
    s.store_base = server.base() + "/store";
    md::set_settings_for_testing(s);
    // The hook captures this fixture, so TearDown() has to clear it before the fixture is gone.
    set_engine_restart([this] { ++restarts; });
    for (std::size_t i = 0; i < parts.size(); ++i) {
      server.put(fmt::format("{}/part.0{}", base, i), parts[i]);
      whole += parts[i];
    }
    publish(digest_of(whole));
  }
  void TearDown() override {
    set_engine_restart({});
    ModelLibrary::TearDown();
  }
  // Each part's size and digest are the true ones; only the whole-file digest and the first part's
  // name can be falsified. A failure after publish() therefore comes from one of those two.
  void publish(const std::string& whole_digest, std::string first_name = "part.00") {
    std::string list;
    for (std::size_t i = 0; i < parts.size(); ++i)
      list += fmt::format(R"({}{{"name":"{}","bytes":{},"sha256":"{}"}})", i ? "," : "",
                          i ? fmt::format("part.0{}", i) : first_name, parts[i].size(), digest_of(parts[i]));
    server.put(base + "/manifest.json", fmt::format(R"({{"model":"tvrn4b","bytes":{},"sha256":"{}","parts":[{}]}})", whole.size(),
                                                    whole_digest, list));
  }
  // The folder carries the first 12 characters of the true digest. A test that publishes another
  // digest must build the folder's name itself.
  std::filesystem::path staging() { return tvrn_llm::model_dir() / ("parts-" + digest_of(whole).substr(0, 12)); }
  void listen() { ModelLibrary::listen({"tvrn4b-provision"}); }
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.find("phase")->as_string());
    return out;
  }
};

// Starts from a folder with leftovers of several kinds, to show that a run reuses what fits its
// own digest and removes only old staging folders.
TEST_F(Tvrn4b, PartsAreVerifiedJoinedAndInstalledAndOldStagingCleared) {
  const auto dir = tvrn_llm::model_dir();
  std::filesystem::create_directories(dir / "parts");
  std::filesystem::create_directories(dir / "parts-0123456789ab");
  commands::testing::put(dir / "parts-0123456789ab" / "part.00", "old");
  commands::testing::put(dir / "parts-notes.txt", "a file, left alone");
  // An earlier run left the first part verified and the second half-written.
  commands::testing::put(staging() / "part.00", parts[0]);
  // A true prefix of 1000 bytes, so the next request has to ask for the range from byte 1000 on.
  commands::testing::put(staging() / "part.01", parts[1].substr(0, 1000));
  listen();
  // The app handle is passed here because the test reads the progress events afterwards; the runs
  // in the next two tests pass null.
  ASSERT_TRUE(provision_model(&the_app().handle()));
  EXPECT_EQ(commands::testing::slurp(tvrn_llm::model_path()), whole);
  EXPECT_FALSE(std::filesystem::exists(staging()));
  EXPECT_FALSE(std::filesystem::exists(dir / "parts"));
  EXPECT_FALSE(std::filesystem::exists(dir / "parts-0123456789ab"));
  EXPECT_TRUE(std::filesystem::exists(dir / "parts-notes.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tvrn4b-q4_k_m.gguf.partial"));
  // The verified first part is taken from disk and never requested.
  EXPECT_EQ(server.hits(base + "/part.00"), 0);
  EXPECT_EQ(server.ranges(base + "/part.01"), std::vector<std::string>{"bytes=1000-"});
  EXPECT_EQ(phases(), (std::vector<std::string>{"verifying", "downloading", "downloading", "assembling", "done"}));
  EXPECT_EQ(events.back().find("pct")->as_uint(), 100u);
  EXPECT_EQ(events.back().find("component_id")->as_string(), "tvrn4b");
  // The first event counts the 153600 bytes of the verified part, not the 1000 bytes of the
  // unfinished one.
  EXPECT_EQ(events[0].find("bytes_done")->as_uint(), parts[0].size());
  EXPECT_EQ(restarts, 1);
}

TEST_F(Tvrn4b, BadPartsEndTheRunAndLeaveTheModelAlone) {
  commands::testing::put(tvrn_llm::model_path(), "the previous model");
  const std::string p1 = base + "/part.01";
  struct Case {
    const char* name;
    Fault fault;
    std::string want_prefix;
    // Wrong bytes are dropped because resuming on them could never give the right digest, while
    // the 10240 good bytes of a stalled transfer are kept.
    std::uint64_t left;  // bytes of the part kept for the next run
  } cases[] = {
      {"wrong bytes of the right size", Fault::instead(pattern_bytes(100 * 1024, 9)), "part part.01 failed checksum", 0},
      {"stalled transfer", Fault::cut(10 * 1024), "download stalled at 10240/102400 bytes for " + server.base() + p1, 10 * 1024},
      {"server error", Fault::answer(500), "download stalled at 0/102400 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must start without this part: the 10240 bytes left by the stalled case would
    // otherwise change the 0/102400 expected from the server error.
    std::filesystem::remove(staging() / "part.01");
    server.fault(p1, c.fault);
    auto r = provision_model(nullptr);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.want_prefix)) << r.error();
    EXPECT_EQ(md::length_or_zero(staging() / "part.01"), c.left);
    EXPECT_EQ(commands::testing::slurp(staging() / "part.00"), parts[0]);  // verified parts stay
    EXPECT_EQ(commands::testing::slurp(tvrn_llm::model_path()), "the previous model");
  }
  // A connection that drops after more than 64 KiB is resumed at once from the same base; an
  // oversized leftover is deleted and fetched from zero.
  server.fault(p1, Fault::cut(70 * 1024));
  // With four extra bytes the file is 81924 long against the 81920 published, so no range could
  // complete it.
  commands::testing::put(staging() / "part.02", parts[2] + "junk");
  ASSERT_TRUE(provision_model(nullptr));
  // 70 KiB is 71680 bytes, so the follow-up request starts exactly where the connection dropped.
  EXPECT_EQ(server.ranges(p1).back(), "bytes=71680-");
  // An empty range stands for a request without one, which fetches the part from its first byte.
  EXPECT_EQ(server.ranges(base + "/part.02").back(), "");
  EXPECT_EQ(commands::testing::slurp(tvrn_llm::model_path()), whole);
}

TEST_F(Tvrn4b, WholeFileDigestAndHostileManifests) {
  // The digest has the right length but the wrong value, and the parts are all correct, so the
  // error can only appear once they are joined.
  publish(std::string(64, 'f'));
  auto r = provision_model(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("assembled model failed checksum (got {}, expected {})", digest_of(whole), std::string(64, 'f')));
  EXPECT_FALSE(std::filesystem::exists(tvrn_llm::model_dir() / "tvrn4b-q4_k_m.gguf.partial"));
  EXPECT_FALSE(std::filesystem::exists(tvrn_llm::model_path()));
  // The staging folder is named after the published digest, and its parts outlive the failed
  // check.
  EXPECT_TRUE(std::filesystem::exists(tvrn_llm::model_dir() / ("parts-" + std::string(12, 'f')) / "part.02"));

  // Remote names never leave the model folder.
  publish(digest_of(whole), "../../escape");
  r = provision_model(nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("refusing part name")) << r.error();
  // The digest becomes part of a path as well, through the staging folder's name, so one shaped
  // like a path must end the run while that folder is being made.
  publish("../../../x");
  EXPECT_TRUE(provision_model(nullptr).error().starts_with("mkdir staging: ")) ;
  // Valid JSON that lacks the digest and the parts is reported as a parse error, just like text
  // that is not JSON.
  server.put(base + "/manifest.json", R"({"model":"x","bytes":1})");
  EXPECT_TRUE(provision_model(nullptr).error().starts_with("parse manifest from " + server.base() + base + "/manifest.json: "));
  server.put(base + "/manifest.json", "not json");
  EXPECT_TRUE(provision_model(nullptr).error().starts_with("parse manifest from "));
  EXPECT_FALSE(std::filesystem::exists(home / "escape"));
  EXPECT_FALSE(std::filesystem::exists(tvrn_llm::model_path()));
}

TEST_F(Tvrn4b, CommandsAnswerForTheCurrentModelAndRefuseASecondDownload) {
  // Nothing reachable: the estimate still gives the published size.
  EXPECT_EQ(call("tvrn4b_provision_estimate").json, fmt::format(R"({{"bytes_remaining":{0},"bytes_total":{0},"already_installed":false}})",
                                                                whole.size()));
  // Until here the total came from the manifest, 337920 bytes. Without a manifest the estimate
  // falls back to the built-in size.
  server.fault(base + "/manifest.json", Fault::answer(404));
  EXPECT_EQ(call("tvrn4b_provision_estimate").json,
            R"({"bytes_remaining":2708803904,"bytes_total":2708803904,"already_installed":false})");
  // The download below needs the manifest again.
  server.clear_fault(base + "/manifest.json");

  // A second download while one runs is refused at once.
  server.fault(base + "/part.00", Fault::slow(std::chrono::milliseconds(1500)));
  auto first = std::async(std::launch::async, [&] { return call("provision_tvrn4b_model"); });
  // Waits at most 200 times 5 ms, one second, for the first download to begin; the slowed part is
  // there to keep it running while the second call is made.
  for (int i = 0; i < 200 && !download_in_progress(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The expected text goes through the same sanitizer as the command's error, so the test does not
  // fix the sanitized wording.
  EXPECT_EQ(error_of("provision_tvrn4b_model"),
            error_sanitize::sanitize_log("model download already in progress", "provision_tvrn4b_model"));
  auto r = first.get();
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  EXPECT_FALSE(download_in_progress());

  // The current build in place (a sparse file of its exact size): no network at all.
  const int fd = ::open(tvrn_llm::model_path().c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so the file reads as zeros. The installed answer below
  // therefore rests on the size, not on the digest.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(tvrn_llm::kModelCurrentBytes)), 0);
  ::close(fd);
  // Counted before the two calls, so that an unchanged count proves neither asked for the
  // manifest.
  const int manifests = server.hits(base + "/manifest.json");
  EXPECT_EQ(call("provision_tvrn4b_model").json, "null");
  EXPECT_EQ(call("tvrn4b_provision_estimate").json, R"({"bytes_remaining":0,"bytes_total":2708803904,"already_installed":true})");
  EXPECT_EQ(server.hits(base + "/manifest.json"), manifests);
}

}  // namespace
}  // namespace commands::tvrn4b_provision
