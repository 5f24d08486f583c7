// The demo pack through the dispatcher: a pack shipped in the resource folder, one downloaded over
// HTTPS from a loopback server with a test CA and extracted from zips built here, cancellation,
// the one-import rule, and unload that only takes what imports created.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "commands/library/demo_pack.h"
#include "commands/library/demo_pack_internal.h"
#include "testing/commands/test_library.h"
#include "json/reader.h"
#include "storage/zip_io.h"

namespace {

namespace fsys = std::filesystem;
namespace dp = commands::demo_pack;
using commands::testing::put;
using commands::testing::slurp;
using namespace std::chrono_literals;

// The id goes into both the front matter and the title, but it need not match the folder: a later
// test writes meta.md for id x into a folder with another name.
std::string pack_meta(const std::string& id) {
  return "---\nmeeting_id: " + id + "\ntitle: Demo " + id +
         "\ndate: 2026-07-01\nstart_time: \"10:00\"\nduration_seconds: 60\nduration_human: 1m\nspeakers: []\nclusters: []\n"
         "status: processed\nsource: imported\n---\nbody\n";
}

// A pack folder: meetings under meetings/ with a transcript each, and a contacts file.
void make_pack(const fsys::path& pack, const std::vector<std::string>& ids) {
  // Each id becomes a folder name unchanged, so a caller can pass names the library refuses, as
  // long as the file system can hold them.
  for (const auto& id : ids) {
    put(pack / "meetings" / id / "meta.md", pack_meta(id));
    put(pack / "meetings" / id / "transcript.md", "[00:00:01] **Ana**: hello from " + id + "\n");
  }
  // The contacts file is written for any list of ids. An import of such a pack reports
  // contacts_installed true unless the user already has one; the zips built further down carry
  // none and report false.
  put(pack / "contacts" / "contacts.md", "---\ncontacts: []\n---\n");
}

// The name is stored in the archive as given, including a leading slash or "..". With link set,
// bytes holds the link's target instead of file content.
struct ZipEntry {
  std::string name, bytes;
  bool link = false;
};

// Leaves the archive on disk at `at` and returns the same bytes, so a test can serve them and
// compare sizes with the file.
std::string make_zip(const fsys::path& at, const std::vector<ZipEntry>& entries) {
  auto z = storage::zip_io::create(at);
  EXPECT_TRUE(z) << z.error();
  for (const auto& e : entries) {
    auto idx = storage::zip_io::add_bytes(z->get(), e.name, e.bytes, storage::zip_io::Method::Deflate, 0);
    EXPECT_TRUE(idx) << e.name << ": " << idx.error();
    // Unix file modes sit in the upper 16 bits of a zip entry's external attributes. A link with
    // all permissions is 0xA000 | 0x1FF = 0xA1FF, shifted to 0xA1FF0000. The cast comes before the
    // shift because that value does not fit a signed 32-bit int.
    if (e.link) zip_file_set_external_attributes(z->get(), *idx, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
  }
  // The file is read back after the commit, since libzip writes an archive out when it is closed.
  EXPECT_TRUE(storage::zip_io::commit(*z));
  return slurp(at);
}

// The pack's zip over HTTPS on 127.0.0.1, signed by a CA made for the test.
class PackServer {
 public:
  // Whole declares the body's length, Chunked sends it in pieces without one, Stall sends one
  // piece and then holds the connection open, and Missing answers 404.
  enum class Mode { Whole, Chunked, Stall, Missing };
  explicit PackServer(const fsys::path& dir) {
    // Makes a CA, then a server certificate signed by it. The subjectAltName entry is needed
    // because a client that connects to an IP address checks it against such entries. The steps
    // are chained with && and their output is dropped, so the exit code checked below is the sign
    // of a failed step. The folder stands in single quotes and must not contain one itself.
    const std::string cmd =
        "cd '" + dir.string() +
        "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 "
        "-subj /CN=test-ca >/dev/null 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
        "srv.key -out srv.csr -subj /CN=127.0.0.1 >/dev/null 2>&1 && printf 'subjectAltName=IP:127.0.0.1\\n' > ext && "
        "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 1 -extfile ext "
        ">/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    ca = dir / "ca.pem";
    server_ = std::make_unique<httplib::SSLServer>((dir / "srv.pem").c_str(), (dir / "srv.key").c_str());
    // Runs on a server thread. It copies the body and mode under the lock, so a later serve() does
    // not change a response already being sent.
    server_->Get("/demo/demo-pack.zip", [this](const httplib::Request&, httplib::Response& res) {
      // Counted before the mode is looked at, so a request answered with 404 counts too.
      ++requests;
      std::string body;
      Mode mode;
      {
        std::lock_guard lock(mu_);
        body = body_;
        mode = mode_;
      }
      if (mode == Mode::Missing) {
        res.status = 404;
      } else if (mode == Mode::Whole) {
        res.set_content(body, "application/zip");
      } else {
        // httplib calls this repeatedly after the handler has returned, with `off` as the bytes
        // sent so far. The body is therefore captured by value.
        res.set_chunked_content_provider("application/zip", [this, body, mode](std::size_t off, httplib::DataSink& sink) {
          // This comes before the end-of-body check on purpose: a short body may be out completely
          // after the first piece, yet the closing chunk is still withheld, so the client keeps
          // waiting whatever the size.
          if (mode == Mode::Stall && off > 0) {
            while (!stopping_) std::this_thread::sleep_for(20ms);  // no further byte
            // Reached once the server is being torn down; false breaks off the response.
            return false;
          }
          // A body of 2500 bytes goes out as 1000, 1000 and 500; the fourth call, with off at
          // 2500, ends the chunked response.
          if (off >= body.size()) {
            sink.done();
            return true;
          }
          sink.write(body.data() + off, std::min<std::size_t>(1000, body.size() - off));
          return true;
        });
      }
    });
    // The port is bound before the thread starts, so host() has the real number. The constructor
    // then waits until the server runs, and a test can connect as soon as it has the object.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(1ms);
  }
  ~PackServer() {
    // The flag must be set first: a stalled response loops until it sees it, and the listening
    // thread does not finish while a worker is still in that loop, so the join would hang.
    stopping_ = true;
    server_->stop();
    thread_.join();
  }
  // Sets the answer for requests that arrive from now on; one server can play several cases in
  // turn.
  void serve(std::string body, Mode mode) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
    mode_ = mode;
  }
  // Names the IP address rather than localhost, to match the address in the certificate.
  std::string host() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fsys::path ca;
  // Lets a test tell an import that downloaded from one the cache served.
  std::atomic<int> requests{0};

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::mutex mu_;
  std::string body_;
  Mode mode_ = Mode::Whole;
  // Written by the test's thread and read by a server worker, hence atomic.
  std::atomic<bool> stopping_{false};
  int port_ = 0;
  std::thread thread_;
};

// Each test gets a fresh Settings record registered with the app. The fixture keeps a share of it,
// so a test can change the host, limits or folders between two imports without registering again.
class DemoPack : public commands::testing::Library {
 protected:
  fsys::path cache() const { return home / "cache"; }
  fsys::path resources() const { return home / "Resources"; }
  fsys::path manifest() const { return home / "Tovrin" / ".demo-manifest.json"; }
  void SetUp() override {
    Library::SetUp();
    settings = std::make_shared<dp::Settings>();
    settings->cache_dir = cache();
    settings->resource_dir = resources();
    // Short, so that the stalled download ends quickly; the cancellation test raises it again.
    settings->stall_timeout = 1s;
    the_app().handle().manage(settings);
  }
  // The environment belongs to the whole process, so the CA path set by one test has to go before
  // the next one runs.
  void TearDown() override {
    ::unsetenv("QUORVANE_CA_FILE");
    Library::TearDown();
  }

