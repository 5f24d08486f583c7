// Speaker-model provisioning against a loopback HTTP server serving small files made here: the
// presence check, resumed and refused downloads, wrong bytes, a stalled server, and the launch.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "commands/library/import.h"
#include "commands/models/speaker_provision.h"
#include "testing/commands/test_model_server.h"
#include "runtime/thread_set.h"

namespace {

namespace fsys = std::filesystem;
namespace sp = commands::speaker_provision;
using namespace std::chrono_literals;

std::string bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 37) % 253);
  return s;
}
void provision_write(const fsys::path& p, std::string_view s) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}
std::string provision_read(const fsys::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SpeakerProvision : public ::testing::Test {
 protected:
  fsys::path tmp, models;
  commands::testing::ModelServer server;
  // Where the models are served, and one file's path on the server.
  std::string base() const { return server.base() + "/speaker-models"; }
  static std::string at(const std::string& path) { return "/speaker-models/" + path; }

  void SetUp() override {
    std::string t = (fsys::temp_directory_path() / "quorvane-spk-XXXXXX").string();
    tmp = ::mkdtemp(t.data());
    models = tmp / "models";
  }
  void TearDown() override { fsys::remove_all(tmp); }

  std::string digest(std::string_view body) {
    provision_write(tmp / "sum", body);
    return *commands::import::sha256_file(tmp / "sum");
  }
  // Served at <path>, listed with its true size and digest.
  sp::SpeakerFile serve(const std::string& path, const std::string& body) {
    server.put(at(path), body);
    return {path, body.size(), digest(body)};
  }
  sp::DownloadOptions options() {
    sp::DownloadOptions o;
    o.base_url = base();
    o.models = models;
    o.retries = 0;
    o.retry_delay = 10ms;
    return o;
  }
};

TEST_F(SpeakerProvision, PresenceNeedsTheExactSizeAndDigest) {
  const std::string body = bytes(1000, 3);
  auto f = serve("ecapa/w.bin", body);
  EXPECT_FALSE(sp::speaker_file_valid(models, f));
  provision_write(models / "ecapa" / "w.bin", body);
  EXPECT_TRUE(sp::speaker_file_valid(models, f));
  for (auto& ch : f.sha256) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(sp::speaker_file_valid(models, f)) << "a digest in capitals names the same bytes";
  std::string changed = body;
  changed[500] ^= 1;
  provision_write(models / "ecapa" / "w.bin", changed);
  EXPECT_FALSE(sp::speaker_file_valid(models, f));
  provision_write(models / "ecapa" / "w.bin", body + "x");
  EXPECT_FALSE(sp::speaker_file_valid(models, f));
  EXPECT_FALSE(sp::speaker_file_valid(models, {"../escape.bin", 1, f.sha256}));

  // Everything present: no request is made.
  provision_write(models / "ecapa" / "w.bin", body);
  sp::SpeakerIndex index;
  index.dirs["ecapa"] = {f};
  EXPECT_TRUE(sp::missing_entries(index, models).empty());
  EXPECT_FALSE(sp::provision_at_startup(index, models, std::nullopt, base(), {}));
  EXPECT_EQ(server.requests(), 0);
  // What the app's resources ship intact counts as present; a damaged shipped copy does not.
  fsys::remove_all(models);
  const fsys::path shipped = tmp / "shipped";
  provision_write(shipped / "ecapa" / "w.bin", body);
  EXPECT_TRUE(sp::missing_entries(index, models, shipped).empty());
  EXPECT_FALSE(sp::provision_at_startup(index, models, shipped, base(), {}));
  EXPECT_EQ(server.requests(), 0);
  provision_write(shipped / "ecapa" / "w.bin", changed);
  EXPECT_EQ(sp::missing_entries(index, models, shipped).size(), 1u);
}

TEST_F(SpeakerProvision, DownloadsWhatIsMissingVerifiesAndPlacesIt) {
  const auto a = serve("benquil-coreml/a.bin", bytes(4000, 1));
  const auto b = serve("benquil-coreml/sub/b.bin", bytes(3000, 2));
  provision_write(models / "benquil-coreml" / "a.bin", bytes(4000, 9));  // right size, wrong bytes
  auto got = sp::download_speaker_models({a, b}, options());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, 2u);
  EXPECT_EQ(provision_read(models / "benquil-coreml" / "a.bin"), bytes(4000, 1));
  EXPECT_EQ(provision_read(models / "benquil-coreml" / "sub" / "b.bin"), bytes(3000, 2));
  EXPECT_FALSE(fsys::exists(models / "benquil-coreml" / "a.part"));
  // Valid now: nothing is fetched again.
  const int before = server.requests();
  EXPECT_EQ(*sp::download_speaker_models({a, b}, options()), 0u);
  EXPECT_EQ(server.requests(), before);
}

