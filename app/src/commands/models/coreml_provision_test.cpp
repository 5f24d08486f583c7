// The CoreML speech model against loopback stand-ins of the model hub and ModelScope: listings,
// forced weights, the punctuation rider, digests from the listing, and the read-only commands.
#include "commands/models/coreml_provision.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>

#include <mutex>

#include <fmt/format.h>

#include "commands/base/error_sanitize.h"
#include "testing/commands/test_model_fixture.h"
#include "json/reader.h"
#include "log/log.h"

namespace commands::coreml_provision {
namespace {

using commands::testing::digest_of;
using commands::testing::Fault;
using commands::testing::pattern_bytes;
namespace md = model_download;

// ftruncate sets the length without writing data, so files of over a gigabyte cost next to no disk
// space or time. The ASSERT macros leave only this helper, not the test that called it.
void sparse(const std::filesystem::path& p, std::uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

const std::string kId(kModelId);

// Points both sources at one local server under the prefixes /hub and /ms, and shrinks the model
// to a few small files. A route that isn't published fails, which is how tests make a source lack
// a file.
class Coreml : public commands::testing::ModelLibrary {
 protected:
  // Each body has its own pattern seed, so files mixed up with one another would show. The sizes
  // add up to 300 + 40 + 20 + 10 = 370 KiB, the figure the status check expects.
  std::map<std::string, std::string> weights = {
      {"AudioEncoder.mlmodelc/weights/weight.bin", pattern_bytes(300 * 1024, 1)},
      {"TextDecoder.mlmodelc/weights/weight.bin", pattern_bytes(40 * 1024, 2)},
      {"TextDecoderContextPrefill.mlmodelc/weights/weight.bin", pattern_bytes(20 * 1024, 3)},
      {"MelSpectrogram.mlmodelc/weights/weight.bin", pattern_bytes(10 * 1024, 4)},
  };
  std::string config = R"({"name":"turbo"})";
  std::string punct = pattern_bytes(5000, 5);

  // Routes are written out by hand rather than taken from the URL builders, so a change in those
  // shows up as a failed request. The query string is left off.
  const std::string hub_listing = "/hub/api/models/own/conv/tree/main/" + kId;
  const std::string ms_listing = "/ms/api/v1/models/msown/conv/repo/files";
  std::string hub_file(const std::string& rel) { return "/hub/own/conv/resolve/main/" + kId + "/" + rel; }
  std::string ms_file(const std::string& rel) { return "/ms/models/msown/conv/resolve/master/" + kId + "/" + rel; }
  const std::string hub_punct = "/hub/p/punct/resolve/main/model.onnx";

  // known_weights must match the fixture's bodies, or the final check in provision_into would
  // demand the real sizes. A zero listing_pause makes the second listing attempt immediate.
  void SetUp() override {
    ModelLibrary::SetUp();
    md::Settings s = quick_settings();
    s.hub_base = server.base() + "/hub";
    s.modelscope_base = server.base() + "/ms";
    s.coreml_hub_repo = "own/conv";
    s.coreml_modelscope_repo = "msown/conv";
    s.punct_repo = "p/punct";
    s.known_weights.clear();
    for (const auto& [path, body] : weights) s.known_weights.push_back({path, body.size()});
    s.punct_bytes = punct.size();
    s.listing_pause = std::chrono::milliseconds(0);
    md::set_settings_for_testing(s);
  }
  // The hub's listing of `files` (with their large-file digests), and the files themselves.
  void publish(const std::vector<std::string>& files, bool with_digests = true) {
    std::string list = "[";
    for (const auto& rel : files) {
      const std::string& body = rel == "config.json" ? config : weights.at(rel);
      server.put(hub_file(rel), body);
      if (list.size() > 1) list += ",";
      // Weights carry a fixed outer size of 134 and their real length under "lfs", so a reader
      // taking the outer number would reject every weight. config.json has no "lfs" part and hence
      // no digest. The text "none" isn't a hex digest and leaves sha256 empty.
      list += fmt::format(R"({{"type":"file","path":"{}/{}","size":{}{}}})", kId, rel, rel == "config.json" ? body.size() : 134,
                          rel == "config.json" ? std::string()
                                               : fmt::format(R"(,"lfs":{{"size":{},"oid":"{}"}})", body.size(),
                                                             with_digests ? digest_of(body) : std::string("none")));
    }
    server.put(hub_listing, list + "]");
  }
  void listen() { ModelLibrary::listen({"quorvane://coreml-model-progress"}); }
};

// Covers the filtering of one hub answer, then the fallback from one source to the other.
TEST_F(Coreml, ListingKeepsFilesInsideTheModelFolder) {
  server.put(hub_listing, R"([
    {"type":"directory","path":")" + kId + R"(/AudioEncoder.mlmodelc"},
    {"type":"file","path":")" + kId + R"(/b.bin","size":7,"lfs":{"size":0}},
    {"type":"file","path":")" + kId + R"(/a.bin","size":134,"lfs":{"size":9000,"oid":"AB"}},
    {"type":"file","path":"elsewhere/c.txt","size":3},
    {"type":"file","path":")" + kId + R"(/../../escape","size":3},
    {"type":"file","path":"/etc/passwd","size":3}
  ])");
  auto files = fetch_listing();
  ASSERT_TRUE(files) << files.error();
  // The listing gave b before a, so this also checks the sort. a.bin takes the 9000 from "lfs",
  // b.bin falls back to 7 because its "lfs" size is 0, and "AB" is too short to be kept as a
  // digest. The unprefixed path stays, while the climbing and absolute ones are gone.
  EXPECT_EQ(*files, (std::vector<ListedFile>{{"a.bin", 9000, ""}, {"b.bin", 7, ""}, {"elsewhere/c.txt", 3, ""}}));

  // Not JSON at the hub, ModelScope without Data: the second source's text survives.
  server.put(hub_listing, "<html>");
  server.put(ms_listing, R"({"Code":200})");
  EXPECT_EQ(fetch_listing().error(), "all sources failed to list model tree (modelscope-cn: listing response missing Data)");
  // One hit comes from the successful fetch above and two from the failed one.
  EXPECT_EQ(server.hits(hub_listing), 3);  // two attempts each
  // The hub still serves broken JSON, so this result can only come from ModelScope; its "tree"
  // entry is skipped.
  server.put(ms_listing, R"({"Data":{"Files":[{"Type":"tree","Path":"x","Size":0},{"Type":"blob","Path":")" + kId +
                             R"(/z.bin","Size":5}]}})");
  EXPECT_EQ(*fetch_listing(), (std::vector<ListedFile>{{"z.bin", 5, ""}}));
}

