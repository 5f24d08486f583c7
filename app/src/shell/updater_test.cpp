// The updater stand-in through the plugin commands, against a manifest and an artefact served
// over real HTTP on 127.0.0.1 and signed at test time with a fresh key.
#include "shell/updater.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fs/fs.h"
#include "json/reader.h"
#include "json/writer.h"
#include "shell/minisign.h"
#include "testing/shell/test_app.h"
#include "testing/shell/test_minisign.h"

using namespace shell;
using shell::test_sign::TestKey;

namespace {

// Serves a manifest and an artefact from memory on a loopback port. The handlers run on the
// server's own threads while a test swaps the contents with serve, so both strings are read and
// replaced under mu_.
class UpdateServer {
 public:
  UpdateServer() {
    server_.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.set_content(manifest_, "application/json");
    });
    server_.Get("/quorvane.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
      // Counted on every request, so a test can prove that a check alone fetched no artefact.
      ++artifact_hits;
      std::lock_guard lock(mu_);
      res.set_content(artifact_, "application/gzip");
    });
    // Binding comes before the thread starts, so the port the system picked is known and url()
    // gives usable addresses as soon as the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The constructor goes on to wait until the server reports that it runs; without that, a first
    // request or an early stop could come before the listening loop.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() { stop(); }
  void stop() {
    server_.stop();
    // A test may stop the server by hand and the destructor stops it again; joining a thread twice
    // would throw, hence the check.
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  void serve(std::string manifest, std::string artifact) {
    std::lock_guard lock(mu_);
    manifest_ = std::move(manifest);
    artifact_ = std::move(artifact);
  }

  std::atomic<int> artifact_hits{0};

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::string manifest_, artifact_;
};

// A missing signature and an empty one are different manifests, and both are tested, so the field
// is optional rather than a plain string.
struct Entry {
  std::string platform = updater::platform_key();
  std::optional<std::string> signature;  // none: the key is left out
  std::string url;
};

// Built as a JSON value rather than by formatting text, so the writer does the quoting. The notes
// and the date are fixed, and the expected reply of the check test repeats them.
std::string manifest(std::string_view version, const std::vector<Entry>& entries) {
  json::Value platforms = json::Value::object();
  for (const Entry& e : entries) {
    json::Value p = json::Value::object();
    if (e.signature) p.set("signature", *e.signature);
    p.set("url", e.url);
    platforms.set(e.platform, std::move(p));
  }
  json::Value v = json::Value::object();
  v.set("version", std::string(version));
  v.set("notes", "Faster transcripts.");
  v.set("pub_date", "2026-11-02T10:00:00Z");
  v.set("platforms", std::move(platforms));
  return json::write(v);
}

// Records a failure when the reply succeeded. An error that is a JSON string comes back without
// its quotes; anything else comes back as raw JSON, so a failed comparison shows what arrived.
std::string error_text(const Reply& r) {
  EXPECT_FALSE(r.ok) << r.json;
  auto v = json::parse(r.json);
  return v && v->is_string() ? v->as_string() : r.json;
}

// Lists regular files at any depth. The error_code overloads keep a missing folder from throwing;
// it simply gives an empty list.
std::vector<std::filesystem::path> files_under(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(it->path());
  return out;
}

// Gives each test a fresh temporary folder, server, key and artefact. The order of the members
// matters: cache is built from dir, so dir must be declared first.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // Since 131 is odd, every run of 256 bytes holds each byte value once, starting 7, 138, 13.
    // Zero bytes and line ends are thus among the data, and a transfer or write that treated it as
    // text would show.
    for (std::size_t i = 0; i < artifact.size(); ++i) artifact[i] = static_cast<char>((i * 131 + 7) % 256);
  }

  // Returns a new set of options, so a test can change one setting before it builds its app. The
  // cache folder is named here but not created.
  PluginOptions options() const {
    PluginOptions p;
    p.updater.endpoints = {server.url("/latest.json")};
    p.updater.pubkey = key.public_base64();
    p.updater.current_version = "0.21.1";
    p.updater.cache_dir = cache;
    return p;
  }
  // Signs the artefact as it stands at the call, so a test that serves other bytes with this entry
  // gets a mismatch.
  Entry signed_entry(const TestKey::SignOptions& o = {}) const {
    return Entry{.signature = key.signature_base64(artifact, o), .url = server.url("/quorvane.tar.gz")};
  }

  TempDir dir;
  std::filesystem::path cache = dir.path / "Caches" / "app.quorvane.desktop" / "updates";
  UpdateServer server;
  TestKey key;
  std::string artifact = std::string(200'000, '\0');
};

