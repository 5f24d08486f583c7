// Provisioning against a loopback server that honours Range requests, with small files made here.
#include "commands/models/e5_model.h"
#include "commands/models/e5_model_internal.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "commands/library/import.h"

namespace commands::e5_model {
namespace {

// The pattern repeats only every 251 bytes, so bytes resumed at a wrong offset would show up in a
// comparison. With seed 1 the first values are 1, 32, 63, and index 9 gives 1 + 279 % 251 = 29.
std::string e5_bytes(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 31) % 251);
  return s;
}

// A missing file reads as an empty string, so comparing with the expected content fails for it
// too.
std::string e5_read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Creates the parent folders first, as the tests write into a model folder that may not exist yet,
// and replaces any earlier content.
void write(const std::filesystem::path& p, std::string_view s) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// /<source>/<file>: files by source; "stall" sends a first block, then nothing.
class E5ModelServer {
 public:
  // The server's threads read this map without a lock, so tests change it only between runs of
  // ensure.
  std::map<std::string, std::string> files;  // "a/model.onnx" -> body
  std::atomic<int> requests{0}, ranged{0};
  std::atomic<bool> stop_stall{false};

  E5ModelServer() {
    server_.Get(R"(/(\w+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      // Counts the requests that ask to resume.
      if (req.has_header("Range")) ++ranged;
      const std::string key = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
      if (std::string(req.matches[1]) == "stall") {
        // Announces 1048576 bytes but delivers 1000, so the client keeps waiting for the rest.
        res.set_content_provider(1 << 20, "application/octet-stream",
                                 [this](std::size_t off, std::size_t, httplib::DataSink& sink) {
                                   if (off == 0) {
                                     std::string block(1000, 'x');
                                     sink.write(block.data(), block.size());
                                     return true;
                                   }
                                   // Waits at most 300 times 10 ms, about 3 s, which outlasts the
                                   // fixture's 1 s speed window, so the client gives up first.
                                   // stop_stall ends the wait early.
                                   for (int i = 0; i < 300 && !stop_stall; ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                   return false;
                                 });
        return;
      }
      auto it = files.find(key);
      if (it == files.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // Binding happens before the thread starts, so port_ is already set when base() builds a URL.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~E5ModelServer() {
    // Raised first so that a handler still in its stall loop returns soon; the thread must then be
    // joined, since destroying a joinable std::thread ends the process.
    stop_stall = true;
    server_.stop();
    thread_.join();
  }
  std::string base(std::string_view source) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + std::string(source); }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class E5ModelTest : public ::testing::Test {
 protected:
  std::filesystem::path dir;
  E5ModelServer server;
  // Larger than kMinPassGrowth (262144), so a rejected download wrongly counted as progress would
  // start another pass. The tokenizer's 5000 bytes stay far below it.
  const std::string model = e5_bytes(300000, 1);
  const std::string tokenizer = e5_bytes(5000, 7);

  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so it needs a string of its own to change. The
    // model folder itself is not created, and TearDown goes two levels up to remove the whole
    // temporary tree.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-e5-XXXXXX").string();
    dir = std::filesystem::path(::mkdtemp(tmpl.data())) / "models" / "multilingual-e5-small";
  }
  void TearDown() override { std::filesystem::remove_all(dir.parent_path().parent_path()); }

  // With pin false the digests stay empty, which opens the way to digests.json and to the written
  // .sha256 file.
  Plan plan(std::vector<std::string> sources, bool pin = true) {
    Plan p;
    p.dir = dir;
    // The hash function takes a path, so the text goes through a scratch file beside the model
    // folder, not in it.
    auto sum = [&](const std::string& s) {
      write(dir.parent_path() / "tmp-sum", s);
      auto h = commands::import::sha256_file(dir.parent_path() / "tmp-sum");
      return pin && h ? *h : std::string();
    };
    p.files = {{"model.onnx", model.size(), sum(model)}, {"tokenizer.json", tokenizer.size(), sum(tokenizer)}};
    for (const auto& s : sources) p.bases.push_back(server.base(s));
    // At least 100000 bytes per second over one second: a stalled transfer with its 1000 bytes
    // falls under this quickly.
    p.speed_limit = 100000;
    p.speed_time = std::chrono::seconds(1);
    p.retry_delay = std::chrono::milliseconds(10);
    return p;
  }
  void serve(std::string_view source) {
    server.files[std::string(source) + "/model.onnx"] = model;
    server.files[std::string(source) + "/tokenizer.json"] = tokenizer;
  }
};

TEST_F(E5ModelTest, FilesOfTheExactSizeCountAsInstalledWithoutADownload) {
  write(dir / "model.onnx", std::string(model.size(), 'z'));  // wrong content, right size
  write(dir / "tokenizer.json", std::string(tokenizer.size(), 'z'));
  // The plan pins the real digests, yet the wrong content passes: ensure goes by size alone for
  // files already in place.
  ASSERT_TRUE(ensure(plan({"a"})));
  EXPECT_EQ(server.requests, 0);
  EXPECT_TRUE(is_file_of_size(dir / "model.onnx", model.size()));
  EXPECT_FALSE(is_file_of_size(dir / "model.onnx", model.size() - 1));
  EXPECT_FALSE(is_file_of_size(dir, 0));
}

TEST_F(E5ModelTest, ResumesAPartialAndFallsBackToTheSecondSource) {
  serve("b");
  write(dir / "model.onnx", model.substr(0, model.size() - 1));  // one byte short: missing
  write(dir / "model.onnx.part", model.substr(0, 100000));
  write(dir / "tokenizer.json.part", std::string(tokenizer.size() + 10, 'q'));  // larger: deleted first
  // Source a has no files and answers 404. That failure leaves .part alone, so b is asked with the
  // 100000 bytes already there.
  auto r = ensure(plan({"a", "b"}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(e5_read(dir / "model.onnx"), model);
  EXPECT_EQ(e5_read(dir / "tokenizer.json"), tokenizer);
  EXPECT_GE(server.ranged, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "model.onnx.part"));
}

TEST_F(E5ModelTest, WithoutAPinnedDigestTheSeenOneIsWrittenBeside) {
  serve("a");
  ASSERT_TRUE(ensure(plan({"a"}, false)));
  auto sum = commands::import::sha256_file(dir / "model.onnx");
  ASSERT_TRUE(sum);
  // Digest, two spaces and the name form the line that sha256sum -c reads.
  EXPECT_EQ(e5_read(dir / "model.onnx.sha256"), *sum + "  model.onnx\n");
}

TEST_F(E5ModelTest, BadDownloadsAreDeletedAndReported) {
  // A digest the user pinned in the manifest that the download does not match.
  serve("a");
  // Only model.onnx is listed, so the tokenizer is still checked by size alone and gets installed.
  write(dir / "digests.json", R"({"model.onnx":")" + std::string(64, '0') + R"("})");
  auto r = ensure(plan({"a"}, false));
  ASSERT_FALSE(r);
  // All 300000 bytes arrived, but the deleted download gains nothing, so there is no second pass.
  EXPECT_EQ(r.error(), "model.onnx: all 1 sources failed for model.onnx (source 0 checksum mismatch for model.onnx)");
  EXPECT_FALSE(std::filesystem::exists(dir / "model.onnx"));
  EXPECT_FALSE(std::filesystem::exists(dir / "model.onnx.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "tokenizer.json"));

  // A short file.
  std::filesystem::remove_all(dir);
  // Clearing the folder also removed digests.json, so the zero digest no longer applies. The 1000
  // bytes arrive as a complete response, and it is the size check that turns them down.
  server.files["s/model.onnx"] = model.substr(0, 1000);
  server.files["s/tokenizer.json"] = tokenizer;
  r = ensure(plan({"s"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "model.onnx: all 1 sources failed for model.onnx (source 0 wrong size for model.onnx (expected 300000))");

  // Every source missing for the tokenizer once the model is in place.
  server.files.erase("s/tokenizer.json");
  server.files["s/model.onnx"] = model;
  std::filesystem::remove_all(dir);
  // Source t has nothing at all, but s still serves the model, so only the tokenizer fails.
  r = ensure(plan({"s", "t"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("tokenizer.json: all 2 sources failed for tokenizer.json (")) << r.error();
  EXPECT_TRUE(r.error().ends_with(")"));
  // Failures are joined with "; ", so its absence shows that just one file failed.
  EXPECT_EQ(r.error().find(';'), std::string::npos);
  EXPECT_EQ(e5_read(dir / "model.onnx"), model);
}

TEST_F(E5ModelTest, AStalledTransferEndsThroughTheSpeedFloor) {
  auto r = ensure(plan({"stall"}));
  ASSERT_FALSE(r);
  // Both files stall and the error names both, hence a search for the first. The 1000 bytes kept
  // are too few for another pass.
  EXPECT_NE(r.error().find("model.onnx: all 1 sources failed for model.onnx (source 0 download failed"), std::string::npos)
      << r.error();
}

// Given up from outside (the process on its way out): the transfer under way ends, its .part is
// kept for the next launch, and no other attempt, source or file is tried.
TEST_F(E5ModelTest, AGivenUpDownloadEndsAtOnceAndKeepsItsPart) {
  serve("b");
  std::atomic<bool> cancel{false};
  // The second source matters: after the stalled transfer ends, the loop reaches b, sees the flag
  // and reports "given up". With stall alone it would run out of sources and say that all failed.
  Plan p = plan({"stall", "b"});
  // Far longer than the test runs, so only the flag can end the transfer.
  p.speed_time = std::chrono::seconds(60);
  p.cancel = &cancel;
  std::thread raise([&] {
    while (server.requests == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Leaves time for the first block to reach .part after the request has been counted.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  auto r = ensure(p);
  raise.join();
  server.stop_stall = true;
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("download of model.onnx given up"), std::string::npos) << r.error();
  // ensure still goes on to the tokenizer, but provision_file meets the raised flag before sending
  // anything.
  EXPECT_EQ(server.requests, 1);
  EXPECT_TRUE(std::filesystem::exists(dir / "model.onnx.part"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tokenizer.json"));
}

}  // namespace
}  // namespace commands::e5_model

namespace commands::e5_model {
namespace {

// The stand-in set of the app's resources: recognised by its manifest, nothing downloaded for it;
// a damaged one is not taken for a model, and the real download runs as ever.
TEST_F(E5ModelTest, TheStandInSetServesWithoutADownloadAndADamagedOneIsNotAModel) {
  serve("a");
  const auto manifest = dir.parent_path() / "res" / "standin-manifest.json";
  Plan p = plan({"a"});
  p.standin_manifest = manifest;
  write(manifest, R"({"model":"standin","standin":true,"stands_in_for":"multilingual-e5-small","served_by":"mordane embed"})");
  ASSERT_TRUE(ensure(p));
  EXPECT_EQ(server.requests, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "model.onnx"));

  // Among these, the first stands in for another model, the second lacks the standin flag and the
  // third is cut off before its closing brace.
  for (const char* damaged : {R"({"model":"standin","standin":true,"stands_in_for":"tvrn4b","served_by":"lumaris"})",
                              R"({"model":"multilingual-e5-small","stands_in_for":"multilingual-e5-small","served_by":"x"})",
                              R"({"model":"standin","standin":true)", ""}) {
    write(manifest, damaged);
    std::filesystem::remove_all(dir);
    server.requests = 0;
    auto r = ensure(p);
    ASSERT_TRUE(r) << damaged << ": " << r.error();
    // A lower bound, since a retry would add to the count.
    EXPECT_GE(server.requests, 2) << damaged;  // both real files fetched
    EXPECT_EQ(e5_read(dir / "model.onnx"), model) << damaged;
  }
  // Real files installed: the stand-in is not looked at.
  std::filesystem::remove(manifest);
  server.requests = 0;
  // The files from the last loop turn are still there, so ensure returns at the size check, before
  // it would read the removed manifest.
  ASSERT_TRUE(ensure(p));
  EXPECT_EQ(server.requests, 0);
}

}  // namespace
}  // namespace commands::e5_model