// Two of the four weights are missing from the listing but can be downloaded, so they arrive only
// if provision_into adds them itself.
TEST_F(Coreml, ProvisionForcesOmittedWeightsAndThePunctuationModelIsBestEffort) {
  publish({"AudioEncoder.mlmodelc/weights/weight.bin", "MelSpectrogram.mlmodelc/weights/weight.bin", "config.json"});
  for (const auto& rel : {"TextDecoder.mlmodelc/weights/weight.bin", "TextDecoderContextPrefill.mlmodelc/weights/weight.bin"})
    server.put(hub_file(rel), weights.at(rel));
  // ModelScope has no route for this file either, so the punctuation model fails at both sources
  // and the command must still succeed.
  server.fault(hub_punct, Fault::answer(404));
  listen();
  auto r = call("provision_dunvale_model");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  const auto dir = target_model_dir();
  EXPECT_EQ(dir, home / "Library/Application Support/Quorvane/models/dunvale/models/own/conv" / kId);
  for (const auto& [rel, body] : weights) EXPECT_EQ(commands::testing::slurp(dir / rel), body) << rel;
  EXPECT_EQ(commands::testing::slurp(dir / "config.json"), config);
  ASSERT_FALSE(events.empty());
  const auto& done = events.back();
  EXPECT_EQ(done.find("phase")->as_string(), "done");
  EXPECT_EQ(done.find("total_files")->as_uint(), 6u);  // 3 listed + 2 forced + the rider
  // The closing event reports total_files as done_files, even though the punctuation model failed
  // in this run.
  EXPECT_EQ(done.find("done_files")->as_uint(), 6u);
  EXPECT_EQ(done.find("component_id")->as_string(), "dunvale-turbo");
  EXPECT_EQ(call("turbo_model_status").json, fmt::format(R"({{"complete":true,"downloaded_bytes":{0},"total_bytes":{0}}})",
                                                         370u * 1024));

  // With the rider in place everything is complete: one "done" and no transfer.
  commands::testing::put(ct_punc_model_dir() / "model.onnx", punct);
  events.clear();
  // Counted beforehand so that the second run can be shown to request the listing without fetching
  // the file again.
  const int before = server.hits(hub_file("config.json"));
  ASSERT_TRUE(call("provision_dunvale_model").ok);
  ASSERT_EQ(events.size(), 1u);
  // The early exit reports the job total as downloaded, although nothing was transferred.
  EXPECT_EQ(events[0].find("job_downloaded")->as_uint(), events[0].find("job_total")->as_uint());
  EXPECT_EQ(server.hits(hub_file("config.json")), before);
  EXPECT_EQ(call("dunvale_model_complete").json, "true");
  auto est = *json::parse(call("dunvale_provision_estimate").json);
  EXPECT_EQ(est.find("remaining_bytes")->as_uint(), 0u);
  EXPECT_EQ(est.find("remaining_files")->as_uint(), 0u);
  EXPECT_EQ(est.find("total_files")->as_uint(), 4u);  // listed files plus the punctuation model
}