  struct Run {
    shell::Reply reply;
    std::vector<std::string> progress;
    // Folds neighbouring repeats: preparing, importing, importing becomes preparing, importing. A
    // stage that came back later would be listed again, so comparing the result also checks the
    // order.
    std::vector<std::string> stages() const {
      std::vector<std::string> out;
      for (const auto& p : progress) {
        auto stage = json::parse(p)->find("stage")->as_string();
        if (out.empty() || out.back() != stage) out.push_back(stage);
      }
      return out;
    }
  };
  // import_demo_pack as the front end calls it; `during` runs once, on the first message whose
  // stage is `when`.
  Run import(const std::string& when = "", std::function<void()> during = {}) {
    auto& hub = the_app().handle().channels();
    const std::uint32_t id = hub.create();
    auto reader = hub.attach(id);
    EXPECT_TRUE(reader.has_value());
    // The command runs on another thread so that this one can read messages while the import is
    // under way. The lambda borrows locals of this function, which holds because reply.get() below
    // waits for it to finish.
    auto reply = std::async(std::launch::async, [&] {
      return call("import_demo_pack", R"({"onProgress":"__CHANNEL__:)" + std::to_string(id) + R"("})");
    });
    Run run;
    bool fired = false;
    for (;;) {
      auto got = reader->recv(60s);
      // Anything other than a text ends the collecting, whether the channel is finished or nothing
      // came within 60 seconds.
      auto* s = std::get_if<std::string>(&got);
      if (!s) break;
      run.progress.push_back(*s);
      // A stage can send many messages, so `fired` keeps the callback to the first. It runs on the
      // test's thread, with the import still going on the other.
      if (!fired && during && json::parse(*s)->find("stage")->as_string() == when) {
        fired = true;
        during();
      }
    }
    run.reply = reply.get();
    return run;
  }
  std::shared_ptr<dp::Settings> settings;
};

TEST_F(DemoPack, ShippedPackImportsWhatIsMissingAndUnloadTakesOnlyWhatItCreated) {
  make_pack(resources() / "demo-pack", {"demo-a", "demo-b", "demo-c"});
  put(root / "demo-b" / "meta.md", pack_meta("demo-b"));  // the user's own folder with the same id
  put(root / "demo-b" / "notes.txt", "mine");

  Run first = import();
  ASSERT_TRUE(first.reply.ok) << first.reply.json;
  EXPECT_EQ(first.reply.json, R"({"imported":2,"skipped":1,"contacts_installed":true,"errors":[]})");
  // Skipped meetings count as completed items: the count reaches 3 although two were copied. The
  // bytes stay 0 because nothing was downloaded.
  EXPECT_EQ(first.progress, (std::vector<std::string>{
                                R"({"stage":"preparing","bytesCompleted":0,"bytesTotal":null,"itemsCompleted":0,"itemsTotal":null})",
                                R"({"stage":"importing","bytesCompleted":0,"bytesTotal":null,"itemsCompleted":0,"itemsTotal":3})",
                                R"({"stage":"importing","bytesCompleted":0,"bytesTotal":null,"itemsCompleted":1,"itemsTotal":3})",
                                R"({"stage":"importing","bytesCompleted":0,"bytesTotal":null,"itemsCompleted":2,"itemsTotal":3})",
                                R"({"stage":"importing","bytesCompleted":0,"bytesTotal":null,"itemsCompleted":3,"itemsTotal":3})"}));
  EXPECT_EQ(slurp(root / "demo-a" / "transcript.md"), "[00:00:01] **Ana**: hello from demo-a\n");
  EXPECT_EQ(slurp(root / "demo-b" / "notes.txt"), "mine");
  // The pack has a transcript for demo-b and the user's folder had none; its absence shows that an
  // existing folder is passed over whole and not filled up.
  EXPECT_FALSE(fsys::exists(root / "demo-b" / "transcript.md"));
  EXPECT_EQ(slurp(home / "Tovrin" / "contacts" / "contacts.md"), "---\ncontacts: []\n---\n");
  // demo-b is left out because the import did not create it, and this is what keeps the unload
  // below from deleting it.
  EXPECT_EQ(slurp(manifest()), R"(["demo-a","demo-c"])");
  for (const auto& e : fsys::directory_iterator(root)) EXPECT_FALSE(e.path().filename().string().starts_with(".demo-import-"));

  // Again: everything is there now; the manifest still names what the first run created.
  Run second = import();
  EXPECT_EQ(second.reply.json, R"({"imported":0,"skipped":3,"contacts_installed":false,"errors":[]})");
  EXPECT_EQ(slurp(manifest()), R"(["demo-a","demo-c"])");

  auto unloaded = call("unload_demo_pack");
  ASSERT_TRUE(unloaded.ok) << unloaded.json;
  EXPECT_EQ(unloaded.json, R"({"removed":2,"errors":[]})");
  EXPECT_FALSE(fsys::exists(root / "demo-a"));
  EXPECT_FALSE(fsys::exists(root / "demo-c"));
  EXPECT_EQ(slurp(root / "demo-b" / "notes.txt"), "mine");
  // Unload removes meetings; the contacts file stays even though the import installed it.
  EXPECT_TRUE(fsys::exists(home / "Tovrin" / "contacts" / "contacts.md"));
  // The manifest's ids are gone now: nothing more to remove, and no error.
  EXPECT_EQ(call("unload_demo_pack").json, R"({"removed":0,"errors":[]})");
}

// Folder names of a pack that are no meeting id the library can hold (a backslash, a line break,
// another control character, a hidden name) are refused with an error each; the rest install, and
// everything installed unloads again.
TEST_F(DemoPack, FolderNamesThatAreNoMeetingIdsAreRefused) {
  // On a POSIX system a backslash is an ordinary character, so the first entry is one folder name
  // and not a path.
  const std::vector<std::string> bad = {"..\\..\\x", "new\nline", "tab\there", ".hidden"};
  std::vector<std::string> names = bad;
  names.push_back("demo-ok");
  make_pack(resources() / "demo-pack", names);
  Run run = import();
  // Refused names do not fail the command; they are listed in the errors of a successful reply.
  ASSERT_TRUE(run.reply.ok) << run.reply.json;
  auto reply = json::parse(run.reply.json);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("imported")->as_uint(), 1u) << run.reply.json;
  EXPECT_EQ(reply->find("errors")->as_array().size(), bad.size()) << run.reply.json;
  std::vector<std::string> present;
  for (const auto& e : fsys::directory_iterator(root)) present.push_back(e.path().filename().string());
  EXPECT_EQ(present, std::vector<std::string>{"demo-ok"});
  EXPECT_EQ(slurp(manifest()), R"(["demo-ok"])");
  auto unloaded = call("unload_demo_pack");
  EXPECT_EQ(unloaded.json, R"({"removed":1,"errors":[]})");
  EXPECT_TRUE(fsys::is_empty(root));
  // Without a manifest the pack's own names decide, and the refused ones are not among them.
  fsys::remove(manifest());
  // The root now holds a folder named like one in the pack, so a count of 0 comes from the name
  // being refused and not from the folder being absent.
  put(root / "new\nline" / "meta.md", pack_meta("x"));
  EXPECT_EQ(call("unload_demo_pack").json, R"({"removed":0,"errors":[]})");
}

