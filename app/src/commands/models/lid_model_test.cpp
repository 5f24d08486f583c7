// The speech models against a loopback server: resume, source switching, size and digest checks,
// the readiness commands and the start-up operations, through the command table.
#include "commands/models/lid_model.h"

#include <gtest/gtest.h>

#include <mutex>

#include "commands/base/error_sanitize.h"
#include "commands/models/model_download.h"
#include "testing/commands/test_model_fixture.h"
#include "json/reader.h"
#include "log/log.h"
#include "proc/proc.h"
#include "storage/user_config.h"

namespace commands::lid_model {
namespace {

using commands::testing::digest_of;
using commands::testing::Fault;
using commands::testing::ModelServer;
using commands::testing::pattern_bytes;
namespace md = model_download;

// Points the store, hub, mirror and ModelScope bases at one loopback server under different path
// prefixes, so the path of a hit tells which source was asked. Server hits, captured requests and
// events are what the tests judge by, next to the files on disk.
class LidModel : public commands::testing::ModelLibrary {
 protected:
  // 600 KiB is 614400 bytes, more than twice the 262144 a pass must gain, so an interrupted
  // download can need a second pass.
  std::string lid = pattern_bytes(600 * 1024, 1);
  std::string ja = pattern_bytes(300 * 1024, 2);
  // Filled by the request observer under events_mu, since downloads may run on the app's tasks as
  // well as on the test's thread.
  std::vector<net::HttpRequest> requests;

  // Paths on the server: /store, /hub, /mirror, /ms.
  const std::string lid_store = "/store/models/ggml-base.bin";
  const std::string lid_hub = "/hub/acct/whisper.cpp/resolve/main/ggml-base.bin";
  const std::string lid_mirror = "/mirror/acct/whisper.cpp/resolve/main/ggml-base.bin";
  const std::string lid_ms = "/ms/models/msacct/whisper.cpp/resolve/master/ggml-base.bin";
  const std::string ja_hub = "/hub/acct/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin";