// The punctuation model is available on the server here, so its absence can only be due to the
// folder.
TEST_F(Coreml, APunctuationFolderThatCannotBeMadeSkipsOnlyTheRider) {
  publish({"AudioEncoder.mlmodelc/weights/weight.bin", "MelSpectrogram.mlmodelc/weights/weight.bin",
           "TextDecoder.mlmodelc/weights/weight.bin", "TextDecoderContextPrefill.mlmodelc/weights/weight.bin", "config.json"});
  server.put(hub_punct, punct);
  // A file where the punctuation model's folders go: they cannot be created.
  const auto blocker = ct_punc_model_dir().parent_path();
  // A plain file where a parent directory is needed makes create_directories fail, whatever the
  // user's permissions.
  commands::testing::put(blocker, "not a folder");
  logging::CaptureSink logs;
  auto r = call("provision_dunvale_model");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(logs.contains("REQ-525: mkdir ct-punc dir failed — skipping punctuation-model rider"));
  for (const auto& [rel, body] : weights) EXPECT_EQ(commands::testing::slurp(target_model_dir() / rel), body) << rel;
  // With the folder given up, the model isn't even requested.
  EXPECT_EQ(server.hits(hub_punct), 0);

  // The speech model complete and the rider missing: one file, the rider's whole size, remains.
  std::filesystem::remove(blocker);
  auto est = json::parse(call("dunvale_provision_estimate").json);
  ASSERT_TRUE(est && est->is_object());
  EXPECT_EQ(est->find("remaining_files")->as_uint(), 1u);
  EXPECT_EQ(est->find("remaining_bytes")->as_uint(), punct.size());
}