TEST_F(UpdaterTest, CheckOffersOnlyANewerVersionForThisPlatform) {
  struct Case {
    std::string version;
    std::string platform;
    bool offered;
  };
  const std::string here = updater::platform_key();
  // Around the running 0.21.1: its own rc.1 is older and build metadata makes it no newer, so
  // neither is offered. 1.0.0-beta.2 is offered although it is a pre-release, because its major
  // number already decides.
  const std::vector<Case> cases = {
      {"0.21.1", here, false},        {"0.21.0", here, false},         {"0.20.9", here, false},
      {"0.21.1-rc.1", here, false},   {"0.21.1+build.7", here, false}, {"0.21.2", here, true},
      {"v0.22.0", here, true},        {"1.0.0-beta.2", here, true},    {"0.22.0", "darwin-aarch64", false},
  };
  // One app serves the whole table while the manifest changes under it, so a check that reused an
  // earlier manifest would fail.
  TestApp t(options());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " for " + c.platform);
    Entry e = signed_entry();
    e.platform = c.platform;
    server.serve(manifest(c.version, {e}), artifact);
    Reply r = t.call("plugin:updater|check", "{}");
    ASSERT_TRUE(r.ok) << r.json;
    if (!c.offered) {
      EXPECT_EQ(r.json, "null");
      continue;
    }
    // The version comes back as the manifest wrote it: for "v0.22.0" the reply keeps the "v" that
    // the comparison skips.
    EXPECT_EQ(r.json, fmt::format(R"({{"currentVersion":"0.21.1","version":"{}","date":"2026-11-02T10:00:00Z",)"
                                  R"("body":"Faster transcripts."}})",
                                  c.version));
  }
  EXPECT_EQ(server.artifact_hits.load(), 0);  // checking downloads nothing
}

TEST_F(UpdaterTest, CheckWithoutAReachableManifestFindsNoUpdate) {
  server.serve(manifest("0.22.0", {signed_entry()}), artifact);
  {
    PluginOptions p = options();
    // The server answers, but with a status other than 200, which fetch treats as unreachable; the
    // check therefore finds no update rather than failing.
    p.updater.endpoints = {server.url("/missing.json")};  // 404
    TestApp t(std::move(p));
    EXPECT_EQ(t.call("plugin:updater|check", "{}").json, "null");
  }
  {
    PluginOptions p = options();
    // With no endpoints the loop in check does not run, and the answer is again no update.
    p.updater.endpoints = {};
    TestApp t(std::move(p));
    EXPECT_EQ(t.call("plugin:updater|check", "{}").json, "null");
  }
  UpdateServer fallback;
  fallback.serve(manifest("0.22.0", {signed_entry()}), artifact);
  PluginOptions p = options();
  // The first endpoint is stopped before the check, so an offer of 0.22.0 can only come from the
  // second.
  p.updater.endpoints = {server.url("/latest.json"), fallback.url("/latest.json")};
  server.stop();
  TestApp t(std::move(p));
  Reply second = t.call("plugin:updater|check", "{}");
  EXPECT_NE(second.json.find(R"("version":"0.22.0")"), std::string::npos) << second.json;
  fallback.stop();
  Reply none = t.call("plugin:updater|check", "{}");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.json, "null");
  // With both servers down, a download must not fall back on the 0.22.0 that the first check saw.
  EXPECT_EQ(error_text(t.call("plugin:updater|download", "{}")), "no update is available");
  // Checks and a download without an update must not even create the cache folder.
  EXPECT_FALSE(std::filesystem::exists(cache));
}