  void SetUp() override {
    ModelLibrary::SetUp();
    // These additions belong to the process, so one left by an earlier test would still be there;
    // HF_ENDPOINT, for one, would make probe_model_hub return at once.
    for (const char* v : {"WHISPER_MODEL_PATH", "WHISPER_CPP_MODEL_PATH", "HF_ENDPOINT", "REGISTRY_URL", "MODEL_REGISTRY_URL"})
      proc::unset_child_env(v);
    md::Settings s = quick_settings();
    s.store_base = server.base() + "/store";
    s.hub_base = server.base() + "/hub";
    s.mirror_base = server.base() + "/mirror";
    s.modelscope_base = server.base() + "/ms";
    s.whisper_hub_account = "acct";
    s.whisper_modelscope_account = "msacct";
    s.lid_bytes = lid.size();
    s.ja_asr_bytes = ja.size();
    s.lid_sha256 = digest_of(lid);
    s.ja_asr_sha256 = digest_of(ja);
    // With a zero interval the time check in download_spec is true on each progress call, so no
    // event is held back.
    s.poll_interval = std::chrono::milliseconds(0);
    md::set_settings_for_testing(s);
    // The callback captures the fixture, so TearDown has to remove it before the object goes away.
    md::set_request_observer([this](const net::HttpRequest& r) {
      std::lock_guard lock(events_mu);
      requests.push_back(r);
    });
    // The error map is a static and would carry a failure over into the next test.
    forget_background_errors();
  }
  void TearDown() override {
    // The app goes first, because its tasks can still send requests that reach the observer.
    stop_app();
    md::set_request_observer({});
    ModelLibrary::TearDown();
  }
  void listen_events() { listen({"quorvane://model-progress", "quorvane://lid-model-progress"}); }
  // Folds runs of the same phase into one entry, since the number of downloading events depends on
  // how the bytes arrive.
  std::vector<std::string> phases() {
    std::lock_guard lock(events_mu);
    std::vector<std::string> out;
    for (const auto& v : events) {
      std::string p = v.find("phase")->as_string();
      if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
  }
  std::filesystem::path lid_path() { return *model_path("ggml-base.bin"); }
  std::filesystem::path ja_path() { return *model_path("ggml-large-v3-turbo-q5_0.bin"); }
  ModelSpec spec(std::string_view id) { return *spec_by_id(id); }
  // Changes just these two fields of the stored configuration. A failed save is reported but does
  // not stop the calling test, as ASSERT_TRUE returns from this helper alone.
  void set_languages(std::string primary, bool first_run_completed = true) {
    auto c = storage::user_config::load();
    c.primary_language = std::move(primary);
    c.first_run_completed = first_run_completed;
    ASSERT_TRUE(storage::user_config::save(c));
  }
};

TEST_F(LidModel, TableHoldsTheSourcesInOrderUnderTheAppDataFolder) {
  auto l = spec("lid"), j = spec("ja-asr");
  EXPECT_EQ(l.sources, (std::vector<std::string>{server.base() + lid_store, server.base() + lid_hub,
                                                 server.base() + lid_mirror, server.base() + lid_ms}));
  // ja-asr has no ModelScope source and tries the store last, so there are three entries with the
  // store at index 2.
  EXPECT_EQ(j.sources.size(), 3u);
  EXPECT_EQ(j.sources[0], server.base() + ja_hub);
  EXPECT_TRUE(j.sources[2].ends_with("/store/models/ggml-large-v3-turbo-q5_0.bin"));
  EXPECT_EQ(lid_path(), home / "Library/Application Support/app.quorvane.desktop/models/ggml-base.bin");
  EXPECT_EQ(partial_path(lid_path()).filename(), "ggml-base.part");
  // tvrn4b is an engine component but not one of the models in this table.
  EXPECT_FALSE(spec_by_id("tvrn4b"));
}

// The digests are the ones the model hub publishes for the two files, fixed with the app; a file
// of the right size with another digest, or with no digest to hold it against, is never installed.
TEST_F(LidModel, EveryFileIsHeldAgainstItsFixedDigest) {
  md::Settings s = md::settings();  // the loopback sources of the fixture
  const md::Settings published = md::defaults();
  EXPECT_EQ(published.lid_bytes, 147'951'465u);
  EXPECT_EQ(published.lid_sha256, "60ed5bc3dd14eea856493d334349b405782ddcaf0028d4b5df4088345fba2efe");
  EXPECT_EQ(published.ja_asr_bytes, 574'041'195u);
  EXPECT_EQ(published.ja_asr_sha256, "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2");
  ::setenv("QUORVANE_LID_MODEL_SHA256", std::string(64, '0').c_str(), 1);  // no longer a setting
  // Drops the loopback settings for the built-in ones, so nothing may be downloaded until s is set
  // again.
  md::set_settings_for_testing(std::nullopt);
  EXPECT_EQ(spec("lid").sha256, published.lid_sha256);
  ::unsetenv("QUORVANE_LID_MODEL_SHA256");

  s.lid_sha256.clear();
  md::set_settings_for_testing(s);
  // The files have the right length, so the size check passes and the digest decides.
  for (const auto& path : {lid_store, lid_hub, lid_mirror, lid_ms}) server.put(path, std::string(lid.size(), '\0'));
  auto r = download_spec(nullptr, spec("lid"), "quorvane://model-progress");
  ASSERT_FALSE(r);
  // Each of the four sources delivers 614400 bytes and is rejected, which sets its gain to 0. The
  // pass has still grown by 2457600 bytes, so a second one starts, skips all four, grows by 0 and
  // ends the download.
  EXPECT_TRUE(r.error().starts_with("all 4 sources failed for lid (source ")) << r.error();
  EXPECT_TRUE(r.error().ends_with(" checksum mismatch)")) << r.error();
  EXPECT_FALSE(std::filesystem::exists(lid_path()));
  EXPECT_FALSE(std::filesystem::exists(partial_path(lid_path())));
}

TEST_F(LidModel, InstalledModelAnswersAtOnceWithOneDoneEvent) {
  commands::testing::put(lid_path(), std::string(lid.size(), 'z'));  // right size: not hashed again
  listen_events();
  ASSERT_TRUE(download_spec(&the_app().handle(), spec("lid"), "quorvane://model-progress"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].find("phase")->as_string(), "done");
  EXPECT_EQ(events[0].find("source_index")->as_uint(), 4u);
  EXPECT_EQ(events[0].find("source_count")->as_uint(), 4u);
  EXPECT_TRUE(requests.empty());
  EXPECT_EQ(proc::child_env("WHISPER_MODEL_PATH"), lid_path().string());
}

TEST_F(LidModel, FailedSourceMovesOnAndTheVerifiedFileIsInstalledWithTheTransferOptions) {
  server.fault(lid_store, Fault::answer(500));
  server.put(lid_hub, lid);
  commands::testing::put(lid_path(), "short");  // wrong size: counts as absent, replaced
  listen_events();
  ASSERT_TRUE(download_spec(&the_app().handle(), spec("lid"), "quorvane://model-progress"));
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
  EXPECT_FALSE(std::filesystem::exists(partial_path(lid_path())));
  EXPECT_EQ(proc::child_env("WHISPER_MODEL_PATH"), lid_path().string());
  EXPECT_EQ(server.hits(lid_store), 3);  // the transfer's own two retries of a 500
  // The second source is announced by retrying; its file then passes the checks and is renamed.
  EXPECT_EQ(phases(), (std::vector<std::string>{"downloading", "retrying", "downloading", "verifying", "done"}));
  ASSERT_FALSE(requests.empty());
  const auto& r = requests.back();
  EXPECT_TRUE(r.fail);
  EXPECT_TRUE(r.follow);
  EXPECT_TRUE(r.resume);
  EXPECT_EQ(r.retries, 2);
  // The transfer writes to the partial file; the final name receives the model with the rename
  // after the checks.
  EXPECT_EQ(r.output, partial_path(lid_path()));
  EXPECT_EQ(r.max_bytes, lid.size());
  EXPECT_EQ(r.proxy, "");  // loopback is never proxied
  // Taken from the built-in defaults, because the fixture runs with settings of its own.
  const auto defaults = md::defaults();
  EXPECT_EQ(defaults.speed_floor, 102400);
  EXPECT_EQ(defaults.speed_time, std::chrono::seconds(30));
  EXPECT_EQ(defaults.connect_timeout, std::chrono::seconds(20));
}

TEST_F(LidModel, PartialFromAnEarlierRunIsResumedAndALongerOneDropped) {
  server.put(lid_store, lid);
  const auto part = partial_path(lid_path());
  commands::testing::put(part, lid.substr(0, 200000));
  listen_events();
  ASSERT_TRUE(download_spec(&the_app().handle(), spec("lid"), "quorvane://model-progress"));
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
  // The range starts at the number of bytes on disk: offsets count from 0, so 200000 is the first
  // one missing, and 414400 bytes remain.
  EXPECT_EQ(server.ranges(lid_store), std::vector<std::string>{"bytes=200000-"});
  EXPECT_EQ(events.front().find("downloaded")->as_uint(), 200000u);

  // Without this the installed file would end the second call before the partial file is looked
  // at.
  std::filesystem::remove(lid_path());
  commands::testing::put(part, lid + "tail");  // longer than the model: poisoned
  ASSERT_TRUE(download_spec(&the_app().handle(), spec("lid"), "quorvane://model-progress"));
  // The empty range shows a request from the start: the partial file of 614404 bytes was deleted
  // first.
  EXPECT_EQ(server.ranges(lid_store).back(), "");
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
}

TEST_F(LidModel, BadFilesAreDeletedAndTheirSourceNeverTriedAgain) {
  // The cases end in different checks of download_spec: wrong bytes in the digest comparison,
  // extra bytes in the overrun removal, and the short file, with 1000 of 614400 bytes, in the size
  // check.
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"wrong bytes", Fault::instead(pattern_bytes(600 * 1024, 9))},
      {"extra bytes", Fault::trailing("more than the model")},
      {"short file", Fault::instead(pattern_bytes(1000, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(lid_path());
    server.put(lid_store, lid);
    server.fault(lid_store, c.fault);
    server.put(lid_hub, lid);
    // Hits add up over the cases, so the difference is what this one caused.
    const int before = server.hits(lid_store);
    ASSERT_TRUE(download_spec(nullptr, spec("lid"), "quorvane://model-progress"));
    EXPECT_EQ(server.hits(lid_store) - before, 1);
    EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
    EXPECT_FALSE(std::filesystem::exists(partial_path(lid_path())));
  }
}

TEST_F(LidModel, EverySourceFailingWithoutGainNamesTheLastOne) {
  auto r = download_spec(nullptr, spec("lid"), "quorvane://model-progress");  // 404 everywhere
  ASSERT_FALSE(r);
  // No source gained a byte, so one pass is enough, and the message carries the error of the last
  // source tried.
  EXPECT_EQ(r.error(), "all 4 sources failed for lid (source 4 download failed: " + server.base() + lid_ms + ")");
  EXPECT_FALSE(std::filesystem::exists(lid_path()));

  // A model folder that cannot be made (a file stands in its place) fails before any transfer.
  std::filesystem::remove_all(lid_path().parent_path());
  commands::testing::put(lid_path().parent_path(), "not a folder");
  const auto transfers = requests.size();
  r = download_spec(nullptr, spec("lid"), "quorvane://model-progress");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("mkdir models: ")) << r.error();
  EXPECT_EQ(requests.size(), transfers);
  EXPECT_EQ(commands::testing::slurp(lid_path().parent_path()), "not a folder");
}

TEST_F(LidModel, APassThatGainedEnoughIsFollowedByAnotherOverTheLiveSources) {
  server.put(lid_store, lid);
  server.fault(lid_store, Fault::cut(300 * 1024));  // every answer drops the connection
  server.put(lid_hub, lid);
  server.fault(lid_hub, Fault::answer(503));
  // The store breaks off after 307200 bytes and the other three gain nothing. 307200 exceeds
  // 262144, so a second pass asks the store alone for the remaining 307200 and completes the file.
  ASSERT_TRUE(download_spec(nullptr, spec("lid"), "quorvane://model-progress"));
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
  EXPECT_EQ(server.hits(lid_hub), 3);  // one attempt (with its own retries), never again
  EXPECT_EQ(server.ranges(lid_store).back(), "bytes=307200-");

  // Progress below 256 KiB in a pass ends the download; the partial file stays for next time.
  std::filesystem::remove(lid_path());
  server.fault(lid_store, Fault::cut(100 * 1024));
  auto r = download_spec(nullptr, spec("lid"), "quorvane://model-progress");
  ASSERT_FALSE(r);
  EXPECT_EQ(md::length_or_zero(partial_path(lid_path())), 100u * 1024);
}

TEST_F(LidModel, AServerIgnoringTheRangeMakesTheResumeStartOver) {
  server.put(lid_store, lid);
  server.fault(lid_store, Fault::whole_body());
  server.put(lid_hub, lid);
  // The store answers the request for byte 1000 onwards with the whole file. The transfer fails
  // with curl's range error, which deletes the partial file, and the hub is then asked without a
  // range.
  commands::testing::put(partial_path(lid_path()), lid.substr(0, 1000));
  ASSERT_TRUE(download_spec(nullptr, spec("lid"), "quorvane://model-progress"));
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
  EXPECT_EQ(server.ranges(lid_hub), std::vector<std::string>{""});  // refused range: from zero
}

TEST_F(LidModel, CommandsDownloadAndReportReadiness) {
  set_languages("en");
  server.put(lid_store, lid);
  // An English user: the Japanese model is neither needed nor counted.
  auto r = call("engine_set_status");
  ASSERT_TRUE(r.ok) << r.json;
  // required is false because lid is missing; background stays true, as ja-asr is not among the
  // models counted for this user.
  EXPECT_EQ(r.json, R"({"required":false,"background":true,"backgroundError":null})");
  EXPECT_EQ(call("lid_model_status").json, R"({"available":false,"size_mb":141})");
  listen_events();
  r = call("download_lid_model");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  // This command reports under an event name of its own, unlike the other downloads.
  EXPECT_EQ(event_names.back(), "quorvane://lid-model-progress");
  EXPECT_EQ(events.back().find("tier")->as_string(), "required");
  EXPECT_EQ(events.back().find("component_id")->as_string(), "lid");
  EXPECT_EQ(call("lid_model_status").json, R"({"available":true,"size_mb":141})");
  EXPECT_EQ(call("engine_set_status").json, R"({"required":true,"background":true,"backgroundError":null})");

  // Optional downloads ignore the languages; unknown ids are refused with their class.
  server.put(ja_hub, ja);
  // The stored language is still en, so this shows that model_needed is not asked.
  EXPECT_TRUE(call("download_optional_model", R"({"id":"ja-asr"})").ok);
  EXPECT_EQ(commands::testing::slurp(ja_path()), ja);
  EXPECT_EQ(error_of("download_optional_model", R"({"id":"tvrn4b"})"),
            error_sanitize::sanitize_log("unknown model id: tvrn4b", "download_optional_model"));
  // The bridge carries the same reply.
  EXPECT_EQ(bridge_call("lid_model_status", "{}").first, 200);
}

TEST_F(LidModel, BackgroundFailuresAreRememberedUntilASuccess) {
  // Makes ja-asr a needed model; with en it would be skipped and the background tier would count
  // as complete.
  set_languages("ja");
  server.put(lid_store, lid);
  // The mirror and the store hold no ja-asr file either, so all three of its sources fail.
  server.fault(ja_hub, Fault::answer(404));
  auto r = call("download_all_models");
  ASSERT_TRUE(r.ok) << r.json;
  auto v = *json::parse(r.json);
  EXPECT_TRUE(v.find("required")->as_bool());
  EXPECT_FALSE(v.find("background")->as_bool());
  const std::string cls = v.find("backgroundError")->as_string();
  EXPECT_FALSE(cls.empty());

  // The status poll reports the class and restarts the resume; once it succeeds the error goes.
  server.clear_fault(ja_hub);
  server.put(ja_hub, ja);
  EXPECT_EQ(*json::parse(call("engine_set_status").json)->find("backgroundError"), json::Value(cls));
  // Waits up to 200 times 20 ms, four seconds, for the task started by the status call.
  for (int i = 0; i < 200 && !file_complete(ja_path(), ja.size()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { std::lock_guard wait(download_lock("ja-asr")); }
  // The complete file is enough here: the aggregate leaves out remembered errors once the
  // background tier is in place.
  EXPECT_EQ(call("engine_set_status").json, R"({"required":true,"background":true,"backgroundError":null})");

  // A failing required model with a working background one.
  std::filesystem::remove(lid_path());
  std::filesystem::remove(ja_path());
  server.fault(lid_store, Fault::answer(404));
  // lid fails first and the loop still goes on to ja-asr, which installs.
  v = *json::parse(call("download_all_models").json);
  EXPECT_FALSE(v.find("required")->as_bool());
  EXPECT_TRUE(v.find("background")->as_bool());
}

TEST_F(LidModel, StartUpExportsInstalledPathsAndHealsMissingModels) {
  commands::testing::put(ja_path(), "x");  // wrong size: left unexported
  commands::testing::put(lid_path(), std::string(lid.size(), 'q'));
  export_model_env();
  EXPECT_EQ(proc::child_env("WHISPER_MODEL_PATH"), lid_path().string());
  EXPECT_FALSE(proc::child_env("WHISPER_CPP_MODEL_PATH"));

  // Onboarding not finished: no auto-heal.
  std::filesystem::remove(lid_path());
  server.put(lid_store, lid);
  set_languages("en", false);
  autoheal_missing_models(the_app().handle());
  // Gives a download started by mistake time to reach the server, or the zero hits would prove
  // little.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(server.hits(lid_store), 0);
  set_languages("en", true);
  autoheal_missing_models(the_app().handle());
  for (int i = 0; i < 200 && !file_complete(lid_path(), lid.size()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(file_complete(lid_path(), lid.size()));
  { std::lock_guard wait(download_lock("lid")); }
}

TEST_F(LidModel, HubProbeRoutesChildrenThroughTheMirrorOnlyWhenTheHubIsSilent) {
  // Any answer counts, an error status too.
  probe_model_hub();
  EXPECT_FALSE(proc::child_env("MODEL_REGISTRY_URL"));
  EXPECT_EQ(server.hits("/hub"), 1);

  auto s = md::settings();
  // A loopback port where no server is expected, so the probe gets no answer.
  s.hub_base = "http://127.0.0.1:9";
  md::set_settings_for_testing(s);
  probe_model_hub();
  for (const char* v : {"HF_ENDPOINT", "REGISTRY_URL", "MODEL_REGISTRY_URL"}) EXPECT_EQ(proc::child_env(v), s.mirror_base) << v;

  // Already set, even to empty: left alone.
  proc::set_child_env("HF_ENDPOINT", "");
  // Cleared so the check can tell a second rerouting from the values of the first. The hub is
  // still unreachable, so HF_ENDPOINT alone stops the probe.
  proc::unset_child_env("MODEL_REGISTRY_URL");
  logging::CaptureSink logs;
  probe_model_hub();
  EXPECT_FALSE(proc::child_env("MODEL_REGISTRY_URL"));
  EXPECT_TRUE(logs.contains("HF_ENDPOINT already set"));
  for (const char* v : {"HF_ENDPOINT", "REGISTRY_URL"}) proc::unset_child_env(v);
}

// End to end over TLS with a test CA made now: the certificate is checked and the resume works.
TEST_F(LidModel, DownloadsOverTlsWithTheTestCa) {
  const std::string cmd = "cd '" + base.string() +
                          "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 -subj /CN=test-ca "
                          ">/dev/null 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout srv.key -out srv.csr -subj /CN=127.0.0.1 "
                          ">/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in srv.csr -CA ca.pem "
                          "-CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ModelServer tls((base / "srv.pem").string(), (base / "srv.key").string());
  auto s = md::settings();
  // Just the store moves to TLS; the other sources stay on the plain server, which holds no lid
  // file.
  s.store_base = tls.base() + "/store";
  md::set_settings_for_testing(s);
  tls.put(lid_store, lid);
  commands::testing::put(partial_path(lid_path()), lid.substr(0, 4096));
  // Without the test CA the certificate is refused and the partial file stays.
  EXPECT_FALSE(download_spec(nullptr, spec("lid"), "quorvane://model-progress"));
  // A refused certificate fails before any body byte and not with the range error, so the partial
  // file is neither extended nor deleted.
  EXPECT_EQ(md::length_or_zero(partial_path(lid_path())), 4096u);
  ::setenv("QUORVANE_CA_FILE", (base / "ca.pem").c_str(), 1);
  auto r = download_spec(nullptr, spec("lid"), "quorvane://model-progress");
  ::unsetenv("QUORVANE_CA_FILE");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(commands::testing::slurp(lid_path()), lid);
  EXPECT_EQ(tls.ranges(lid_store).back(), "bytes=4096-");
}

}  // namespace
}  // namespace commands::lid_model