TEST_F(DemoPack, UnloadWithoutManifestOrPackRemovesNothing) {
  put(root / "m1" / "meta.md", pack_meta("m1"));
  EXPECT_EQ(call("unload_demo_pack").json, R"({"removed":0,"errors":[]})");
  // No manifest: the pack's own ids decide. A manifest that is not a list of texts counts as none.
  make_pack(resources() / "demo-pack", {"m1"});
  put(manifest(), R"({"not":"a list"})");
  // m1 was put there by the test and not by an import: without a usable manifest, sharing a name
  // with a pack meeting is enough to be removed.
  EXPECT_EQ(call("unload_demo_pack").json, R"({"removed":1,"errors":[]})");
  EXPECT_FALSE(fsys::exists(root / "m1"));
  // Ids from the manifest file are checked before a path is built.
  put(manifest(), R"(["../escape","ok"])");
  // This is the folder "../escape" would reach from the meetings root, so an unchecked path would
  // have something to delete. "ok" is a valid id without a folder and adds nothing to the count.
  put(home / "Tovrin" / "escape" / "meta.md", pack_meta("escape"));
  auto r = call("unload_demo_pack");
  EXPECT_EQ(json::parse(r.json)->find("removed")->as_uint(), 0u) << r.json;
  EXPECT_TRUE(fsys::exists(home / "Tovrin" / "escape" / "meta.md"));
  EXPECT_EQ(call("cancel_demo_pack").json, "false");
}