TEST_F(UpdaterTest, AManifestThatCannotBeReadIsAnError) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The third manifest has an entry without the required url, which makes the whole manifest
  // unreadable. The last body is 2 << 20, or 2097152, spaces, twice the limit of 1048576 bytes, so
  // its size is reported and not its content.
  const std::vector<Case> cases = {
      {"<html>not json</html>", "the update manifest cannot be read"},
      {R"({"version":"0.22.0"})", "the update manifest cannot be read"},
      {R"({"version":"0.22.0","platforms":{"linux-x86_64":{"signature":"x"}}})", "the update manifest cannot be read"},
      {manifest("latest", {signed_entry()}), "`latest` is not a version (MAJOR.MINOR.PATCH)"},
      {manifest("0.22", {signed_entry()}), "`0.22` is not a version"},
      {std::string(2 << 20, ' '), "is larger than the limit of 1048576 bytes"},
  };
  TestApp t(options());
  for (const Case& c : cases) {
    // Cut to 80 characters so that a failure does not print the two-megabyte body.
    SCOPED_TRACE(c.body.substr(0, 80));
    server.serve(c.body, artifact);
    const std::string error = error_text(t.call("plugin:updater|check", "{}"));
    // A search rather than an equality, because the message starts with the endpoint, whose port
    // differs from run to run.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(UpdaterTest, AVerifiedDownloadIsKeptButNeverInstalled) {
  // Signatures over a hash of the data and over the data itself must both verify.
  for (bool prehashed : {true, false}) {
    SCOPED_TRACE(prehashed ? "prehashed" : "pure");
    // Without this the file of the first round would still be there in the second and could hide a
    // download that wrote nothing.
    std::filesystem::remove_all(cache);
    server.serve(manifest("0.22.0", {signed_entry({.prehashed = prehashed})}), artifact);
    TestApp t(options());
    // A new app has no download to install, so this must fail before the download and give a
    // different answer after it.
    EXPECT_EQ(error_text(t.call("plugin:updater|install", "{}")), "no verified update has been downloaded");

    Reply got = t.call("plugin:updater|download", "{}");
    ASSERT_TRUE(got.ok) << got.json;
    const std::filesystem::path saved = cache / "quorvane.tar.gz";
    EXPECT_EQ(got.json, fmt::format(R"({{"version":"0.22.0","path":"{}"}})", saved.string()));
    auto bytes = fs::read_file(saved);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    // Compared inside EXPECT_TRUE, so a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(*bytes == artifact);
    // Lists the whole temporary folder, not just the cache, so a leftover partial file from the
    // write would be seen too.
    EXPECT_EQ(files_under(dir.path), std::vector<std::filesystem::path>{saved});

    const std::string unsupported = fmt::format(
        "installing updates is not supported on this build; the verified update 0.22.0 was saved to {}", saved.string());
    Reply install = t.call("plugin:updater|install", "{}");
    EXPECT_EQ(install.error, ErrorClass::Command);
    EXPECT_EQ(error_text(install), unsupported);
    // The combined command downloads again to the same name, and the listing below must still hold
    // that one file.
    EXPECT_EQ(error_text(t.call("plugin:updater|download_and_install", "{}")), unsupported);
    EXPECT_EQ(files_under(dir.path), std::vector<std::filesystem::path>{saved});
  }
}

TEST_F(UpdaterTest, AnUpdateWithoutAGoodSignatureIsRefusedAndNothingIsWritten) {
  TestKey stranger;
  const std::string stranger_id = stranger.id_bytes();
  std::string tampered = artifact;
  // Flips a single bit and keeps the length, so nothing but the signature check can notice the
  // change.
  tampered[tampered.size() / 2] ^= 0x01;
  struct Case {
    const char* what;
    std::optional<std::string> signature;
    std::string served;
    std::string error;
    // The word "none" stands for clearing the key, while the empty default leaves the fixture's
    // key in place.
    std::string pubkey = "";
    std::size_t cap = std::size_t{512} << 20;
  };
  const std::string good = key.signature_base64(artifact);
  // "Wrong key id" is signed by the right key but labelled with the stranger's id, and "another
  // key" is signed by the stranger; both must fail on the id. In the last case the artefact of
  // 200000 bytes meets a cap of 1000, so the fetch fails before any verification.
  const std::vector<Case> cases = {
      {"signature of other data", key.signature_base64("other data"), artifact, "the data does not match its signature"},
      {"tampered artefact", good, tampered, "the data does not match its signature"},
      {"tampered artefact, pure signature", key.signature_base64(artifact, {.prehashed = false}), tampered,
       "the data does not match its signature"},
      {"wrong key id", key.signature_base64(artifact, {.key_id = &stranger_id}), artifact,
       "signature made with key " + shell::minisign::key_id_text(stranger.id)},
      {"another key", stranger.signature_base64(artifact), artifact, "signature made with key"},
      {"no signature key", std::nullopt, artifact, "the update manifest carries no signature for it"},
      {"empty signature", "", artifact, "the update manifest carries no signature for it"},
      {"signature not base64", "not a signature", artifact, "signature: invalid base64 text"},
      {"no public key", good, artifact, "no usable public key to check it with", "none"},
      {"over the size cap", good, artifact, "is larger than the limit of 1000 bytes", "", 1000},
  };
  for (const Case& c : cases) {
    // The combined command must refuse for the same reason as the plain download, not get as far
    // as the install answer.
    for (const char* command : {"plugin:updater|download", "plugin:updater|download_and_install"}) {
      SCOPED_TRACE(fmt::format("{}: {}", c.what, command));
      server.serve(manifest("0.22.0", {Entry{.signature = c.signature, .url = server.url("/quorvane.tar.gz")}}), c.served);
      PluginOptions p = options();
      if (c.pubkey == "none") p.updater.pubkey.clear();
      p.updater.max_artifact_bytes = c.cap;
      TestApp t(std::move(p));
      const std::string error = error_text(t.call(command, "{}"));
      EXPECT_TRUE(error.starts_with("update 0.22.0 refused: ")) << error;
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // A refused update must not be remembered as one that could be installed.
      EXPECT_EQ(error_text(t.call("plugin:updater|install", "{}")), "no verified update has been downloaded");
      EXPECT_EQ(files_under(dir.path), std::vector<std::filesystem::path>{});
    }
  }
}