// Calls provision_into directly, so the error text can be compared before the command wrapper
// sanitises it.
TEST_F(Coreml, ListedDigestsAreCheckedAndFailedFilesCounted) {
  const std::string enc = "AudioEncoder.mlmodelc/weights/weight.bin";
  publish({enc, "TextDecoder.mlmodelc/weights/weight.bin", "TextDecoderContextPrefill.mlmodelc/weights/weight.bin",
           "MelSpectrogram.mlmodelc/weights/weight.bin"});
  // The hub sends bytes of the right size that are not the file; ModelScope has the real one.
  server.fault(hub_file(enc), Fault::instead(pattern_bytes(300 * 1024, 77)));
  server.put(ms_file(enc), weights.at(enc));
  server.put(hub_punct, punct);
  const std::string mel = "MelSpectrogram.mlmodelc/weights/weight.bin";
  server.fault(hub_file(mel), Fault::answer(404));
  const auto dir = target_model_dir();
  auto r = provision_into(dir, ct_punc_model_dir(), nullptr);
  ASSERT_FALSE(r);
  // The 5 is four weights plus the punctuation model. The quoted cause names ModelScope because it
  // was the last source tried.
  EXPECT_EQ(r.error(), "1 of 5 files failed: " + mel + ": all 2 sources failed for " + mel + " (modelscope-cn download failed for " +
                           mel + ")");
  EXPECT_EQ(commands::testing::slurp(dir / enc), weights.at(enc));
  // The rejected source isn't asked again: the next one delivers the right bytes within the same
  // pass.
  EXPECT_EQ(server.hits(hub_file(enc)), 1);
  EXPECT_FALSE(std::filesystem::exists(dir / (enc + ".part")));
  // The punctuation model is still fetched after a speech-model file has failed.
  EXPECT_EQ(commands::testing::slurp(ct_punc_model_dir() / "model.onnx"), punct);

  // The estimate counts a half-written partial file as present; a longer one as nothing.
  commands::testing::put(dir / (mel + ".part"), weights.at(mel).substr(0, 4000));
  auto e = estimate_for(dir, {{mel, 10 * 1024}, {enc, 300 * 1024}});
  // 10,240 - 4,000 = 6,240 bytes; the encoder file is already complete and adds nothing.
  EXPECT_EQ(e.remaining_bytes, 10u * 1024 - 4000);
  EXPECT_EQ(e.remaining_files, 1u);
  EXPECT_EQ(e.total_bytes, 310u * 1024);
  // A resumed download picks the partial file up.
  server.clear_fault(hub_file(mel));
  ASSERT_TRUE(provision_into(dir, std::nullopt, nullptr));
  // The range starts at the part's length, which shows that the 4,000 bytes were kept. The content
  // check below shows that the two pieces join correctly.
  EXPECT_EQ(server.ranges(hub_file(mel)).back(), "bytes=4000-");
  EXPECT_EQ(commands::testing::slurp(dir / mel), weights.at(mel));
}

TEST_F(Coreml, StatusFromTheKnownWeightsWithoutTheNetwork) {
  // The published sizes, as sparse files.
  md::set_settings_for_testing(std::nullopt);
  const auto known = md::defaults().known_weights;
  const auto dir = home / "turbo";
  std::vector<std::pair<std::string, std::uint64_t>> files;
  for (const auto& w : known) files.emplace_back(w.path, w.size);
  sparse(dir / known[0].path, known[0].size);
  sparse(dir / known[1].path, 5);  // partly there
  auto s = turbo_status_for_dir(dir, files);
  EXPECT_FALSE(s.complete);
  // The first weight counts in full and the second with its 5 bytes; the two absent ones add
  // nothing to downloaded_bytes but are part of the total.
  EXPECT_EQ(s.downloaded_bytes, 1'273'974'400u + 5);
  EXPECT_EQ(s.total_bytes, 1'630'569'716u);

  // No listing: the answer comes from the four weights alone.
  auto cfg = md::defaults();
  // Nothing is expected to listen on this port, so connections are refused at once and curl
  // reports code 7, which the last assertion relies on. The short delays keep the retries over
  // both sources quick.
  cfg.hub_base = "http://127.0.0.1:9";
  cfg.modelscope_base = "http://127.0.0.1:9";
  cfg.retry_delay = std::chrono::milliseconds(1);
  cfg.listing_pause = std::chrono::milliseconds(0);
  md::set_settings_for_testing(cfg);
  EXPECT_EQ(call("dunvale_model_complete").json, "false");
  // Sparse files hold only zeros, yet they pass, because completeness is judged by length and not
  // by content.
  for (const auto& w : known) sparse(target_model_dir() / w.path, w.size);
  EXPECT_EQ(call("dunvale_model_complete").json, "true");
  const std::string err = error_of("dunvale_provision_estimate");
  // The expected value goes through the same sanitiser with the same command name, so the test
  // depends on the raw message and not on how it is classified.
  EXPECT_EQ(err, error_sanitize::sanitize_log("all sources failed to list model tree (modelscope-cn: curl exited Some(7))",
                                              "dunvale_provision_estimate"));
}

}  // namespace
}  // namespace commands::coreml_provision