TEST_F(DemoPack, DownloadsExtractsSafelyAndReusesTheStampedCache) {
  PackServer server(base);
  ::setenv("QUORVANE_CA_FILE", server.ca.c_str(), 1);
  settings->host = server.host();
  // The entry with evil2.txt starts three folders deep and climbs four, which ends one level above
  // the extraction folder although the name begins like a valid one.
  const std::string zip = make_zip(base / "pack.zip", {
      {"demo-pack/meetings/", ""},
      {"demo-pack/meetings/z1/meta.md", pack_meta("z1")},
      {"demo-pack/meetings/z1/sub/clip.txt", "clip"},
      {"demo-pack/meetings/z2/meta.md", pack_meta("z2")},
      {"../evil.txt", "climbs out"},
      {"demo-pack/meetings/z2/../../../../evil2.txt", "climbs out"},
      {"/abs-evil.txt", "absolute"},
      {"demo-pack/meetings/z2/link", "/etc/passwd", true},
  });
  server.serve(zip, PackServer::Mode::Chunked);

  Run run = import();
  ASSERT_TRUE(run.reply.ok) << run.reply.json;
  EXPECT_EQ(run.reply.json, R"({"imported":2,"skipped":0,"contacts_installed":false,"errors":[]})");
  EXPECT_EQ(run.stages(), (std::vector<std::string>{"preparing", "downloading", "extracting", "importing"}));
  std::vector<std::uint64_t> extracted_items;
  for (const auto& p : run.progress) {
    auto v = *json::parse(p);
    const auto stage = v.find("stage")->as_string();
    if (stage == "downloading") { EXPECT_TRUE(v.find("bytesTotal")->is_null()) << p; }  // chunked: no length declared
    if (stage == "extracting") {
      // During extraction both byte figures stay at the size of the finished download, and the
      // item count is what moves.
      EXPECT_EQ(v.find("bytesCompleted")->as_uint(), zip.size());
      EXPECT_EQ(v.find("bytesTotal")->as_uint(), zip.size());
      extracted_items.push_back(v.find("itemsCompleted")->as_uint());
    }
  }
  // Eight entries; the three climbing or absolute names and the link send nothing.
  EXPECT_EQ(extracted_items, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
  // The import stage counts meetings and not archive entries: z1 and z2.
  EXPECT_EQ(json::parse(run.progress.back())->find("itemsTotal")->as_uint(), 2u);
  EXPECT_EQ(slurp(root / "z1" / "sub" / "clip.txt"), "clip");
  EXPECT_FALSE(fsys::exists(root / "z2" / "link"));
  for (const auto& p : {base / "evil.txt", base / "evil2.txt", home / "evil.txt", cache() / "evil.txt", fsys::path("/abs-evil.txt")})
    EXPECT_FALSE(fsys::exists(p)) << p;
  // The stamp is spelled out here and again below, so a change of kPackVersion needs both texts
  // changed.
  EXPECT_EQ(slurp(cache() / "demo-pack.version"), "2026-07-06-plaintext");
  EXPECT_FALSE(fsys::exists(cache() / ".demo-pack-download.zip"));
  EXPECT_FALSE(fsys::exists(cache() / ".demo-pack-staging"));
  EXPECT_TRUE(fsys::exists(cache() / "demo-pack" / "meetings" / "z1" / "meta.md"));
  EXPECT_EQ(server.requests.load(), 1);

  // The stamped cache serves the next import; a stamp with a line end still counts.
  put(cache() / "demo-pack.version", "2026-07-06-plaintext\n");
  // z2 stays in the root, so the cached pack gives one import and one skip.
  fsys::remove_all(root / "z1");
  Run cached = import();
  EXPECT_EQ(cached.reply.json, R"({"imported":1,"skipped":1,"contacts_installed":false,"errors":[]})");
  EXPECT_EQ(cached.stages(), (std::vector<std::string>{"preparing", "importing"}));
  EXPECT_EQ(server.requests.load(), 1);

  // A stale stamp means a new download; this time with a declared length and the meetings folder
  // at the top of the archive.
  put(cache() / "demo-pack.version", "2025-01-01-old");
  server.serve(make_zip(base / "pack2.zip", {{"meetings/z3/meta.md", pack_meta("z3")}}), PackServer::Mode::Whole);
  Run fresh = import();
  EXPECT_EQ(fresh.reply.json, R"({"imported":1,"skipped":0,"contacts_installed":false,"errors":[]})") << fresh.reply.json;
  EXPECT_EQ(server.requests.load(), 2);
  for (const auto& p : fresh.progress)
    if (auto v = *json::parse(p); v.find("stage")->as_string() == "downloading") {
      EXPECT_EQ(v.find("bytesTotal")->as_uint(), fsys::file_size(base / "pack2.zip")) << p;
    }
  EXPECT_TRUE(fsys::exists(root / "z3" / "meta.md"));
  EXPECT_FALSE(fsys::exists(cache() / "demo-pack" / "meetings" / "z1"));  // the old pack was replaced
  // The new pack has only z3, but the manifest keeps the earlier ids, so an unload can still
  // remove them. z1 was created twice and is listed once.
  EXPECT_EQ(slurp(manifest()), R"(["z1","z2","z3"])");
}

TEST_F(DemoPack, DownloadFailuresLeaveNoZipAndSayWhatHappened) {
  PackServer server(base);
  ::setenv("QUORVANE_CA_FILE", server.ca.c_str(), 1);
  settings->host = server.host();
  // An error reply is a JSON string, unwrapped here for comparison; a reply of another kind is
  // compared raw, so a mismatch prints it. The missing stamp matters because a stamped cache
  // counts as current for the next import.
  auto fails_with = [&](const std::string& text) {
    Run run = import();
    EXPECT_FALSE(run.reply.ok);
    auto v = json::parse(run.reply.json);
    EXPECT_EQ(v && v->is_string() ? v->as_string() : run.reply.json, text);
    EXPECT_FALSE(fsys::exists(cache() / ".demo-pack-download.zip"));
    EXPECT_FALSE(fsys::exists(cache() / ".demo-pack-staging"));
    EXPECT_FALSE(fsys::exists(cache() / "demo-pack.version"));
  };
  server.serve("", PackServer::Mode::Missing);
  fails_with("demo pack download: HTTP 404 Not Found");
  server.serve("this is no zip archive at all", PackServer::Mode::Whole);
  {
    // Checked by prefix, because the rest of the message depends on the zip reader.
    Run run = import();
    EXPECT_TRUE(json::parse(run.reply.json)->as_string().starts_with("read demo zip: ")) << run.reply.json;
  }
  server.serve(make_zip(base / "empty.zip", {{"readme.txt", "no meetings"}}), PackServer::Mode::Whole);
  fails_with("demo pack downloaded but no meetings found after extract");
  // Truncated in transit: the archive cannot be read.
  std::string whole = make_zip(base / "cut.zip", {{"meetings/c1/meta.md", pack_meta("c1") + std::string(5000, 'x')}});
  // A zip's directory stands at its end, so the first half has lost it. The declared length
  // matches the cut body, so the download itself completes.
  server.serve(whole.substr(0, whole.size() / 2), PackServer::Mode::Whole);
  {
    Run run = import();
    EXPECT_FALSE(run.reply.ok);
    EXPECT_FALSE(fsys::exists(root / "c1"));
  }
  // A pack larger than the cap is refused while it downloads.
  settings->max_download_bytes = 100;
  server.serve(whole, PackServer::Mode::Whole);
  fails_with("demo pack download failed: the pack is larger than 100 bytes");
  // Back to the default of 2 GiB. With the cap still at 100 bytes, the next case would end on size
  // before it could stall.
  settings->max_download_bytes = std::uint64_t{2} << 30;
  // A body that stops coming: the stall limit (one second here) ends it.
  server.serve(whole, PackServer::Mode::Stall);
  fails_with("DEMO_DOWNLOAD_STALLED");
  // A host that is not https is refused before any request.
  settings->host = "http://example.com";
  Run refused = import();
  EXPECT_TRUE(json::parse(refused.reply.json)->as_string().starts_with("http client: refusing")) << refused.reply.json;
  settings->cache_dir.reset();
  // The host is still the refused one, so this message also shows that the cache folder is looked
  // at before the host.
  fails_with("no app cache dir");
}

TEST_F(DemoPack, CancelAndTheOneImportRule) {
  EXPECT_EQ(call("cancel_demo_pack").json, "false");
  PackServer server(base);
  ::setenv("QUORVANE_CA_FILE", server.ca.c_str(), 1);
  settings->host = server.host();
  // Far longer than the 20 seconds allowed below, so a quick end has to come from the cancel and
  // not from the stall limit.
  settings->stall_timeout = 60s;
  server.serve(make_zip(base / "p.zip", {{"meetings/s1/meta.md", pack_meta("s1") + std::string(20000, 'x')}}), PackServer::Mode::Stall);
  std::string second;
  bool cancelled = false;
  const auto t0 = std::chrono::steady_clock::now();
  Run run = import("downloading", [&] {
    // Called while the first import is held in its stalled download. The cancel follows after it,
    // so the refusal is met with the first import still running.
    second = error_of("import_demo_pack", R"({"onProgress":"__CHANNEL__:4000"})");
    cancelled = call("cancel_demo_pack").json == "true";
  });
  EXPECT_EQ(second, "demo data operation already running");
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(run.reply.json, R"("DEMO_IMPORT_CANCELLED")");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);  // the stalled wait was cut short
  EXPECT_FALSE(fsys::exists(cache() / ".demo-pack-download.zip"));
  EXPECT_EQ(call("cancel_demo_pack").json, "false");  // nothing runs any more

  // Cancelled while importing, after two meetings: both go again, no manifest is written.
  make_pack(base / "pack", {"c1", "c2", "c3"});
  // Joins the two callbacks: the progress callback sets it when the second meeting is reported,
  // and the next cancellation check reads it. Calling the function directly lets the cancel fall
  // at that exact point.
  std::atomic<int> done{0};
  auto r = dp::import_pack_at_with_control(
      base / "pack", root, manifest(),
      [&](const dp::DemoImportProgress& p) {
        if (p.stage == "importing" && p.items_completed == 2) done = 2;
      },
      [&] { return done.load() == 2; });
  EXPECT_EQ(commands::testing::error_text(r), "DEMO_IMPORT_CANCELLED");
  for (const char* id : {"c1", "c2", "c3"}) EXPECT_FALSE(fsys::exists(root / id)) << id;
  EXPECT_FALSE(fsys::exists(manifest()));
  // The pack has a contacts file and the user has none, so a completed import would have installed
  // it.
  EXPECT_FALSE(fsys::exists(home / "Tovrin" / "contacts" / "contacts.md"));
}