TEST_F(UpdaterTest, OnlyHttpsOrLoopbackHttpIsFetched) {
  struct Case {
    std::string url;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{"https://downloads.quorvane.app/app/latest.json", true},
                                         {"http://127.0.0.1:8080/latest.json", true},
                                         {"http://127.1.2.3/latest.json", true},
                                         {"http://[::1]:9000/latest.json", true},
                                         {"http://downloads.quorvane.app/app/latest.json", false},
                                         {"http://localhost/latest.json", false},
                                         {"http://128.0.0.1/latest.json", false},
                                         {"http://[::2]/latest.json", false},
                                         {"ftp://127.0.0.1/latest.json", false},
                                         {"file:///etc/passwd", false},
                                         {"not a url", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(updater::check_url(c.url).has_value(), c.allowed);
  }
  // An artefact offered over plain HTTP elsewhere is never fetched.
  Entry e = signed_entry();
  // The manifest still comes from the loopback server, so the check succeeds and the refusal can
  // only fall on the artefact's address. The expected text below shows the layers: the refusal
  // from download, then "download failed", then the words of check_url.
  e.url = "http://downloads.invalid/quorvane.tar.gz";
  server.serve(manifest("0.22.0", {e}), artifact);
  TestApp t(options());
  EXPECT_EQ(error_text(t.call("plugin:updater|download", "{}")),
            "update 0.22.0 refused: download failed: refusing http://downloads.invalid/quorvane.tar.gz: updates come "
            "over HTTPS only");
  EXPECT_EQ(files_under(dir.path), std::vector<std::filesystem::path>{});
}

TEST(UpdaterVersions, CompareInReleaseOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The pairs cover traps of plain text order: 0.21.10 is newer than 0.21.9 and rc.2 older than
  // rc.10. A numeric identifier sorts before a word, and rc.1 is newer than rc because it is
  // longer.
  for (const Case& c : std::vector<Case>{{"0.21.1", "0.21.1", 0},
                                         {"0.21.2", "0.21.1", 1},
                                         {"0.22.0", "0.21.9", 1},
                                         {"1.0.0", "0.99.99", 1},
                                         {"0.21.10", "0.21.9", 1},
                                         {"v0.21.1", "0.21.1", 0},
                                         {"0.21.1+build.5", "0.21.1", 0},
                                         {"0.21.1-rc.1", "0.21.1", -1},
                                         {"0.21.1-alpha", "0.21.1-beta", -1},
                                         {"0.21.1-rc.2", "0.21.1-rc.10", -1},
                                         {"0.21.1-rc.1", "0.21.1-rc", 1},
                                         {"0.21.1-1", "0.21.1-alpha", -1}}) {
    SCOPED_TRACE(fmt::format("{} vs {}", c.a, c.b));
    auto got = updater::compare_versions(c.a, c.b);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.order);
    // Swapping the arguments must exactly negate the result, which works because compare_versions
    // returns -1, 0 or 1 and no other number.
    EXPECT_EQ(*updater::compare_versions(c.b, c.a), -c.order);
  }
  // In "0.-1.2" the dash splits off "1.2" as a pre-release and leaves "0.", two parts instead of
  // three, so it is refused for its shape.
  for (const char* bad : {"", "0.21", "0.21.1.4", "a.b.c", "0.21.1-", "0.21.1-rc..1", "0.-1.2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(updater::compare_versions(bad, "0.21.1").has_value());
  }
}

}  // namespace