TEST_F(SpeakerProvision, APartFileIsResumedFromWhereItStopped) {
  const std::string body = bytes(10000, 4);
  const auto f = serve("e/w.bin", body);
  provision_write(models / "e" / "w.part", body.substr(0, 6000));
  ASSERT_EQ(*sp::download_speaker_models({f}, options()), 1u);
  EXPECT_EQ(provision_read(models / "e" / "w.bin"), body);
  EXPECT_EQ(server.ranges(at("e/w.bin")), (std::vector<std::string>{"bytes=6000-"}));
}

TEST_F(SpeakerProvision, FailuresEndTheEntryAndKeepOnlyWhatCanResume) {
  const auto first = serve("x/1.bin", bytes(2000, 1));
  auto second = serve("x/2.bin", bytes(2000, 2));
  const auto third = serve("x/3.bin", bytes(2000, 3));

  // Wrong bytes: verified, refused, the .part removed, nothing placed; the third is not tried.
  server.put(at("x/2.bin"), bytes(2000, 7));
  auto r = sp::download_speaker_models({first, second, third}, options());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), fmt::format("verification failed for x/2.bin: got 2000 bytes / {}, manifest says 2000 / {}",
                                   digest(bytes(2000, 7)), second.sha256));
  EXPECT_TRUE(sp::speaker_file_valid(models, first));
  EXPECT_FALSE(fsys::exists(models / "x" / "2.bin"));
  EXPECT_FALSE(fsys::exists(models / "x" / "2.part"));
  EXPECT_FALSE(fsys::exists(models / "x" / "3.bin"));

  // Not on the server: curl's "fail" code, nothing left behind.
  server.remove(at("x/2.bin"));
  r = sp::download_speaker_models({first, second, third}, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download " + base() + "/x/2.bin: curl exited 22 — ")) << r.error();
  EXPECT_FALSE(fsys::exists(models / "x" / "2.part"));

  // A server that stalls mid-file: given up on by the speed floor, the bytes kept for resuming.
  server.put(at("x/2.bin"), bytes(2000, 2));
  server.fault(at("x/2.bin"), commands::testing::Fault::stall(1000));
  auto o = options();
  o.speed_limit = 100000;
  o.speed_time = 1s;
  r = sp::download_speaker_models({first, second, third}, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("download " + base() + "/x/2.bin: curl exited 28 — ")) << r.error();
  EXPECT_EQ(provision_read(models / "x" / "2.part"), bytes(2000, 2).substr(0, 1000));
  // The next run resumes it.
  server.clear_fault(at("x/2.bin"));
  EXPECT_EQ(*sp::download_speaker_models({first, second, third}, options()), 2u);

  // A manifest path that climbs out of the models folder is refused before any transfer.
  const int before = server.requests();
  r = sp::download_speaker_models({{"x/../../evil.bin", 1, "00"}}, options());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("refusing speaker-model path: ")) << r.error();
  EXPECT_EQ(server.requests(), before);
}

TEST_F(SpeakerProvision, TheLaunchDownloadsInTheBackgroundAndRetiresTheDiarizer) {
  sp::SpeakerIndex index;
  index.dirs["benquil-coreml"] = {serve("benquil-coreml/seg.onnx", bytes(5000, 5))};
  index.dirs["ecapa_embedding_192.mlpackage"] = {serve("ecapa_embedding_192.mlpackage/w.bin", bytes(3000, 6)),
                                                 {"ecapa_embedding_192.mlpackage/missing.bin", 10, "00"}};
  std::atomic<int> retired{0};
  ASSERT_TRUE(sp::provision_at_startup(index, models, std::nullopt, base(), [&] { ++retired; }));
  ASSERT_TRUE(runtime::background_threads().wait_idle(std::chrono::seconds(60)));
  EXPECT_EQ(retired.load(), 1);
  EXPECT_TRUE(sp::speaker_file_valid(models, index.dirs["benquil-coreml"][0]));
  EXPECT_TRUE(sp::speaker_file_valid(models, index.dirs["ecapa_embedding_192.mlpackage"][0]));  // kept for next time
  // The entry with a file the server lacks is missing still; the other is complete.
  EXPECT_EQ(sp::missing_entries(index, models).size(), 1u);
  EXPECT_EQ(sp::resolve_model_dir("benquil-coreml", index.dirs["benquil-coreml"], models, tmp / "res"), models / "benquil-coreml");
  fsys::create_directories(tmp / "res" / "ecapa_embedding_192.mlpackage");
  EXPECT_EQ(sp::resolve_model_dir("ecapa_embedding_192.mlpackage", index.dirs["ecapa_embedding_192.mlpackage"], models, tmp / "res"),
            tmp / "res" / "ecapa_embedding_192.mlpackage");

  // A missing index skips provisioning with a warning only.
  EXPECT_FALSE(sp::provision_at_startup(std::unexpected(std::string("speaker-models.index.json not found")), models,
                                        std::nullopt, base(), {}));
  EXPECT_EQ(sp::load_speaker_index(tmp / "nowhere").error(), "speaker-models.index.json not found");
  provision_write(tmp / "res" / "speaker-models.index.json", "{\"dirs\":[]}");
  EXPECT_TRUE(sp::load_speaker_index(tmp / "res").error().starts_with("parse speaker-models.index.json: "));
}

}  // namespace