TEST_F(DemoPack, PackProblemsAndTheCopyThatSkipsLinks) {
  auto nothing = [](const dp::DemoImportProgress&) {};
  auto never = [] { return false; };
  EXPECT_EQ(commands::testing::error_text(dp::import_pack_at_with_control(base / "nope", root, manifest(), nothing, never)),
            "demo pack folder not found: " + (base / "nope").string());
  // A folder counts as a meeting when it contains meta.md; this one does not, so the pack is
  // treated as empty.
  fsys::create_directories(base / "bare" / "meetings" / "no-meta");
  EXPECT_EQ(commands::testing::error_text(dp::import_pack_at_with_control(base / "bare", root, manifest(), nothing, never)),
            "no meetings found in " + (base / "bare" / "meetings").string() + " (expected folders containing meta.md)");
  // A meeting folder without a meetings/ level; a link inside it is not followed into the library.
  put(base / "flat" / "f1" / "meta.md", pack_meta("f1"));
  put(base / "secret.txt", "not part of the pack");
  fsys::create_symlink(base / "secret.txt", base / "flat" / "f1" / "secret-link");
  // Points to a folder that contains this very link, so a copy that followed it would descend into
  // itself again and again.
  fsys::create_directory_symlink(base, base / "flat" / "f1" / "loop");
  auto r = dp::import_pack_at_with_control(base / "flat", root, manifest(), nothing, never);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->imported, 1u);
  EXPECT_TRUE(fsys::exists(root / "f1" / "meta.md"));
  // symlink_status looks at the link itself. A plain exists() follows it, and would report false
  // for a copied link whose target is gone.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "f1" / "secret-link")));
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(root / "f1" / "loop")));
}

}  // namespace
